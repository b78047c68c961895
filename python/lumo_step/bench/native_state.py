"""Step and prefill throughput of NativeState beside the exact naive numpy baseline.

    python -m lumo_step.bench native_state [--quick]

For each batch size B and history length T: step a fresh state through all T
tokens, timing every call, and report the mean cost per row-token over the whole
stream and over its last W steps (the cost at a history of about T tokens); then
time a prefill of all T tokens on another fresh state. The baseline's cost per
step is taken at the same history length on one row, so the ratio compares a
row-token with a row-token. The last answers are checked against the baseline's.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from lumo_step.baseline import NaiveBaseline, baseline_seconds_per_step
from lumo_step.corpus import batch_of_rows, default_corpus
from lumo_step.runners.native_state import NativeStateRunner

FULL = [(1, 1024), (1, 16384), (1, 65536), (1, 131072),
        (64, 1024), (64, 16384), (64, 65536), (64, 131072), (256, 16384)]
QUICK = [(1, 1024), (1, 16384), (64, 1024), (64, 16384)]
WINDOW = 512


def timed_steps(block: np.ndarray, window: int) -> tuple[float, float, np.ndarray]:
    """Seconds per step call over the whole stream and over its last `window` calls."""
    batch, length = block.shape
    runner = NativeStateRunner(batch, length)
    columns = [np.ascontiguousarray(block[:, i]) for i in range(length)]
    seconds = np.empty(length)
    answers = np.empty((batch, window), dtype=np.int64)
    for i, column in enumerate(columns):
        start = time.perf_counter()
        result = runner.step(column)
        seconds[i] = time.perf_counter() - start
        if i >= length - window:
            answers[:, i - (length - window)] = result
    return float(seconds.mean()), float(seconds[-window:].mean()), answers


def timed_prefill(block: np.ndarray) -> float:
    runner = NativeStateRunner(*block.shape)
    start = time.perf_counter()
    runner.prefill(block)
    return time.perf_counter() - start


def baseline_answers(row: np.ndarray, steps: int) -> np.ndarray:
    """The baseline's answers for the last `steps` tokens of one row."""
    base = NaiveBaseline(len(row))
    base.seed(row[:len(row) - steps])
    return np.array([base.step(int(t)) for t in row[len(row) - steps:]], dtype=np.int64)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench native_state",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only the shorter configurations")
    args = parser.parse_args(argv)
    configs = QUICK if args.quick else FULL
    corpus = default_corpus(max(t for _, t in configs) + 64 * 256)
    baseline_cache: dict[int, float] = {}
    print(f"{'B':>4} {'T':>7} {'step ns/row-tok':>16} {'at T':>9} {'step tok/s':>12} "
          f"{'prefill ns/row-tok':>19} {'prefill tok/s':>14} {'baseline ns/tok':>16} "
          f"{'baseline/step':>14}")
    for batch, length in configs:
        block = batch_of_rows(corpus, batch, length)
        window = min(WINDOW, length // 2)
        mean_call, late_call, answers = timed_steps(block, window)
        check = min(window, 64)
        if not np.array_equal(answers[0, window - check:], baseline_answers(block[0], check)):
            raise SystemExit("step answers differ from the baseline")
        prefill_seconds = timed_prefill(block)
        if length not in baseline_cache:
            baseline_cache[length] = baseline_seconds_per_step(block[0], length)
        step_ns = late_call * 1e9 / batch
        mean_ns = mean_call * 1e9 / batch
        prefill_ns = prefill_seconds * 1e9 / (batch * length)
        base_ns = baseline_cache[length] * 1e9
        print(f"{batch:>4} {length:>7} {mean_ns:>16,.1f} {step_ns:>9,.1f} {batch / mean_call:>12,.0f} "
              f"{prefill_ns:>19,.1f} "
              f"{batch * length / prefill_seconds:>14,.0f} {base_ns:>16,.0f} {base_ns / step_ns:>13,.0f}x",
              flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
