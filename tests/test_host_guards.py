"""What the host-bound states do when Python code changes the host under them, and the
argument and size guards every state shares: reallocated arrays, calls from the host's
own position setter, misaligned buffers, sizes that do not fit."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import lumo_native_step as native
from lumo_step import CandidateState, _StatefulInferenceState
from oracle import lrs_answers

B, L = 2, 16


def _plain(ragged=False):
    host = _StatefulInferenceState(B, L, ragged)
    return host, native.NativeState(host)


def _candidate(ragged=False):
    host = CandidateState(B, L, 2, 2, ragged=ragged)
    return host, native.NativeCandidateState(host)


def _misaligned(values, dtype=np.int64):
    """A C-contiguous array of `values` whose data starts one byte past an aligned address."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + values.itemsize, dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=dtype, count=values.size, offset=1).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned and view.flags.c_contiguous and view.flags.writeable
    return view


def _outputs(state, shape):
    kr = 4
    return [np.zeros(shape + (kr,), np.int64) for _ in range(4)] + [np.zeros(shape, np.int32)]


def _any_call(kind, state):
    """One ordinary call of each state kind, used after damage."""
    tokens = np.ones(B, np.int64)
    if kind == "plain":
        return state.step(tokens)
    if kind == "plain ragged":
        return state.step_masked(tokens, np.ones(B, bool), np.zeros(B, bool))
    if kind == "candidate":
        return state.step(tokens)
    return state.reset_masked(np.zeros(B, bool))


MAKERS = {"plain": lambda: _plain(), "plain ragged": lambda: _plain(True), "candidate": lambda: _candidate(),
          "candidate ragged": lambda: _candidate(True)}


@pytest.mark.parametrize("kind, name, damage", [
    ("plain", "history", lambda a: a.resize((1,), refcheck=False)),
    ("plain", "lct_value", lambda a: a.resize((B, 4096), refcheck=False)),
    ("plain", "last", lambda a: setattr(a, "shape", (B, 1))),
    ("plain ragged", "positions", lambda a: a.resize((B + 1,), refcheck=False)),
    ("candidate", "occurrences", lambda a: a.resize((B, 3), refcheck=False)),
    ("candidate", "edge_count", lambda a: a.resize((B * 1000,), refcheck=False)),
    ("candidate ragged", "positions", lambda a: a.resize((1,), refcheck=False)),
    ("candidate ragged", "lazy_size", lambda a: setattr(a, "shape", (a.size,))),
])
@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")
def test_a_reallocated_or_reshaped_array_is_refused_before_anything_is_touched(kind, name, damage):
    host, state = MAKERS[kind]()
    _any_call(kind, state)
    damage(getattr(host, name))
    position = state.position
    with pytest.raises(ValueError, match=f"^{name} was reallocated after binding$"):
        _any_call(kind, state)
    assert state.position == position


@pytest.mark.parametrize("kind", ["plain", "plain ragged", "candidate", "candidate ragged"])
def test_a_newer_state_on_the_same_host_takes_it_over(kind):
    # Each state clears only the hash slots it filled itself: were both to step the host,
    # a reset through one would leave the other's transitions to answer from.
    host, older = MAKERS[kind]()
    _any_call(kind, older)
    newer = type(older)(host)
    with pytest.raises(RuntimeError, match="^host is bound to a newer native state$"):
        _any_call(kind, older)
    _any_call(kind, newer)
    # The host is the newer state's until it goes; then a state bound afresh takes it.
    del newer
    _any_call(kind, type(older)(host))


def test_replacing_a_host_array_leaves_the_state_on_the_arrays_it_bound():
    host, state = _plain()
    bound = host.history
    host.history = np.zeros((B, L), np.int64)
    state.step(np.array([5, 6]))
    assert bound[:, 0].tolist() == [5, 6] and host.history[:, 0].tolist() == [0, 0]


class _Reentrant:
    """Mixin: the host's position setter calls back into the state it is bound to."""

    def __init__(self, *args, **kwargs):
        self._position = 0
        self.state = None
        self.reentry_error = None
        super().__init__(*args, **kwargs)

    @property
    def position(self):
        return self._position

    @position.setter
    def position(self, value):
        self._position = value
        if self.state is not None:
            try:
                self.state.step(np.zeros(B, np.int64))
            except RuntimeError as error:
                self.reentry_error = str(error)


class _ReentrantPlainHost(_Reentrant, _StatefulInferenceState):
    pass


class _ReentrantCandidateHost(_Reentrant, CandidateState):
    pass


