"""NativeCandidateState against the brute-force candidate oracle, plus its call contract."""

from __future__ import annotations

import random

import numpy as np
import pytest

import lumo_native_step as native
from candidate_oracle import Candidate, candidate_steps
from lumo_step.candidate_state import CandidateState

ARRAY_NAMES = (
    "history", "head", "edge_token", "edge_target", "edge_next", "hash_state", "hash_token",
    "hash_edge", "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "occurrences",
    "occurrence_size", "frequency", "lazy_prefix", "lazy_size", "lazy_delta", "lct_stack", "last",
    "size", "edge_count",
)
OUTPUTS = ("source", "length", "state", "frequency", "count")


def make(batch=1, max_length=16, k=2, r=2, ragged=False):
    host = CandidateState(batch, max_length, k, r, ragged=ragged)
    return host, native.NativeCandidateState(host)


def snapshot(host, state):
    arrays = {name: getattr(host, name).copy() for name in ARRAY_NAMES}
    arrays["positions"] = np.array(state.positions, copy=True)
    return arrays, state.position, host.position


def assert_unchanged(before, host, state):
    arrays, position, host_position = before
    after, now, host_now = snapshot(host, state)
    for name, value in arrays.items():
        np.testing.assert_array_equal(after[name], value, err_msg=name)
    assert (now, host_now) == (position, host_position)


def row_candidates(outputs, row):
    """(source, length, frequency) of the reported candidates of one row, plus their states."""
    source, length, state, frequency, count = (np.asarray(o)[row] for o in outputs)
    n = int(count)
    found = [Candidate(int(source[i]), int(length[i]), int(frequency[i])) for i in range(n)]
    return found, [int(s) for s in state[:n]]


def check_against_oracle(outputs, row, expected, width, state_lengths):
    found, states = row_candidates(outputs, row)
    assert found == expected
    source, length, state, frequency, _ = (np.asarray(o)[row] for o in outputs)
    n = len(expected)
    assert (source[n:] == -1).all() and (state[n:] == -1).all()
    assert (length[n:] == 0).all() and (frequency[n:] == 0).all()
    assert len(source) == width
    # One automaton state per group: a state index always names the same suffix length.
    for s, candidate in zip(states, found):
        assert state_lengths.setdefault(s, candidate.length) == candidate.length
    assert len(set(states)) == len({c.length for c in found})


def random_rows(seed, batch, steps, alphabet):
    rng = np.random.default_rng(seed)
    return rng.integers(0, alphabet, size=(batch, steps), dtype=np.int64) - alphabet // 2


# --- worked examples ---------------------------------------------------------------------

def test_alternating_tokens_step_by_step():
    host, state = make(k=2, r=2)
    outputs = [state.step(np.array([t], dtype=np.int64)) for t in (5, 7, 5, 7)]
    assert [int(o[4][0]) for o in outputs] == [0, 0, 1, 1]
    for o in outputs:
        assert o[0].shape == (1, 4) and o[0].dtype == np.int64 and o[4].dtype == np.int32
    assert row_candidates(outputs[2], 0) == ([Candidate(0, 1, 1)], [1])
    assert row_candidates(outputs[3], 0) == ([Candidate(1, 2, 1)], [2])
    assert (host.size[0], host.last[0], host.edge_count[0]) == (5, 4, 5)
    assert state.position == host.position == 4


def test_clone_reports_through_the_clone():
    host, state = make(k=2, r=2)
    for t in (1, 2):
        state.step(np.array([t], dtype=np.int64))
    out = state.step(np.array([2], dtype=np.int64))
    assert row_candidates(out, 0) == ([Candidate(1, 1, 1)], [4])
    assert (host.size[0], host.last[0], host.edge_count[0]) == (5, 3, 5)


def test_prefill_and_selected_worked_example():
    tokens = np.array([[5, 7, 5, 7]], dtype=np.int64)
    _, state = make(k=2, r=2)
    out = state.prefill(tokens)
    assert out[4].tolist() == [[0, 0, 1, 1]]
    assert [o[0, 2, 0] for o in out[:4]] == [0, 1, 1, 1]
    assert [o[0, 3, 0] for o in out[:4]] == [1, 2, 2, 1]
    assert state.position == 4

    _, state = make(k=2, r=2)
    source, *_, count = state.prefill_selected(tokens, np.array([[3, 2]], dtype=np.int64))
    assert count.tolist() == [[1, 1]]
    assert source[0, :, 0].tolist() == [1, 0]


def test_long_run_reports_each_position_once():
    _, state = make(max_length=16, k=3, r=3)
    for _ in range(9):
        state.step(np.array([4], dtype=np.int64))
    found, states = row_candidates(state.step(np.array([4], dtype=np.int64)), 0)
    # Ten equal tokens: length 9 ends at 8; length 8 at 8, 7; length 7 at 8, 7, 6.
    assert found == [Candidate(8, 9, 1), Candidate(7, 8, 2), Candidate(6, 7, 3)]
    assert len(set(states)) == 3


