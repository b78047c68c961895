"""Candidate retrieval with NativeCandidateState at several K x R.

    python -m lumo_step.bench candidate_state [--quick] [--json] [--plot FILE.png]

For each K x R and batch size: step throughput (step_into into reused buffers),
prefill throughput, the mean number of candidates a step reports, how often the
first candidate's next token, or any candidate's, equals the real next token, and
prefill_selected with a few query positions per row against a full prefill.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from lumo_step.bench import report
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
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="shorter texts")
    report.add_options(parser)
    args = parser.parse_args(argv)
    out = report.Report(args, benchmark="candidate_state", columns=[
        report.Column("candidates_per_step", "cand/step", "{:.2f}"),
        report.Column("any_hit", "any hit", "{:.1%}"), report.Column("vs_prefill", "vs prefill", "{:.2f}x")])
    out.header("NativeCandidateState: 'hit' is the first candidate's next token, 'any hit' any "
               f"candidate's; prefill_selected asks {QUERIES} query positions per row")
    configs = QUICK if args.quick else FULL
    longest = max(length for _, length in configs)
    text = default_corpus(longest + 64 * max(batch for batch, _ in configs) * 64)
    for batch, length in configs:
        block = batch_of_rows(text, batch, length)
        rng = np.random.default_rng(0)
        queries = np.stack([np.sort(rng.choice(length, QUERIES, replace=False)) for _ in range(batch)])
        tokens = batch * length
        for k, r in SHAPES:
            outputs: list[list[np.ndarray]] = []

            def stepped() -> float:
                seconds, tables = timed_steps(block, k, r)
                outputs[:] = [tables]
                return seconds

            step = report.repeat(stepped, args.repeats, args.warmup)
            sources, counts = outputs[0]
            prefilled = fresh_state(batch, length, k, r).prefill(block)
            if not (np.array_equal(prefilled[0], sources) and np.array_equal(prefilled[4], counts)):
                print(f"error: prefill and steps disagree at K x R = {k} x {r}", file=sys.stderr)
                return 1
            prefill = report.repeat(lambda: timed(lambda: fresh_state(batch, length, k, r).prefill(block))[0],
                                    args.repeats, args.warmup)
            selected = report.repeat(
                lambda: timed(lambda: fresh_state(batch, length, k, r).prefill_selected(block, queries))[0],
                args.repeats, args.warmup)
            first, anywhere = hit_shares(block, sources)
            held = CandidateState(batch, length, k, r).state_bytes() / tokens
            shape = f"{k} x {r}"
            name = "candidate_state" if (k, r) == (1, 1) else f"candidate_state_{k}x{r}"
            out.add(report.Record.timed(name, "step", batch, length, step, tokens,
                                        held, first, shape=shape, any_hit=anywhere,
                                        candidates_per_step=float(counts.mean())))
            out.add(report.Record.timed(name, "prefill", batch, length, prefill, tokens,
                                        held, first, shape=shape))
            out.add(report.Record.timed(name, "selected", batch, length, selected, tokens,
                                        held, shape=shape, vs_prefill=selected.median / prefill.median))
    out.note("selected: prefill_selected's time over the row-tokens it read; vs prefill: its time "
             "over a full prefill's (state construction included in both)")
    return out.finish()


if __name__ == "__main__":
    raise SystemExit(main())