@pytest.mark.parametrize("make", [
    lambda: _ReentrantPlainHost(B, L),
    lambda: _ReentrantCandidateHost(B, L, 2, 2),
], ids=["plain", "candidate"])
def test_a_call_from_the_position_setter_is_refused_instead_of_deadlocking(make):
    host = make()
    state = native.NativeState(host) if isinstance(host, _StatefulInferenceState) else native.NativeCandidateState(host)
    host.state = state
    worker = threading.Thread(target=lambda: state.step(np.array([1, 2])), daemon=True)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive(), "the re-entrant call deadlocked"
    assert host.reentry_error == "state is already in use by this thread"
    assert state.position == 1 and host.position == 1


def test_calls_from_other_threads_wait_for_the_state():
    class Host(_StatefulInferenceState):
        started = []

        @property
        def position(self):
            return getattr(self, "_position", 0)

        @position.setter
        def position(self, value):
            self._position = value
            if value == 1:  # the lock is held now: another thread's call has to wait for it
                other = threading.Thread(target=lambda: state.step(np.array([3, 3])))
                other.start()
                self.started.append(other)

    host = Host(B, L)
    state = native.NativeState(host)
    state.step(np.array([3, 3]))
    Host.started[0].join(timeout=30)
    assert state.position == 2 and host.position == 2


def _resizing_host(base, looked_up):
    """A host whose look-up of `looked_up` shrinks its history after the shapes were checked."""

    class Host(base):
        armed = False

        def __getattribute__(self, name):
            if name == looked_up and type(self).armed:
                super().__getattribute__("history").resize((1, 1), refcheck=False)
            return super().__getattribute__(name)

    return Host


@pytest.mark.parametrize("make, message", [
    (lambda: (_resizing_host(_StatefulInferenceState, "positions"), (1, 4096), native.NativeState),
     "incompatible _StatefulInferenceState layout"),
    (lambda: (_resizing_host(CandidateState, "ragged_mode"), (1, 4096, 1, 1), native.NativeCandidateState),
     "incompatible CandidateState layout"),
], ids=["plain", "candidate"])
def test_arrays_resized_by_host_code_while_binding_are_refused(make, message):
    host_type, arguments, state_type = make()
    host = host_type(*arguments)
    host_type.armed = True
    with pytest.raises(ValueError, match=f"^{message}$"):
        state_type(host)


# A ragged step runs without the interpreter lock, so another thread may write the host's
# arrays mid-call: every value the rows load from them must be checked where it is loaded,
# not once before. Each case runs in a child process, which an out-of-bounds write takes
# down: the positions a step reads twice, and the splay stack the link-cut tree reads back.
HOST_WRITTEN_MID_CALL = """
import threading, time
import numpy as np
import lumo_native_step as native
from lumo_step import CandidateState, _StatefulInferenceState

B, L = {rows}, {length}
if {candidate}:
    host = CandidateState(B, L, 1, 1, ragged=True)
    state = native.NativeCandidateState(host)
else:
    host = _StatefulInferenceState(B, L, True)
    state = native.NativeState(host)
written, rng, active = host.{array}, np.random.default_rng(0), np.ones(B, bool)
always_reset = np.zeros(B, bool)
always_reset[:{reset_rows}] = True
stop = threading.Event()

def write():
    while not stop.is_set():
        {write}

writer = threading.Thread(target=write)
writer.start()
deadline, failed = time.monotonic() + 3, False
try:
    while time.monotonic() < deadline:
        reset = active if failed else always_reset | (host.positions >= L - 1)
        try:
            state.step_masked(rng.integers(0, 2, B), active, reset)
            failed = False
        except RuntimeError as error:  # a failed step's rows start again on their next reset
            assert "capacity exceeded" in str(error) or "corrupted" in str(error), error
            failed = True
finally:
    stop.set()
    writer.join()
"""


@pytest.mark.parametrize("candidate", [False, True], ids=["plain", "candidate"])
@pytest.mark.parametrize("rows, length, array, reset_rows, write", [
    (4096, 8, "positions", 4095, "written[-1] = 2**40; written[-1] = 0"),
    (8, 4096, "lct_stack", 0, "written[:, 1:8] = 2**31 - 1"),
], ids=["positions", "splay stack"])
def test_host_arrays_written_by_another_thread_mid_step_are_checked_where_loaded(
        candidate, rows, length, array, reset_rows, write):
    code = HOST_WRITTEN_MID_CALL.format(candidate=candidate, rows=rows, length=length, array=array,
                                        reset_rows=reset_rows, write=write)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


TOKENS = np.array([[1, 2, 1, 2, 1], [3, 3, 3, 4, 3]], dtype=np.int64)


