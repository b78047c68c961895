"""The ratio bench/ab_builds.py prints for two builds."""

import importlib.util
import os

import numpy as np
import pytest

import lumo_native_step

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "ab_builds.py")
spec = importlib.util.spec_from_file_location("ab_builds", PATH)
assert spec is not None and spec.loader is not None
ab_builds = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ab_builds)


def test_paired_ratio_is_the_median_of_per_chunk_ratios():
    # Per chunk 0.5, 1.5 and 1.0: the median is 1.0, where the ratio of the medians is 1.5.
    assert ab_builds.paired_ratio([100.0, 200.0, 400.0], [50.0, 300.0, 400.0]) == pytest.approx(1.0)
    assert ab_builds.paired_ratio([10.0, 10.0], [9.0, 8.0]) == pytest.approx(0.85)


@pytest.mark.parametrize("a, b", [([], []), ([1.0], [1.0, 2.0])])
def test_paired_ratio_refuses_unpaired_lists(a, b):
    with pytest.raises(ValueError, match="equally long"):
        ab_builds.paired_ratio(a, b)


def test_geometric_mean_combines_rounds():
    # Rounds of 0.9 and 1.0 / 0.9: no effect overall, where their plain mean says 1.006.
    assert ab_builds.geometric_mean([0.9, 1 / 0.9]) == pytest.approx(1.0)
    assert ab_builds.geometric_mean([0.5, 2.0, 0.125]) == pytest.approx(0.5)
    with pytest.raises(ValueError, match="positive"):
        ab_builds.geometric_mean([])


@pytest.mark.parametrize("hashed", [False, True])
def test_compare_times_every_chunk_of_both_states(hashed):
    block = np.random.default_rng(5).integers(0, 4, (3, 100))
    costs = ab_builds.compare([lumo_native_step, lumo_native_step], block, steps=40, chunk=16, hashed=hashed)
    assert [len(c) for c in costs] == [3, 3]  # chunks of 16, 16 and 8 steps
    assert min(min(c) for c in costs) > 0
