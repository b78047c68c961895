"""Backend runners for the main job and the benchmarks.

Each module here defines ``RUNNERS``: classes that follow ``Runner``.
"""

from __future__ import annotations

import importlib
import pkgutil
from typing import ClassVar, Protocol

import numpy as np
import numpy.typing as npt


class Runner(Protocol):
    """One backend driven the same way by every caller: a uniform batch of rows."""

    name: ClassVar[str]

    def __init__(self, batch_size: int, max_length: int) -> None: ...

    def step(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Feed one token per row; the predicted next token of every row (-1: none)."""
        ...

    def prefill(self, tokens: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Feed [batch, T] tokens at once; the answer after every one of them."""
        ...

    def state_bytes(self) -> int:
        """Bytes of state the backend holds for the whole batch."""
        ...


def all_runners() -> list[type[Runner]]:
    """Every runner class of every backend module, in module-name order."""
    found: list[type[Runner]] = []
    for info in sorted(pkgutil.iter_modules(__path__), key=lambda m: m.name):
        module = importlib.import_module(f"{__name__}.{info.name}")
        found.extend(getattr(module, "RUNNERS", []))
    return found