def _plain_steps(tokens_of):
    _, state = _plain()
    return np.stack([state.step(tokens_of(TOKENS[:, i])) for i in range(TOKENS.shape[1])], axis=1)


def _ragged_steps(tokens_of):
    _, state = _plain(True)
    flags = np.ones(B, bool), np.zeros(B, bool)
    return np.stack([state.step_masked(tokens_of(TOKENS[:, i]), *flags) for i in range(TOKENS.shape[1])], axis=1)


def _candidate_runs(tokens_of):
    results = []
    for run in ("step", "step_masked", "prefill", "prefill_selected"):
        host, state = _candidate(ragged=run == "step_masked")
        if run == "step":
            results.append([state.step(tokens_of(TOKENS[:, i]))[0] for i in range(TOKENS.shape[1])])
        elif run == "step_masked":
            flags = np.ones(B, bool), np.zeros(B, bool)
            results.append([state.step_masked(tokens_of(TOKENS[:, i]), *flags)[0] for i in range(TOKENS.shape[1])])
        elif run == "prefill":
            results.append(list(state.prefill(tokens_of(TOKENS))))
        else:
            queries = np.array([[4, 2], [3, 1]], np.int64)
            results.append(list(state.prefill_selected(tokens_of(TOKENS), tokens_of(queries))))
    return results


def _rlbwt_runs(tokens_of):
    results = []
    for make in (lambda: native.NativeRLBWTState(B, L), lambda: native.NativeRLBWTCompactState(B, L, 8)):
        state = make()
        results.append([state.step(tokens_of(TOKENS[:, i])) for i in range(2)])
        results.append(state.prefill_append(tokens_of(TOKENS[:, 2:])))
        state.reset()
        results.append(state.prefill(tokens_of(TOKENS)))
    return results


@pytest.mark.parametrize("run", [_plain_steps, _ragged_steps, _candidate_runs, _rlbwt_runs,
                                 lambda t: native.NativeState(_StatefulInferenceState(B, L)).prefill(t(TOKENS))],
                         ids=["plain step", "plain step_masked", "candidate", "rlbwt", "plain prefill"])
def test_misaligned_int64_inputs_give_the_answers_of_aligned_ones(run):
    aligned = run(np.ascontiguousarray)
    assert _equal_nested(aligned, run(_misaligned))
    if run is _plain_steps:
        assert aligned.tolist() == [lrs_answers(row) for row in TOKENS]


