"""Runners for ``NativeCandidateState`` on a fresh uniform ``CandidateState``.

The predicted token of a row is the one that followed its first candidate: the
most recent earlier end of the longest suffix that occurred before, or -1. Each
runner also keeps the candidate tables of its last call, so callers can look at
every candidate, not only the first.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from lumo_step.automaton_capacity import edge_capacity, hash_capacity, state_capacity
from lumo_step.candidate_state import CandidateState
from lumo_step.continuations import continuations
from lumo_step.runners import Runner

_Int64 = npt.NDArray[np.int64]
_Outputs = tuple[_Int64, _Int64, _Int64, _Int64, npt.NDArray[np.int32]]

# Bytes per row of the host's per-state arrays (head, suffix link, length, three tree
# links, occurrence size, frequency, lazy size, lazy delta, stack), per state and
# occurrence slot (occurrences, lazy prefix), per transition and per hash slot.
_PER_STATE = 4 + 4 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 8 + 4
_PER_OCCURRENCE = 8 + 8
_PER_EDGE = 8 + 4 + 4
_PER_SLOT = 4 + 8 + 4
_PER_ROW = 4 + 4 + 4


def host_bytes(batch_size: int, max_length: int, occurrences_r: int) -> int:
    """What ``CandidateState(batch_size, max_length, K, occurrences_r).state_bytes()`` will be,
    for any K, without allocating."""
    states = state_capacity(max_length)
    per_row = (8 * max_length + (_PER_STATE + _PER_OCCURRENCE * occurrences_r) * states
               + _PER_EDGE * edge_capacity(max_length) + _PER_SLOT * hash_capacity(max_length)
               + _PER_ROW)
    return batch_size * per_row


def next_tokens(history: np.ndarray, source: np.ndarray) -> np.ndarray:
    """history[row, source + 1] for every candidate slot of source [B, ..., KR]; -1 in empty slots."""
    follow = np.where(source >= 0, source + 1, 0)
    rows = np.arange(history.shape[0]).reshape((-1,) + (1,) * (source.ndim - 1))
    tokens = history[rows, follow]
    return np.where(source >= 0, tokens, -1)


class CandidateStateRunner(Runner):
    suffix_k = 1
    occurrences_r = 1
    name = "candidate_state"

    def __init__(self, batch_size: int, max_length: int):
        from lumo_native_step import NativeCandidateState

        super().__init__(batch_size, max_length)
        self.host = CandidateState(batch_size, max_length, self.suffix_k, self.occurrences_r)
        self.state = NativeCandidateState(self.host)
        width = self.suffix_k * self.occurrences_r
        # Reused by every step, so stepping allocates nothing.
        self.step_buffers: _Outputs = (
            np.empty((batch_size, width), np.int64), np.empty((batch_size, width), np.int64),
            np.empty((batch_size, width), np.int64), np.empty((batch_size, width), np.int64),
            np.empty(batch_size, np.int32))
        self.last_outputs: _Outputs = self.step_buffers

    def candidate_tokens(self) -> np.ndarray:
        """The token after every candidate of the last call, -1 in empty slots."""
        return next_tokens(self.host.history, self.last_outputs[0])

    def step_kernel(self, tokens: npt.NDArray[np.int64]) -> _Outputs:
        self.state.step_into(np.ascontiguousarray(tokens, dtype=np.int64), *self.step_buffers)
        self.last_outputs = self.step_buffers
        return self.step_buffers

    def draft(self, k: int) -> tuple[_Int64, _Int64]:
        """Drafts after the first candidate of the last step."""
        return continuations(self.host.history, self.step_buffers[0][:, 0], k, self.host.position)

    def prefill_kernel(self, tokens: npt.NDArray[np.int64]) -> _Outputs:
        self.last_outputs = self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))
        return self.last_outputs

    def answers(self, result: _Outputs) -> npt.NDArray[np.int64]:
        """The token after the first candidate, read from the history the state keeps."""
        return next_tokens(self.host.history, result[0][..., :1])[..., 0]

    def state_bytes(self) -> int:
        return self.host.state_bytes()

    @classmethod
    def estimated_bytes(cls, batch_size: int, max_length: int, prefill: bool = True) -> int:
        width = cls.suffix_k * cls.occurrences_r
        # A prefill returns four int64 tables and the counts; answers read the first column.
        outputs = batch_size * max_length * (32 * width + 4 + 24) if prefill else 0
        return host_bytes(batch_size, max_length, cls.occurrences_r) + outputs


class CandidateStateRunner4x4(CandidateStateRunner):
    suffix_k = 4
    occurrences_r = 4
    name = "candidate_state_4x4"


RUNNERS: list[type[Runner]] = [CandidateStateRunner, CandidateStateRunner4x4]
