"""The command-line main job runs every backend and reports clear errors."""

import subprocess
import sys

from lumo_step.__main__ import main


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


def test_main_job_errors_are_messages_not_tracebacks(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    for args, message in [(["--file", str(empty)], "no tokens"),
                          (["--file", str(tmp_path / "missing")], "No such file"),
                          (["--batch", "0"], "must be at least 1")]:
        result = subprocess.run([sys.executable, "-m", "lumo_step", *args], capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 2, args
        assert message in result.stderr and "Traceback" not in result.stderr, result.stderr
