"""Runners for ``NativeCandidateState`` on a fresh uniform ``CandidateState``.

The predicted token of a row is the one that followed its first candidate: the
most recent earlier end of the longest suffix that occurred before, or -1. Each
runner also keeps the candidate tables of its last call, so callers can look at
every candidate, not only the first.
"""

from __future__ import annotations

from typing import ClassVar

import numpy as np
import numpy.typing as npt

from lumo_step.candidate_state import CandidateState
from lumo_step.continuations import continuations
from lumo_step.runners import Runner

_Int64 = npt.NDArray[np.int64]
_Outputs = tuple[_Int64, _Int64, _Int64, _Int64, npt.NDArray[np.int32]]


def next_tokens(history: np.ndarray, source: np.ndarray) -> np.ndarray:
    """history[row, source + 1] for every candidate slot of source [B, ..., KR]; -1 in empty slots."""
    follow = np.where(source >= 0, source + 1, 0)
    rows = np.arange(history.shape[0]).reshape((-1,) + (1,) * (source.ndim - 1))
    tokens = history[rows, follow]
    return np.where(source >= 0, tokens, -1)


class CandidateStateRunner:
    suffix_k = 1
    occurrences_r = 1
    name: ClassVar[str] = "candidate_state"

    def __init__(self, batch_size: int, max_length: int):
        from lumo_native_step import NativeCandidateState

        self.host = CandidateState(batch_size, max_length, self.suffix_k, self.occurrences_r)
        self.state = NativeCandidateState(self.host)
        width = self.suffix_k * self.occurrences_r
        # Reused by every step, so stepping allocates only the answers.
        self.step_buffers: _Outputs = (
            np.empty((batch_size, width), np.int64), np.empty((batch_size, width), np.int64),
            np.empty((batch_size, width), np.int64), np.empty((batch_size, width), np.int64),
            np.empty(batch_size, np.int32))
        self.last_outputs: _Outputs = self.step_buffers

    def candidate_tokens(self) -> np.ndarray:
        """The token after every candidate of the last call, -1 in empty slots."""
        return next_tokens(self.host.history, self.last_outputs[0])

    def step(self, tokens: np.ndarray) -> np.ndarray:
        self.state.step_into(np.ascontiguousarray(tokens, dtype=np.int64), *self.step_buffers)
        self.last_outputs = self.step_buffers
        return self.candidate_tokens()[:, 0]

    def draft(self, k: int):
        """Drafts after the first candidate of the last step."""
        return continuations(self.host.history, self.step_buffers[0][:, 0], k, self.host.position)

    def prefill(self, tokens: np.ndarray) -> np.ndarray:
        self.last_outputs = self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))
        return self.candidate_tokens()[..., 0]

    def state_bytes(self) -> int:
        return self.host.state_bytes()


class CandidateStateRunner4x4(CandidateStateRunner):
    suffix_k = 4
    occurrences_r = 4
    name = "candidate_state_4x4"


RUNNERS: list[type[Runner]] = [CandidateStateRunner, CandidateStateRunner4x4]
