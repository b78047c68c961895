"""NativeRLBWTState and its subclasses against brute force."""

from __future__ import annotations

import sys
import threading

import numpy as np
import pytest

import lumo_native_step as native
from oracle import lrs_steps

BREAKDOWN_KEYS = ["state", "rows", "history", "dictionary", "arenas", "bwt", "pa", "lcs",
                  "histograms"]


def make_base(batch, length):
    return native.NativeRLBWTState(batch, length)


def make_mc(batch, length):
    return native.NativeRLBWTStateMC(batch, length, 3, 12345)


def make_compact(batch, length):
    return native.NativeRLBWTCompactState(batch, length)


ALL_CLASSES = [make_base, make_mc, make_compact]


def step_columns(state, block):
    """Steps a [B, T] block column by column; returns answers, sources and lengths per step."""
    answers, sources, lengths = [], [], []
    for column in block.T:
        answers.append(state.step(np.ascontiguousarray(column)))
        sources.append(state.sources)
        lengths.append(state.lrs_lengths)
    return np.array(answers).T, np.array(sources).T, np.array(lengths).T


def expected_columns(block):
    steps = [lrs_steps(row) for row in block]
    as_array = np.array(steps, dtype=np.int64).reshape(block.shape[0], block.shape[1], 3)
    return as_array[:, :, 0], as_array[:, :, 1], as_array[:, :, 2]


def lrs_step_at(tokens: np.ndarray, i: int) -> tuple[int, int, int]:
    """(answer, source, length) after token i, measured from scratch; fast for short repeats."""
    if i == 0:
        return -1, -1, 0
    ends = np.arange(i)
    length = np.zeros(i, dtype=np.int64)
    alive = tokens[:i] == tokens[i]
    d = 0
    while alive.any():
        length[alive] += 1
        d += 1
        if i - d < 0:
            break
        earlier = ends - d
        alive &= earlier >= 0
        alive[alive] &= tokens[earlier[alive]] == tokens[i - d]
    best = int(length.max())
    if best == 0:
        return -1, -1, 0
    source = int(np.flatnonzero(length == best)[-1])
    return int(tokens[source + 1]), source, best


def colex_snapshot(tokens):
    """Brute-force row_snapshot: all prefixes sorted from their last token backwards."""
    tokens = [int(t) for t in tokens]
    order = sorted(range(len(tokens) + 1), key=lambda n: tuple(reversed(tokens[:n])))
    pa, lcs, following, endpoint = [], [], [], []
    for rank, n in enumerate(order):
        pa.append(n)
        if rank == 0:
            lcs.append(0)
        else:
            m, common = order[rank - 1], 0
            while common < min(n, m) and tokens[n - common - 1] == tokens[m - common - 1]:
                common += 1
            lcs.append(common)
        following.append(tokens[n] if n < len(tokens) else 0)
        endpoint.append(n == len(tokens))
    return pa, lcs, following, endpoint


def runs_of(snapshot):
    _, _, following, endpoint = snapshot
    runs = 0
    for i in range(len(following)):
        if i == 0 or endpoint[i] or endpoint[i - 1] or following[i] != following[i - 1]:
            runs += 1
    return runs


def random_block(rng, batch, length, alphabet):
    return np.asarray(alphabet, dtype=np.int64)[rng.integers(0, len(alphabet), (batch, length))]


# ---- answers, sources and lengths against the oracle ----

@pytest.mark.parametrize("make", ALL_CLASSES)
@pytest.mark.parametrize("alphabet", [[3], [0, 1], [2, 0, 5], [1, 4, 9, 12, 15, 7, 3]])
def test_steps_match_oracle_on_small_alphabets(make, alphabet):
    rng = np.random.default_rng(len(alphabet) * 7 + 1)
    block = random_block(rng, 3, 300, alphabet)
    got = step_columns(make(3, 300), block)
    for name, actual, expected in zip(("answers", "sources", "lengths"), got,
                                      expected_columns(block)):
        np.testing.assert_array_equal(actual, expected, err_msg=name)


