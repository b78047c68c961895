"""The model benchmark end to end on a tiny random GPT-2 (no download), and its refusals."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys

import pytest

from lumo_step.bench import model as bench_model
from tiny_gpt2 import tiny_model


@pytest.fixture
def tiny(monkeypatch):
    monkeypatch.setattr(bench_model, "load",
                        lambda name: (tiny_model(seed=2), lambda text: [b % 11 for b in text.encode()]))


def test_every_method_decodes_the_greedy_tokens_and_reports_its_passes(tiny, capsys):
    assert bench_model.main(["--quick", "--json"]) == 0
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [r["backend"] for r in records] == ["greedy", "Drafter automaton", "Drafter candidates",
                                               "Drafter rlbwt", "prompt lookup"]
    for record in records:
        assert record["same_as_greedy"] == "2/2" and record["history"] == 128
        assert record["tokens_per_pass"] == pytest.approx(2 * 32 / record["passes"])
    assert records[0]["passes"] == 2 * 32 and records[0]["speedup"] == 1.0
    assert all(r["passes"] < records[0]["passes"] for r in records[1:])


def test_a_request_longer_than_the_models_positions_is_refused(tiny, capsys):
    assert bench_model.main(["--prompt-tokens", "200", "--new-tokens", "50"]) == 2
    assert "must fit in the model's 256 positions" in capsys.readouterr().err


@pytest.mark.skipif(importlib.util.find_spec("huggingface_hub") is not None,
                    reason="the model extra is installed")
def test_without_the_model_extra_the_dispatcher_names_it():
    result = subprocess.run([sys.executable, "-m", "lumo_step.bench", "model", "--quick"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert "needs the model extra" in result.stderr and "pip install '.[model]'" in result.stderr
