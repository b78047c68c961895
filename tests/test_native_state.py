"""NativeState against the brute-force oracle, its prefill against stepping, its errors."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

from lumo_native_step import NativeState
from lumo_step import _StatefulInferenceState
from oracle import lrs_answers

ARRAYS = ["history", "head", "edge_token", "edge_target", "edge_next", "hash_state", "hash_token",
          "hash_edge", "suffix_link", "length", "lct_left", "lct_right", "lct_parent", "lct_value",
          "lct_lazy", "lct_lazy_valid", "lct_stack", "last", "size", "edge_count"]


def make(batch, max_length, ragged=False, **capacities):
    host = _StatefulInferenceState(batch, max_length, ragged, **capacities)
    return host, NativeState(host)


def step_stream(state, tokens):
    return np.stack([state.step(np.ascontiguousarray(tokens[:, i])) for i in range(tokens.shape[1])],
                    axis=1)


def oracle_rows(tokens):
    return np.array([lrs_answers(row) for row in tokens], dtype=np.int64).reshape(tokens.shape)


def snapshot(host):
    copy = {name: getattr(host, name).copy() for name in ARRAYS}
    copy["position"] = host.position
    if host.ragged:
        copy["positions"] = host.positions.copy()
    return copy


def assert_unchanged(before, host):
    after = snapshot(host)
    for name, value in before.items():
        assert np.array_equal(value, after[name]), name


def exact_node_values(host, row):
    """Each state's latest end position, with tags still pending above it applied."""
    left, right, parent = host.lct_left[row], host.lct_right[row], host.lct_parent[row]
    values = []
    for node in range(host.size[row]):
        exact = host.lct_value[row, node]
        x = node
        while parent[x] != -1 and x in (left[parent[x]], right[parent[x]]):
            x = parent[x]
            if host.lct_lazy_valid[row, x]:
                exact = host.lct_lazy[row, x]  # higher tags are newer
        values.append(int(exact))
    return values


# --- answers -------------------------------------------------------------------------------

@pytest.mark.parametrize("alphabet", [2, 3, 4, 5])
def test_step_matches_oracle_on_random_streams(alphabet):
    rng = np.random.default_rng(alphabet)
    tokens = rng.integers(0, alphabet, size=(6, 250))
    _, state = make(6, 250)
    assert np.array_equal(step_stream(state, tokens), oracle_rows(tokens))


WORKED_EXAMPLES = [  # text, answers; letters stand for distinct tokens
    ("abab", "--ba"), ("aaaa", "-aaa"), ("abcabdab", "---bc-bd"), ("abbabbb", "--bbbab"),
]


@pytest.mark.parametrize("letters", [{"a": 10, "b": 20, "c": 30, "d": 40},
                                     {"a": 5, "b": 5 + 2**32, "c": -7, "d": -7 - 2**40}],
                         ids=["small", "wide and negative"])
def test_step_worked_examples(letters):
    letters = dict(letters, **{"-": -1})
    for text, answers in WORKED_EXAMPLES + [("\x07\x07", "-\x07")]:
        tokens = np.array([[letters.get(ch, ord(ch)) for ch in text]], dtype=np.int64)
        expected = [letters.get(ch, ord(ch)) for ch in answers]
        _, state = make(1, len(text))
        assert step_stream(state, tokens)[0].tolist() == expected, text
        assert lrs_answers(tokens[0]) == expected, text


def test_step_publishes_position_and_converts_its_argument():
    host, state = make(2, 8)
    assert state.step([1, 2]).tolist() == [-1, -1]
    assert state.position == 1 and host.position == 1
    assert state.positions.tolist() == [1, 1]
    assert state.step(np.array([1.9, 2.2])).tolist() == [1, 2]  # floats truncate to 1, 2
    assert host.history[:, :2].tolist() == [[1, 1], [2, 2]]


def test_host_without_weak_references_still_binds():
    class SlotHost:
        __slots__ = ARRAYS + ["native_abi_version", "batch_size", "max_length", "position"]

    source = _StatefulInferenceState(2, 4)
    host = SlotHost()
    for name in SlotHost.__slots__:
        setattr(host, name, getattr(source, name))
    state = NativeState(host)
    state.step([3, 3])
    assert state.position == 1 and host.position == 0


def test_host_may_die_before_the_state():
    host, state = make(1, 4)
    arrays = host.history
    del host
    state.step([9])
    state.step([9])
    assert state.position == 2 and arrays[0, :2].tolist() == [9, 9]