def test_dictionary_mode_orders_by_signed_value_with_extreme_tokens():
    alphabet = [2**62, -(2**63), 2**63 - 1, -1, 0, -3, 1000000]
    rng = np.random.default_rng(4)
    block = random_block(rng, 2, 250, alphabet)
    state = make_base(2, 250)
    got = step_columns(state, block)
    for actual, expected in zip(got, expected_columns(block)):
        np.testing.assert_array_equal(actual, expected)
    for r in range(2):
        assert [list(a) for a in state.row_snapshot(r)] == [list(a) for a in colex_snapshot(block[r])]


@pytest.mark.parametrize("tokens, answers, source, length", [
    ([5, 7, 5], [-1, -1, 7], 0, 1),
    ([5, 5, 5], [-1, 5, 5], 1, 2),
    ([1000000, -3, 1000000], [-1, -1, -3], 0, 1),
    ([1, 2, 3, 1, 2, 4, 1, 2], [-1, -1, -1, 2, 3, -1, 2, 4], 4, 2),
])
def test_worked_examples(tokens, answers, source, length):
    state = make_base(1, 16)
    got = [int(state.step(np.array([t], dtype=np.int64))[0]) for t in tokens]
    assert got == answers
    assert state.sources.tolist() == [source]
    assert state.lrs_lengths.tolist() == [length]


def test_two_row_example_snapshot_sources_and_runs():
    state = make_base(2, 8)
    results = [state.step(np.array(column, dtype=np.int64)).tolist()
               for column in ([5, 5], [5, 7], [5, 5])]
    assert results == [[-1, -1], [5, -1], [5, 7]]
    pa, lcs, tokens, endpoint = state.row_snapshot(1)
    assert (pa.tolist(), lcs.tolist(), tokens.tolist(), endpoint.tolist()) == (
        [0, 1, 3, 2], [0, 0, 1, 0], [5, 7, 0, 5], [False, False, True, False])
    assert [a.dtype for a in state.row_snapshot(0)] == [np.int64] * 3 + [np.bool_]
    assert state.sources.tolist() == [1, 0]
    assert state.lrs_lengths.tolist() == [2, 1]
    assert state.run_counts.tolist() == [2, 4]


@pytest.mark.parametrize("make", ALL_CLASSES)
def test_snapshot_and_run_counts_against_colex_sort(make):
    rng = np.random.default_rng(11)
    block = random_block(rng, 2, 120, [0, 1, 2, 200])
    state = make(2, 120)
    for t, column in enumerate(block.T):
        state.step(np.ascontiguousarray(column))
        if t % 17 == 0 or t == block.shape[1] - 1:
            for r in range(2):
                snapshot = colex_snapshot(block[r, :t + 1])
                assert [list(a) for a in state.row_snapshot(r)] == [list(a) for a in snapshot]
                assert state.run_counts[r] == runs_of(snapshot)


def test_fresh_state_reports_one_position():
    for make in ALL_CLASSES:
        state = make(3, 5)
        assert state.position == 0
        assert state.sources.tolist() == [-1] * 3
        assert state.lrs_lengths.tolist() == [0] * 3
        assert state.run_counts.tolist() == [1] * 3
        assert [a.tolist() for a in state.row_snapshot(2)] == [[0], [0], [0], [True]]


# ---- agreement between the classes and with NativeState ----

def test_compact_agrees_with_dictionary_mode_below_256():
    rng = np.random.default_rng(21)
    for alphabet in ([0, 1, 2], list(range(256)), [3, 5, 15, 16, 17, 255]):
        block = random_block(rng, 2, 400, alphabet)
        compact = step_columns(make_compact(2, 400), block)
        dictionary = step_columns(make_base(2, 400), block)
        for c, d in zip(compact, dictionary):
            np.testing.assert_array_equal(c, d)


def test_compact_small_vocabulary_example():
    compact = native.NativeRLBWTCompactState(1, 16, 4)
    base = make_base(1, 16)
    for token in (3, 0, 3):
        column = np.array([token], dtype=np.int64)
        assert compact.step(column).tolist() == base.step(column).tolist()
    assert compact.step(np.array([0], dtype=np.int64)).tolist() == [3]


