"""The quick paths of a call: a token array taken as it is only when numpy would hand it back
unchanged, and short calls that keep the interpreter lock without ever waiting for a state
lock while holding it."""

import subprocess
import sys

import numpy as np
import pytest

import lumo_native_step as native
from lumo_step.candidate_state import CandidateState
from lumo_step.inference_state import _StatefulInferenceState


class Tokens(np.ndarray):
    """An ndarray subclass: numpy's conversion hands back a base-class view of it."""


STREAM = [[5, 1], [5, 2], [5, 1], [6, 2], [5, 1]]


@pytest.mark.parametrize("spell", [
    lambda column: np.array(column, dtype=np.int64),
    lambda column: np.repeat(np.array(column, dtype=np.int64), 2)[::2],
    lambda column: np.array(column, dtype=">i8"),
    lambda column: np.array(column, dtype=np.int32),
    lambda column: np.array(column, dtype=np.int64).view(Tokens),
    lambda column: np.frombuffer(np.array(column, dtype=np.int64).tobytes(), dtype=np.int64),
], ids=["int64", "strided view", "big-endian", "int32", "subclass", "read-only"])
def test_every_spelling_of_the_tokens_steps_the_same(spell):
    expected_state = native.NativeState(_StatefulInferenceState(2, 8))
    expected = [expected_state.step(column).tolist() for column in STREAM]
    host = _StatefulInferenceState(2, 8)
    state = native.NativeState(host)
    assert [state.step(spell(column)).tolist() for column in STREAM] == expected
    assert host.history[:, :len(STREAM)].tolist() == np.array(STREAM).T.tolist()


# Each other call holds the state lock for a while with the interpreter lock released, so
# the short steps of the main thread meet a busy state lock and must wait for it without
# holding the interpreter lock: waiting with it would deadlock against the other call,
# which needs it back before it lets go of the state lock. Run in a child process, which a
# deadlock cannot take the test run down with.
CONTENDED = {
    "NativeState": ("native.NativeState(_StatefulInferenceState(1, 32768))",
                    "state.draft(4096)", 0),
    "NativeCandidateState": ("native.NativeCandidateState(CandidateState(1, 32768, 2, 2))",
                             "state.reset()", None),
    "NativeRLBWTState": ("native.NativeRLBWTState(1, 32768)",
                         "state.prefill_append(np.zeros((1, 64), np.int64))", 64),
}

SCENARIO = """
import sys, threading
import numpy as np
import lumo_native_step as native
from lumo_step.candidate_state import CandidateState
from lumo_step.inference_state import _StatefulInferenceState

state = {make}
done, calls = threading.Event(), [0]

def busy():
    while not done.is_set() and calls[0] < 300:
        {other}
        calls[0] += 1

sys.setswitchinterval(1e-6)
worker = threading.Thread(target=busy)
worker.start()
for _ in range(2000):
    state.step(np.array([7], np.int64))
done.set()
worker.join()
print(state.position, calls[0])
"""


@pytest.mark.parametrize("name", list(CONTENDED))
def test_short_steps_and_a_busy_state_lock_on_another_thread_do_not_deadlock(name):
    make, other, added = CONTENDED[name]
    code = SCENARIO.format(make=make, other=other)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name}: the calls deadlocked")
    assert done.returncode == 0, done.stderr
    position, calls = map(int, done.stdout.split())
    if added is not None:
        assert position == 2000 + added * calls
