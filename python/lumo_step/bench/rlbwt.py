"""Step cost, prefill throughput and memory of the RLBWT states beside NativeState and the baseline.

    python -m lumo_step.bench rlbwt [--quick] [--json] [--plot FILE.png]

Streams: the default byte corpus, a repetitive one made of lightly edited copies of
one text, the word-id stream (the same sources split into words and punctuation,
one id per distinct word in order of first appearance) and that stream with its ids
reversed (so each new word sorts below every earlier one). A batch is that many
windows of one stream. For each stream, batch, history length T and backend: one
prefill of the first T - W tokens is timed ('prefill'), then W single steps, cut
into warm-up and timed chunks ('step': the cost per row-token at a history of
about T tokens), then the bytes of state per token held. The naive numpy baseline
is timed per step on one row of the byte corpus. The answers of the timed steps
must agree between every exact backend.

The RLBWT states of one batch step in turns, a chunk each: every class, stream and
history in one rotation as far as its memory budget allows, and NativeState's states
in a rotation of their own. This machine's speed of the moment falls on all states of a
rotation alike, so the ratios between them (one RLBWT class over another, reversed over
the original ids, long over short histories) hold even where the absolute figures
swing. A chunk's first eighth is not timed: it refills the caches the other states'
turns took.
"""

from __future__ import annotations

import argparse
import sys
import time
from functools import partial
from typing import Callable, Sequence, TypeVar

import numpy as np

from lumo_step.baseline import baseline_seconds_per_step
from lumo_step.bench import report
from lumo_step.corpus import (batch_of_rows, default_corpus, repetitive_corpus, reversed_ids,
                              word_corpus)
from lumo_step.runners import Runner
from lumo_step.runners.native_state import RUNNERS as NATIVE_RUNNERS
from lumo_step.runners.rlbwt import RUNNERS as RLBWT_RUNNERS

FULL_LENGTHS = [1024, 16384, 65536, 262144]
QUICK_LENGTHS = [1024, 4096]
FULL_BATCHES = [1, 64]
QUICK_BATCHES = [1, 16]
TIMED_STEPS = 2048
BASELINE_LONGEST = 131072  # the naive baseline's step is linear in T
STEP_TARGET_NS = 3000.0
GROWTH_TARGET = 3.0
REVERSED_TARGET = 1.1
WORD_BYTES_TARGET = 16.0
BYTE_BYTES_TARGET = 9.9
BYTE_STREAMS = ("default", "repetitive")
# What the states stepping in turns may hold together, by the runners' estimates. Those of
# the RLBWT runners bound a byte-token row with room, about 2.5x what these streams make
# them hold, so their budget of estimates is the larger: about 3 GB held at batch 64.
MEMORY_BUDGET = 4 << 30
RLBWT_MEMORY_BUDGET = 8 << 30
# A chunk's first 1/UNTIMED_SHARE steps (at least one) refill the caches the other states'
# turns took, untimed: with one step only, a small word-id state measured a few percent
# slower after the caches were flushed than warm.
UNTIMED_SHARE = 8


def streams(longest: int) -> dict[str, np.ndarray]:
    """Twice the longest history, so the windows of a batch differ."""
    words = word_corpus(2 * longest)
    return {"default": default_corpus(2 * longest), "repetitive": repetitive_corpus(2 * longest),
            "words": words, "reversed": reversed_ids(words)}


def runners_for(stream: str, runners: list[type[Runner]]) -> list[type[Runner]]:
    """Compact states take bytes only; the hashed one is shown on the byte streams."""
    if stream in BYTE_STREAMS:
        return runners
    return [r for r in runners if r.name not in ("rlbwt_compact", "rlbwt_mc")]


Config = TypeVar("Config")


def in_turns(configs: Sequence[Config], estimate: Callable[[Config], int],
             budget: int) -> list[list[Config]]:
    """The configs cut, in order, into groups whose estimates sum to at most `budget`;
    a config over the budget on its own forms a group alone."""
    groups: list[list[Config]] = []
    held = 0
    for config in configs:
        need = estimate(config)
        if not groups or held + need > budget:
            groups.append([])
            held = 0
        groups[-1].append(config)
        held += need
    return groups