# --- prefill -------------------------------------------------------------------------------

def test_prefill_equals_stepping_in_answers_arrays_and_later_steps():
    rng = np.random.default_rng(17)
    batch, count, extra = 5, 300, 40
    tokens = rng.integers(0, 3, size=(batch, count))
    tokens[1] = rng.integers(0, 2, size=count)
    tokens[2, ::2] += 2**40
    later = rng.integers(0, 3, size=(batch, extra))
    stepped_host, stepped = make(batch, count + extra)
    prefilled_host, prefilled = make(batch, count + extra)

    answers = prefilled.prefill(tokens)
    assert np.array_equal(answers, step_stream(stepped, tokens))
    assert np.array_equal(answers, oracle_rows(tokens))
    assert prefilled.position == prefilled_host.position == count
    assert prefilled.positions.tolist() == [count] * batch
    for name in ["history", "length", "suffix_link", "head", "last", "size", "edge_count",
                 "hash_state"]:
        assert np.array_equal(getattr(prefilled_host, name), getattr(stepped_host, name)), name
    for row in range(batch):
        edges = stepped_host.edge_count[row]
        for name in ["edge_token", "edge_target", "edge_next"]:
            assert np.array_equal(getattr(prefilled_host, name)[row, :edges],
                                  getattr(stepped_host, name)[row, :edges]), name
        occupied = stepped_host.hash_state[row] != -1
        for name in ["hash_token", "hash_edge"]:
            assert np.array_equal(getattr(prefilled_host, name)[row][occupied],
                                  getattr(stepped_host, name)[row][occupied]), name
        assert exact_node_values(prefilled_host, row) == exact_node_values(stepped_host, row)
    assert np.array_equal(step_stream(prefilled, later), step_stream(stepped, later))


def test_prefill_worked_examples_empty_and_full_length():
    _, state = make(2, 4)
    assert state.prefill(np.array([[1, 2, 1, 2], [5, 5, 5, 0]])).tolist() == [[-1, -1, 2, 1],
                                                                              [-1, 5, 5, -1]]
    host, state = make(3, 4)
    empty = state.prefill(np.zeros((3, 0), dtype=np.int64))
    assert empty.shape == (3, 0) and state.position == 0 and host.position == 0
    assert host.size.tolist() == [1, 1, 1] and host.edge_count.tolist() == [0, 0, 0]
    assert state.step([4, 4, 4]).tolist() == [-1, -1, -1]


# --- ragged steps --------------------------------------------------------------------------

def test_step_masked_matches_a_per_row_oracle_including_resets_of_full_rows():
    rng = np.random.default_rng(5)
    batch, max_length = 7, 12
    host, state = make(batch, max_length, ragged=True)
    assert state.positions is host.positions
    texts = [[] for _ in range(batch)]
    full_resets = 0
    for call in range(300):
        tokens = rng.integers(0, 3, size=batch)
        active = rng.random(batch) < 0.7
        reset = rng.random(batch) < 0.08
        full = host.positions == max_length
        reset |= full & active
        full_resets += int(np.sum(full & active))
        as_uint8 = call % 2 == 1  # any non-zero byte counts as true
        mask = (lambda m: m.astype(np.uint8) * 2) if as_uint8 else (lambda m: m)
        answers = state.step_masked(tokens, mask(active), mask(reset))
        for row in range(batch):
            if not active[row]:
                assert answers[row] == -1
                continue
            if reset[row]:
                texts[row] = []
            texts[row].append(int(tokens[row]))
            assert answers[row] == lrs_answers(texts[row])[-1], (call, row)
        assert host.positions.tolist() == [len(t) for t in texts]
    assert full_resets > 0
    assert state.position == 0 and host.position == 0


def test_row_reset_after_a_failed_step_matches_the_oracle_again():
    host, state = make(1, 32, ragged=True, state_capacity=6)
    yes, no = np.ones(1, dtype=bool), np.zeros(1, dtype=bool)
    with pytest.raises(RuntimeError, match="^state capacity exceeded$"):
        for token in [0, 1, 1, 0, 1]:  # the last token needs a clone there is no room for
            state.step_masked(np.array([token]), yes, no)
    assert host.positions.tolist() == [4]
    text = []
    for token in [2, 2, 0, 2]:
        answers = state.step_masked(np.array([token]), yes, np.array([not text]))
        text.append(token)
        assert answers.tolist() == [lrs_answers(text)[-1]]
    assert host.positions.tolist() == [4]


