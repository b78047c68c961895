"""Runners for the three run-length BWT states; each owns its storage."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from lumo_step.runners import Runner


class _RLBWTRunner(Runner):
    # The state grows with its text and its alphabet; these bound what a row holds per
    # token on byte tokens (what the main job feeds), with room, plus a fixed amount per row.
    bytes_per_token = 32
    bytes_per_row = 1 << 16

    def __init__(self, batch_size: int, max_length: int):
        super().__init__(batch_size, max_length)
        self.state = self.make(batch_size, max_length)

    @classmethod
    def make(cls, batch_size: int, max_length: int) -> Any:
        raise NotImplementedError

    def step_kernel(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return self.state.step(np.ascontiguousarray(tokens, dtype=np.int64))

    def prefill_kernel(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return self.state.prefill(np.ascontiguousarray(tokens, dtype=np.int64))

    def draft(self, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """Drafts of up to k tokens after every row's last step."""
        return self.state.draft(k)

    def state_bytes(self) -> int:
        return int(self.state.storage_bytes)

    @classmethod
    def estimated_bytes(cls, batch_size: int, max_length: int, prefill: bool = True) -> int:
        per_token = cls.bytes_per_token + 8 * prefill
        return batch_size * (cls.bytes_per_row + per_token * max_length)


class RLBWTRunner(_RLBWTRunner):
    name = "rlbwt"

    @classmethod
    def make(cls, batch_size: int, max_length: int) -> Any:
        from lumo_native_step import NativeRLBWTState

        return NativeRLBWTState(batch_size, max_length)


class RLBWTHashedRunner(_RLBWTRunner):
    name = "rlbwt_mc"
    lanes = 2
    seed = 0x5EED
    bytes_per_token = 64  # the hash lanes come on top

    @classmethod
    def make(cls, batch_size: int, max_length: int) -> Any:
        from lumo_native_step import NativeRLBWTStateMC

        return NativeRLBWTStateMC(batch_size, max_length, cls.lanes, cls.seed)


class RLBWTCompactRunner(_RLBWTRunner):
    """Byte-valued tokens only (the default corpus is bytes)."""

    name = "rlbwt_compact"

    @classmethod
    def make(cls, batch_size: int, max_length: int) -> Any:
        from lumo_native_step import NativeRLBWTCompactState

        return NativeRLBWTCompactState(batch_size, max_length)


RUNNERS: list[type[Runner]] = [RLBWTRunner, RLBWTHashedRunner, RLBWTCompactRunner]
