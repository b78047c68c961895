"""Runners for the three run-length BWT states; each owns its storage."""

from __future__ import annotations

from typing import ClassVar

import numpy as np

from lumo_step.runners import Runner


class _RLBWTRunner:
    name: ClassVar[str] = ""

    def __init__(self, batch_size: int, max_length: int):
        self.state = self.make(batch_size, max_length)

    @staticmethod
    def make(batch_size: int, max_length: int):
        raise NotImplementedError

    def step(self, tokens: np.ndarray) -> np.ndarray:
        return self.state.step(np.ascontiguousarray(tokens, dtype=np.int64))

    def prefill(self, tokens: np.ndarray) -> np.ndarray:
        return self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))

    def draft(self, k: int):
        return self.state.draft(k)

    def state_bytes(self) -> int:
        return self.state.storage_bytes


class RLBWTRunner(_RLBWTRunner):
    name = "rlbwt"

    @staticmethod
    def make(batch_size: int, max_length: int):
        from lumo_native_step import NativeRLBWTState

        return NativeRLBWTState(batch_size, max_length)


class RLBWTHashedRunner(_RLBWTRunner):
    name = "rlbwt_mc"
    lanes = 2
    seed = 0x5EED

    @classmethod
    def make(cls, batch_size: int, max_length: int):
        from lumo_native_step import NativeRLBWTStateMC

        return NativeRLBWTStateMC(batch_size, max_length, cls.lanes, cls.seed)


class RLBWTCompactRunner(_RLBWTRunner):
    """Byte-valued tokens only (the default corpus is bytes)."""

    name = "rlbwt_compact"

    @staticmethod
    def make(batch_size: int, max_length: int):
        from lumo_native_step import NativeRLBWTCompactState

        return NativeRLBWTCompactState(batch_size, max_length)


RUNNERS: list[type[Runner]] = [RLBWTRunner, RLBWTHashedRunner, RLBWTCompactRunner]