# --- differential tests ---------------------------------------------------------------------

@pytest.mark.parametrize("k, r, alphabet", [(1, 1, 2), (2, 2, 2), (3, 2, 3), (2, 4, 4), (4, 1, 2)])
def test_steps_match_oracle(k, r, alphabet):
    batch, steps = 3, 48
    rows = random_rows(k * 100 + r * 10 + alphabet, batch, steps, alphabet)
    expected = [candidate_steps(row, k, r) for row in rows]
    _, state = make(batch, steps, k, r)
    state_lengths = [{} for _ in range(batch)]
    for t in range(steps):
        out = state.step(np.ascontiguousarray(rows[:, t]))
        for row in range(batch):
            check_against_oracle(out, row, expected[row][t], k * r, state_lengths[row])


@pytest.mark.parametrize("k, r", [(1, 1), (2, 3), (3, 2)])
def test_prefill_equals_steps(k, r):
    batch, steps = 5, 40  # 5 rows: the prefill runs on the pool
    rows = random_rows(7 + k + r, batch, steps, 3)
    stepped_host, stepped = make(batch, steps + 4, k, r)
    per_step = [stepped.step(np.ascontiguousarray(rows[:, t])) for t in range(steps)]
    filled_host, filled = make(batch, steps + 4, k, r)
    out = filled.prefill(rows)
    for i, name in enumerate(OUTPUTS):
        np.testing.assert_array_equal(out[i], np.stack([o[i] for o in per_step], axis=1), err_msg=name)
    for name in ARRAY_NAMES:
        np.testing.assert_array_equal(getattr(filled_host, name), getattr(stepped_host, name), err_msg=name)
    assert filled.position == filled_host.position == steps
    np.testing.assert_array_equal(filled.positions, np.full(batch, steps))
    # And it keeps going like the stepped one.
    nxt = np.array([1, 0, -1, 1, 0], dtype=np.int64)
    for a, b in zip(filled.step(nxt), stepped.step(nxt)):
        np.testing.assert_array_equal(a, b)


def test_prefill_into_reused_buffers():
    batch, steps, k, r = 2, 12, 2, 2
    rows = random_rows(3, batch, steps, 2)
    _, reference = make(batch, steps, k, r)
    expected = reference.prefill(rows)
    _, state = make(batch, steps, k, r)
    buffers = [np.full_like(o, 99) for o in expected]
    assert state.prefill_into(rows, *buffers) is None
    for a, b in zip(buffers, expected):
        np.testing.assert_array_equal(a, b)


def test_prefill_selected_equals_prefill_slices():
    rng = random.Random(11)
    batch, steps, k, r = 4, 36, 3, 2
    rows = random_rows(5, batch, steps, 3)
    filled_host, filled = make(batch, steps + 2, k, r)
    full = filled.prefill(rows)
    for queries_per_row in (1, 5, steps):
        queries = np.array([rng.sample(range(steps), queries_per_row) for _ in range(batch)], dtype=np.int64)
        _, selected = make(batch, steps + 2, k, r)
        out = selected.prefill_selected(rows, queries)
        for i, name in enumerate(OUTPUTS):
            expected = np.stack([full[i][row, queries[row]] for row in range(batch)])
            np.testing.assert_array_equal(out[i], expected, err_msg=name)
        assert selected.position == steps
        # The automaton is the same, whatever the gathering skipped.
        nxt = np.array([0, 1, -1, 0], dtype=np.int64)
        _, stepped = make(batch, steps + 2, k, r)
        stepped.prefill(rows)
        for a, b in zip(selected.step(nxt), stepped.step(nxt)):
            np.testing.assert_array_equal(a, b)


def test_step_into_reused_buffers_equals_step():
    batch, steps, k, r = 3, 30, 2, 3
    rows = random_rows(21, batch, steps, 2)
    _, reference = make(batch, steps, k, r)
    _, state = make(batch, steps, k, r)
    buffers = [np.empty((batch, k * r), np.int64) for _ in range(4)] + [np.empty(batch, np.int32)]
    for t in range(steps):
        column = np.ascontiguousarray(rows[:, t])
        expected = reference.step(column)
        assert state.step_into(column, *buffers) is None
        for name, a, b in zip(OUTPUTS, buffers, expected):
            np.testing.assert_array_equal(a, b, err_msg=f"{name} at step {t}")