# --- errors --------------------------------------------------------------------------------

class Partial(str):
    """Only part of a message that pybind11 or Python composes."""


def matches(actual, message):
    return message in actual if isinstance(message, Partial) else actual == message


def host_with(change, batch=2, max_length=8, ragged=False):
    host = _StatefulInferenceState(batch, max_length, ragged)
    change(host)
    return host


def set_attr(name, value):
    return lambda host: setattr(host, name, value(host) if callable(value) else value)


CONSTRUCTION_ERRORS = [
    ("abi version 2, before any array", lambda h: (setattr(h, "native_abi_version", 2),
                                                   delattr(h, "history")),
     ValueError, "unsupported native state ABI"),
    ("int64 head", set_attr("head", lambda h: h.head.astype(np.int64)), TypeError,
     "head has an unexpected dtype"),
    ("list instead of an array", set_attr("last", [0, 0]), TypeError, "last has an unexpected dtype"),
    ("read-only history", lambda h: setattr(h.history.flags, "writeable", False), ValueError,
     "history is readonly"),
    ("Fortran-ordered edge_next", set_attr("edge_next", lambda h: np.asfortranarray(h.edge_next)),
     ValueError, "edge_next must be C-contiguous"),
    ("strided lct_value", set_attr("lct_value", lambda h: np.repeat(h.lct_value, 2, axis=1)[:, ::2]),
     ValueError, "lct_value must be C-contiguous"),
    ("one-dimensional head", set_attr("head", lambda h: h.head[0].copy()), IndexError, Partial("invalid axis")),
    ("negative position", set_attr("position", -1), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("position past max_length", set_attr("position", 9), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("history of another length", set_attr("history", lambda h: np.zeros((2, 7), np.int64)),
     ValueError, "incompatible _StatefulInferenceState layout"),
    ("batch_size 0", set_attr("batch_size", 0), ValueError,
     "incompatible _StatefulInferenceState layout"),
    ("24 hash slots", lambda h: [setattr(h, n, getattr(h, n)[:, :24].copy())
                                 for n in ("hash_state", "hash_token", "hash_edge")],
     ValueError, "hash capacity must be a power of two"),
    ("size 0", lambda h: h.size.__setitem__(1, 0), ValueError,
     "incompatible _StatefulInferenceState counters"),
    ("last equal to the state capacity", lambda h: h.last.__setitem__(0, h.head.shape[1]),
     ValueError, "incompatible _StatefulInferenceState counters"),
    ("int32 positions", set_attr("positions", np.zeros(2, np.int32)), TypeError,
     "positions has an unexpected dtype"),
    ("read-only positions", lambda h: setattr(h, "positions", np.zeros(2, np.int64)) or
     setattr(h.positions.flags, "writeable", False), ValueError,
     "positions must be writable contiguous int64 [batch_size]"),
    ("positions of another length", set_attr("positions", np.zeros(3, np.int64)), ValueError,
     "positions must be writable contiguous int64 [batch_size]"),
    ("missing attribute", lambda h: delattr(h, "lct_stack"), AttributeError, Partial("lct_stack")),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in CONSTRUCTION_ERRORS],
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors(change, error, message):
    with pytest.raises(error) as raised:
        NativeState(host_with(change))
    assert matches(str(raised.value), message)


def test_accepted_layout_limits():
    state = NativeState(host_with(set_attr("position", 8)))  # full, but valid
    with pytest.raises(RuntimeError, match="^inference state capacity exceeded$"):
        state.step([1, 1])
    host = _StatefulInferenceState(2, 8, hash_capacity=64)
    NativeState(host)


def uniform(stepped=0):
    host, state = make(2, 4)
    for _ in range(stepped):
        state.step([1, 2])
    return host, state


def ragged(positions=(0, 0)):
    host, state = make(3, 4, ragged=True)
    texts = [[1, 2, 1, 2][:p] for p in (*positions, 0)][:3]
    for i in range(max(positions)):
        active = np.array([i < p for p in positions] + [False])
        state.step_masked(np.array([t[i] if i < len(t) else 0 for t in texts]), active,
                          np.zeros(3, bool))
    return host, state


def with_position(built, row, position):
    built[0].positions[row] = position
    return built


def rebound_at_zero(built):
    host = built[0]
    host.position = 0
    return host, NativeState(host)


class HostArraySubclass(np.ndarray):
    pass


def subclassed(name):
    """A state bound to a host whose `name` array is an ndarray subclass."""
    def setup():
        host = _StatefulInferenceState(2, 4)
        setattr(host, name, getattr(host, name).view(HostArraySubclass))
        state = NativeState(host)
        state.step([1, 2])
        return host, state
    return setup


def make_read_only(name):
    def call(host, state):
        getattr(host, name).flags.writeable = False
        return state.step([1, 2])
    return call


ONES, ZEROS = np.ones(3, bool), np.zeros(3, bool)

CALL_ERRORS = [
    ("step on a ragged state", ragged, lambda h, s: s.step([1, 2, 3]), RuntimeError,
     "uniform step is unavailable on a ragged state"),
    ("step with a matrix", uniform, lambda h, s: s.step([[1, 2]]), ValueError,
     "tokens must be contiguous int64 [batch_size]"),
    ("step with too few tokens", uniform, lambda h, s: s.step([1]), ValueError,
     "tokens must be contiguous int64 [batch_size]"),
    ("step on a full state", lambda: uniform(4), lambda h, s: s.step([1, 2]), RuntimeError,
     "inference state capacity exceeded"),
    ("step after lct_stack turned read-only", lambda: uniform(1), make_read_only("lct_stack"),
     ValueError, "array is not writeable"),
    ("step after edge_count turned read-only", lambda: uniform(1), make_read_only("edge_count"),
     ValueError, "array is not writeable"),
    ("step after a subclassed lct_value turned read-only", subclassed("lct_value"),
     make_read_only("lct_value"), ValueError, "array is not writeable"),
    ("step_masked on a uniform state", uniform,
     lambda h, s: s.step_masked(np.zeros(2, np.int64), ONES[:2], ZEROS[:2]), RuntimeError,
     "step_masked requires a ragged state"),
    ("step_masked with int32 tokens", ragged,
     lambda h, s: s.step_masked(np.zeros(3, np.int32), ONES, ZEROS), TypeError,
     "tokens must have dtype int64"),
    ("step_masked with strided tokens", ragged,
     lambda h, s: s.step_masked(np.zeros(6, np.int64)[::2], ONES, ZEROS), ValueError,
     "tokens must be contiguous [batch_size]"),
    ("step_masked with int32 active", ragged,
     lambda h, s: s.step_masked(np.zeros(3, np.int64), ONES.astype(np.int32), ZEROS), TypeError,
     "active and reset must have dtype bool or uint8"),
    ("reset dtype is checked before active's shape", ragged,
     lambda h, s: s.step_masked(np.zeros(3, np.int64), ONES[:2], ZEROS.astype(np.float32)),
     TypeError, "active and reset must have dtype bool or uint8"),
    ("step_masked with short reset", ragged,
     lambda h, s: s.step_masked(np.zeros(3, np.int64), ONES, ZEROS[:2]), ValueError,
     "active and reset must be contiguous [batch_size]"),
    ("step_masked with a list", ragged, lambda h, s: s.step_masked([0, 0, 0], ONES, ZEROS),
     TypeError, Partial("incompatible function arguments")),
    ("step_masked with a full active row", lambda: ragged((2, 4)),
     lambda h, s: s.step_masked(np.array([5, 5, 5]), ONES, ZEROS), RuntimeError,
     "inference state capacity exceeded"),
    ("step_masked with a negative position", lambda: with_position(ragged((2, 1)), 1, -1),
     lambda h, s: s.step_masked(np.array([5, 5, 5]), ONES, ZEROS),
     RuntimeError, "inference position must be non-negative"),
    ("step_masked after positions turned read-only", lambda: ragged((1, 1)),
     lambda h, s: (setattr(h.positions.flags, "writeable", False),
                   s.step_masked(np.array([5, 5, 5]), ONES, ZEROS)),
     ValueError, "array is not writeable"),
    ("prefill on a ragged state", ragged, lambda h, s: s.prefill(np.zeros((3, 2), np.int64)),
     RuntimeError, "prefill is unavailable on a ragged state"),
    ("prefill with int32 tokens", uniform, lambda h, s: s.prefill(np.zeros((2, 2), np.int32)),
     TypeError, "tokens must have dtype int64"),
    ("prefill with Fortran tokens", uniform,
     lambda h, s: s.prefill(np.asfortranarray(np.zeros((2, 3), np.int64))), ValueError,
     "tokens must be C-contiguous"),
    ("prefill with a vector", uniform, lambda h, s: s.prefill(np.zeros(2, np.int64)), ValueError,
     "tokens must be contiguous int64 [batch_size, sequence_length]"),
    ("prefill with a list", uniform, lambda h, s: s.prefill([[1], [2]]), TypeError,
     Partial("incompatible function arguments")),
    ("prefill longer than max_length", uniform, lambda h, s: s.prefill(np.zeros((2, 5), np.int64)),
     RuntimeError, "inference state capacity exceeded"),
    ("prefill after a step", lambda: uniform(1), lambda h, s: s.prefill(np.zeros((2, 1), np.int64)),
     RuntimeError, "prefill requires an empty inference state"),
    ("prefill of used rows at position 0", lambda: rebound_at_zero(uniform(2)),
     lambda h, s: s.prefill(np.zeros((2, 1), np.int64)),
     RuntimeError, "prefill requires an empty inference state"),
]


@pytest.mark.parametrize("setup, call, error, message", [c[1:] for c in CALL_ERRORS],
                         ids=[c[0] for c in CALL_ERRORS])
def test_call_errors_change_nothing(setup, call, error, message):
    host, state = setup()
    before = snapshot(host)
    position, positions = state.position, state.positions.copy()
    with pytest.raises(error) as raised:
        call(host, state)
    assert matches(str(raised.value), message)
    assert_unchanged(before, host)
    assert state.position == position and np.array_equal(state.positions, positions)


def test_second_prefill_fails_and_prefill_of_exactly_max_length_succeeds():
    host, state = make(2, 4)
    state.prefill(np.ones((2, 4), np.int64))
    before = snapshot(host)
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        state.prefill(np.ones((2, 1), np.int64))
    assert_unchanged(before, host)


def test_a_failed_prefill_leaves_no_row_that_passes_for_fresh():
    host, state = make(2, 8, state_capacity=4)
    with pytest.raises(RuntimeError, match="^suffix automaton state capacity exceeded$"):
        state.prefill(np.array([[1, 2, 3, 4], [1, 1, 1, 1]]))
    assert state.position == 0 and host.size.tolist() == [1, 1]  # counters never stored
    with pytest.raises(RuntimeError, match="^prefill requires an empty inference state$"):
        state.prefill(np.array([[5], [5]]))


# --- threads -------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, call", [(64, "step"), (4, "prefill")])
def test_pooled_and_serial_runs_agree(rows, call):
    rng = np.random.default_rng(rows)
    tokens = rng.integers(0, 3, size=(rows, 80))
    serial_host, serial = make(rows - 1, 80)
    pooled_host, pooled = make(rows, 80)
    run = step_stream if call == "step" else (lambda state, t: state.prefill(t))
    serial_answers = run(serial, tokens[:-1])
    pooled_answers = run(pooled, tokens)
    assert serial.worker_count == 0
    assert pooled.worker_count == min(os.cpu_count(), rows, 16) - 1
    assert np.array_equal(serial_answers, pooled_answers[:-1])
    for name in ARRAYS:
        assert np.array_equal(getattr(serial_host, name), getattr(pooled_host, name)[:-1]), name


def test_worker_count_follows_the_thread_variable():
    code = (
        "import numpy as np\n"
        "from lumo_native_step import NativeState\n"
        "from lumo_step import _StatefulInferenceState as Host\n"
        "s = NativeState(Host(64, 4)); before = s.worker_count; s.step(np.zeros(64, np.int64))\n"
        "p = NativeState(Host(4, 4)); p.prefill(np.zeros((4, 2), np.int64))\n"
        "q = NativeState(Host(63, 4)); q.step(np.zeros(63, np.int64))\n"
        "e = NativeState(Host(4, 4)); e.prefill(np.zeros((4, 0), np.int64))\n"
        "h = Host(64, 4); h.position = 4; f = NativeState(h)\n"
        "try:\n    f.step(np.zeros(64, np.int64))\nexcept RuntimeError:\n    pass\n"
        "print(before, s.worker_count, p.worker_count, q.worker_count, e.worker_count, f.worker_count)\n"
    )
    env = dict(os.environ, LUMO_NATIVE_THREADS="3")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    expected = min(3, os.cpu_count()) - 1
    # An empty prefill and a step refused for capacity still set the pool up.
    assert result.stdout.split() == ["0", str(expected), str(expected), "0", str(expected), str(expected)]
