"""Backend runners for the main job and the benchmarks.

Each module here defines ``RUNNERS``: subclasses of ``Runner``, one per backend
configuration, all driven the same way on a uniform batch of rows.
"""

from __future__ import annotations

import importlib
import pkgutil
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt


class Runner:
    """One backend on a uniform batch. ``step_kernel`` and ``prefill_kernel`` are the native
    calls, and all that a timer should time; ``answers`` turns their result into the
    predicted next token of every row (and position), -1 where there is none."""

    name: ClassVar[str] = ""

    def __init__(self, batch_size: int, max_length: int) -> None:
        self.batch_size = batch_size
        self.max_length = max_length

    def step_kernel(self, tokens: npt.NDArray[np.int64]) -> Any:
        """The native step call on one token per row; its result as the backend gives it."""
        raise NotImplementedError

    def prefill_kernel(self, tokens: npt.NDArray[np.int64]) -> Any:
        """The native prefill call on [batch, T] tokens; its result as the backend gives it."""
        raise NotImplementedError

    def answers(self, result: Any) -> npt.NDArray[np.int64]:
        """The predicted tokens in a kernel's result: the result itself unless a runner says."""
        return result

    def step(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Feed one token per row; the predicted next token of every row."""
        return self.answers(self.step_kernel(tokens))

    def prefill(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Feed [batch, T] tokens at once; the answer after every one of them."""
        return self.answers(self.prefill_kernel(tokens))

    def state_bytes(self) -> int:
        """Bytes of state the backend holds for the whole batch."""
        raise NotImplementedError

    @classmethod
    def estimated_bytes(cls, batch_size: int, max_length: int, prefill: bool = True) -> int:
        """Peak bytes a runner of this size takes: its state, and a prefill's results."""
        raise NotImplementedError


def all_runners() -> list[type[Runner]]:
    """Every runner class of every backend module, in module-name order."""
    found: list[type[Runner]] = []
    for info in sorted(pkgutil.iter_modules(__path__), key=lambda m: m.name):
        module = importlib.import_module(f"{__name__}.{info.name}")
        found.extend(getattr(module, "RUNNERS", []))
    return found