def test_masked_calls_match_per_row_oracles():
    rng = np.random.default_rng(4)
    batch, max_length, k, r = 4, 40, 2, 2
    host, state = make(batch, max_length, k, r, ragged=True)
    texts = [[] for _ in range(batch)]
    state_lengths = [{} for _ in range(batch)]
    for call in range(150):
        if call % 17 == 16:
            reset = rng.random(batch) < 0.5
            state.reset_masked(reset)
            for row in np.flatnonzero(reset):
                texts[row] = []
                state_lengths[row] = {}
        else:
            tokens = rng.integers(0, 3, size=batch, dtype=np.int64)
            full = np.array([len(t) >= max_length for t in texts])
            reset = (rng.random(batch) < 0.08) | full
            active = rng.random(batch) < 0.7
            out = state.step_masked(tokens, active.astype(np.uint8), reset)
            for row in range(batch):
                if not active[row]:
                    assert int(out[4][row]) == 0 and (out[0][row] == -1).all()
                    continue
                if reset[row]:
                    texts[row] = []
                    state_lengths[row] = {}
                texts[row].append(int(tokens[row]))
                expected = candidate_steps(texts[row], k, r)[-1]
                check_against_oracle(out, row, expected, k * r, state_lengths[row])
        np.testing.assert_array_equal(host.positions, [len(t) for t in texts])
        assert state.positions is host.positions
    assert state.position == host.position == 0


@pytest.mark.parametrize("serial, pooled, prefill", [(63, 64, False), (3, 4, True)])
def test_serial_and_pooled_runs_agree(serial, pooled, prefill):
    steps, k, r = 24, 2, 2
    rows = random_rows(serial, pooled, steps, 3)
    runs = []
    for batch in (serial, pooled):
        _, state = make(batch, steps, k, r)
        if prefill:
            out = state.prefill(rows[:batch])
        else:
            per_step = [state.step(np.ascontiguousarray(rows[:batch, t])) for t in range(steps)]
            out = [np.stack([o[i] for o in per_step], axis=1) for i in range(5)]
        runs.append((out, state.worker_count))
    (serial_out, serial_workers), (pooled_out, _) = runs
    assert serial_workers == 0
    for a, b in zip(serial_out, pooled_out):
        np.testing.assert_array_equal(a, b[:serial])
    expected = candidate_steps(rows[pooled - 1], k, r)
    for t in range(steps):
        n = int(pooled_out[4][pooled - 1, t])
        assert [Candidate(int(pooled_out[0][pooled - 1, t, i]), int(pooled_out[1][pooled - 1, t, i]),
                          int(pooled_out[3][pooled - 1, t, i])) for i in range(n)] == expected[t]


def test_runner_answers_are_the_longest_repeat_answers():
    from lumo_step.runners.candidate_state import RUNNERS
    from oracle import lrs_answers

    rows = random_rows(8, 3, 60, 3)
    expected = np.array([lrs_answers(row) for row in rows])
    for runner_class in RUNNERS:
        stepped = runner_class(3, 60)
        answers = np.stack([stepped.step(np.ascontiguousarray(rows[:, t])) for t in range(60)], axis=1)
        np.testing.assert_array_equal(answers, expected, err_msg=runner_class.name)
        np.testing.assert_array_equal(runner_class(3, 60).prefill(rows), expected, err_msg=runner_class.name)


# --- lifecycle -----------------------------------------------------------------------------

def test_capacity_then_reset():
    host, state = make(batch=2, max_length=3)
    for t in range(3):
        state.step(np.array([t, 1], dtype=np.int64))
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        state.step(np.array([0, 0], dtype=np.int64))
    assert state.position == host.position == 3
    state.reset()
    assert state.position == host.position == 0
    assert host.size.tolist() == [1, 1] and (host.hash_state == -1).all()
    np.testing.assert_array_equal(state.positions, [0, 0])
    # A reset state can be prefilled again.
    assert state.prefill(np.array([[1, 1, 1], [2, 3, 2]], dtype=np.int64))[4].tolist() == [[0, 1, 2], [0, 0, 1]]


def test_step_masked_flags():
    host, state = make(batch=2, max_length=8, ragged=True)
    host.positions[:] = 0
    state.step_masked(np.array([3, 3], np.int64), np.array([1, 1], np.uint8), np.array([0, 0], np.uint8))
    out = state.step_masked(np.array([3, 9], np.int64), np.array([True, False]), np.array([False, True]))
    assert out[4].tolist() == [1, 0] and host.positions.tolist() == [2, 1]   # reset without active: nothing
    state.step_masked(np.array([3, 9], np.int64), np.array([1, 1], np.uint8), np.array([1, 0], np.uint8))
    assert host.positions.tolist() == [1, 2] and host.size[0] == 2
    state.reset_masked(np.array([0, 1], np.uint8))
    assert host.positions.tolist() == [1, 0] and host.size.tolist() == [2, 1]


