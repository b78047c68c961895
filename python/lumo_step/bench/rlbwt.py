"""Step cost, prefill throughput and memory of the RLBWT states beside NativeState and the baseline.

    python -m lumo_step.bench rlbwt [--quick]

For each corpus (the default byte corpus and a repetitive one made of lightly
edited copies of one text), each history length T and each backend: prefill the
first T - W tokens, time W single steps (the cost of a step at a history of
about T tokens), then report bytes of state per token held. A fresh state times
a prefill of all T tokens. The naive numpy baseline is timed per step at the
same history length on one row. Answers of the timed steps are checked against
NativeRLBWTState's own prefill answers and, where present, NativeState's.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from lumo_step.baseline import baseline_seconds_per_step
from lumo_step.corpus import batch_of_rows, default_corpus, repetitive_corpus
from lumo_step.runners.rlbwt import RUNNERS as RLBWT_RUNNERS

FULL_LENGTHS = [1024, 16384, 131072]
QUICK_LENGTHS = [1024, 16384]
TIMED_STEPS = 2048
BATCH = 8  # rows per call, so the per-call overhead of Python is shared
STEP_TARGET_NS = 5000.0
BYTES_TARGET = 10.0


def other_runners() -> list[type]:
    try:
        from lumo_step.runners.native_state import RUNNERS as native_runners
    except ImportError:
        return []
    return list(native_runners)


def measure(runner_class: type, block: np.ndarray, steps: int) -> dict:
    batch, length = block.shape
    runner = runner_class(batch, length)
    runner.prefill(np.ascontiguousarray(block[:, :length - steps]))
    columns = [np.ascontiguousarray(block[:, i]) for i in range(length - steps, length)]
    answers = np.empty((batch, steps), dtype=np.int64)
    start = time.perf_counter()
    for i, column in enumerate(columns):
        answers[:, i] = runner.step(column)
    step_seconds = (time.perf_counter() - start) / steps
    held = runner.state_bytes()
    del runner
    fresh = runner_class(batch, length)
    start = time.perf_counter()
    prefilled = fresh.prefill(block)
    prefill_seconds = time.perf_counter() - start
    return {
        "step_ns": step_seconds * 1e9 / batch,
        "prefill_ns": prefill_seconds * 1e9 / (batch * length),
        "prefill_rate": batch * length / prefill_seconds,
        "bytes_per_token": held / (batch * length),
        "answers": answers,
        "prefilled": prefilled[:, length - steps:],
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench rlbwt",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only the shorter lengths")
    args = parser.parse_args(argv)
    lengths = QUICK_LENGTHS if args.quick else FULL_LENGTHS
    longest = max(lengths) + 64 * BATCH
    corpora = {"default": default_corpus(longest), "repetitive": repetitive_corpus(longest)}
    runners = list(RLBWT_RUNNERS) + other_runners()
    results: dict[tuple[str, str, int], dict] = {}
    print(f"{BATCH} rows per call; step figures are per row-token at a history of about T tokens")
    print(f"{'corpus':<11} {'backend':<15} {'T':>7} {'step ns/row-tok':>16} {'step tok/s':>12} "
          f"{'prefill ns/row-tok':>19} {'prefill tok/s':>14} {'bytes/token':>12}")
    for corpus_name, corpus in corpora.items():
        for length in lengths:
            block = batch_of_rows(corpus, BATCH, length)
            steps = min(TIMED_STEPS, length // 2)
            reference = None
            for runner_class in runners:
                figures = measure(runner_class, block, steps)
                results[(corpus_name, runner_class.name, length)] = figures
                if reference is None:
                    reference = figures["prefilled"]
                exact = runner_class.name != "rlbwt_mc"  # hashing may, rarely, collide
                if not np.array_equal(figures["answers"], figures["prefilled"]) or (
                        exact and not np.array_equal(figures["answers"], reference)):
                    raise SystemExit(f"{runner_class.name}: answers differ at T={length}")
                print(f"{corpus_name:<11} {runner_class.name:<15} {length:>7} "
                      f"{figures['step_ns']:>16,.1f} {1e9 / figures['step_ns']:>12,.0f} "
                      f"{figures['prefill_ns']:>19,.1f} {figures['prefill_rate']:>14,.0f} "
                      f"{figures['bytes_per_token']:>12,.2f}", flush=True)
            base_ns = baseline_seconds_per_step(block[0], length) * 1e9
            print(f"{corpus_name:<11} {'naive baseline':<15} {length:>7} {base_ns:>16,.1f} "
                  f"{1e9 / base_ns:>12,.0f}", flush=True)
    report_targets(results, lengths)
    return 0


def report_targets(results: dict, lengths: list[int]) -> None:
    short, long = min(lengths), max(lengths)
    print()
    print(f"targets at T = {long:,} (step at most {STEP_TARGET_NS:,.0f} ns and at most twice "
          f"its cost at T = {short:,}; at most {BYTES_TARGET:g} bytes/token on bytes):")
    for name in ("rlbwt", "rlbwt_mc", "rlbwt_compact"):
        far = results[("default", name, long)]
        near = results[("default", name, short)]
        ratio = far["step_ns"] / near["step_ns"]
        print(f"  {name:<14} step {far['step_ns']:,.0f} ns, {ratio:.2f}x T={short:,}; "
              f"{far['bytes_per_token']:.2f} bytes/token default, "
              f"{results[('repetitive', name, long)]['bytes_per_token']:.2f} repetitive")
    native = results.get(("default", "native_state", long))
    if native is not None:
        ours = results[("default", "rlbwt", long)]["bytes_per_token"]
        print(f"  native_state holds {native['bytes_per_token']:.1f} bytes/token: "
              f"{native['bytes_per_token'] / ours:.1f}x NativeRLBWTState")
