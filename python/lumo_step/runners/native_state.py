"""Runner for ``NativeState``: a uniform batch on a fresh ``InferenceState``."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from lumo_step import automaton_capacity as layout
from lumo_step.inference_state import _StatefulInferenceState
from lumo_step.runners import Runner

# Bytes per row of each per-state, per-transition and per-hash-slot array of the host.
_PER_STATE = 4 + 4 + 4 + 4 + 4 + 4 + 8 + 8 + 1 + 4  # head, suffix link, length, tree links, values, lazy, stack
_PER_EDGE = 8 + 4 + 4
_PER_SLOT = 4 + 8 + 4
_PER_ROW = 4 + 4 + 4


def host_bytes(batch_size: int, max_length: int) -> int:
    """What ``InferenceState(batch_size, max_length).state_bytes()`` will be, without allocating."""
    per_row = (8 * max_length + _PER_STATE * layout.state_capacity(max_length)
               + _PER_EDGE * layout.edge_capacity(max_length)
               + _PER_SLOT * layout.hash_capacity(max_length) + _PER_ROW)
    return batch_size * per_row


class NativeStateRunner(Runner):
    name = "native_state"

    def __init__(self, batch_size: int, max_length: int):
        from lumo_native_step import NativeState

        super().__init__(batch_size, max_length)
        self.host = _StatefulInferenceState(batch_size, max_length)
        self.state = NativeState(self.host)

    def step_kernel(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return self.state.step(tokens)

    def prefill_kernel(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))

    def draft(self, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """Drafts of up to k tokens after every row's last step."""
        return self.state.draft(k)

    def state_bytes(self) -> int:
        return self.host.state_bytes()

    @classmethod
    def estimated_bytes(cls, batch_size: int, max_length: int, prefill: bool = True) -> int:
        return host_bytes(batch_size, max_length) + 8 * batch_size * max_length * prefill


RUNNERS: list[type[Runner]] = [NativeStateRunner]