def test_failed_step_then_reset_gives_a_clean_row():
    host = CandidateState(1, 16, 2, 2)
    # Room for 1, 2, 2 up to the clone, whose copied edge no longer fits.
    host.edge_token = host.edge_token[:, :4].copy()
    host.edge_target = host.edge_target[:, :4].copy()
    host.edge_next = host.edge_next[:, :4].copy()
    state = native.NativeCandidateState(host)
    for t in (1, 2):
        state.step(np.array([t], dtype=np.int64))
    with pytest.raises(RuntimeError, match="^transition capacity exceeded$"):
        state.step(np.array([2], dtype=np.int64))
    assert state.position == host.position == 2
    state.reset()
    fresh = CandidateState(1, 16, 2, 2)
    for name in ("head", "suffix_link", "length", "lct_left", "lct_right", "lct_parent",
                 "occurrence_size", "frequency", "lazy_size", "lazy_delta", "hash_state", "last", "size",
                 "edge_count"):
        np.testing.assert_array_equal(getattr(host, name), getattr(fresh, name), err_msg=name)
    counts = state.prefill(np.array([[9, 9, 9, 9]], dtype=np.int64))[4]
    assert counts.tolist() == [[0, 1, 2, 2]]


def test_full_hash_table_is_reported():
    host = CandidateState(1, 16, 1, 1)
    host.hash_state = np.full((1, 4), -1, np.int32)
    host.hash_token = np.zeros((1, 4), np.int64)
    host.hash_edge = np.full((1, 4), -1, np.int32)
    state = native.NativeCandidateState(host)
    with pytest.raises(RuntimeError, match="^transition capacity exceeded$"):
        for t in range(8):
            state.step(np.array([t], dtype=np.int64))


def test_position_write_back_failure_propagates_after_the_step():
    class Host(CandidateState):
        locked = False

        def __setattr__(self, name, value):
            if name == "position" and self.locked:
                raise AttributeError("position is locked")
            super().__setattr__(name, value)

    host = Host(1, 4, 1, 1)
    state = native.NativeCandidateState(host)
    host.locked = True
    with pytest.raises(AttributeError, match="position is locked"):
        state.step(np.array([1], dtype=np.int64))
    assert state.position == 1 and host.size[0] == 2


def test_host_without_weak_references_still_binds():
    class Plain:
        __slots__ = ("__dict__",)

    source = CandidateState(2, 4, 1, 1)
    host = Plain()
    host.__dict__.update(vars(source))
    host.native_candidate_abi_version = 1
    state = native.NativeCandidateState(host)
    state.step(np.array([1, 2], dtype=np.int64))
    assert state.position == 1 and host.position == 0


# --- error tables ---------------------------------------------------------------------------

B, K, R, KR, L = 2, 2, 2, 4, 6


def _outputs(shape=(B, KR), count_shape=(B,)):
    return [np.zeros(shape, np.int64) for _ in range(4)] + [np.zeros(count_shape, np.int32)]


def _step_into(native_state, tokens=None, **replace):
    outs = dict(zip(OUTPUTS, _outputs()))
    outs.update(replace)
    tokens = np.array([1, 2], np.int64) if tokens is None else tokens
    return native_state.step_into(tokens, *[outs[name] for name in OUTPUTS])


def _prefill_into(native_state, tokens=None, **replace):
    tokens = np.ones((B, 3), np.int64) if tokens is None else tokens
    outs = dict(zip(OUTPUTS, _outputs((B, tokens.shape[1], KR), (B, tokens.shape[1]))))
    outs.update(replace)
    return native_state.prefill_into(tokens, *[outs[name] for name in OUTPUTS])


def _readonly(array):
    array.flags.writeable = False
    return array


def _fortran(shape, dtype):
    return np.asfortranarray(np.zeros(shape, dtype))


def _view_of(array, shape, dtype):
    flat = array.reshape(-1).view(np.uint8)
    return flat[: int(np.prod(shape)) * np.dtype(dtype).itemsize].view(dtype).reshape(shape)


def _step(host, state):
    return state.step(np.array([1, 2], np.int64))


def _readonly_host(name):
    return lambda host, state: _readonly(getattr(host, name))


def _own_positions(values):
    def prepare(host, state):
        state.positions[:] = values
    return prepare


def _shared_buffer_call(host, state):
    shared = np.zeros((B, KR), np.int64)
    return _step_into(state, source=shared, state=shared)


def _prefill_count_inside_source(host, state):
    source = np.zeros((B, 3, KR), np.int64)
    return _prefill_into(state, source=source, count=_view_of(source, (B, 3), np.int32))


def _tokens_inside_output(host, state):
    source = np.zeros((B, KR), np.int64)
    return _step_into(state, tokens=source.reshape(-1)[:B], source=source)


def _case(name, call, error, message, prepare=None):
    """One failing call: prepare(host, state) runs before the state is recorded."""
    return pytest.param(prepare, call, error, message, id=name)


