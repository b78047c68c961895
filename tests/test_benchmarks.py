"""Every benchmark runs end to end, also under -OO, and its --json output is records only."""

import json
import subprocess
import sys

from lumo_step.bench.__main__ import default_benchmarks

KEYS = {"backend", "mode", "batch", "history", "ns_per_row_token", "ns_min", "ns_max",
        "tokens_per_s", "bytes_per_token", "hit_rate", "repeats"}


def test_every_benchmark_prints_json_records_and_draws_its_plot(tmp_path):
    plot = tmp_path / "cost.png"
    result = subprocess.run(
        [sys.executable, "-OO", "-m", "lumo_step.bench", "--quick", "--repeats", "1", "--warmup", "0",
         "--json", "--plot", str(plot)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    names = default_benchmarks()
    assert {r["benchmark"] for r in records} == set(names)
    for record in records:
        assert KEYS <= set(record), record
        assert record["ns_min"] <= record["ns_per_row_token"] <= record["ns_max"], record
    # Each benchmark heads its figures with the machine's cores and load.
    assert result.stderr.count("machine:") == len(names) and "cores" in result.stderr
    for name in names:
        assert (tmp_path / f"cost-{name}.png").read_bytes()[:4] == b"\x89PNG", name


def _bench(*args):
    return subprocess.run([sys.executable, "-m", "lumo_step.bench", *args], capture_output=True,
                          text=True, timeout=300)


def test_refused_options_exit_2_with_a_message():
    cases = [
        (["nosuch"], "unknown benchmark(s): nosuch"),
        (["drafts", "--tokens", "0"], "must be at least 1, got 0"),
        (["drafts", "--tokens", "-5"], "must be at least 1, got -5"),
        (["rlbwt", "--tokens", "100"], "--tokens applies to drafts only"),
        (["drafts", "--plot", "figure.txt"], "cannot write a txt file type"),
    ]
    for args, message in cases:
        result = _bench(*args)
        assert result.returncode == 2, (args, result.stderr)
        assert message in result.stderr and "Traceback" not in result.stderr, (args, result.stderr)
    assert "rlbwt" in _bench("nosuch").stderr  # the choices


def test_drafts_takes_the_row_length_through_the_dispatcher():
    result = _bench("drafts", "--tokens", "300", "--json")
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert {r["history"] for r in records if r["mode"] == "drafts"} == {300}
