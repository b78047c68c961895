"""Main job: stream a text through every backend and report speed, accuracy and memory.

    python -m lumo_step [--tokens N] [--batch B] [--file PATH] [--backend NAME ...]
                        [--json] [--plot FILE.png] [--quiet] [--version]
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
import time
from collections.abc import Sequence
from typing import TextIO

import numpy as np

import lumo_step
from lumo_step.baseline import baseline_seconds_per_step
from lumo_step.bench import report
from lumo_step.bench.drafts import accepted_in_rows
from lumo_step.corpus import batch_of_rows, default_corpus, load_corpus
from lumo_step.memory import available_bytes, format_bytes
from lumo_step.runners import Runner, all_runners

DRAFT_K = 8  # the accepted-length column: drafts of up to 8 tokens after every step
ABI_ATTRIBUTES = ("candidate_abi_version", "rlbwt_abi_version", "rlbwt_mc_abi_version",
                  "rlbwt_compact_abi_version")
#: Rows are windows of one text this many tokens apart at most, so the text read is
#: a little longer than a row.
SPARE_PER_ROW = 64
#: Histories at which --plot shows the cost of a step: powers of two from here up.
FIRST_PLOTTED_HISTORY = 256
PLOT_CHUNKS = 8


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def parse_args(argv: Sequence[str] | None, runner_names: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m lumo_step",
        description="Stream a text through each lumo_native_step backend, step by step and by "
                    "prefill, and print tokens per second, nanoseconds per row-token, the share "
                    "of steps whose answer equalled the next token, and bytes of state per token.")
    parser.add_argument("--version", action="version", version=f"lumo_step {lumo_step.__version__}")
    parser.add_argument("--tokens", type=positive_int, default=8192, help="tokens per row (default 8192)")
    parser.add_argument("--batch", type=positive_int, default=4, help="rows in the batch (default 4)")
    parser.add_argument("--file", help="read the text from this file (bytes as tokens) instead "
                                       "of the standard library's sources")
    parser.add_argument("--backend", action="append", choices=runner_names, metavar="NAME",
                        help=f"run only this backend (repeatable): {', '.join(runner_names)}")
    parser.add_argument("--no-prefill", action="store_true", help="skip the prefill pass")
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    parser.add_argument("--json", action="store_true",
                        help="one JSON record per result row on stdout, everything else on stderr")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw the cost of a step against the history, beside the naive "
                             "baseline, and bytes per token (needs matplotlib)")
    return parser.parse_args(argv)


def module_report() -> str:
    import lumo_native_step as native

    versions = ", ".join(f"{name}={getattr(native, name)}" for name in ABI_ATTRIBUTES)
    return f"lumo_native_step: {native.__doc__}\nABI versions: {versions}"


class Progress:
    """One line on stderr, rewritten in place a few times a second once a run has taken longer
    than a second; silent unless enabled (stderr a terminal and no --quiet)."""

    interval = 0.25
    delay = 1.0

    def __init__(self, enabled: bool, stream: TextIO | None = None):
        self.enabled = enabled
        self.stream = stream if stream is not None else sys.stderr
        self.started = self.shown_at = time.monotonic()
        self.width = 0

    def start(self) -> None:
        self.started = time.monotonic()

    def long_running(self) -> bool:
        return time.monotonic() - self.started >= self.delay

    def show(self, text: str, force: bool = False) -> None:
        now = time.monotonic()
        if not self.enabled or not (force or (self.long_running() and now - self.shown_at >= self.interval)):
            return
        self.shown_at = now
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.enabled and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def stream_steps(runner: Runner, block: np.ndarray,
                 progress: Progress) -> tuple[np.ndarray, np.ndarray, float | None]:
    """The answer after every token, the seconds of every step call, and the mean accepted
    length of drafts of up to DRAFT_K tokens after every step (None when the runner cannot
    draft). Only the kernel call is timed; answers and drafts are not."""
    batch, length = block.shape
    answers = np.empty_like(block)
    seconds = np.empty(length)
    draft = getattr(runner, "draft", None)
    accepted = 0
    for i in range(length):
        column = np.ascontiguousarray(block[:, i])
        start = time.perf_counter()
        result = runner.step_kernel(column)
        seconds[i] = time.perf_counter() - start
        answers[:, i] = runner.answers(result)
        if draft is not None:
            accepted += int(accepted_in_rows(block, np.full(batch, i), *draft(DRAFT_K)).sum())
        progress.show(f"{runner.name}: step {i + 1:,}/{length:,}")
    return answers, seconds, (accepted / block.size if draft is not None else None)


def timed_prefill(runner: Runner, block: np.ndarray, progress: Progress,
                  long_run: bool) -> tuple[np.ndarray, float]:
    """The answers of one prefill and its seconds; announced when the steps took long, as
    the prefill will then take a while too."""
    progress.show(f"{runner.name}: prefill of {block.shape[0]:,} x {block.shape[1]:,} tokens",
                  force=long_run)
    start = time.perf_counter()
    result = runner.prefill_kernel(block)
    seconds = time.perf_counter() - start
    return runner.answers(result), seconds


def history_windows(length: int) -> list[tuple[int, int]]:
    """[h/2, h) for h = 256, 512, ... up to the length: the steps taken at a history of about h."""
    windows = []
    h = FIRST_PLOTTED_HISTORY
    while h <= length:
        windows.append((h // 2, h))
        h *= 2
    return windows


def window_records(name: str, batch: int, seconds: np.ndarray) -> list[report.Record]:
    """Cost per row-token at each plotted history: the median of the window's chunk means,
    with the fastest and slowest chunk."""
    records = []
    for start, end in history_windows(len(seconds)):
        chunks = [float(c.mean()) for c in np.array_split(seconds[start:end], PLOT_CHUNKS)]
        records.append(report.Record.timed(name, "step", batch, end, report.Spread.of(chunks), batch))
    return records


def baseline_records(row: np.ndarray) -> list[report.Record]:
    return [report.Record.timed(report.BASELINE, "step", 1, end,
                                report.Spread.of([baseline_seconds_per_step(row, end)]), 1)
            for _, end in history_windows(len(row))]


def needed_bytes(runners: Sequence[type[Runner]], batch: int, length: int, text_tokens: int,
                 prefill: bool) -> int:
    """Peak bytes of a run: the text, the block, the answers and step times, and the largest
    backend, since backends run one after another."""
    common = 8 * (text_tokens + batch * length * (3 if prefill else 2) + length)
    return common + max(r.estimated_bytes(batch, length, prefill) for r in runners)


def check_memory(runners: Sequence[type[Runner]], batch: int, length: int, text_tokens: int,
                 prefill: bool) -> None:
    needed = needed_bytes(runners, batch, length, text_tokens, prefill)
    available = available_bytes()
    if available is not None and needed > available:
        largest = max(runners, key=lambda r: r.estimated_bytes(batch, length, prefill))
        raise report.UsageError(
            f"this run needs about {format_bytes(needed)} of memory ({batch:,} rows x {length:,} "
            f"tokens; {largest.name} alone about "
            f"{format_bytes(largest.estimated_bytes(batch, length, prefill))}) but only "
            f"{format_bytes(available)} is available; lower --tokens or --batch, or choose "
            f"backends with --backend")


def text_tokens(args: argparse.Namespace) -> int:
    """Tokens the run will read: a row and some spare, or the whole file if it is shorter."""
    wanted = args.tokens + SPARE_PER_ROW * args.batch
    if not args.file:
        return wanted
    try:
        info = os.stat(args.file)
    except OSError as error:
        raise report.UsageError(str(error)) from None
    # Pipes and devices report no size; only what is wanted is read from them.
    return min(wanted, info.st_size) if stat.S_ISREG(info.st_mode) else wanted


def load_text(args: argparse.Namespace) -> np.ndarray:
    try:
        if args.file:
            return load_corpus(args.file, text_tokens(args))
        return default_corpus(text_tokens(args))
    except (OSError, ValueError) as error:
        raise report.UsageError(str(error)) from None


def run(args: argparse.Namespace, runners: list[type[Runner]], out: report.Report,
        progress: Progress) -> int:
    # Sized from the options and the file's size, before anything is read or allocated.
    tokens = text_tokens(args)
    row_tokens = min(args.tokens, tokens)
    check_memory(runners, args.batch, row_tokens, tokens, not args.no_prefill)
    if args.plot and row_tokens < FIRST_PLOTTED_HISTORY:
        raise report.UsageError(f"--plot needs rows of at least {FIRST_PLOTTED_HISTORY:,} tokens; "
                                f"this run has {row_tokens:,}")
    text = load_text(args)
    out.note(module_report())
    length = min(args.tokens, len(text))
    block = batch_of_rows(text, args.batch, length)
    del text
    out.note(f"text: {args.file or 'standard-library sources'}; batch {args.batch} x {length} tokens")
    total = args.batch * length
    single = report.Spread.of
    disagreements = 0
    plotted: list[report.Record] = []
    for runner_class in runners:
        runner = runner_class(args.batch, length)
        progress.start()
        answers, seconds, accepted = stream_steps(runner, block, progress)
        long_run = progress.long_running()
        held = runner.state_bytes() / total
        del runner
        progress.clear()
        drafts = {f"accepted_k{DRAFT_K}": accepted} if accepted is not None else None
        out.add(report.Record.timed(runner_class.name, "step", args.batch, length,
                                    single([float(seconds.sum())]), total, held,
                                    report.hit_rate(answers, block), drafts=drafts))
        if args.plot:
            plotted += window_records(runner_class.name, args.batch, seconds)
        if args.no_prefill:
            continue
        runner = runner_class(args.batch, length)
        prefilled, prefill_seconds = timed_prefill(runner, block, progress, long_run)
        held = runner.state_bytes() / total
        del runner
        progress.clear()
        same = np.array_equal(prefilled, answers)
        disagreements += not same
        record = report.Record.timed(runner_class.name, "prefill", args.batch, length,
                                     single([prefill_seconds]), total, held,
                                     report.hit_rate(prefilled, block))
        out.add(record)
        if not same:
            out.note(f"{runner_class.name}: prefill answers differ from step answers")
    if args.plot:
        report.plot_records(plotted + baseline_records(block[0]), args.plot,
                            title=f"python -m lumo_step: batch {args.batch}, {length:,} tokens per row",
                            memory=[r for r in out.records if r.mode == "step"])
        out.note(f"plot written to {args.plot}")
    return 1 if disagreements else 0


def main(argv: Sequence[str] | None = None) -> int:
    runners = all_runners()
    args = parse_args(argv, [r.name for r in runners])
    if args.backend:
        runners = [r for r in runners if r.name in args.backend]
    out = report.Report(args, columns=[report.Column(f"accepted_k{DRAFT_K}", f"acc@{DRAFT_K}", "{:.2f}")])
    progress = Progress(not args.quiet and sys.stderr.isatty())
    return report.guarded(lambda: run(args, runners, out, progress), progress.clear)

if __name__ == "__main__":
    sys.exit(main())
