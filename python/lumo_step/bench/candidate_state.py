"""Candidate retrieval with NativeCandidateState at several K x R.

    python -m lumo_step.bench candidate_state [--quick]

For each K x R and batch size: step throughput (step_into into reused buffers),
prefill throughput, the mean number of candidates a step reports, how often the
first candidate's next token, or any candidate's, equals the real next token, and
prefill_selected with a few query positions per row against a full prefill.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from lumo_step.candidate_state import CandidateState
from lumo_step.corpus import batch_of_rows, default_corpus
from lumo_step.runners.candidate_state import next_tokens

SHAPES = [(1, 1), (4, 4), (8, 16)]
FULL = [(4, 16384), (64, 1024)]  # the 8 x 16 prefill tables take B * T * 1 KiB
QUICK = [(4, 2048), (64, 256)]
QUERIES = 8


def fresh_state(batch: int, length: int, k: int, r: int):
    from lumo_native_step import NativeCandidateState

    return NativeCandidateState(CandidateState(batch, length, k, r))


def timed_steps(block: np.ndarray, k: int, r: int) -> tuple[float, list[np.ndarray]]:
    batch, length = block.shape
    state = fresh_state(batch, length, k, r)
    buffers = [np.empty((batch, k * r), np.int64) for _ in range(4)] + [np.empty(batch, np.int32)]
    columns = [np.ascontiguousarray(block[:, t]) for t in range(length)]
    sources = np.empty((batch, length, k * r), np.int64)
    counts = np.empty((batch, length), np.int32)
    seconds = 0.0
    for t, column in enumerate(columns):
        start = time.perf_counter()
        state.step_into(column, *buffers)
        seconds += time.perf_counter() - start
        sources[:, t] = buffers[0]
        counts[:, t] = buffers[4]
    return seconds, [sources, counts]


def timed(call) -> tuple[float, object]:
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def hit_shares(block: np.ndarray, source: np.ndarray) -> tuple[float, float]:
    """Share of steps whose first candidate's, or any candidate's, next token is the real next token."""
    following = next_tokens(block, source[:, :-1])
    real = block[:, 1:, None]
    hits = (following == real) & (source[:, :-1] >= 0)
    return float(hits[..., 0].mean()), float(hits.any(axis=-1).mean())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench candidate_state",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter texts")
    args = parser.parse_args(argv)
    configs = QUICK if args.quick else FULL
    longest = max(length for _, length in configs)
    text = default_corpus(longest + 64 * max(batch for batch, _ in configs) * 64)
    print(f"{'K x R':>7} {'B':>4} {'T':>6} {'step Mtok/s':>12} {'ns/row-tok':>11} {'prefill Mtok/s':>15} "
          f"{'cand/step':>10} {'first hit':>10} {'any hit':>8} {'selected/prefill':>17}")
    for batch, length in configs:
        block = batch_of_rows(text, batch, length)
        rng = np.random.default_rng(0)
        queries = np.stack([np.sort(rng.choice(length, QUERIES, replace=False)) for _ in range(batch)])
        for k, r in SHAPES:
            step_seconds, (sources, counts) = timed_steps(block, k, r)
            prefill_seconds, prefilled = timed(lambda: fresh_state(batch, length, k, r).prefill(block))
            if not (np.array_equal(prefilled[0], sources) and np.array_equal(prefilled[4], counts)):
                raise SystemExit(f"prefill and steps disagree at K x R = {k} x {r}")
            selected_seconds, _ = timed(lambda: fresh_state(batch, length, k, r).prefill_selected(block, queries))
            first, anywhere = hit_shares(block, sources)
            tokens = batch * length
            print(f"{f'{k} x {r}':>7} {batch:>4} {length:>6} {tokens / step_seconds / 1e6:>12.2f} "
                  f"{step_seconds * 1e9 / tokens:>11.1f} {tokens / prefill_seconds / 1e6:>15.2f} "
                  f"{counts.mean():>10.2f} {first:>10.1%} {anywhere:>8.1%} "
                  f"{selected_seconds / prefill_seconds:>16.2f}x", flush=True)
    print(f"selected/prefill: time of prefill_selected with {QUERIES} query positions per row "
          "over the time of a full prefill (state construction included in both).")
    return 0