UNIFORM_ERRORS = [
    _case("list tokens", lambda h, s: s.step([1, 2]), TypeError, "incompatible function arguments"),
    _case("tokens dtype", lambda h, s: s.step(np.array([1, 2], np.int32)), TypeError, "tokens has an unexpected dtype"),
    _case("tokens shape", lambda h, s: s.step(np.array([1, 2, 3], np.int64)), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    _case("tokens strided", lambda h, s: s.step(np.arange(4, dtype=np.int64)[::2]), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    _case("count dtype", lambda h, s: _step_into(s, count=np.zeros(B, np.int64)), TypeError,
     "count has an unexpected dtype"),
    _case("source shape", lambda h, s: _step_into(s, source=np.zeros((B, KR + 1), np.int64)), ValueError,
     "source must be C-contiguous with the expected shape"),
    _case("length fortran", lambda h, s: _step_into(s, length=_fortran((B, KR), np.int64)), ValueError,
     "length must be C-contiguous with the expected shape"),
    _case("state readonly", lambda h, s: _step_into(s, state=_readonly(np.zeros((B, KR), np.int64))), ValueError,
     "state must be writable"),
    _case("source is state", _shared_buffer_call, ValueError, "tokens and output buffers must not overlap"),
    _case("tokens inside source", _tokens_inside_output, ValueError, "tokens and output buffers must not overlap"),
    _case("frequency views history", lambda h, s: _step_into(s, frequency=_view_of(h.history, (B, KR), np.int64)),
     ValueError, "tokens and output buffers must not overlap candidate state storage"),
    _case("count is size", lambda h, s: _step_into(s, count=h.size), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    _case("tokens view lazy_delta", lambda h, s: _step_into(s, tokens=h.lazy_delta.reshape(-1)[:B]), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    _case("tokens are the own positions", lambda h, s: _step_into(s, tokens=s.positions), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    _case("prefill outputs view occurrences",
     lambda h, s: _prefill_into(s, source=_view_of(h.occurrences, (B, 3, KR), np.int64)), ValueError,
     "tokens and output buffers must not overlap candidate state storage"),
    _case("prefill count inside source", _prefill_count_inside_source, ValueError,
     "tokens and output buffers must not overlap"),
    _case("prefill frequency float", lambda h, s: _prefill_into(s, frequency=np.zeros((B, 3, KR))), TypeError,
     "frequency has an unexpected dtype"),
    _case("positions inconsistent", _step, ValueError, "uniform candidate positions are inconsistent",
          prepare=_own_positions([1, 0])),
    _case("positions outside", _step, ValueError, "candidate positions are outside capacity",
          prepare=_own_positions([L + 1, L + 1])),
    _case("prefill positions", lambda h, s: s.prefill(np.ones((B, 1), np.int64)), ValueError,
          "candidate positions are outside capacity", prepare=_own_positions([-1, 1])),
    _case("history made readonly", _step, ValueError, "array is not writeable", prepare=_readonly_host("history")),
    _case("lazy_prefix made readonly", lambda h, s: s.prefill(np.ones((B, 1), np.int64)), ValueError,
          "array is not writeable", prepare=_readonly_host("lazy_prefix")),
    _case("reset on readonly size", lambda h, s: s.reset(), ValueError, "array is not writeable",
          prepare=_readonly_host("size")),
    _case("step_masked on uniform", lambda h, s: s.step_masked(np.array([1, 2], np.int64), np.ones(B, bool),
                                                          np.zeros(B, bool)), RuntimeError,
     "step_masked requires a ragged candidate state"),
    _case("reset_masked on uniform", lambda h, s: s.reset_masked(np.zeros(B, bool)), RuntimeError,
     "reset_masked requires a ragged candidate state"),
    _case("prefill 1-d", lambda h, s: s.prefill(np.ones(B, np.int64)), TypeError,
     "tokens must be a two-dimensional int64 array"),
    _case("prefill float", lambda h, s: s.prefill(np.ones((B, 2))), TypeError,
     "tokens must be a two-dimensional int64 array"),
    _case("prefill rows", lambda h, s: s.prefill(np.ones((B + 1, 2), np.int64)), ValueError,
     r"tokens must be contiguous int64 \[batch_size, sequence_length\]"),
    _case("prefill strided", lambda h, s: s.prefill(np.ones((B, 4), np.int64)[:, ::2]), ValueError,
     "tokens must be C-contiguous with the expected shape"),
    _case("prefill_into readonly", lambda h, s: _prefill_into(s, length=_readonly(np.zeros((B, 3, KR), np.int64))),
     ValueError, "length must be writable"),
    _case("prefill_into count shape", lambda h, s: _prefill_into(s, count=np.zeros((B, 4), np.int32)), ValueError,
     "count must be C-contiguous with the expected shape"),
    _case("selected queries int32", lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.zeros((B, 1), np.int32)),
     ValueError, r"query_positions must be contiguous int64 \[batch_size, query_count\]"),
    _case("selected tokens rows", lambda h, s: s.prefill_selected(np.ones((1, 4), np.int64), np.zeros((B, 1), np.int64)),
     ValueError, r"tokens must be contiguous int64 \[batch_size, sequence_length\]"),
    _case("selected no query", lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.zeros((B, 0), np.int64)),
     ValueError, "query_positions must contain at least one query"),
    _case("selected out of range", lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.full((B, 1), 4)),
     ValueError, r"query_positions values must be in \[0, N\)"),
    _case("selected negative", lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.array([[0], [-1]])),
     ValueError, r"query_positions values must be in \[0, N\)"),
    _case("selected repeated", lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.array([[1, 2], [2, 2]])),
     ValueError, "query_positions must be unique within each batch row"),
    _case("selected strided queries",
     lambda h, s: s.prefill_selected(np.ones((B, 4), np.int64), np.zeros((B, 2), np.int64)[:, :1]),
     ValueError, "query_positions must be C-contiguous with the expected shape"),
]


