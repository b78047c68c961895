"""Fingerprint of everything the RLBWT states return over a fixed set of seeded streams.

    PYTHONPATH=build/NAME:python python bench/rlbwt_fingerprint.py [--verbose]

Prints one digest of the answers, sources, lrs lengths, run counts and row snapshots,
and one of the storage figures, per stream and overall. Two builds that print the
same answer digests behave identically on these streams; the storage digests differ
only where a change is meant to move memory.
"""

from __future__ import annotations

import argparse
import hashlib

import numpy as np

import lumo_native_step as native
from lumo_step.corpus import batch_of_rows, default_corpus, repetitive_corpus, reversed_ids, word_corpus


def streams() -> dict[str, tuple[np.ndarray, list]]:
    rng = np.random.default_rng(20261218)
    words = word_corpus(60000)
    extremes = np.array([np.iinfo(np.int64).min, -1, 0, 1, np.iinfo(np.int64).max], dtype=np.int64)
    wide_pool = np.concatenate([extremes, rng.integers(-2**62, 2**62, 70000)])
    wide = np.concatenate([rng.permutation(wide_pool), rng.choice(wide_pool, 60000)])
    dictionary = [lambda b, n: native.NativeRLBWTState(b, n)]
    hashed = dictionary + [lambda b, n: native.NativeRLBWTStateMC(b, n, 2, 7),
                           lambda b, n: native.NativeRLBWTStateMC(b, n, 3, 11)]
    compact = dictionary + [lambda b, n: native.NativeRLBWTCompactState(b, n)]
    return {
        "small-alphabet": (rng.integers(0, 4, (3, 4000)), compact),
        "sixteen-or-more": (rng.integers(0, 40, (2, 3000)), compact),
        "bytes": (batch_of_rows(default_corpus(60000), 2, 30000), hashed + compact[1:]),
        "repetitive": (batch_of_rows(repetitive_corpus(60000), 2, 30000), hashed + compact[1:]),
        "word-ids": (batch_of_rows(words, 2, 40000), hashed),
        "reversed-ids": (batch_of_rows(reversed_ids(words), 2, 40000), dictionary),
        "wide-int64": (wide[None, :], dictionary),
        "word-ids-long": (word_corpus(300000)[None, 20000:300000], dictionary),
    }


def run(make, block: np.ndarray, answers, storage) -> None:
    batch, length = block.shape
    state = make(batch, length)
    first, steps = length // 2, min(2000, length // 4)

    def inspect(tag: str) -> None:
        for name in ("sources", "lrs_lengths", "run_counts"):
            answers.update(np.ascontiguousarray(getattr(state, name)).tobytes())
        for r in range(batch):
            for array in state.row_snapshot(r):
                answers.update(np.ascontiguousarray(array).tobytes())
        storage.update(repr((tag, state.storage_bytes, dict(state.storage_breakdown))).encode())

    answers.update(state.prefill(np.ascontiguousarray(block[:, :first])).tobytes())
    inspect("prefill")
    for t in range(first, first + steps):
        answers.update(state.step(np.ascontiguousarray(block[:, t])).tobytes())
    inspect("steps")
    answers.update(state.prefill_append(np.ascontiguousarray(block[:, first + steps:])).tobytes())
    inspect("append")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--verbose", action="store_true", help="also print the final storage figures")
    args = parser.parse_args()
    all_answers, all_storage = hashlib.sha256(), hashlib.sha256()
    for name, (block, makers) in streams().items():
        answers, storage = hashlib.sha256(), hashlib.sha256()
        for make in makers:
            run(make, np.ascontiguousarray(block, dtype=np.int64), answers, storage)
        all_answers.update(answers.digest())
        all_storage.update(storage.digest())
        print(f"{name:<16} answers {answers.hexdigest()[:16]}  storage {storage.hexdigest()[:16]}",
              flush=True)
        if args.verbose:
            state = makers[0](*block.shape)
            state.prefill(np.ascontiguousarray(block, dtype=np.int64))
            print(f"{'':<16} {state.storage_bytes} {dict(state.storage_breakdown)}")
    print(f"{'all':<16} answers {all_answers.hexdigest()[:16]}  storage {all_storage.hexdigest()[:16]}")


if __name__ == "__main__":
    main()
