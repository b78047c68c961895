"""Benchmarks of every backend: ``python -m lumo_step.bench [--quick] [--json] [BACKEND ...]``.

Each module in this package with a ``main(argv)`` is one benchmark; they report
through ``lumo_step.bench.report``. ``--quick``, ``--json``, ``--repeats`` and
``--warmup`` are handed to each, ``--tokens`` to those that take it (drafts); with
``--plot FILE.png`` and several benchmarks, each draws its own FILE-NAME.png. The model
benchmark (a real language model, which needs the ``model`` extra) runs only when named.
"""

from __future__ import annotations

import argparse
import importlib
import os
import pkgutil
import sys

import lumo_step.bench as bench_package
from lumo_step.bench import report

NOT_BENCHMARKS = {"common", "report"}
#: Benchmarks that need optional packages and a download: they run only when named.
ON_REQUEST = {"model"}
#: The benchmarks whose row length --tokens sets.
TAKE_TOKENS = {"drafts"}


def benchmark_modules() -> list[str]:
    return sorted(m.name for m in pkgutil.iter_modules(bench_package.__path__)
                  if not m.name.startswith("_") and m.name not in NOT_BENCHMARKS)


def default_benchmarks() -> list[str]:
    return [name for name in benchmark_modules() if name not in ON_REQUEST]


def plot_path_for(path: str, name: str, several: bool) -> str:
    if not several:
        return path
    stem, suffix = os.path.splitext(path)
    return f"{stem}-{name}{suffix or '.png'}"


def main(argv: list[str] | None = None) -> int:
    names = benchmark_modules()
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench",
                                     description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("backends", nargs="*", metavar="BENCHMARK",
                        help=f"which to run (default all but {', '.join(sorted(ON_REQUEST))}): "
                             f"{', '.join(names)}")
    parser.add_argument("--quick", action="store_true", help="short runs (smaller lengths)")
    parser.add_argument("--tokens", type=report.at_least(1), metavar="N",
                        help=f"tokens in the row of {', '.join(sorted(TAKE_TOKENS))}")
    report.add_options(parser)
    args = parser.parse_args(argv)
    chosen = args.backends or default_benchmarks()
    unknown = [name for name in chosen if name not in names]
    if unknown:
        parser.error(f"unknown benchmark(s): {', '.join(unknown)}; choose from {', '.join(names)}")
    if args.tokens is not None and not TAKE_TOKENS & set(chosen):
        parser.error(f"--tokens applies to {', '.join(sorted(TAKE_TOKENS))} only")
    return report.guarded(lambda: run_benchmarks(chosen, args))


def run_benchmarks(chosen: list[str], args: argparse.Namespace) -> int:
    status = 0
    for name in chosen:
        print(f"== {name} ==", file=sys.stderr if args.json else sys.stdout, flush=True)
        forwarded = ["--repeats", str(args.repeats), "--warmup", str(args.warmup)]
        forwarded += ["--quick"] * args.quick + ["--json"] * args.json
        if args.tokens is not None and name in TAKE_TOKENS:
            forwarded += ["--tokens", str(args.tokens)]
        if args.plot:
            forwarded += ["--plot", plot_path_for(args.plot, name, len(chosen) > 1)]
        module = importlib.import_module(f"lumo_step.bench.{name}")
        status = max(status, module.main(forwarded) or 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
