"""Instructions and simulated cache misses per row-token of a batch RLBWT step, by function.

    .venv/bin/python bench/rlbwt_profile.py [--lengths 1024,262144] [--batch 16]
        [--steps 512] [--stream words] [--top 30]

Builds this checkout's module with symbols into build/profile, then runs one child
process per history length under valgrind's callgrind, which counts on machines without
hardware counters (virtual ones) too. The child prefills T - steps tokens per row with
instrumentation off and steps the last `steps` tokens with it on; it signals through
files and the parent switches instrumentation with callgrind_control. Printed per
row-token for each length side by side, inclusive of the callees: instructions, L1 data
misses and last-level data misses of a simulated 32 KB L1 and 8 MB last level. Callgrind
ignores prefetch instructions and has no hardware prefetcher, so the misses count the
lines a step demands, whether or not a prefetch had them on their way.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # for ab_builds, beside this script
EVENTS = ("Ir", "D1mr", "D1mw", "DLmr", "DLmw")
CACHES = ["--D1=32768,8,64", "--LL=8388608,16,64"]
# One event column of callgrind_annotate: a count with its share (none for 0), or "." for none.
COLUMN = r"(?:([0-9,]+)(?: \(\s*[0-9.]+%\))?|\.)"
NAME_WIDTH = 72
LINE = re.compile(r"^\s*" + r"\s+".join([COLUMN] * len(EVENTS)) + r"\s+(\S.*)$")

CHILD = r"""
import os, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from lumo_native_step import NativeRLBWTState
from lumo_step.bench.rlbwt import streams
from lumo_step.corpus import batch_of_rows
length, batch, steps, name, signals = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
block = batch_of_rows(streams(length)[name], batch, length)
state = NativeRLBWTState(batch, length)
state.prefill(np.ascontiguousarray(block[:, :length - steps]))
columns = [np.ascontiguousarray(block[:, length - steps + i]) for i in range(steps)]

def signal(what):
    with open(os.path.join(signals, what), "w") as f:
        f.write(str(os.getpid()))

def wait(what):
    while not os.path.exists(os.path.join(signals, what)):
        time.sleep(0.01)

signal("ready")
wait("on")
for column in columns:
    state.step(column)
