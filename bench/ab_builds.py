"""Step cost of NativeRLBWTState from two builds of the module, side by side in one process.

    .venv/bin/python bench/ab_builds.py DIR_A DIR_B [--streams default,words]
        [--length 262144] [--batch 64] [--steps 2048] [--chunk 32] [--max-length N] [--repeats 3]
        [--hashed]

DIR_A and DIR_B are two checkouts of this project (a `git worktree` of the commit to
compare with, say). Each module is built into DIR/build/ab-A or DIR/build/ab-B with its
own pybind11 internals, so both import into this process. For each stream, both states
prefill the same T - steps tokens, then step the same tokens in chunks, the two builds
taking turns (A B, then B A) chunk by chunk: the machine's load of the moment falls on
both. A pair of states also differs by where its memory happens to lie, by a few percent
either way, so each of --repeats rounds makes a fresh pair (made in alternating order).
Printed: each build's median chunk cost in ns per row-token, and the geometric mean over
rounds of each round's median over chunks of B's cost over A's (below 1: B is faster),
with every round's figure. The states' max_length is the history length unless
--max-length gives a larger one (the sequence's leaf sizes follow max_length). With
--hashed the states are NativeRLBWTStateMC, with the benchmark runner's lanes and seed.
"""

from __future__ import annotations

import argparse
import glob
import importlib.machinery
import importlib.util
import math
import os
import statistics
import subprocess
import sys
import time
from types import ModuleType
from typing import Any

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

from lumo_step.bench.rlbwt import streams  # noqa: E402
from lumo_step.corpus import batch_of_rows  # noqa: E402
from lumo_step.runners.rlbwt import RLBWTHashedRunner  # noqa: E402


def paired_ratio(a: list[float], b: list[float]) -> float:
    """Median over chunks of b's cost over a's for the same chunk."""
    if not a or len(a) != len(b):
        raise ValueError("paired_ratio needs two equally long, non-empty lists")
    return statistics.median(y / x for x, y in zip(a, b))


def geometric_mean(ratios: list[float]) -> float:
    """The ratio that, applied in every round, gives the rounds' combined effect."""
    if not ratios or min(ratios) <= 0:
        raise ValueError("geometric_mean needs positive ratios")
    return math.exp(sum(math.log(r) for r in ratios) / len(ratios))


def build_module(directory: str, name: str, cmake_args: list[str]) -> str:
    """The module of `directory` built into build/<name> with `cmake_args`; returns its path."""
    out = os.path.join(directory, "build", name)
    python = sys.executable
    pybind11_dir = subprocess.check_output([python, "-m", "pybind11", "--cmakedir"], text=True).strip()
    subprocess.run(["cmake", "-S", directory, "-B", out, f"-DPython_EXECUTABLE={python}",
                    f"-Dpybind11_DIR={pybind11_dir}", *cmake_args], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j", str(os.cpu_count() or 2), "--target", "lumo_native_step"],
                   check=True, stdout=subprocess.DEVNULL)
    found = glob.glob(os.path.join(out, "lumo_native_step*.so"))
    if not found:
        raise RuntimeError(f"no module built in {out}")
    return found[0]


def build(directory: str, tag: str) -> str:
    """The module of `directory` built into build/ab-<tag>, with pybind11 internals of its
    own so both builds import into one process; returns its path."""
    return build_module(directory, f"ab-{tag}", ["-DCMAKE_BUILD_TYPE=Release",
                                                 f'-DCMAKE_CXX_FLAGS=-DPYBIND11_BUILD_ABI=\\"_ab{tag}\\"'])


def load(path: str, tag: str) -> ModuleType:
    """Imports the module at `path` under a name of its own."""
    name = f"ab_{tag}.lumo_native_step"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def make_state(module: ModuleType, batch: int, max_length: int, hashed: bool) -> Any:
    if hashed:
        return module.NativeRLBWTStateMC(batch, max_length, RLBWTHashedRunner.lanes, RLBWTHashedRunner.seed)
    return module.NativeRLBWTState(batch, max_length)


def compare(modules: list[ModuleType], block: np.ndarray, steps: int, chunk: int,
            max_length: int = 0, b_first: bool = False, hashed: bool = False) -> list[list[float]]:
    """Per-chunk ns per row-token of each module's fresh state over the last `steps` columns."""
    batch, length = block.shape
    head = length - steps
    states: list[Any] = [None, None]
    for which in ((1, 0) if b_first else (0, 1)):
        states[which] = make_state(modules[which], batch, max(length, max_length), hashed)
        states[which].prefill(np.ascontiguousarray(block[:, :head]))
    columns = [np.ascontiguousarray(block[:, i]) for i in range(head, length)]
    costs: list[list[float]] = [[], []]
    for n, start in enumerate(range(0, steps, chunk)):
        chunk_columns = columns[start:start + chunk]
        for which in ((0, 1) if n % 2 == 0 else (1, 0)):
            begin = time.perf_counter()
            for column in chunk_columns:
                states[which].step(column)
            costs[which].append((time.perf_counter() - begin) / (len(chunk_columns) * batch) * 1e9)
    return costs


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("dir_a")
    parser.add_argument("dir_b")
    parser.add_argument("--streams", default="default,repetitive,words,reversed")
    parser.add_argument("--length", type=int, default=262144)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--steps", type=int, default=2048)
    parser.add_argument("--chunk", type=int, default=32)
    parser.add_argument("--max-length", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--hashed", action="store_true", help="compare NativeRLBWTStateMC states")
    args = parser.parse_args(argv)
    steps = min(args.steps, args.length // 2)
    modules = [load(build(os.path.abspath(d), tag), tag) for d, tag in ((args.dir_a, "A"), (args.dir_b, "B"))]
    corpus = streams(args.length)
    for name in args.streams.split(","):
        block = batch_of_rows(corpus[name], args.batch, args.length)
        rounds = [compare(modules, block, steps, args.chunk, args.max_length, r % 2 == 1, args.hashed)
                  for r in range(args.repeats)]
        ratios = [paired_ratio(a, b) for a, b in rounds]
        a_cost = statistics.median(statistics.median(a) for a, _ in rounds)
        b_cost = statistics.median(statistics.median(b) for _, b in rounds)
        capacity = f" max_length={args.max_length:,}" if args.max_length > args.length else ""
        each = " ".join(f"{r:.3f}" for r in ratios)
        print(f"{name:<11} T={args.length:,} B={args.batch}{capacity}: A {a_cost:,.0f} ns, "
              f"B {b_cost:,.0f} ns per row-token; B/A {geometric_mean(ratios):.3f} (rounds {each})", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