def _equal_nested(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b)
    return len(a) == len(b) and all(_equal_nested(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("call, index, name", [
    ("step_into", 0, "source"), ("step_into", 3, "frequency"), ("step_into", 4, "count"),
    ("prefill_into", 1, "length"), ("prefill_into", 4, "count"),
])
def test_misaligned_outputs_are_refused(call, index, name):
    host, state = _candidate()
    shape = (B,) if call == "step_into" else (B, 3)
    outputs = _outputs(state, shape)
    outputs[index] = _misaligned(outputs[index], outputs[index].dtype)
    tokens = np.ones(shape, np.int64)
    with pytest.raises(ValueError, match=f"^{name} must be aligned$"):
        getattr(state, call)(tokens, *outputs)
    assert state.position == 0 and host.size.tolist() == [1, 1]


@pytest.mark.parametrize("make, name", [
    (lambda: _StatefulInferenceState(B, L), "lct_value"),
    (lambda: _StatefulInferenceState(B, L, True), "positions"),
    (lambda: CandidateState(B, L, 2, 2), "suffix_link"),
    (lambda: CandidateState(B, L, 2, 2, ragged=True), "positions"),
])
def test_misaligned_host_arrays_are_refused_at_binding(make, name):
    host = make()
    setattr(host, name, _misaligned(getattr(host, name), getattr(host, name).dtype))
    bind = native.NativeState if isinstance(host, _StatefulInferenceState) else native.NativeCandidateState
    with pytest.raises(ValueError, match=f"^{name} must be aligned$"):
        bind(host)


@pytest.mark.parametrize("k, r, fits", [(2**62 + 1, 4, False), (2**61, 4, False), (2**60, 1, False),
                                         (2**59, 1, True)])
def test_candidate_products_that_do_not_fit_are_a_layout_error(k, r, fits):
    # suffix_k is a bare scalar; occurrences_r must also match the occurrence arrays.
    host = CandidateState(1, 64, 1, r)
    host.suffix_k = k
    if fits:
        native.NativeCandidateState(host)
        return
    with pytest.raises(ValueError, match="^incompatible CandidateState layout$"):
        native.NativeCandidateState(host)


@pytest.mark.parametrize("prefill", [
    lambda state, tokens: state.prefill(tokens),
    lambda state, tokens: state.prefill_selected(tokens, np.zeros((1, 1), np.int64)),
], ids=["prefill", "prefill_selected"])
def test_candidate_prefill_checks_the_prompt_before_allocating_its_outputs(prefill):
    # A step's outputs fit (2**36 candidates of 8 bytes each, not allocated here); a
    # prefill's [1, T or Q, 2**36] tables would not, so its checks must come first.
    host = CandidateState(1, 16, 2**36, 1)
    state = native.NativeCandidateState(host)
    broadcast = np.broadcast_to(np.int64(1), (1, 10**11))
    with pytest.raises(ValueError, match="^tokens must be C-contiguous with the expected shape$"):
        prefill(state, broadcast)
    with pytest.raises(RuntimeError, match="^candidate state capacity exceeded$"):
        prefill(state, np.ones((1, 17), np.int64))
    host.position = 1
    host.positions = np.ones(1, np.int64)
    with pytest.raises(RuntimeError, match="^prefill requires an empty candidate state$"):
        prefill(native.NativeCandidateState(host), np.ones((1, 2), np.int64))


@pytest.mark.parametrize("make", [
    lambda: native.NativeRLBWTState(2**62, 8),
    lambda: native.NativeRLBWTCompactState(2**61, 8),
    lambda: native.NativeRLBWTStateMC(2**20, 10**4, 3, 1),
    lambda: native.NativeRLBWTStateMC(1, 4294967294, 2, 0),
], ids=["rows overflow", "compact rows", "lanes beyond memory", "lane powers beyond memory"])
def test_rlbwt_states_too_large_for_memory_are_refused_up_front(make):
    with pytest.raises(MemoryError, match="^native RLBWT state is too large$"):
        make()


def test_mc_lane_tables_take_memory_only_as_they_are_written():
    script = textwrap.dedent("""
        import numpy as np, lumo_native_step as native

        def rss():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS")) * 1024

        before = rss()
        state = native.NativeRLBWTStateMC(64, 2**20, 3, 7)  # 1.6 GB of lane tables
        state.step(np.arange(64, dtype=np.int64))
        state.reset()
        print(rss() - before)
    """)
    grown = int(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                               timeout=120).stdout)
    assert grown < 200 * 2**20


def _feed(kind, state, columns, restart=False):
    """The outputs of one call per column; `restart` resets every row first (a ragged
    plain row restarts through the reset mask of a step, whose token is its first)."""
    if kind == "candidate":
        if restart:
            state.reset()
        return [state.step(c)[:2] for c in columns]
    active, stay = np.ones(B, bool), np.zeros(B, bool)
    if kind == "candidate ragged":
        if restart:
            state.reset_masked(active)
        return [state.step_masked(c, active, stay)[:2] for c in columns]
    return [state.step_masked(c, active, active if restart and i == 0 else stay) for i, c in enumerate(columns)]


def _failing_call(kind, state):
    """A call refused on its own grounds before it touches any row."""
    if kind == "candidate":
        with pytest.raises(RuntimeError, match="prefill requires an empty candidate state"):
            state.prefill(np.ones((B, 3), np.int64))
    elif kind == "candidate ragged":
        with pytest.raises(ValueError, match="tokens must be contiguous int64"):
            state.step_masked(np.ones(B), np.ones(B, bool), np.zeros(B, bool))
    else:
        with pytest.raises(ValueError, match="tokens must be"):
            state.step_masked(np.ones(B + 1, np.int64), np.ones(B, bool), np.zeros(B, bool))


# Whole arrays overwritten, slots the rows never used included: a reset that clears only
# the used part keeps that damage, and new states then inherit it (wrong answers or
# "corrupted ... state" errors); after a failed call the reset clears every slot.
@pytest.mark.parametrize("kind, name, value", [
    ("candidate", "lct_parent", 1), ("candidate", "head", 0), ("candidate ragged", "lct_parent", 0),
    ("candidate ragged", "lazy_size", -1), ("plain ragged", "head", 0), ("plain ragged", "lct_left", 1),
])
def test_a_reset_after_any_failed_call_clears_damage_in_unused_slots(kind, name, value):
    rng = np.random.default_rng(7)
    warmup = [rng.integers(0, 3, B) for _ in range(6)]
    after = [rng.integers(0, 3, B) for _ in range(L - 2)]
    host, state = MAKERS[kind]()
    _feed(kind, state, warmup)
    getattr(host, name)[...] = value
    _failing_call(kind, state)
    got = _feed(kind, state, after, restart=True)
    _, fresh = MAKERS[kind]()
    expected = _feed(kind, fresh, after, restart=kind == "plain ragged")
    assert _equal_nested(got, expected)