def test_mc_agrees_with_base_on_short_texts_and_long_periodic_text():
    rng = np.random.default_rng(8)
    block = random_block(rng, 4, 64, [0, 1, 2])
    for c, d in zip(step_columns(make_mc(4, 64), block), step_columns(make_base(4, 64), block)):
        np.testing.assert_array_equal(c, d)

    periodic = np.tile(np.array([1, 2, 3], dtype=np.int64), 200)[None, :]
    for make in ALL_CLASSES:
        _, _, lengths = step_columns(make(1, 600), periodic)
        assert lengths[0, 3:].tolist() == list(range(1, 598))
    mc_answers = make_mc(1, 600).prefill(periodic)
    np.testing.assert_array_equal(mc_answers, make_base(1, 600).prefill(periodic))


def test_mc_matches_oracle_on_long_repeats():
    # Long copies make common suffixes far beyond 64, measured by hashing.
    rng = np.random.default_rng(3)
    base = rng.integers(0, 3, 150)
    text = np.concatenate([base, base[:140], rng.integers(0, 3, 30), base]).astype(np.int64)
    block = text[None, :]
    got = step_columns(native.NativeRLBWTStateMC(1, len(text), 2, 0), block)
    for actual, expected in zip(got, expected_columns(block)):
        np.testing.assert_array_equal(actual, expected)


def thue_morse(exponent):
    return np.array([bin(i).count("1") & 1 for i in range(1 << exponent)], dtype=np.int64)


def test_mc_misled_by_hash_collisions_stays_consistent():
    # Modulo 2^64 a Thue-Morse block of 2,048 tokens and its complement hash alike in every
    # lane, whatever the multipliers: the hashed state finds repeats that are not there.
    # It may only ever find them too long, and must still answer, draft and step from them.
    block = thue_morse(11)
    text = np.concatenate([block, [5, 6, 7], 1 - block, [5], block[:1500], 1 - block, block])[None, :]
    length = text.shape[1]
    mc = native.NativeRLBWTStateMC(1, length + 1, 2, 1)
    answers, sources, lengths = step_columns(mc, text)
    _, _, exact_lengths = step_columns(make_base(1, length + 1), text)
    assert (lengths > exact_lengths).any()  # the collision is met
    assert (lengths >= exact_lengths).all()
    following = np.where(sources >= 0, text[0, np.minimum(sources + 1, length - 1)], -1)
    np.testing.assert_array_equal(answers, following)
    assert (sources < np.arange(length)).all() and (lengths <= np.arange(length)).all()
    tokens, counts = mc.draft(8)
    source = int(mc.sources[0])
    assert tokens[0, :counts[0]].tolist() == text[0, source + 1:source + 1 + counts[0]].tolist()
    assert mc.step(np.array([1], dtype=np.int64)).shape == (1,)


@pytest.mark.parametrize("alphabet_size", [2, 5, 300])
def test_long_texts_agree_with_history_comparisons(alphabet_size):
    # Past about 8,000 tokens the base classes take most neighbour common suffixes from
    # the endpoint's leaf; the MC class always compares texts (exactly, below 64 tokens
    # of match, and these random texts hold no longer ones), and NativeState answers
    # independently.
    rng = np.random.default_rng(alphabet_size)
    length = 12_000
    block = random_block(rng, 2, length, list(range(alphabet_size)))
    mc = step_columns(native.NativeRLBWTStateMC(2, length, 3, 5), block)
    assert mc[2].max() < 64
    makes = [make_base] + ([make_compact] if alphabet_size <= 256 else [])
    for make in makes:
        for name, actual, expected in zip(("answers", "sources", "lengths"), step_columns(make(2, length), block), mc):
            np.testing.assert_array_equal(actual, expected, err_msg=f"{make.__name__} {name}")
    runners = pytest.importorskip("lumo_step.runners.native_state")
    runner = runners.RUNNERS[0](2, length)
    expected = np.array([runner.step(np.ascontiguousarray(c)) for c in block.T]).T
    np.testing.assert_array_equal(mc[0], expected)


