"""Main job: stream a text through every backend and report speed, accuracy and memory.

    python -m lumo_step [--tokens N] [--batch B] [--file PATH] [--backend NAME ...]
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from lumo_step.bench.drafts import accepted_lengths
from lumo_step.corpus import batch_of_rows, default_corpus, load_corpus
from lumo_step.runners import all_runners

DRAFT_K = 8  # the accepted-length column: drafts of up to 8 tokens after every step
ABI_ATTRIBUTES = ("candidate_abi_version", "rlbwt_abi_version", "rlbwt_mc_abi_version",
                  "rlbwt_compact_abi_version")


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m lumo_step",
        description="Stream a text through each lumo_native_step backend, step by step and by "
                    "prefill, and print tokens per second, nanoseconds per row-token, the share "
                    "of steps whose answer equalled the next token, and bytes of state per token.")
    parser.add_argument("--tokens", type=positive_int, default=8192, help="tokens per row (default 8192)")
    parser.add_argument("--batch", type=positive_int, default=4, help="rows in the batch (default 4)")
    parser.add_argument("--file", help="read the text from this file (bytes as tokens) instead "
                                       "of the standard library's sources")
    parser.add_argument("--backend", action="append", default=None,
                        help="run only backends whose name contains this text (repeatable)")
    parser.add_argument("--no-prefill", action="store_true", help="skip the prefill pass")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    return parser.parse_args(argv)


def module_report() -> str:
    import lumo_native_step as native

    versions = ", ".join(f"{name}={getattr(native, name)}" for name in ABI_ATTRIBUTES)
    return f"lumo_native_step: {native.__doc__}\nABI versions: {versions}"


def stream_steps(runner, block: np.ndarray, quiet: bool) -> tuple[np.ndarray, float, float | None]:
    """Answers, seconds of stepping, and the mean accepted length of k = DRAFT_K drafts
    (taken untimed after every step; None when the runner cannot draft)."""
    batch, length = block.shape
    answers = np.empty_like(block)
    seconds = 0.0
    report_every = max(1, length // 10)
    draft = getattr(runner, "draft", None)
    accepted = 0
    for i in range(length):
        column = np.ascontiguousarray(block[:, i])
        start = time.perf_counter()
        answers[:, i] = runner.step(column)
        seconds += time.perf_counter() - start
        if draft is not None:
            accepted += int(accepted_in_block(block, i, *draft(DRAFT_K)).sum())
        if not quiet and length >= 20000 and (i + 1) % report_every == 0:
            print(f"  {runner.name}: {i + 1}/{length} steps", file=sys.stderr, flush=True)
    return answers, seconds, (accepted / block.size if draft is not None else None)


def accepted_in_block(block: np.ndarray, i: int, tokens: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """Per row, leading draft tokens made after column i that equal the row's next tokens."""
    batch, length = block.shape
    ends = np.arange(batch) * length + i
    # Cut each draft at its row's end, so the flattened block never lends a row the next one's text.
    return accepted_lengths(block.reshape(-1), ends, tokens, np.minimum(lengths, length - 1 - i))


def hit_share(answers: np.ndarray, block: np.ndarray) -> float:
    """Share of steps (with a next token to compare) whose answer was that next token."""
    if block.shape[1] < 2:
        return 0.0
    return float(np.mean(answers[:, :-1] == block[:, 1:]))


def format_row(name: str, mode: str, tokens: int, seconds: float, share: float,
               bytes_per_token: float, accepted: float | None = None) -> str:
    rate = tokens / seconds if seconds > 0 else float("inf")
    ns = seconds * 1e9 / tokens
    drafted = "-" if accepted is None else f"{accepted:.2f}"
    return (f"{name:<26} {mode:<8} {rate:>14,.0f} {ns:>12,.1f} {share:>9.1%} "
            f"{bytes_per_token:>12,.1f} {drafted:>8}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    print(module_report())
    try:
        text = load_corpus(args.file) if args.file else default_corpus(args.tokens + 64 * args.batch)
    except (OSError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    length = min(args.tokens, len(text))
    block = batch_of_rows(text, args.batch, length)
    runners = [r for r in all_runners()
               if not args.backend or any(want in r.name for want in args.backend)]
    source = args.file or "standard-library sources"
    print(f"text: {source}; batch {args.batch} x {length} tokens")
    if not runners:
        print("no backend runners available")
        return 1
    print(f"{'backend':<26} {'mode':<8} {'tokens/s':>14} {'ns/row-tok':>12} {'next hit':>9} "
          f"{'bytes/token':>12} {f'acc@{DRAFT_K}':>8}")
    total = args.batch * length
    disagreements = 0
    for runner_class in runners:
        runner = runner_class(args.batch, length)
        answers, seconds, accepted = stream_steps(runner, block, args.quiet)
        print(format_row(runner.name, "step", total, seconds, hit_share(answers, block),
                         runner.state_bytes() / total, accepted), flush=True)
        if args.no_prefill:
            continue
        runner = runner_class(args.batch, length)
        start = time.perf_counter()
        prefilled = runner.prefill(block)
        seconds = time.perf_counter() - start
        same = ""
        if not np.array_equal(prefilled, answers):
            disagreements += 1
            same = "  (prefill answers differ from step answers)"
        print(format_row(runner.name, "prefill", total, seconds, hit_share(prefilled, block),
                         runner.state_bytes() / total) + same, flush=True)
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