def state_estimate(batch: int, entry: tuple[type[Runner], tuple[str, int]]) -> int:
    """What a state of the entry's runner holds for `batch` rows of its config's history."""
    runner_class, config = entry
    return runner_class.estimated_bytes(batch, config[1], prefill=False)


def measure_in_turns(runner_classes: Sequence[type[Runner]], blocks: list[np.ndarray],
                     steps: list[int], repeats: int, warmup: int) -> list[dict]:
    """One state per block, of the runner class at the same index: each prefills all but its
    last `steps` tokens (timed on its own), then the states step their tokens in warmup +
    repeats chunks, taking turns chunk by chunk in an order that rotates; each chunk is
    timed on its own."""
    runners, heads, prefill_seconds = [], [], []
    for runner_class, block, count in zip(runner_classes, blocks, steps, strict=True):
        batch, length = block.shape
        runner = runner_class(batch, length)
        heads.append(length - count)
        start = time.perf_counter()
        runner.prefill(np.ascontiguousarray(block[:, :heads[-1]]))
        prefill_seconds.append(time.perf_counter() - start)
        runners.append(runner)
    answers = [np.empty((block.shape[0], count), dtype=np.int64) for block, count in zip(blocks, steps)]
    chunks = [np.array_split(np.arange(count), warmup + repeats) for count in steps]
    per_call: list[list[float]] = [[] for _ in blocks]
    for turn in range(warmup + repeats):
        for j in range(len(blocks)):
            k = (turn + j) % len(blocks)
            chunk = chunks[k][turn]
            columns = [np.ascontiguousarray(blocks[k][:, heads[k] + i]) for i in chunk]
            untimed = (len(chunk) + UNTIMED_SHARE - 1) // UNTIMED_SHARE if len(chunk) > 1 else 0
            for i, column in zip(chunk[:untimed], columns[:untimed]):
                answers[k][:, i] = runners[k].step(column)
            start = time.perf_counter()
            for i, column in zip(chunk[untimed:], columns[untimed:]):
                answers[k][:, i] = runners[k].step(column)
            per_call[k].append((time.perf_counter() - start) / max(1, len(chunk) - untimed))
    figures = []
    for k, block in enumerate(blocks):
        batch, length = block.shape
        figures.append({
            "step": report.Spread.of(per_call[k][warmup:]),
            "prefill": report.Spread.of([prefill_seconds[k]]),
            "prefill_tokens": batch * heads[k],
            "bytes_per_token": runners[k].state_bytes() / (batch * length),
            "answers": answers[k],
            "hit_rate": report.hit_rate(answers[k], block[:, heads[k]:]),
        })
    return figures


