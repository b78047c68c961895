"""The command-line main job runs every backend, reports clear errors, and cannot be knocked over."""

import io
import json
import subprocess
import sys

import pytest

import lumo_step
from lumo_step import __main__ as main_job
from lumo_step.__main__ import main


def run_module(*args, flags=()):
    return subprocess.run([sys.executable, *flags, "-m", "lumo_step", *args], capture_output=True,
                          text=True, timeout=120)


def test_main_job_runs_every_backend(capsys):
    assert main(["--tokens", "300", "--batch", "2", "--quiet"]) == 0
    out = capsys.readouterr().out
    assert "ABI versions: candidate_abi_version=1" in out
    for name in ("native_state", "candidate_state", "rlbwt", "rlbwt_mc", "rlbwt_compact"):
        assert f"\n{name} " in out, name
    assert "differ" not in out


def test_main_job_reads_a_file(tmp_path, capsys):
    text = tmp_path / "text.txt"
    text.write_bytes(b"abcabcabd" * 20)
    assert main(["--file", str(text), "--batch", "1", "--backend", "rlbwt"]) == 0
    assert "batch 1 x 180 tokens" in capsys.readouterr().out


def test_file_is_read_only_as_far_as_needed(capsys):
    # An endless file: reading it whole would never end.
    assert main(["--file", "/dev/zero", "--tokens", "200", "--batch", "3", "--backend", "rlbwt",
                 "--no-prefill"]) == 0
    assert "batch 3 x 200 tokens" in capsys.readouterr().out


def test_json_records_are_all_of_stdout_and_agree_with_the_run(capsys):
    assert main(["--tokens", "400", "--batch", "2", "--json", "--backend", "native_state",
                 "--backend", "candidate_state"]) == 0
    captured = capsys.readouterr()
    records = [json.loads(line) for line in captured.out.splitlines()]
    assert [(r["backend"], r["mode"]) for r in records] == [
        ("candidate_state", "step"), ("candidate_state", "prefill"),
        ("native_state", "step"), ("native_state", "prefill")]
    for record in records:
        assert (record["batch"], record["history"]) == (2, 400)
        assert record["ns_per_row_token"] > 0 and record["bytes_per_token"] > 0
    # Both backends answer the same question, so their hit rates are equal.
    assert len({r["hit_rate"] for r in records}) == 1
    assert "ABI versions" in captured.err


def test_cli_failures_are_messages_with_exit_status_2(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    (tmp_path / "folder.png").mkdir()
    cases = [
        (["--file", str(empty)], "no tokens"),
        (["--file", str(tmp_path / "missing")], "No such file"),
        (["--batch", "0"], "must be at least 1"),
        (["--tokens", "many"], "not an integer"),
        (["--backend", "nosuch"], "invalid choice: 'nosuch' (choose from 'candidate_state'"),
        (["--tokens", "3000000", "--batch", "64"], "this run needs about"),
        (["--plot", str(tmp_path / "no" / "such" / "dir.png")], "no directory"),
        # Each of these used to run every backend first and fail (or write elsewhere) after.
        (["--plot", str(tmp_path / "figure.txt")], "cannot write a txt file type"),
        (["--plot", str(tmp_path / "figure")], "cannot write a nameless file type"),
        (["--plot", str(tmp_path / "folder.png")], "is a directory"),
        (["--plot", str(tmp_path / "figure.png"), "--tokens", "100"], "--plot needs rows of at least 256"),
    ]
    for args, message in cases:
        result = run_module(*args)
        assert result.returncode == 2, (args, result.stderr)
        assert message in result.stderr and "Traceback" not in result.stderr, result.stderr
        assert "ABI versions" not in result.stdout, args  # refused before any work


def test_memory_estimate_refuses_before_reading_anything(monkeypatch, capsys):
    monkeypatch.setattr(main_job, "available_bytes", lambda: 10_000_000)
    monkeypatch.setattr(main_job, "load_text", lambda args: pytest.fail("text was read"))
    assert main(["--tokens", "10000", "--batch", "4", "--backend", "native_state"]) == 2
    err = capsys.readouterr().err
    assert "needs about" in err and "native_state alone about" in err and "10.0 MB" in err


def test_runs_under_OO_with_version():
    result = run_module("--tokens", "200", "--batch", "1", "--json", flags=["-OO"])
    assert result.returncode == 0, result.stderr
    assert all(json.loads(line) for line in result.stdout.splitlines())
    version = run_module("--version")
    assert version.returncode == 0 and version.stdout.strip() == f"lumo_step {lumo_step.__version__}"


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tty, quiet, shown", [(True, False, True), (True, True, False),
                                                (False, False, False)])
def test_progress_line_only_on_a_terminal_and_not_when_quiet(monkeypatch, tty, quiet, shown):
    err = Terminal() if tty else io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(main_job.Progress, "interval", 0.0)
    monkeypatch.setattr(main_job.Progress, "delay", 0.0)
    args = ["--tokens", "50", "--batch", "1", "--backend", "rlbwt"] + ["--quiet"] * quiet
    assert main(args) == 0
    text = err.getvalue()
    assert ("rlbwt: step 50/50" in text and "rlbwt: prefill of 1 x 50 tokens" in text) == shown
    assert ("\r" in text) == shown


def test_plot_shows_each_backend_beside_the_baseline(tmp_path, monkeypatch, capsys):
    drawn = {}
    monkeypatch.setattr(main_job.report, "plot_records",
                        lambda records, path, **kw: drawn.update(records=records, path=path))
    path = str(tmp_path / "cost.png")
    assert main(["--tokens", "1024", "--batch", "2", "--backend", "rlbwt", "--backend",
                 "native_state", "--plot", path, "--no-prefill"]) == 0
    lines = {(r.backend, r.batch, r.mode) for r in drawn["records"]}
    assert lines == {("rlbwt", 2, "step"), ("native_state", 2, "step"), ("naive_baseline", 1, "step")}
    histories = sorted({r.history for r in drawn["records"] if r.backend == "rlbwt"})
    assert histories == [256, 512, 1024] and drawn["path"] == path
