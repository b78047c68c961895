"""Step cost, prefill throughput and memory of the RLBWT states beside NativeState and the baseline.

    python -m lumo_step.bench rlbwt [--quick] [--json] [--plot FILE.png]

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
import sys
import time

import numpy as np

from lumo_step.baseline import baseline_seconds_per_step
from lumo_step.bench import report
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


def timed_steps(runner_class: type, block: np.ndarray, steps: int) -> tuple[float, np.ndarray, int]:
    """Seconds per call of the last `steps` single steps after a prefill of the rest, their
    answers, and the bytes of state held at the end."""
    batch, length = block.shape
    runner = runner_class(batch, length)
    runner.prefill(np.ascontiguousarray(block[:, :length - steps]))
    columns = [np.ascontiguousarray(block[:, i]) for i in range(length - steps, length)]
    answers = np.empty((batch, steps), dtype=np.int64)
    start = time.perf_counter()
    for i, column in enumerate(columns):
        answers[:, i] = runner.step(column)
    return (time.perf_counter() - start) / steps, answers, runner.state_bytes()


def timed_prefill(runner_class: type, block: np.ndarray) -> tuple[float, np.ndarray]:
    fresh = runner_class(*block.shape)
    start = time.perf_counter()
    prefilled = fresh.prefill(block)
    return time.perf_counter() - start, prefilled


def measure(runner_class: type, block: np.ndarray, steps: int, repeats: int, warmup: int) -> dict:
    batch, length = block.shape
    last: dict = {}

    def step_run() -> float:
        seconds, last["answers"], last["held"] = timed_steps(runner_class, block, steps)
        return seconds

    def prefill_run() -> float:
        seconds, last["prefilled"] = timed_prefill(runner_class, block)
        return seconds

    step = report.repeat(step_run, repeats, warmup)
    prefill = report.repeat(prefill_run, repeats, warmup)
    return {
        "step": step,
        "prefill": prefill,
        "bytes_per_token": last["held"] / (batch * length),
        "answers": last["answers"],
        "prefilled": last["prefilled"][:, length - steps:],
        "hit_rate": report.hit_rate(last["prefilled"], block),
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench rlbwt",
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="only the shorter lengths")
    report.add_options(parser)
    args = parser.parse_args(argv)
    out = report.Report(args, benchmark="rlbwt", columns=[report.Column("corpus", "corpus")],
                        plot_where=lambda record: record.extra.get("corpus") == "default")
    out.header(f"RLBWT states beside NativeState, {BATCH} rows per call; 'step' is the cost per "
               "row-token at a history of about T tokens")
    lengths = QUICK_LENGTHS if args.quick else FULL_LENGTHS
    longest = max(lengths) + 64 * BATCH
    corpora = {"default": default_corpus(longest), "repetitive": repetitive_corpus(longest)}
    runners = list(RLBWT_RUNNERS) + other_runners()
    results: dict[tuple[str, str, int], dict] = {}
    for corpus_name, corpus in corpora.items():
        for length in lengths:
            block = batch_of_rows(corpus, BATCH, length)
            steps = min(TIMED_STEPS, length // 2)
            reference = None
            for runner_class in runners:
                figures = measure(runner_class, block, steps, args.repeats, args.warmup)
                results[(corpus_name, runner_class.name, length)] = figures
                if reference is None:
                    reference = figures["prefilled"]
                exact = runner_class.name != "rlbwt_mc"  # hashing may, rarely, collide
                if not np.array_equal(figures["answers"], figures["prefilled"]) or (
                        exact and not np.array_equal(figures["answers"], reference)):
                    print(f"error: {runner_class.name}: answers differ at T={length}", file=sys.stderr)
                    return 1
                for mode, row_tokens in (("step", BATCH), ("prefill", BATCH * length)):
                    out.add(report.Record.timed(runner_class.name, mode, BATCH, length, figures[mode],
                                                row_tokens, figures["bytes_per_token"],
                                                figures["hit_rate"], corpus=corpus_name))
            baseline = report.repeat(lambda: baseline_seconds_per_step(block[0], length),
                                     args.repeats, args.warmup)
            out.add(report.Record.timed(report.BASELINE, "step", 1, length, baseline, 1,
                                        corpus=corpus_name))
    report_targets(out, results, lengths)
    return out.finish()


def report_targets(out: report.Report, results: dict, lengths: list[int]) -> None:
    short, long = min(lengths), max(lengths)

    def step_ns(corpus: str, name: str, length: int) -> float:
        return results[(corpus, name, length)]["step"].median * 1e9 / BATCH

    out.note("")
    out.note(f"targets at T = {long:,} (step at most {STEP_TARGET_NS:,.0f} ns and at most twice "
             f"its cost at T = {short:,}; at most {BYTES_TARGET:g} bytes/token on bytes):")
    for name in ("rlbwt", "rlbwt_mc", "rlbwt_compact"):
        far = step_ns("default", name, long)
        ratio = far / step_ns("default", name, short)
        out.note(f"  {name:<14} step {far:,.0f} ns, {ratio:.2f}x T={short:,}; "
                 f"{results[('default', name, long)]['bytes_per_token']:.2f} bytes/token default, "
                 f"{results[('repetitive', name, long)]['bytes_per_token']:.2f} repetitive")
    native = results.get(("default", "native_state", long))
    if native is not None:
        ours = results[("default", "rlbwt", long)]["bytes_per_token"]
        out.note(f"  native_state holds {native['bytes_per_token']:.1f} bytes/token: "
                 f"{native['bytes_per_token'] / ours:.1f}x NativeRLBWTState")