def test_same_arguments_give_same_results_also_after_reset():
    rng = np.random.default_rng(30)
    block = random_block(rng, 2, 200, [0, 1, 2, 3])
    first, second = make_mc(2, 200), make_mc(2, 200)
    assert (first.lanes, first.seed) == (3, 12345)
    expected = first.prefill(block)
    np.testing.assert_array_equal(second.prefill(block), expected)
    first.reset()
    np.testing.assert_array_equal(first.prefill(block), expected)
    np.testing.assert_array_equal(first.sources, second.sources)


def test_agrees_with_native_state_when_available():
    runners = pytest.importorskip("lumo_step.runners.native_state")
    rng = np.random.default_rng(40)
    block = random_block(rng, 3, 200, [0, 1, 2])
    runner = runners.RUNNERS[0](3, 200)
    expected = np.array([runner.step(np.ascontiguousarray(c)) for c in block.T]).T
    np.testing.assert_array_equal(make_base(3, 200).prefill(block), expected)


@pytest.mark.parametrize("distinct", [17, 257])
def test_widening_answers_as_if_wide_from_the_start(distinct):
    rng = np.random.default_rng(distinct)
    # New tokens arrive one by one between repeats of old ones, so every step mixes codes
    # stored before and after a widening.
    pieces = []
    for token in range(distinct + 5):
        pieces.append([token * 1000 - 7])
        pieces.append((rng.integers(0, token + 1, 3) * 1000 - 7).tolist())
    text = np.array(sum(pieces, []), dtype=np.int64)[None, :]
    got = step_columns(make_base(1, text.shape[1]), text)
    for actual, expected in zip(got, expected_columns(text)):
        np.testing.assert_array_equal(actual, expected)
    if distinct == 17:
        compact_text = text // 1000 + 1
        got = step_columns(make_compact(1, text.shape[1]), compact_text)
        np.testing.assert_array_equal(got[0], expected_columns(compact_text)[0])


def test_widening_to_32_bit_codes():
    rng = np.random.default_rng(65537)
    head = rng.integers(0, 3, 400)
    fresh = np.arange(100, 100 + 65540)
    tail = np.concatenate([head[:50], fresh[65530:65540], rng.integers(0, 3, 60), fresh[:20],
                           head[:80]])
    text = np.concatenate([head, fresh, tail]).astype(np.int64)
    start = len(head) + len(fresh) - 8  # the step creating code 65536 is inside the checked stretch
    state = make_base(1, len(text))
    answers = state.prefill_append(text[None, :start])[0].tolist()
    for i in range(start, len(text)):
        answers.append(int(state.step(text[i:i + 1].copy())[0]))
        expected = lrs_step_at(text, i)
        assert (answers[i], int(state.sources[0]), int(state.lrs_lengths[0])) == expected, i
    for i in list(range(0, len(head) + 20)) + list(range(len(head) + 20, start, 997)):
        assert answers[i] == lrs_step_at(text, i)[0], i


# ---- batch calls ----

@pytest.mark.parametrize("make", ALL_CLASSES)
def test_prefill_equals_steps_and_append_equals_one_prefill(make):
    rng = np.random.default_rng(50)
    block = random_block(rng, 5, 90, [0, 1, 2, 3, 40])
    stepped = make(5, 90)
    step_answers, _, _ = step_columns(stepped, block)
    prefilled = make(5, 90)
    np.testing.assert_array_equal(prefilled.prefill(block), step_answers)
    appended = make(5, 90)
    first = appended.prefill_append(np.ascontiguousarray(block[:, :37]))
    empty = appended.prefill_append(np.zeros((5, 0), dtype=np.int64))
    assert empty.shape == (5, 0) and appended.position == 37
    second = appended.prefill_append(np.ascontiguousarray(block[:, 37:]))
    np.testing.assert_array_equal(np.concatenate([first, second], axis=1), step_answers)
    for state in (prefilled, appended):
        assert state.position == 90
        np.testing.assert_array_equal(state.sources, stepped.sources)
        np.testing.assert_array_equal(state.lrs_lengths, stepped.lrs_lengths)
        np.testing.assert_array_equal(state.run_counts, stepped.run_counts)
        for r in range(5):
            for a, b in zip(state.row_snapshot(r), stepped.row_snapshot(r)):
                np.testing.assert_array_equal(a, b)


