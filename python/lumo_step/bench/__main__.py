"""Benchmarks of every backend: ``python -m lumo_step.bench [--quick] [BACKEND ...]``.

Each module in this package with a ``main(argv)`` is one backend's benchmark;
they print their own tables. ``--quick`` asks each for a short run.
"""

from __future__ import annotations

import argparse
import importlib
import pkgutil
import sys

import lumo_step.bench as bench_package


def benchmark_modules() -> list[str]:
    return sorted(m.name for m in pkgutil.iter_modules(bench_package.__path__)
                  if not m.name.startswith("_") and m.name != "common")


def main(argv: list[str] | None = None) -> int:
    names = benchmark_modules()
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench", description=__doc__)
    parser.add_argument("backends", nargs="*", help=f"which to run (default all): {', '.join(names)}")
    parser.add_argument("--quick", action="store_true", help="short runs (smaller lengths)")
    args = parser.parse_args(argv)
    chosen = args.backends or names
    unknown = [name for name in chosen if name not in names]
    if unknown:
        parser.error(f"unknown benchmark(s): {', '.join(unknown)}")
    for name in chosen:
        print(f"== {name} ==", flush=True)
        module = importlib.import_module(f"lumo_step.bench.{name}")
        module.main(["--quick"] if args.quick else [])
    return 0


if __name__ == "__main__":
    sys.exit(main())
