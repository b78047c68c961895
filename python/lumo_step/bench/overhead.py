"""Fixed cost of one call, and how the row pool scales with its threads.

    python -m lumo_step.bench overhead [--quick] [--json] [--plot FILE.png]
    python -m lumo_step.bench.overhead --part calls|threads

Calls: every class steps one row (B = 1) at a history of about 0, 1,024 and
65,536 tokens, beside ``lumo_native_step.noop_step``, a call into the module that
does nothing (the floor under any call). A figure is the mean cost of W
consecutive calls on a state prefilled to just before the history point, one
fresh state per repeat. The fixed part of a call
is the intercept of a straight-line fit of the call cost (fastest repeat)
against batch sizes 1, 2, 3 and 4 whose rows all carry the same stream, all
run on the calling thread, at a history of about 1,024: what a call costs
besides its rows.

Threads: NativeState at B = 64, T = 65,536 (16,384 with --quick), stepped with
LUMO_NATIVE_THREADS = 1, 2, 4, 8 and the hardware count, each in its own subprocess (with numpy's
BLAS held to one thread, so idle BLAS threads do not compete with the pool);
speed-up against one thread. The machine may be shared: compare figures of one
run, and repeat.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from lumo_step.bench import report
from lumo_step.corpus import batch_of_rows, default_corpus

HISTORIES = [0, 1024, 65536]
FIT_BATCHES = [1, 2, 3, 4]  # short calls: no pool, and the interpreter lock kept
FIT_HISTORY = 1024
WARM_STEPS = 32
FULL_STEPS, QUICK_STEPS = 256, 128
THREAD_BATCH = 64
THREAD_HISTORY, QUICK_THREAD_HISTORY = 65536, 16384


@dataclass
class Backend:
    name: str
    # (batch, max_length) -> (step, prefill or None); prefill feeds a fresh state.
    build: Callable[[int, int], tuple[Callable, Callable | None]]


def _native_state(batch: int, max_length: int):
    from lumo_native_step import NativeState
    from lumo_step.inference_state import _StatefulInferenceState

    state = NativeState(_StatefulInferenceState(batch, max_length))
    return state.step, state.prefill


def _candidate_state(into: bool):
    def build(batch: int, max_length: int):
        from lumo_native_step import NativeCandidateState
        from lumo_step.candidate_state import CandidateState

        state = NativeCandidateState(CandidateState(batch, max_length, 1, 1))
        if not into:
            return state.step, state.prefill
        source, length, found, frequency = (np.empty((batch, 1), np.int64) for _ in range(4))
        count = np.empty(batch, np.int32)
        return (lambda tokens: state.step_into(tokens, source, length, found, frequency, count)), state.prefill
    return build


def _rlbwt(class_name: str, *args):
    def build(batch: int, max_length: int):
        import lumo_native_step

        state = getattr(lumo_native_step, class_name)(batch, max_length, *args)
        return state.step, state.prefill
    return build


BACKENDS = [
    Backend("NativeState", _native_state),
    Backend("NativeCandidateState 1x1", _candidate_state(into=False)),
    Backend("NativeCandidateState 1x1 step_into", _candidate_state(into=True)),
    Backend("NativeRLBWTState", _rlbwt("NativeRLBWTState")),
    Backend("NativeRLBWTStateMC", _rlbwt("NativeRLBWTStateMC", 2, 0x5EED)),
    Backend("NativeRLBWTCompactState", _rlbwt("NativeRLBWTCompactState")),
]


def noop_call() -> Callable | None:
    """The no-op entry point, or None in a module built before it existed."""
    import lumo_native_step

    return getattr(lumo_native_step, "noop_step", None)


def timed_calls(call: Callable, columns: list[np.ndarray]) -> float:
    """Seconds for calling `call` on every column, with the collector off as timeit has it."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for column in columns:
            call(column)
        return time.perf_counter() - start
    finally:
        if enabled:
            gc.enable()


