"""Shared reporting for the benchmarks and the main job: repeated timing, a table, JSON, a plot.

A benchmark module uses it in four steps::

    from lumo_step.bench import report

    def main(argv=None):
        parser = argparse.ArgumentParser(prog="python -m lumo_step.bench mine")
        report.add_options(parser)              # --json, --plot FILE.png, --repeats, --warmup
        args = parser.parse_args(argv)
        out = report.Report(args, columns=[report.Column("accepted_k8", "acc@8", "{:.2f}")])
        out.header("what is measured, in one line")
        for batch, length in configs:
            def one_run() -> float:             # set up untimed, return the seconds timed
                state = make_state(batch, length)
                start = time.perf_counter()
                state.prefill(block)
                return time.perf_counter() - start
            spread = report.repeat(one_run, repeats=args.repeats, warmup=args.warmup)
            out.add(report.Record.timed("mine", "prefill", batch, length, spread,
                                        row_tokens=batch * length,
                                        bytes_per_token=held / (batch * length)))
        return out.finish()                     # draws the plot when asked; the exit status

Timing: ``repeat`` calls the measurement ``warmup`` times and throws the figures
away (caches, page faults, the pool's first start), then ``repeats`` times, and
keeps the median, the minimum and the maximum. ``Record.timed`` turns those
seconds into nanoseconds per row-token by dividing by ``row_tokens``: the number
of (row, token) pairs one measurement handled, for example ``batch * steps``.

Output: without ``--json`` a human table on stdout, headed by a line with the
machine's core count and load. With ``--json`` stdout holds only JSON, one object
per line and per result row, and the header and notes go to stderr. The keys of a
record, in this order:

    backend           str    runner name ("native_state", "rlbwt", ...; BASELINE for the naive one)
    mode              str    what was timed: "step", "prefill", "stream", ...
    batch             int    rows per call (B)
    history           int    tokens per row held when timed (T)
    ns_per_row_token  float  median nanoseconds per row-token
    ns_min, ns_max    float  fastest and slowest repeat, same unit
    tokens_per_s      float  row-tokens per second at the median
    bytes_per_token   float  bytes of state per token held, or null
    hit_rate          float  share of answers equal to the real next token, or null
    repeats           int    timed repeats behind the figures

then, only when set, the draft figures ``hit_at_1`` and ``accepted_k1``,
``accepted_k4``, ``accepted_k8``, ``accepted_k16`` (mean number of leading draft
tokens equal to the true continuation), then the record's ``extra`` keys (for
example ``corpus`` or ``threads``). Figures that are not finite are written as null.

``--plot FILE.png`` (needs matplotlib, the ``plot`` extra) draws the records of
the plotted mode ("step" unless the Report is told otherwise, and only those
``plot_where`` accepts when given): nanoseconds per
row-token against history, log-log, one line per backend and batch beside the
naive baseline, and bytes per token per backend.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import statistics
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO

import numpy as np

BASELINE = "naive_baseline"
DRAFT_KEYS = ("hit_at_1", "accepted_k1", "accepted_k4", "accepted_k8", "accepted_k16")


@dataclass(frozen=True)
class Spread:
    """Median, fastest and slowest of repeated measurements (seconds)."""

    median: float
    minimum: float
    maximum: float
    repeats: int

    @classmethod
    def of(cls, samples: Sequence[float]) -> Spread:
        """The spread of one or more measurements."""
        if not samples:
            raise ValueError("a spread needs at least one measurement")
        return cls(statistics.median(samples), min(samples), max(samples), len(samples))


def repeat(measure: Callable[[], float], repeats: int = 3, warmup: int = 1) -> Spread:
    """Run ``measure`` (which returns the seconds it timed) warmup + repeats times; spread of the repeats."""
    for _ in range(warmup):
        measure()
    return Spread.of([measure() for _ in range(max(1, repeats))])


@dataclass
class Record:
    """One result row. See the module documentation for the meaning of every field."""

    backend: str
    mode: str
    batch: int
    history: int
    ns_per_row_token: float
    ns_min: float
    ns_max: float
    tokens_per_s: float
    bytes_per_token: float | None = None
    hit_rate: float | None = None
    repeats: int = 1
    drafts: dict[str, float] = field(default_factory=dict)
    extra: dict[str, Any] = field(default_factory=dict)

    @classmethod
    def timed(cls, backend: str, mode: str, batch: int, history: int, spread: Spread,
              row_tokens: int, bytes_per_token: float | None = None, hit_rate: float | None = None,
              drafts: dict[str, float] | None = None, **extra: Any) -> Record:
        """A record whose figures come from ``spread`` seconds for ``row_tokens`` row-tokens."""
        if row_tokens < 1:
            raise ValueError("row_tokens must be at least 1")
        unknown = set(drafts or {}) - set(DRAFT_KEYS)
        if unknown:
            raise ValueError(f"unknown draft figures: {', '.join(sorted(unknown))}")
        per = 1e9 / row_tokens
        rate = row_tokens / spread.median if spread.median > 0 else math.inf
        return cls(backend, mode, batch, history, spread.median * per, spread.minimum * per,
                   spread.maximum * per, rate, bytes_per_token, hit_rate, spread.repeats,
                   dict(drafts or {}), extra)

    def as_dict(self) -> dict[str, Any]:
        """The JSON record: the keys in the documented order, non-finite figures as None."""
        out: dict[str, Any] = {
            "backend": self.backend, "mode": self.mode, "batch": self.batch,
            "history": self.history, "ns_per_row_token": self.ns_per_row_token,
            "ns_min": self.ns_min, "ns_max": self.ns_max, "tokens_per_s": self.tokens_per_s,
            "bytes_per_token": self.bytes_per_token, "hit_rate": self.hit_rate,
            "repeats": self.repeats,
        }
        out.update((key, self.drafts[key]) for key in DRAFT_KEYS if key in self.drafts)
        out.update(self.extra)
        return {key: _finite_or_none(value) for key, value in out.items()}

    def get(self, key: str) -> Any:
        """One key of the JSON record, None when absent."""
        return self.as_dict().get(key)


def _finite_or_none(value: Any) -> Any:
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


def hit_rate(answers: np.ndarray, tokens: np.ndarray) -> float:
    """Share of answers[:, i] equal to tokens[:, i + 1], over every step with a next token."""
    if tokens.shape[1] < 2:
        return 0.0
    return float(np.mean(answers[:, :-1] == tokens[:, 1:]))


@dataclass(frozen=True)
class Column:
    """An extra table column: a draft figure or an ``extra`` key, its heading and format."""

    key: str
    heading: str
    format: str = "{}"


def add_options(parser: argparse.ArgumentParser, repeats: int = 3, warmup: int = 1) -> None:
    """The options every benchmark shares: --json, --plot, --repeats, --warmup."""
    parser.add_argument("--json", action="store_true",
                        help="print one JSON record per result row on stdout, nothing else")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw cost per row-token against history, and bytes per token "
                             "(needs matplotlib)")
    parser.add_argument("--repeats", type=at_least(1), default=repeats,
                        help=f"timed repeats per figure, median kept (default {repeats})")
    parser.add_argument("--warmup", type=at_least(0), default=warmup,
                        help=f"untimed runs before the repeats (default {warmup})")


def at_least(low: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value
    return parse


def machine_line() -> str:
    """Core count, usable cores, load average and versions: what makes figures comparable."""
    cores = os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    try:
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        load = "unknown"
    threads = os.environ.get("LUMO_NATIVE_THREADS", "unset")
    return (f"machine: {cores} cores ({usable} usable), load {load} (1/5/15 min); "
            f"Python {platform.python_version()}, numpy {np.__version__}; "
            f"LUMO_NATIVE_THREADS={threads}")


BASE_HEADINGS = (("backend", "<20"), ("mode", "<8"), ("B", ">4"), ("T", ">7"),
                 ("ns/row-tok", ">11"), ("min", ">9"), ("max", ">9"), ("tokens/s", ">13"),
                 ("bytes/tok", ">10"), ("hit", ">6"))


class Report:
    """Collects records, prints them as a table or as JSON lines, and draws the plot."""

    def __init__(self, args: argparse.Namespace, columns: Iterable[Column] = (),
                 plot_mode: str = "step", plot_where: Callable[[Record], bool] | None = None,
                 benchmark: str | None = None,
                 stream: TextIO | None = None, notes: TextIO | None = None):
        self.json = bool(getattr(args, "json", False))
        self.plot_path: str | None = getattr(args, "plot", None)
        if self.plot_path:
            check_plot_path(self.plot_path)  # before any work, not after an hour of it
        self.benchmark = benchmark
        self.repeats = getattr(args, "repeats", 1)
        self.warmup = getattr(args, "warmup", 0)
        self.columns = list(columns)
        self.plot_mode = plot_mode
        self.plot_where = plot_where
        self.records: list[Record] = []
        self._out = stream if stream is not None else sys.stdout
        # Under --json stdout holds records only; everything for people goes to stderr.
        self._notes = notes if notes is not None else (sys.stderr if self.json else self._out)
        self._headed = False

    def header(self, title: str) -> None:
        """The title, the machine line and how figures are timed (stderr under --json)."""
        self.note(title)
        self.note(machine_line())
        self.note(f"timing: median of {_count(self.repeats, 'repeat')} after "
                  f"{_count(self.warmup, 'warm-up run')}, with the fastest and slowest repeat")

    def note(self, text: str) -> None:
        """A line for people: stdout for tables, stderr under --json."""
        print(text, file=self._notes, flush=True)

    def add(self, record: Record) -> Record:
        """Keep a record and print it at once, as a table line or a JSON line."""
        if self.benchmark is not None:
            record.extra.setdefault("benchmark", self.benchmark)
        self.records.append(record)
        if self.json:
            print(json.dumps(record.as_dict(), allow_nan=False), file=self._out, flush=True)
        else:
            if not self._headed:
                print(self.heading_line(), file=self._out)
                self._headed = True
            print(self.table_line(record), file=self._out, flush=True)
        return record

    def _shown(self) -> list[int]:
        """Indices of the base columns shown: min and max only when there are repeats."""
        return [i for i, (name, _) in enumerate(BASE_HEADINGS)
                if self.repeats > 1 or name not in ("min", "max")]

    def heading_line(self) -> str:
        base = " ".join(f"{BASE_HEADINGS[i][0]:{BASE_HEADINGS[i][1]}}" for i in self._shown())
        return " ".join([base] + [f"{c.heading:>{max(8, len(c.heading))}}" for c in self.columns])

    def table_line(self, record: Record) -> str:
        cells = [record.backend, record.mode, str(record.batch), str(record.history),
                 f"{record.ns_per_row_token:.1f}", f"{record.ns_min:.1f}", f"{record.ns_max:.1f}",
                 _number(record.tokens_per_s, "{:.0f}"),
                 _number(record.bytes_per_token, "{:.2f}"), _number(record.hit_rate, "{:.1%}")]
        base = " ".join(f"{cells[i]:{BASE_HEADINGS[i][1]}}" for i in self._shown())
        values = record.as_dict()
        extra = [f"{_number(values.get(c.key), c.format):>{max(8, len(c.heading))}}"
                 for c in self.columns]
        return " ".join([base] + extra)

    def finish(self) -> int:
        """Draw the plot if one was asked for. Returns the exit status: 0, or 2 with nothing to plot."""
        if self.plot_path:
            chosen = [r for r in self.records if self.plot_where is None or self.plot_where(r)]
            try:
                plot_records(chosen, self.plot_path, mode=self.plot_mode)
            except PlotUnavailable as error:
                print(f"error: {error}", file=sys.stderr)
                return 2
            self.note(f"plot written to {self.plot_path}")
        return 0


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" + ("" if n == 1 else "s")


def _number(value: Any, fmt: str) -> str:
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "-"
    return fmt.format(value)


class PlotUnavailable(RuntimeError):
    """A plot that cannot be drawn: no matplotlib, or nothing to draw."""


def require_matplotlib() -> Any:
    """matplotlib's pyplot on a file-only backend, or PlotUnavailable with how to install it."""
    try:
        import matplotlib
    except ImportError:
        raise PlotUnavailable("--plot needs matplotlib: pip install 'lumo-native-step[plot]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    return pyplot


def check_plot_path(path: str) -> None:
    """Exit 2 with a message when a plot cannot be made: no matplotlib, a file type it cannot
    write (without one it would write path + ".png" instead), a path that is a directory,
    or a directory that does not exist or cannot be written."""
    try:
        require_matplotlib()
    except PlotUnavailable as error:
        print(f"error: {error}", file=sys.stderr)
        raise SystemExit(2) from None
    from matplotlib.backend_bases import FigureCanvasBase

    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in FigureCanvasBase.get_supported_filetypes():
        print(f"error: --plot: cannot write a {extension or 'nameless'} file type; "
              "name a .png, .svg or .pdf file", file=sys.stderr)
        raise SystemExit(2)
    if os.path.isdir(path):
        print(f"error: --plot: {path} is a directory", file=sys.stderr)
        raise SystemExit(2)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        print(f"error: --plot: no directory {directory}", file=sys.stderr)
        raise SystemExit(2)
    if not os.access(directory, os.W_OK):
        print(f"error: --plot: cannot write in {directory}", file=sys.stderr)
        raise SystemExit(2)


class UsageError(Exception):
    """A run refused before any work; ``guarded`` reports it with exit status 2."""


def guarded(call: Callable[[], int], before_message: Callable[[], None] = lambda: None) -> int:
    """Run a command-line job and turn what can go wrong into a message on stderr and an exit
    status, never a traceback: 2 for refusals, 1 for failures of the work, 130 on Ctrl-C.
    A closed stdout (``| head``) ends the job quietly."""
    def fail(message: str, status: int) -> int:
        before_message()
        print(message, file=sys.stderr)
        return status

    try:
        return call()
    except UsageError as error:
        return fail(f"error: {error}", 2)
    except ImportError as error:
        return fail(f"error: cannot load lumo_native_step: {error}", 2)
    except MemoryError:
        return fail("error: out of memory; ask for a smaller run", 2)
    except BrokenPipeError:
        # Point stdout at nothing, so the interpreter's own flush at exit cannot fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (RuntimeError, ValueError, OverflowError, OSError) as error:
        return fail(f"error: {type(error).__name__}: {error}", 1)
    except KeyboardInterrupt:
        return fail("interrupted", 130)


def plot_records(records: Sequence[Record], path: str, mode: str = "step",
                 title: str = "lumo_native_step: cost of a step against history",
                 memory: Sequence[Record] | None = None) -> None:
    """Left: ns per row-token against history, log-log, a line per (backend, batch), the spread
    as error bars. Right: bytes of state per token of each line at its longest history, a bar
    per line, from ``memory`` when given (records with bytes_per_token), else from the lines."""
    pyplot = require_matplotlib()
    chosen = [r for r in records if r.mode == mode]
    if not chosen:
        raise PlotUnavailable(f"nothing to plot: no records of mode {mode!r}")
    figure, (cost, held) = pyplot.subplots(1, 2, figsize=(13, 5), width_ratios=[3, 2])
    colours: dict[str, str] = {}
    for (backend, batch), rows in _lines(chosen).items():
        xs = [r.history for r in rows]
        ys = [r.ns_per_row_token for r in rows]
        errors = [[y - r.ns_min for y, r in zip(ys, rows)], [r.ns_max - y for y, r in zip(ys, rows)]]
        style = {"linestyle": "--", "color": "black"} if backend == BASELINE else {}
        drawn = cost.errorbar(xs, ys, yerr=errors, marker="o", capsize=3,
                              label=f"{backend} (B={batch})", **style)
        colours[backend] = drawn[0].get_color()
    cost.set(xscale="log", yscale="log", xlabel="history T (tokens per row)",
             ylabel="ns per row-token", title=f"{mode} cost per row-token")
    cost.grid(True, which="both", alpha=0.3)
    cost.legend(fontsize="small")
    bars = [(f"{backend} (B={batch}, T={rows[-1].history:,})", rows[-1].bytes_per_token, backend)
            for (backend, batch), rows in _lines(
                [r for r in (memory if memory is not None else chosen)
                 if r.bytes_per_token is not None and r.backend != BASELINE]).items()]
    if bars:
        labels, values, backends = zip(*bars)
        held.barh(labels, values, color=[colours.get(b, "grey") for b in backends])
        for y, value in enumerate(values):
            held.annotate(f" {value:.1f}", (value, y), va="center", fontsize="small")
        held.invert_yaxis()
    held.set(xscale="log", xlabel="bytes of state per token", title="memory")
    held.grid(True, axis="x", which="both", alpha=0.3)
    figure.suptitle(f"{title}\n{machine_line()}", fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)


def _lines(records: Sequence[Record]) -> dict[tuple[str, int], list[Record]]:
    lines: dict[tuple[str, int], list[Record]] = {}
    for record in records:
        lines.setdefault((record.backend, record.batch), []).append(record)
    return {key: sorted(rows, key=lambda r: r.history) for key, rows in lines.items()}
