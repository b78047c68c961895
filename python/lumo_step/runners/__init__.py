"""Backend runners for the main job and the benchmarks.

Each module here defines ``RUNNERS``: classes with a ``name``, a constructor
``(batch_size, max_length)``, ``step(tokens[B]) -> answers[B]``,
``prefill(tokens[B, T]) -> answers[B, T]`` and ``state_bytes()``.
"""

from __future__ import annotations

import importlib
import pkgutil


def all_runners() -> list[type]:
    """Every runner class of every backend module, in module-name order."""
    found: list[type] = []
    for info in sorted(pkgutil.iter_modules(__path__), key=lambda m: m.name):
        module = importlib.import_module(f"{__name__}.{info.name}")
        found.extend(getattr(module, "RUNNERS", []))
    return found