def test_serial_and_pooled_runs_agree():
    rng = np.random.default_rng(60)
    block = random_block(rng, 128, 40, [0, 1, 2])
    pooled, _, _ = step_columns(make_base(128, 40), block)
    serial, _, _ = step_columns(make_base(127, 40), block[:127])
    np.testing.assert_array_equal(pooled[:127], serial)
    np.testing.assert_array_equal(pooled, expected_columns(block)[0])
    four = make_compact(4, 40).prefill(block[:4])
    three = make_compact(3, 40).prefill(block[:3])
    np.testing.assert_array_equal(four[:3], three)
    np.testing.assert_array_equal(four, pooled[:4])


def test_capacity_and_prefill_preconditions():
    state = make_base(2, 3)
    state.prefill(np.zeros((2, 3), dtype=np.int64))
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.step(np.zeros(2, dtype=np.int64))
    assert state.position == 3
    assert state.prefill_append(np.zeros((2, 0), dtype=np.int64)).shape == (2, 0)
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        state.prefill(np.zeros((2, 0), dtype=np.int64))
    state.reset()
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.prefill(np.zeros((2, 4), dtype=np.int64))
    state.prefill_append(np.zeros((2, 2), dtype=np.int64))
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.prefill_append(np.zeros((2, 2), dtype=np.int64))
    assert state.position == 2


def test_reset_returns_to_the_empty_state():
    for make in ALL_CLASSES:
        rng = np.random.default_rng(70)
        block = random_block(rng, 2, 50, [0, 1, 17, 200])
        state = make(2, 50)
        before = state.storage_breakdown
        expected = state.prefill(block)
        state.reset()
        assert state.position == 0
        assert state.sources.tolist() == [-1, -1] and state.lrs_lengths.tolist() == [0, 0]
        assert [a.tolist() for a in state.row_snapshot(0)] == [[0], [0], [0], [True]]
        after = state.storage_breakdown
        assert after["history"] == 0
        assert after["dictionary"] == before["dictionary"]
        assert (after["state"], after["rows"]) == (before["state"], before["rows"])
        np.testing.assert_array_equal(state.prefill(block), expected)


# ---- errors: type, exact message, nothing changed ----

def observable(state):
    snapshots = [tuple(a.tolist() for a in state.row_snapshot(r)) for r in range(state.batch_size)]
    return (state.position, state.sources.tolist(), state.lrs_lengths.tolist(), snapshots)


