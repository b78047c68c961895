"""Step and prefill throughput of NativeState beside the exact naive numpy baseline.

    python -m lumo_step.bench native_state [--quick] [--json] [--plot FILE.png]

For each batch size B and history length T: step a fresh state through all T
tokens, timing every call, and report the mean cost per row-token over the whole
stream and over its last W steps (the cost at a history of about T tokens); then
time a prefill of all T tokens on another fresh state. The baseline's cost per
step is taken at the same history length on one row, so the ratio compares a
row-token with a row-token. The last answers are checked against the baseline's.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from lumo_step.baseline import NaiveBaseline, baseline_seconds_per_step
from lumo_step.bench import report
from lumo_step.corpus import batch_of_rows, default_corpus
from lumo_step.runners.native_state import NativeStateRunner

FULL = [(1, 1024), (1, 16384), (1, 65536), (1, 131072),
        (64, 1024), (64, 16384), (64, 65536), (64, 131072), (256, 16384)]
QUICK = [(1, 1024), (1, 16384), (64, 1024), (64, 16384)]
WINDOW = 512


def timed_steps(block: np.ndarray, window: int) -> tuple[float, float, np.ndarray, int]:
    """Seconds per step call over the whole stream and over its last `window` calls, the last
    answers and the bytes of state held."""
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
    return float(seconds.mean()), float(seconds[-window:].mean()), answers, runner.state_bytes()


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


def stepped_spreads(block: np.ndarray, window: int, repeats: int,
                    warmup: int) -> tuple[report.Spread, report.Spread, np.ndarray, int]:
    """Spreads of seconds per call over the whole stream and over its last window, fresh state each run."""
    whole: list[float] = []
    late: list[float] = []
    answers = np.empty(0)
    held = 0
    for run in range(warmup + repeats):
        mean_call, late_call, answers, held = timed_steps(block, window)
        if run >= warmup:
            whole.append(mean_call)
            late.append(late_call)
    return report.Spread.of(whole), report.Spread.of(late), answers, held


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench native_state",
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="only the shorter configurations")
    report.add_options(parser)
    args = parser.parse_args(argv)
    out = report.Report(args, columns=[report.Column("vs_baseline", "vs naive", "{:.0f}x")],
                        benchmark="native_state")
    out.header("NativeState: 'step' is the cost per row-token over the last steps before a "
               "history of T, 'stream' the mean over all T steps")
    configs = QUICK if args.quick else FULL
    corpus = default_corpus(max(t for _, t in configs) + 64 * 256)
    baseline_cache: dict[int, report.Spread] = {}
    for batch, length in configs:
        block = batch_of_rows(corpus, batch, length)
        window = min(WINDOW, length // 2)
        whole, late, answers, held_bytes = stepped_spreads(block, window, args.repeats, args.warmup)
        check = min(window, 64)
        if not np.array_equal(answers[0, window - check:], baseline_answers(block[0], check)):
            print("error: step answers differ from the baseline", file=sys.stderr)
            return 1
        prefill = report.repeat(lambda: timed_prefill(block), args.repeats, args.warmup)
        if length not in baseline_cache:
            baseline_cache[length] = report.repeat(
                lambda: baseline_seconds_per_step(block[0], length), args.repeats, args.warmup)
            out.add(report.Record.timed(report.BASELINE, "step", 1, length, baseline_cache[length],
                                        row_tokens=1))
        held = held_bytes / (batch * length)
        ratio = baseline_cache[length].median / (late.median / batch)
        out.add(report.Record.timed("native_state", "step", batch, length, late, row_tokens=batch,
                                    bytes_per_token=held, vs_baseline=ratio))
        out.add(report.Record.timed("native_state", "stream", batch, length, whole,
                                    row_tokens=batch, bytes_per_token=held))
        out.add(report.Record.timed("native_state", "prefill", batch, length, prefill,
                                    row_tokens=batch * length, bytes_per_token=held))
    return out.finish()


if __name__ == "__main__":
    raise SystemExit(main())
