"""The shared benchmark report: its arithmetic, its JSON lines and its plot."""

import argparse
import io
import json

import numpy as np
import pytest

from lumo_step.bench import report


def options(*argv):
    parser = argparse.ArgumentParser()
    report.add_options(parser)
    return parser.parse_args(list(argv))


def test_warmup_is_discarded_and_figures_follow_from_the_median():
    # One warm-up of 9 s, then three repeats of 3, 1 and 2 us over a batch of 4 rows, one step each.
    samples = iter([9.0, 3e-6, 1e-6, 2e-6])
    spread = report.repeat(lambda: next(samples), repeats=3, warmup=1)
    assert (spread.median, spread.minimum, spread.maximum, spread.repeats) == (2e-6, 1e-6, 3e-6, 3)
    record = report.Record.timed("native_state", "step", batch=4, history=100, spread=spread,
                                 row_tokens=4, bytes_per_token=12.5, hit_rate=0.25)
    assert record.ns_per_row_token == pytest.approx(500.0)
    assert (record.ns_min, record.ns_max) == (pytest.approx(250.0), pytest.approx(750.0))
    assert record.tokens_per_s == pytest.approx(2e6)


def test_hit_rate_compares_each_answer_with_the_next_token():
    tokens = np.array([[1, 2, 1, 2], [5, 5, 5, 5]])
    answers = np.array([[2, 1, 9, 7], [-1, 5, 5, 3]])
    # Row 0: 2==2, 1==1, 9!=2; row 1: -1!=5, 5==5, 5==5; the last answer has nothing to compare.
    assert report.hit_rate(answers, tokens) == pytest.approx(4 / 6)
    assert report.hit_rate(answers[:, :1], tokens[:, :1]) == 0.0


def test_json_mode_prints_only_records_on_stdout():
    stdout, stderr = io.StringIO(), io.StringIO()
    out = report.Report(options("--json"), benchmark="demo", stream=stdout, notes=stderr)
    out.header("title")
    spread = report.Spread.of([0.0])
    out.add(report.Record.timed("rlbwt", "step", 2, 64, spread, row_tokens=2,
                                drafts={"accepted_k8": 3.5}, corpus="default"))
    out.add(report.Record.timed(report.BASELINE, "step", 1, 64, report.Spread.of([1e-3]), 1))
    out.note("a note")
    lines = stdout.getvalue().splitlines()
    first, second = (json.loads(line) for line in lines)
    assert list(first)[:11] == ["backend", "mode", "batch", "history", "ns_per_row_token", "ns_min",
                                "ns_max", "tokens_per_s", "bytes_per_token", "hit_rate", "repeats"]
    assert first["tokens_per_s"] is None  # zero seconds: infinite rate, written as null
    assert (first["accepted_k8"], first["corpus"], first["benchmark"]) == (3.5, "default", "demo")
    assert "accepted_k8" not in second and second["ns_per_row_token"] == pytest.approx(1e6)
    assert "title" in stderr.getvalue() and "cores" in stderr.getvalue() and "a note" in stderr.getvalue()


def test_table_mode_shows_extra_columns_and_blanks_for_missing_figures():
    stdout = io.StringIO()
    out = report.Report(options(), columns=[report.Column("accepted_k8", "acc@8", "{:.2f}")],
                        stream=stdout)
    out.add(report.Record.timed("drafter", "step", 1, 10, report.Spread.of([1e-6]), 1,
                                drafts={"accepted_k8": 2.0}))
    out.add(report.Record.timed("other", "step", 1, 10, report.Spread.of([1e-6]), 1))
    heading, with_draft, without = stdout.getvalue().splitlines()
    assert "acc@8" in heading and with_draft.endswith("2.00") and without.endswith("-")


def test_bad_records_and_options_are_refused():
    with pytest.raises(ValueError, match="unknown draft figures: accepted_k3"):
        report.Record.timed("x", "step", 1, 1, report.Spread.of([1.0]), 1, drafts={"accepted_k3": 1})
    with pytest.raises(ValueError, match="row_tokens"):
        report.Record.timed("x", "step", 1, 1, report.Spread.of([1.0]), 0)
    with pytest.raises(SystemExit):
        options("--repeats", "0")


def test_plot_is_written_as_png(tmp_path):
    pytest.importorskip("matplotlib")
    records = [report.Record.timed(name, "step", 1, t, report.Spread.of([t * scale, t * scale * 2]), 1,
                                   bytes_per_token=None if name == report.BASELINE else 10.0)
               for name, scale in (("rlbwt", 1e-9), (report.BASELINE, 1e-8)) for t in (100, 1000)]
    path = tmp_path / "cost.png"
    report.plot_records(records, str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(report.PlotUnavailable, match="no records of mode 'prefill'"):
        report.plot_records(records, str(path), mode="prefill")


def raising(error):
    def call():
        raise error
    return call


@pytest.mark.parametrize("error, status, message", [
    (report.UsageError("too big"), 2, "error: too big"),
    (ImportError("no module"), 2, "error: cannot load lumo_native_step: no module"),
    (MemoryError(), 2, "error: out of memory; ask for a smaller run"),
    (RuntimeError("row capacity exhausted"), 1, "error: RuntimeError: row capacity exhausted"),
    (PermissionError(13, "Permission denied"), 1, "error: PermissionError: [Errno 13] Permission denied"),
    (KeyboardInterrupt(), 130, "interrupted"),
])
def test_guarded_jobs_end_in_a_message_and_a_status(capsys, error, status, message):
    cleared = []
    assert report.guarded(raising(error), lambda: cleared.append(True)) == status
    assert capsys.readouterr().err == message + "\n" and cleared == [True]
    assert report.guarded(lambda: 0) == 0


def test_a_closed_stdout_ends_the_job_quietly():
    import subprocess
    import sys
    code = ("import sys\nfrom lumo_step.bench.report import guarded\n"
            "def write():\n    raise BrokenPipeError\n"
            "sys.exit(guarded(write))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, "")