@pytest.mark.parametrize("prepare, call, error, message", UNIFORM_ERRORS)
@pytest.mark.parametrize("started", [False, True], ids=["empty", "stepped"])
def test_uniform_errors_change_nothing(prepare, call, error, message, started):
    host, state = make(B, L, K, R)
    if started:
        state.step(np.array([1, 1], np.int64))
    if prepare:
        prepare(host, state)
    before = snapshot(host, state)
    with pytest.raises(error, match=message):
        call(host, state)
    assert_unchanged(before, host, state)


def test_prefill_needs_an_empty_state():
    host, state = make(B, L, K, R)
    state.prefill(np.ones((B, 2), np.int64))
    before = snapshot(host, state)
    for call in (lambda: state.prefill(np.ones((B, 2), np.int64)),
                 lambda: state.prefill_selected(np.ones((B, 2), np.int64), np.zeros((B, 1), np.int64))):
        with pytest.raises(RuntimeError, match="^prefill requires an empty candidate state$"):
            call()
    assert_unchanged(before, host, state)
    # Rows with content behind a position of 0 are refused too, not silently extended.
    host.position = 0
    rebound = native.NativeCandidateState(host)
    with pytest.raises(RuntimeError, match="^prefill requires an empty candidate state$"):
        rebound.prefill(np.ones((B, 2), np.int64))


def test_prefill_length_limit():
    host, state = make(B, L, K, R)
    before = snapshot(host, state)
    for call in (lambda: state.prefill(np.ones((B, L + 1), np.int64)),
                 lambda: state.prefill_selected(np.ones((B, L + 1), np.int64), np.zeros((B, 1), np.int64))):
        with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
            call()
    assert_unchanged(before, host, state)
    assert state.prefill(np.ones((B, L), np.int64))[4].shape == (B, L)
    assert state.position == host.position == L


def test_empty_prefill_is_a_no_op():
    host, state = make(B, L, K, R)
    out = state.prefill(np.zeros((B, 0), np.int64))
    assert [o.shape for o in out] == [(B, 0, KR)] * 4 + [(B, 0)]
    assert state.position == host.position == 0


def _masked(tokens=None, active=None, reset=None):
    def call(host, state):
        return state.step_masked(np.array([1, 2], np.int64) if tokens is None else tokens,
                                 np.ones(B, bool) if active is None else active,
                                 np.zeros(B, bool) if reset is None else reset)
    return call


def _host_positions(values):
    def prepare(host, state):
        host.positions[:] = values
    return prepare