def one_window(backend: Backend, block: np.ndarray, history: int, steps: int) -> float:
    """Seconds for `steps` calls around `history` on a fresh state fed `block`'s rows."""
    batch = block.shape[0]
    start = max(0, history - steps // 2 - WARM_STEPS)
    step, prefill = backend.build(batch, start + WARM_STEPS + steps)
    if start and prefill is not None:
        prefill(np.ascontiguousarray(block[:, :start]))
    columns = [np.ascontiguousarray(block[:, i]) for i in range(start, start + WARM_STEPS + steps)]
    timed_calls(step, columns[:WARM_STEPS])
    return timed_calls(step, columns[WARM_STEPS:])


def fixed_part(backend: Backend, row: np.ndarray, steps: int, args: argparse.Namespace,
               out: report.Report) -> tuple[float, float]:
    """Intercept and slope, in ns, of the cost of a call against the batch size, every row
    the same stream. Fitted to the fastest repeat of each batch size: on a shared machine
    other work only ever adds time, and unevenly."""
    fastest = []
    for batch in FIT_BATCHES:
        same_rows = np.repeat(row[None, :], batch, axis=0)
        spread = report.repeat(lambda: one_window(backend, same_rows, FIT_HISTORY, steps),
                               repeats=args.repeats, warmup=args.warmup)
        out.add(report.Record.timed(backend.name, "same rows", batch, FIT_HISTORY, spread,
                                    row_tokens=batch * steps))
        fastest.append(spread.minimum * 1e9 / steps)
    slope, intercept = np.polyfit(FIT_BATCHES, fastest, 1)
    return float(intercept), float(slope)


def call_part(args: argparse.Namespace, steps: int, out: report.Report) -> None:
    longest = max(HISTORIES) + steps + WARM_STEPS
    corpus = default_corpus(longest + 64 * 256)
    row = batch_of_rows(corpus, 1, longest)
    columns = [np.ascontiguousarray(row[:, i]) for i in range(steps)]
    noop = noop_call()
    floor = None
    if noop is not None:
        spread = report.repeat(lambda: timed_calls(noop, columns), repeats=args.repeats, warmup=args.warmup)
        floor = out.add(report.Record.timed("noop_step", "call", 1, 0, spread, row_tokens=steps))
    table = []
    for backend in BACKENDS:
        fixed, per_row = fixed_part(backend, row[0], steps, args, out)
        at = {}
        for history in HISTORIES:
            spread = report.repeat(lambda: one_window(backend, row, history, steps),
                                   repeats=args.repeats, warmup=args.warmup)
            at[history] = report.Record.timed(backend.name, "step", 1, history, spread, row_tokens=steps)
        # The fit belongs to the history it was measured at.
        at[FIT_HISTORY].extra.update(fixed_part_ns=fixed, row_part_ns=per_row)
        if floor is not None:
            at[FIT_HISTORY].extra["fixed_above_noop_ns"] = fixed - floor.ns_per_row_token
        for record in at.values():
            out.add(record)
        table.append((backend.name, at))
    print_call_summary(table, floor, out)


def print_call_summary(table: list, floor: report.Record | None, out: report.Report) -> None:
    out.note("")
    out.note("One row per call (B = 1): ns per call, median (fastest-slowest)")
    out.note(f"{'class':<36}" + "".join(f"{'T = ' + format(h, ','):>22}" for h in HISTORIES)
             + f"{'fixed part':>12}{'above no-op':>13}{'ns per row':>12}")
    if floor is not None:
        out.note(f"{'noop_step (the floor)':<36}{floor.ns_per_row_token:>22,.0f}")
    for name, at in table:
        cells = "".join(f"{f'{r.ns_per_row_token:,.0f} ({r.ns_min:,.0f}-{r.ns_max:,.0f})':>22}"
                        for r in at.values())
        fit = at[FIT_HISTORY].extra
        above = fit.get("fixed_above_noop_ns")
        out.note(f"{name:<36}{cells}{fit['fixed_part_ns']:>12,.0f}"
                 f"{'-' if above is None else format(above, ',.0f'):>13}{fit['row_part_ns']:>12,.0f}")
    out.note(f"fixed part: intercept of the cost of a call (fastest repeat) over B = "
             f"{', '.join(map(str, FIT_BATCHES))} at T = {FIT_HISTORY:,}, every row the same stream; "
             "ns per row: its slope")


def thread_counts() -> list[int]:
    hardware = os.cpu_count() or 1
    return sorted({n for n in (1, 2, 4, 8) if n <= hardware} | {min(hardware, 16)})


def thread_child(threads: int, args: argparse.Namespace, steps: int, history: int) -> dict:
    """One subprocess's measurement at the pool size LUMO_NATIVE_THREADS gives."""
    env = dict(os.environ, LUMO_NATIVE_THREADS=str(threads))
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    command = [sys.executable, "-m", "lumo_step.bench.overhead", "--thread-child",
               "--repeats", str(args.repeats), "--warmup", str(args.warmup), "--steps", str(steps),
               "--history", str(history)]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"thread-scaling subprocess failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure_threads_here(repeats: int, warmup: int, steps: int, history: int) -> dict:
    """Consecutive windows of `steps` calls on one state prefilled to just before the history."""
    from lumo_native_step import NativeState
    from lumo_step.inference_state import _StatefulInferenceState

    total = (warmup + repeats) * steps + WARM_STEPS
    start = history - total // 2
    block = batch_of_rows(default_corpus(start + total + 64 * 256), THREAD_BATCH, start + total)
    state = NativeState(_StatefulInferenceState(THREAD_BATCH, start + total))
    state.prefill(np.ascontiguousarray(block[:, :start]))
    columns = [np.ascontiguousarray(block[:, i]) for i in range(start, start + total)]
    timed_calls(state.step, columns[:WARM_STEPS])
    windows = [columns[WARM_STEPS + k * steps:WARM_STEPS + (k + 1) * steps] for k in range(warmup + repeats)]
    seconds = [timed_calls(state.step, window) for window in windows][warmup:]
    return {"seconds": seconds, "workers": state.worker_count}


def thread_part(args: argparse.Namespace, steps: int, out: report.Report) -> None:
    history = QUICK_THREAD_HISTORY if args.quick else THREAD_HISTORY
    results = []
    for threads in thread_counts():
        child = thread_child(threads, args, steps, history)
        spread = report.Spread.of(child["seconds"])
        results.append(report.Record.timed("NativeState", "step", THREAD_BATCH, history, spread,
                                           row_tokens=THREAD_BATCH * steps, threads=threads,
                                           workers=child["workers"]))
    single = results[0].ns_per_row_token
    for record in results:
        record.extra["speedup"] = single / record.ns_per_row_token
        out.add(record)
    out.note("")
    out.note(f"NativeState, B = {THREAD_BATCH}, T = {history:,}, one subprocess per thread count")
    out.note(f"{'LUMO_NATIVE_THREADS':>20}{'workers':>9}{'ns/row-token':>14}{'fastest-slowest':>18}"
             f"{'tokens/s':>14}{'speed-up':>10}")
    for r in results:
        span = f"{r.ns_min:,.0f}-{r.ns_max:,.0f}"
        out.note(f"{r.extra['threads']:>20}{r.extra['workers']:>9}{r.ns_per_row_token:>14,.0f}{span:>18}"
                 f"{r.tokens_per_s:>14,.0f}{r.extra['speedup']:>9.2f}x")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench overhead",
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_STEPS} calls per figure instead of {FULL_STEPS}")
    parser.add_argument("--part", choices=["calls", "threads"], help="only one of the two tables")
    parser.add_argument("--steps", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--history", type=int, default=THREAD_HISTORY, help=argparse.SUPPRESS)
    parser.add_argument("--thread-child", action="store_true", help=argparse.SUPPRESS)
    report.add_options(parser, repeats=5)
    args = parser.parse_args(argv)
    steps = args.steps or (QUICK_STEPS if args.quick else FULL_STEPS)
    if args.thread_child:
        print(json.dumps(measure_threads_here(args.repeats, args.warmup, steps, args.history)))
        return 0
    out = report.Report(args, benchmark="overhead",
                        plot_where=lambda r: r.batch == 1 and r.backend != "noop_step")
    out.header("fixed cost of a call at one row, and thread scaling at 64 rows")
    if args.part in (None, "calls"):
        call_part(args, steps, out)
    if args.part in (None, "threads"):
        thread_part(args, steps, out)
    return out.finish()


if __name__ == "__main__":
    raise SystemExit(main())