signal("done")
wait("off")
"""


@dataclass
class Cost:
    """Per row-token: instructions, L1 data misses, last-level data misses."""
    instructions: float
    l1_misses: float
    ll_misses: float


def function_name(text: str) -> str:
    """`file:function [object]` as callgrind_annotate prints it, down to the function with
    its namespaces, without file, object or parameters."""
    text = re.sub(r"\s+\[[^\]]*\]\s*$", "", text)
    text = text.split(":", 1)[1] if re.match(r"^[^ :]*\.[A-Za-z]+:", text) else text
    depth = 0
    for i, char in enumerate(text):
        if char == "<":
            depth += 1
        elif char == ">":
            depth -= 1
        elif char == "(" and depth == 0 and not text.startswith("(anonymous namespace)", i):
            return text[:i]
    return text


def parse_annotate(text: str, row_tokens: int, prefix: str = "lumo::") -> dict[str, Cost]:
    """The inclusive costs of the functions whose names start with `prefix`, divided by
    `row_tokens`; a function listed more than once keeps its largest figures."""
    if row_tokens <= 0:
        raise ValueError("row_tokens must be positive")
    costs: dict[str, Cost] = {}
    for line in text.splitlines():
        match = LINE.match(line)
        if match is None:
            continue
        values = [int(v.replace(",", "")) if v else 0 for v in match.groups()[:len(EVENTS)]]
        name = function_name(match.group(len(EVENTS) + 1))
        if not name.startswith(prefix):
            continue
        ir, d1mr, d1mw, dlmr, dlmw = values
        cost = Cost(ir / row_tokens, (d1mr + d1mw) / row_tokens, (dlmr + dlmw) / row_tokens)
        if name not in costs or cost.instructions > costs[name].instructions:
            costs[name] = cost
    return costs


def table(costs: dict[int, dict[str, Cost]], top: int) -> list[str]:
    """Rows of the `top` functions by instructions at the longest history, each length's
    figures side by side."""
    lengths = sorted(costs)
    longest = costs[lengths[-1]]
    names = sorted(longest, key=lambda n: -longest[n].instructions)[:top]
    header = f"{'function':{NAME_WIDTH}s}" + "".join(f"  {'T = ' + format(t, ','):>26s}" for t in lengths)
    units = " " * NAME_WIDTH + "".join(f"  {'instr':>8s} {'L1':>8s} {'LL':>8s}" for _ in lengths)
    rows = [header, units]
    for name in names:
        cells = []
        for t in lengths:
            c = costs[t].get(name)
            cells.append(f"  {c.instructions:8.0f} {c.l1_misses:8.1f} {c.ll_misses:8.1f}" if c else f"  {'-':>8s} {'-':>8s} {'-':>8s}")
        rows.append(f"{name[:NAME_WIDTH]:{NAME_WIDTH}s}" + "".join(cells))
    return rows


def build() -> str:
    """This checkout's module, optimised and with symbols, in build/profile; its directory."""
    from ab_builds import build_module
    path = build_module(ROOT, "profile", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -DNDEBUG -g"])
    return os.path.dirname(path)


def wait_for(path: str, child: subprocess.Popen) -> None:
    while not os.path.exists(path):
        if child.poll() is not None:
            raise RuntimeError(f"the profiled child exited early (code {child.returncode})")
        time.sleep(0.05)


def profile(module_dir: str, length: int, batch: int, steps: int, stream: str) -> dict[str, Cost]:
    """The per-row-token costs of `steps` batch steps at history about `length`."""
    with tempfile.TemporaryDirectory() as signals:
        out = os.path.join(signals, "callgrind.out")
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        command = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--cache-sim=yes", *CACHES,
                   f"--callgrind-out-file={out}", sys.executable, "-c", CHILD, module_dir, str(length),
                   str(batch), str(steps), stream, signals]
        child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for wait, switch in (("ready", "on"), ("done", "off")):
                wait_for(os.path.join(signals, wait), child)
                with open(os.path.join(signals, wait)) as signal:
                    pid = signal.read().strip()
                subprocess.run(["callgrind_control", "-i", switch, pid], check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                open(os.path.join(signals, switch), "w").close()
            if child.wait() != 0:
                raise RuntimeError(f"the profiled child failed (code {child.returncode})")
        finally:
            if child.poll() is None:
                child.kill()
        text = subprocess.check_output(["callgrind_annotate", "--inclusive=yes", "--auto=no",
                                        f"--show={','.join(EVENTS)}", "--threshold=100", out], text=True)
    return parse_annotate(text, batch * steps)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--lengths", default="1024,262144", help="history lengths T, comma-separated")
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--steps", type=int, default=512, help="steps profiled at each length (at most T / 2)")
    parser.add_argument("--stream", default="words", choices=["default", "repetitive", "words", "reversed"])
    parser.add_argument("--top", type=int, default=30)
    args = parser.parse_args(argv)
    try:
        lengths = [int(t) for t in args.lengths.split(",")]
    except ValueError:
        parser.error(f"--lengths takes whole numbers separated by commas, not {args.lengths!r}")
    if args.batch < 1 or args.steps < 1 or any(2 * args.steps > t for t in lengths):
        parser.error("--batch and --steps must be at least 1, and --steps at most T / 2")
    missing = [tool for tool in ("valgrind", "callgrind_control", "callgrind_annotate") if shutil.which(tool) is None]
    if missing:
        parser.error(f"needs valgrind's callgrind tools on PATH; not found: {', '.join(missing)}")
    module_dir = build()
    costs = {t: profile(module_dir, t, args.batch, args.steps, args.stream) for t in lengths}
    print(f"{args.stream}, batch {args.batch}, {args.steps} steps at each length; per row-token, inclusive:")
    print("\n".join(table(costs, args.top)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
