"""Runner for ``NativeState``: a uniform batch on a fresh ``_StatefulInferenceState``."""

from __future__ import annotations

from typing import ClassVar

import numpy as np

from lumo_step.inference_state import _StatefulInferenceState
from lumo_step.runners import Runner


class NativeStateRunner:
    name: ClassVar[str] = "native_state"

    def __init__(self, batch_size: int, max_length: int):
        from lumo_native_step import NativeState

        self.host = _StatefulInferenceState(batch_size, max_length)
        self.state = NativeState(self.host)

    def step(self, tokens: np.ndarray) -> np.ndarray:
        return self.state.step(tokens)

    def prefill(self, tokens: np.ndarray) -> np.ndarray:
        return self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))

    def draft(self, k: int):
        return self.state.draft(k)

    def state_bytes(self) -> int:
        return self.host.state_bytes()


RUNNERS: list[type[Runner]] = [NativeStateRunner]