RAGGED_ERRORS = [
    _case("step on ragged", lambda h, s: s.step(np.array([1, 2], np.int64)), RuntimeError,
     "uniform step is unavailable on a ragged candidate state"),
    _case("step_into on ragged", lambda h, s: _step_into(s), RuntimeError,
     "uniform step is unavailable on a ragged candidate state"),
    _case("reset on ragged", lambda h, s: s.reset(), RuntimeError,
     "uniform reset is unavailable on a ragged candidate state"),
    _case("prefill on ragged", lambda h, s: s.prefill(np.ones((B, 2), np.int64)), RuntimeError,
     "prefill is unavailable on a ragged candidate state"),
    _case("prefill 1-d on ragged", lambda h, s: s.prefill(np.ones(B, np.int64)), TypeError,
     "tokens must be a two-dimensional int64 array"),
    _case("prefill_selected on ragged", lambda h, s: s.prefill_selected(np.ones((B, 2), np.int64), np.zeros((B, 1))),
     RuntimeError, "prefill is unavailable on a ragged candidate state"),
    _case("masked tokens int32", _masked(tokens=np.array([1, 2], np.int32)), ValueError,
     r"tokens must be contiguous int64 \[batch_size\]"),
    _case("masked tokens long", _masked(tokens=np.array([1, 2, 3], np.int64)), ValueError,
     r"tokens must be contiguous int64 \[batch_size\]"),
    _case("active int64", _masked(active=np.ones(B, np.int64)), TypeError,
     "active and reset must have dtype bool or uint8"),
    _case("reset float", _masked(reset=np.zeros(B)), TypeError, "active and reset must have dtype bool or uint8"),
    _case("reset long", _masked(reset=np.zeros(B + 1, bool)), ValueError,
     r"active and reset must be contiguous \[batch_size\]"),
    _case("active strided", _masked(active=np.ones(2 * B, bool)[::2]), ValueError,
     r"active and reset must be contiguous \[batch_size\]"),
    _case("row at capacity", _masked(), RuntimeError, "candidate state capacity exceeded",
          prepare=_host_positions([1, L])),
    _case("negative row", _masked(), RuntimeError, "candidate position must be non-negative",
          prepare=_host_positions([-1, 1])),
    _case("readonly frequency", _masked(), ValueError, "array is not writeable", prepare=_readonly_host("frequency")),
    _case("readonly positions", lambda h, s: s.reset_masked(np.ones(B, bool)), ValueError,
          "array is not writeable", prepare=_readonly_host("positions")),
    _case("reset_masked int8", lambda h, s: s.reset_masked(np.zeros(B, np.int8)), TypeError,
     "reset must have dtype bool or uint8"),
    _case("reset_masked 2-d", lambda h, s: s.reset_masked(np.zeros((B, 1), bool)), ValueError,
     r"reset must be contiguous \[batch_size\]"),
]


@pytest.mark.parametrize("prepare, call, error, message", RAGGED_ERRORS)
def test_ragged_errors_change_nothing(prepare, call, error, message):
    host, state = make(B, L, K, R, ragged=True)
    state.step_masked(np.array([1, 1], np.int64), np.ones(B, bool), np.zeros(B, bool))
    if prepare:
        prepare(host, state)
    before = snapshot(host, state)
    with pytest.raises(error, match=message):
        call(host, state)
    assert_unchanged(before, host, state)


def test_masked_row_errors_leave_every_row_alone():
    host, state = make(B, L, K, R, ragged=True)
    state.step_masked(np.array([4, 4], np.int64), np.ones(B, bool), np.zeros(B, bool))
    host.positions[1] = L
    before = snapshot(host, state)
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        state.step_masked(np.array([4, 4], np.int64), np.ones(B, bool), np.zeros(B, bool))
    assert_unchanged(before, host, state)
    # The same row with its reset flag set starts over instead.
    state.step_masked(np.array([4, 5], np.int64), np.ones(B, bool), np.array([False, True]))
    assert host.positions.tolist() == [2, 1]


def _host_with(change):
    def build():
        host = CandidateState(B, L, K, R)
        change(host)
        return host
    return build


def _set(name, value):
    return lambda host: setattr(host, name, value)


def _positions(value, ragged=True):
    def change(host):
        host.positions = value
        host.ragged_mode = ragged
    return change


class _NoAbi(CandidateState):
    native_candidate_abi_version = property(lambda self: (_ for _ in ()).throw(AttributeError("gone")))