ROW_ERRORS = [
    ("step", np.zeros(2, dtype=np.float64), TypeError, "tokens must have dtype int64"),
    ("step", np.zeros(2, dtype=np.int32), TypeError, "tokens must have dtype int64"),
    ("prefill_append", np.zeros((3, 2), dtype=np.int64).T, ValueError,
     "tokens must be C-contiguous"),
    ("step", np.zeros((2, 1), dtype=np.int64), ValueError,
     "tokens must be contiguous int64 [batch_size]"),
    ("step", np.zeros(3, dtype=np.int64), ValueError,
     "tokens must be contiguous int64 [batch_size]"),
    ("step", np.array(5, dtype=np.int64), ValueError,
     "tokens must be contiguous int64 [batch_size]"),
    ("prefill_append", np.zeros(2, dtype=np.int64), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("prefill_append", np.zeros((3, 2), dtype=np.int64), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("step", np.array([0, 4], dtype=np.int64), ValueError,
     "compact RLBWT tokens must be in [0, vocabulary_size)"),
    ("step", np.array([-1, 0], dtype=np.int64), ValueError,
     "compact RLBWT tokens must be in [0, vocabulary_size)"),
    ("prefill_append", np.array([[0, 1], [2, 9]], dtype=np.int64), ValueError,
     "compact RLBWT tokens must be in [0, vocabulary_size)"),
    ("step", [0, 1], TypeError, None),
    ("prefill_append", [[0], [1]], TypeError, None),
]


@pytest.mark.parametrize("method, tokens, error, message", ROW_ERRORS)
def test_argument_errors_change_nothing(method, tokens, error, message):
    state = native.NativeRLBWTCompactState(2, 8, 4)
    state.step(np.array([1, 2], dtype=np.int64))
    before = observable(state)
    with pytest.raises(error) as caught:
        getattr(state, method)(tokens)
    if message is not None:
        assert str(caught.value) == message
    assert observable(state) == before


def test_dictionary_mode_accepts_any_int64_and_checks_no_range():
    state = make_base(2, 8)
    state.step(np.array([-1, 2**63 - 1], dtype=np.int64))
    assert state.position == 1


@pytest.mark.parametrize("build, error, message", [
    (lambda: native.NativeRLBWTState(0, 10), ValueError, "batch_size must be > 0"),
    (lambda: native.NativeRLBWTState(1, 0), ValueError, "max_length must be > 0"),
    (lambda: native.NativeRLBWTState(1, 4294967295), ValueError, "max_length must be < UINT32_MAX"),
    (lambda: native.NativeRLBWTStateMC(0, 10, 1, 0), ValueError, "lanes must be 2 or 3"),
    (lambda: native.NativeRLBWTStateMC(2, 8, 0, 7), ValueError, "lanes must be 2 or 3"),
    (lambda: native.NativeRLBWTStateMC(2, 8, 4, 7), ValueError, "lanes must be 2 or 3"),
    (lambda: native.NativeRLBWTStateMC(0, 8, 2, 7), ValueError, "batch_size must be > 0"),
    (lambda: native.NativeRLBWTCompactState(2, 8, 0), ValueError,
     "vocabulary_size must be in [1, 256]"),
    (lambda: native.NativeRLBWTCompactState(0, 8, 257), ValueError,
     "vocabulary_size must be in [1, 256]"),
    (lambda: native.NativeRLBWTCompactState(2, -1, 16), ValueError, "max_length must be > 0"),
    (lambda: native.NativeRLBWTStateMC(4, 16), TypeError, None),
    (lambda: native.NativeRLBWTStateMC(4, 16, -2, 0), TypeError, None),
    (lambda: native.NativeRLBWTStateMC(4, 16, 2, -1), TypeError, None),
    (lambda: native.NativeRLBWTStateMC(4, 16, 2, 2**64), TypeError, None),
    (lambda: native.NativeRLBWTCompactState(4, 16, 2**32), TypeError, None),
])
def test_constructor_errors(build, error, message):
    with pytest.raises(error) as caught:
        build()
    if message is not None:
        assert str(caught.value) == message


def test_row_snapshot_index_range():
    state = make_base(3, 4)
    for index in (-1, 3):
        with pytest.raises(IndexError, match=r"^batch_index is out of range$"):
            state.row_snapshot(index)


def test_constructor_limits_and_class_relations():
    biggest = native.NativeRLBWTState(1, 4294967294)
    assert biggest.max_length == 4294967294 and biggest.batch_size == 1
    widest = native.NativeRLBWTStateMC(1, 4, 2, 2**64 - 1)
    assert (widest.lanes, widest.seed) == (2, 2**64 - 1)
    assert native.NativeRLBWTCompactState(1, 4, 1).vocabulary_size == 1
    compact = native.NativeRLBWTCompactState(4, 16)
    assert compact.vocabulary_size == 256
    assert isinstance(compact, native.NativeRLBWTState)
    assert isinstance(make_mc(1, 4), native.NativeRLBWTState)
    assert not hasattr(make_base(1, 4), "lanes")
    assert not hasattr(make_base(1, 4), "vocabulary_size")


# ---- storage accounting ----

def breakdown_total(state):
    return sum(state.storage_breakdown.values())


def test_storage_breakdown_keys_and_fresh_values():
    base = make_base(3, 10)
    breakdown = base.storage_breakdown
    assert list(breakdown) == BREAKDOWN_KEYS
    assert all(isinstance(v, int) for v in breakdown.values())
    assert breakdown["history"] == 0 and breakdown["dictionary"] == 0
    assert breakdown["rows"] % 3 == 0 and breakdown["rows"] > 0 and breakdown["state"] > 0
    assert base.storage_bytes == breakdown_total(base)
    compact = make_compact(3, 10)
    assert compact.storage_breakdown["dictionary"] == 1088 * 3
    assert compact.storage_bytes == breakdown_total(compact)


def test_storage_after_first_step_and_reset():
    for make, dictionary_grows in ((make_base, True), (make_compact, False)):
        state = make(2, 10)
        before = state.storage_breakdown
        state.step(np.array([1, 2], dtype=np.int64))
        after = state.storage_breakdown
        assert after["history"] >= before["history"] + 2 * 2048
        assert (after["dictionary"] > before["dictionary"]) == dictionary_grows
        assert state.storage_bytes == breakdown_total(state)
        state.reset()
        assert state.storage_breakdown == before
        assert state.storage_bytes == breakdown_total(state)


@pytest.mark.parametrize("make, tokens, page_bytes", [
    (make_base, list(range(16)), 2048),
    (make_base, list(range(17)), 4096),
    (make_base, list(range(-128, 128)), 4096),
    (make_base, list(range(-128, 129)), 8192),
    (make_compact, list(range(16)) * 2, 2048),
    (make_compact, [16], 4096),
    (make_compact, [0, 255, 3], 4096),
])
def test_history_widens_at_the_code_that_needs_it(make, tokens, page_bytes):
    # Answers cannot show a widening that comes too early; the memory report can.
    state = make(1, 300)
    state.prefill(np.array([tokens], dtype=np.int64))
    held = state.storage_breakdown["history"]
    assert page_bytes <= held < page_bytes + 64


def test_mc_lanes_outside_the_breakdown():
    batch, length, lanes = 3, 40, 2
    state = native.NativeRLBWTStateMC(batch, length, lanes, 9)
    lane_bytes = 8 * (length + 1) * lanes * (batch + 1)
    assert state.storage_bytes - breakdown_total(state) >= lane_bytes
    state.prefill(np.ones((batch, 20), dtype=np.int64))
    assert state.storage_bytes - breakdown_total(state) >= lane_bytes


def test_pool_counts_in_total_only():
    state = make_base(128, 4)
    assert state.storage_bytes == breakdown_total(state)
    state.step(np.zeros(128, dtype=np.int64))
    extra = state.storage_bytes - breakdown_total(state)
    small = make_base(127, 4)
    small.step(np.zeros(127, dtype=np.int64))
    assert small.storage_bytes == breakdown_total(small)
    assert extra > 0
    state.reset()
    assert state.storage_bytes - breakdown_total(state) == extra  # the pool survives reset


@pytest.mark.parametrize("batch, call, length, pooled", [
    (127, "step", None, False),
    (128, "step", None, True),
    (4, "step", None, False),
    (3, "prefill", 2, False),
    (4, "prefill", 2, True),
    (4, "prefill_append", 2, True),
    (4, "prefill", 0, False),
    (4, "prefill", 9, False),  # rejected for capacity
    (128, "prefill_append", 9, False),  # rejected for capacity
])
def test_pool_thresholds_and_no_pool_for_rejected_calls(batch, call, length, pooled):
    state = make_base(batch, 8)
    shape = (batch,) if length is None else (batch, length)
    if length is not None and length > 8:
        with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
            getattr(state, call)(np.zeros(shape, dtype=np.int64))
    else:
        getattr(state, call)(np.zeros(shape, dtype=np.int64))
    assert (state.storage_bytes > breakdown_total(state)) == pooled


# ---- threads ----

def test_inspection_from_another_thread_sees_whole_steps():
    batch, length = 130, 300  # pooled steps
    rng = np.random.default_rng(90)
    block = random_block(rng, batch, length, [0, 1, 2])
    _, expected_sources, expected_lengths = expected_columns(block)
    state = make_base(batch, length)
    errors = []

    def feed():
        try:
            for column in block.T:
                state.step(np.ascontiguousarray(column))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    worker = threading.Thread(target=feed)
    worker.start()
    seen = 0
    while worker.is_alive() or seen < length:
        lengths = state.lrs_lengths
        sources = state.sources
        position = state.position
        pa, _, _, endpoint = state.row_snapshot(position % batch)
        assert endpoint.sum() == 1 and sorted(pa.tolist()) == list(range(len(pa)))
        assert len(pa) >= position + 1
        if position > 0:
            # lengths read before sources and position: whole steps, never a mix of rows
            steps = [t for t in range(length) if (expected_lengths[:, t] == lengths).all()]
            assert steps, "lrs_lengths mixes two steps"
            assert any((expected_sources[:, t] == sources).all() for t in range(length))
        seen = position
        if not worker.is_alive():
            break
    worker.join(timeout=60)
    assert not worker.is_alive() and not errors
    assert state.position == length


def history_of(state, row):
    """The row's tokens, read back from its snapshot: the token after each prefix length."""
    pa, _, following, endpoint = state.row_snapshot(row)
    history = np.empty(len(pa) - 1, dtype=np.int64)
    history[pa[~endpoint]] = following[~endpoint]
    return history


@pytest.mark.parametrize("make", ALL_CLASSES)
def test_calls_from_several_threads_are_each_whole_and_replay_in_call_order(make):
    # Writers step and append blocks at once while a reader inspects. Row 0 takes a distinct
    # token per column, so its history tells the order in which the calls took the state;
    # replayed in that order, every call's answers must be the oracle's.
    batch, writers, calls = 130, 3, 20  # pooled steps and prefills
    rng = np.random.default_rng(92)
    plans, ids = [], iter(range(256))
    for _ in range(writers):
        plan = []
        for _ in range(calls):
            block = random_block(rng, batch, int(rng.integers(1, 4)), [0, 1, 2])
            block[0] = [next(ids) for _ in range(block.shape[1])]
            plan.append(block)
        plans.append(plan)
    state = make(batch, 256)
    answers = [[None] * calls for _ in range(writers)]
    errors, start = [], threading.Barrier(writers + 1)

    def write(w):
        try:
            start.wait()
            for j, block in enumerate(plans[w]):
                if block.shape[1] == 1:
                    answers[w][j] = state.step(np.ascontiguousarray(block[:, 0]))[:, None]
                else:
                    answers[w][j] = state.prefill_append(block)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
        for thread in threads:
            thread.start()
        start.wait()
        while any(thread.is_alive() for thread in threads):
            pa, _, _, endpoint = state.row_snapshot(int(rng.integers(batch)))
            assert endpoint.sum() == 1 and sorted(pa.tolist()) == list(range(len(pa)))
            tokens, lengths = state.draft(3)
            assert ((0 <= lengths) & (lengths <= 3)).all() and len(state.sources) == batch
        for thread in threads:
            thread.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert not errors and not any(thread.is_alive() for thread in threads)

    owner = {}  # row 0's token -> (writer, call, column)
    for w, plan in enumerate(plans):
        for j, block in enumerate(plan):
            for c, token in enumerate(block[0]):
                owner[int(token)] = (w, j, c)
    order = [owner[int(token)] for token in history_of(state, 0)]
    calls_in_order = [(w, j) for w, j, c in order if c == 0]
    assert [(w, j, c) for w, j in calls_in_order for c in range(plans[w][j].shape[1])] == order
    for w in range(writers):
        assert [j for v, j in calls_in_order if v == w] == list(range(calls))
    replayed = np.concatenate([plans[w][j] for w, j in calls_in_order], axis=1)
    assert all((history_of(state, r) == replayed[r]).all() for r in range(batch))
    expected, sources, lengths = expected_columns(replayed)
    assert (np.concatenate([answers[w][j] for w, j in calls_in_order], axis=1) == expected).all()
    assert (state.sources == sources[:, -1]).all() and (state.lrs_lengths == lengths[:, -1]).all()