def measure_batch(rotations: list[tuple[list[type[Runner]], int]], batch: int,
                  blocks: dict[tuple[str, int], np.ndarray], repeats: int,
                  warmup: int) -> dict[tuple[str, int, str], dict]:
    """Each runner's figures on the [batch, T] blocks of its streams, keyed by (stream, T,
    runner name). The states of a rotation's runners step in turns, runner by runner and
    block by block, cut into groups within the rotation's budget of estimates."""
    figures: dict[tuple[str, int, str], dict] = {}
    for runners, budget in rotations:
        entries = [(r, c) for r in runners for c in blocks if r in runners_for(c[0], runners)]
        for group in in_turns(entries, partial(state_estimate, batch), budget):
            together = measure_in_turns([r for r, _ in group], [blocks[c] for _, c in group],
                                        [min(TIMED_STEPS, c[1] // 2) for _, c in group], repeats, warmup)
            figures.update({(*c, r.name): f for (r, c), f in zip(group, together)})
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench rlbwt",
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="only short histories, small batches")
    report.add_options(parser)
    args = parser.parse_args(argv)
    out = report.Report(args, benchmark="rlbwt", columns=[report.Column("corpus", "corpus")],
                        plot_where=lambda record: record.extra.get("corpus") == "words")
    out.header("RLBWT states beside NativeState; 'step' is the cost per row-token at a history "
               "of about T tokens, a batch is that many windows of one stream")
    lengths = QUICK_LENGTHS if args.quick else FULL_LENGTHS
    batches = QUICK_BATCHES if args.quick else FULL_BATCHES
    runners = list(RLBWT_RUNNERS) + list(NATIVE_RUNNERS)
    records: list[report.Record] = []
    corpora = streams(max(lengths))
    rotations = [(list(RLBWT_RUNNERS), RLBWT_MEMORY_BUDGET), (list(NATIVE_RUNNERS), MEMORY_BUDGET)]
    for batch in batches:
        blocks = {(name, length): batch_of_rows(corpora[name], batch, length)
                  for length in sorted(lengths, reverse=True) for name in corpora}
        figures = measure_batch(rotations, batch, blocks, args.repeats, args.warmup)
        for stream_name in corpora:
            for length in lengths:
                reference = None
                for runner_class in runners_for(stream_name, runners):
                    measured = figures[(stream_name, length, runner_class.name)]
                    if runner_class.name != "rlbwt_mc":  # hashing may, rarely, collide
                        if reference is None:
                            reference = measured["answers"]
                        elif not np.array_equal(measured["answers"], reference):
                            print(f"error: {runner_class.name}: answers differ on {stream_name} "
                                  f"at B={batch}, T={length}", file=sys.stderr)
                            return 1
                    for mode, row_tokens in (("step", batch), ("prefill", measured["prefill_tokens"])):
                        records.append(out.add(report.Record.timed(
                            runner_class.name, mode, batch, length, measured[mode], row_tokens,
                            measured["bytes_per_token"], measured["hit_rate"], corpus=stream_name)))
                if stream_name == "default" and batch == 1 and length <= BASELINE_LONGEST:
                    block = blocks[(stream_name, length)]
                    baseline = report.repeat(lambda: baseline_seconds_per_step(block[0], length),
                                             args.repeats, args.warmup)
                    out.add(report.Record.timed(report.BASELINE, "step", 1, length, baseline, 1,
                                                corpus=stream_name))
    for line in target_lines(records, min(lengths), max(lengths), max(batches)):
        out.note(line)
    return out.finish()


def target_lines(records: list[report.Record], short: int, long: int, batch: int) -> list[str]:
    """The figures the targets name, read from the records, at the longest history and the
    largest batch: step cost, its growth from the shortest history, the reversed-id
    ratio and bytes per token."""
    def find(name: str, stream: str, length: int, mode: str = "step") -> report.Record | None:
        for r in records:
            if (r.backend, r.mode, r.batch, r.history, r.extra.get("corpus")) == (
                    name, mode, batch, length, stream):
                return r
        return None

    lines = ["", f"targets at T = {long:,}, B = {batch} (step at most {STEP_TARGET_NS:,.0f} ns and "
             f"at most {GROWTH_TARGET:g}x its cost at T = {short:,}; reversed ids at most "
             f"{REVERSED_TARGET:g}x the ids; at most {WORD_BYTES_TARGET:g} bytes/token on words, "
             f"{BYTE_BYTES_TARGET:g} on bytes):"]
    for name in ("rlbwt", "rlbwt_mc", "rlbwt_compact", "native_state"):
        cells: list[str] = []
        for stream in ("default", "repetitive", "words", "reversed"):
            far, near = find(name, stream, long), find(name, stream, short)
            if far is None or near is None:
                continue
            cells.append(f"{stream} {far.ns_per_row_token:,.0f} ns "
                         f"({far.ns_per_row_token / near.ns_per_row_token:.2f}x), "
                         f"{far.bytes_per_token:.2f} B/tok")
        if cells:
            lines.append(f"  {name:<14} " + "; ".join(cells))
        words, flipped = find(name, "words", long), find(name, "reversed", long)
        if words is not None and flipped is not None:
            lines.append(f"  {'':<14} reversed / words: "
                         f"{flipped.ns_per_row_token / words.ns_per_row_token:.2f}x")
    return lines