CONSTRUCTION_ERRORS = [
    _case("no abi", lambda: _NoAbi(B, L, K, R), ValueError, "unsupported native candidate state ABI"),
    _case("abi 2", _host_with(_set("native_candidate_abi_version", 2)), ValueError,
     "unsupported native candidate state ABI"),
    _case("history int32", _host_with(lambda h: setattr(h, "history", h.history.astype(np.int32))), TypeError,
     "history has an unexpected dtype"),
    _case("occurrences list", _host_with(lambda h: setattr(h, "occurrences", h.occurrences.tolist())), TypeError,
     "occurrences has an unexpected dtype"),
    _case("lct_stack readonly", _host_with(lambda h: _readonly(h.lct_stack)), ValueError, "lct_stack is readonly"),
    _case("head not contiguous", _host_with(lambda h: setattr(h, "head", np.asfortranarray(h.head))), ValueError,
     "head must be C-contiguous"),
    _case("missing lazy_delta", _host_with(lambda h: delattr(h, "lazy_delta")), AttributeError, "lazy_delta"),
    _case("head 1-d", _host_with(lambda h: setattr(h, "head", h.head[:, 0].copy())), IndexError, "invalid axis"),
    _case("hash 24 columns", _host_with(lambda h: [setattr(h, n, getattr(h, n)[:, :24].copy())
                                             for n in ("hash_state", "hash_token", "hash_edge")]),
     ValueError, "incompatible CandidateState layout"),
    _case("suffix_k 0", _host_with(_set("suffix_k", 0)), ValueError, "incompatible CandidateState layout"),
    _case("occurrences_r 0", _host_with(_set("occurrences_r", 0)), ValueError, "incompatible CandidateState layout"),
    _case("occurrences R+1", _host_with(lambda h: setattr(h, "occurrences", np.zeros(h.occurrences.shape[:2] + (R + 1,),
                                                                                 np.int64))),
     ValueError, "incompatible CandidateState layout"),
    _case("negative position", _host_with(_set("position", -1)), ValueError, "incompatible CandidateState layout"),
    _case("position past L", _host_with(_set("position", L + 1)), ValueError, "incompatible CandidateState layout"),
    _case("size 0", _host_with(lambda h: h.size.__setitem__(0, 0)), ValueError, "incompatible CandidateState counters"),
    _case("last at S", _host_with(lambda h: h.last.__setitem__(1, h.head.shape[1])), ValueError,
     "incompatible CandidateState counters"),
    _case("edge_count E+1", _host_with(lambda h: h.edge_count.__setitem__(0, h.edge_token.shape[1] + 1)), ValueError,
     "incompatible CandidateState counters"),
    _case("batch_size text", _host_with(_set("batch_size", "two")), RuntimeError, "cast"),
    _case("ragged without positions", _host_with(_set("ragged_mode", True)), ValueError,
     "ragged candidate state requires positions"),
    _case("positions 2-d", _host_with(_positions(np.zeros((B, 1), np.int64))), ValueError,
     r"positions must be contiguous int64 \[batch_size\]"),
    _case("positions int32", _host_with(_positions(np.zeros(B, np.int32))), TypeError,
     "positions has an unexpected dtype"),
    _case("positions readonly", _host_with(_positions(_readonly(np.zeros(B, np.int64)))), ValueError,
     "positions is readonly"),
    _case("positions strided", _host_with(_positions(np.zeros(2 * B, np.int64)[::2])), ValueError,
     r"positions must be contiguous int64 \[batch_size\]"),
    _case("positions past L", _host_with(_positions(np.array([0, L + 1], np.int64), ragged=False)), ValueError,
     "candidate positions are outside capacity"),
    _case("positions negative", _host_with(_positions(np.array([-1, 0], np.int64))), ValueError,
     "candidate positions are outside capacity"),
]


@pytest.mark.parametrize("prepare, build, error, message", CONSTRUCTION_ERRORS)
def test_construction_errors(prepare, build, error, message):
    host = build()
    with pytest.raises(error, match=message):
        native.NativeCandidateState(host)


def test_construction_accepts_edges_of_the_layout():
    host = CandidateState(B, L, K, R)
    host.position = L
    host.edge_count[0] = host.edge_token.shape[1]
    for name in ("hash_state", "hash_token", "hash_edge"):
        setattr(host, name, getattr(host, name)[:, :64].copy())
    state = native.NativeCandidateState(host)
    assert state.position == L and state.worker_count == 0
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        state.step(np.zeros(B, np.int64))

    host = CandidateState(B, L, K, R)
    host.position = 3
    host.positions = np.array([3, 2], np.int64)
    state = native.NativeCandidateState(host)
    assert state.positions is host.positions
    with pytest.raises(ValueError, match="^uniform candidate positions are inconsistent$"):
        state.step(np.zeros(B, np.int64))


def test_rebinding_resumes_the_hash_slots():
    host, state = make(B, L, K, R)
    for t in (1, 2, 1):
        state.step(np.array([t, t + 5], np.int64))
    resumed = native.NativeCandidateState(host)  # position 3, content kept in the arrays
    assert resumed.position == 3
    resumed.reset()
    assert (host.hash_state == -1).all() and host.size.tolist() == [1, 1]


def test_subclassed_host_arrays_are_bound_themselves():
    class Subclass(np.ndarray):
        pass

    host = CandidateState(B, L, K, R)
    host.frequency = host.frequency.view(Subclass)
    state = native.NativeCandidateState(host)
    state.step(np.array([3, 3], np.int64))
    assert host.frequency[:, 1].tolist() == [1, 1]  # state 1 of each row, in the host's memory
    host.frequency.flags.writeable = False
    before = snapshot(host, state)
    with pytest.raises(ValueError, match="^array is not writeable$"):
        state.step(np.array([3, 3], np.int64))
    assert_unchanged(before, host, state)


def test_reset_masked_keeps_positions_a_concurrent_step_advanced():
    import sys
    import threading

    batch, steps = 512, 40
    host, state = make(batch, steps, 4, 4, ragged=True)
    rows = random_rows(2, batch, steps, 2)
    active, keep = np.ones(batch, bool), np.zeros(batch, bool)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # let the resetting thread in while the steps run
    try:
        def stepping():
            for t in range(steps):
                state.step_masked(np.ascontiguousarray(rows[:, t]), active, keep)

        worker = threading.Thread(target=stepping)
        worker.start()
        while worker.is_alive():
            state.reset_masked(keep)  # resets nothing, so it must change no position
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert host.positions.tolist() == [steps] * batch
