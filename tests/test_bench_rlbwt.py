"""The RLBWT benchmark: its states stepping in turns, and its target summary's records and ratios."""

import numpy as np
import pytest

from lumo_step.bench import report
from lumo_step.bench.rlbwt import in_turns, measure_batch, measure_in_turns, target_lines
from lumo_step.runners.native_state import NativeStateRunner
from lumo_step.runners.rlbwt import RLBWTCompactRunner, RLBWTRunner


def test_target_lines_from_hand_made_records():
    def record(stream, length, ns, bytes_per_token, batch=64, backend="rlbwt"):
        spread = report.Spread.of([ns * 1e-9 * batch])
        return report.Record.timed(backend, "step", batch, length, spread, batch, bytes_per_token,
                                   corpus=stream)

    records = [record("words", 1024, 1000, 20.0), record("words", 262144, 2500, 15.0),
               record("reversed", 1024, 1100, 21.0), record("reversed", 262144, 3000, 15.5),
               record("words", 262144, 99999, 1.0, batch=1),  # another batch: not read
               record("default", 262144, 4000, 9.0)]  # no short figure: left out
    lines = target_lines(records, 1024, 262144, 64)
    rlbwt = [line for line in lines if line.strip().startswith("rlbwt ")]
    assert rlbwt == ["  rlbwt          words 2,500 ns (2.50x), 15.00 B/tok; "
                     "reversed 3,000 ns (2.73x), 15.50 B/tok"]
    assert "reversed / words: 1.20x" in lines[-1]


@pytest.mark.parametrize("sizes, budget, groups", [
    ([3, 3, 3], 9, [[0, 1, 2]]),
    ([3, 3, 3], 8, [[0, 1], [2]]),
    ([10, 1, 1], 4, [[0], [1, 2]]),   # over the budget alone: a group of its own
    ([1, 10, 1], 4, [[0], [1], [2]]),
    ([], 4, []),
])
def test_in_turns_cuts_configs_by_the_budget_in_order(sizes, budget, groups):
    assert in_turns(list(range(len(sizes))), lambda i: sizes[i], budget) == groups


def test_states_of_several_classes_stepping_in_turns_answer_as_each_would_alone():
    rng = np.random.default_rng(7)
    classes = [RLBWTRunner, RLBWTCompactRunner, NativeStateRunner]
    blocks = [rng.integers(0, 3, (2, 40)), rng.integers(0, 5, (3, 25)), rng.integers(0, 2, (1, 60))]
    steps = [20, 12, 30]
    figures = measure_in_turns(classes, blocks, steps, repeats=3, warmup=1)
    for runner_class, block, count, measured in zip(classes, blocks, steps, figures):
        alone = runner_class(*block.shape).prefill(block)[:, -count:]
        np.testing.assert_array_equal(measured["answers"], alone)
        assert measured["prefill_tokens"] == block.shape[0] * (block.shape[1] - count)
        assert measured["hit_rate"] == report.hit_rate(alone, block[:, -count:])
        assert measured["step"].repeats == 3


def test_every_runner_is_measured_on_the_streams_it_takes():
    rng = np.random.default_rng(3)
    blocks = {(stream, length): rng.integers(0, 4, (2, length))
              for stream in ("default", "words") for length in (16, 24)}
    rotations = [([RLBWTRunner, RLBWTCompactRunner], 1), ([NativeStateRunner], 1 << 40)]
    figures = measure_batch(rotations, 2, blocks, repeats=2, warmup=0)
    expected = {(*config, name) for config in blocks for name in ("rlbwt", "native_state")}
    expected |= {("default", length, "rlbwt_compact") for length in (16, 24)}
    assert set(figures) == expected
    for (stream, length, name), measured in figures.items():
        np.testing.assert_array_equal(measured["answers"], figures[(stream, length, "rlbwt")]["answers"])
