"""Token ids are signed 64-bit integers: the check every Python entry point shares."""

from __future__ import annotations

import numpy as np

_INT64_MAX = np.iinfo(np.int64).max


def require_int64_ids(values: np.ndarray, name: str) -> None:
    """Refuse unsigned values above the int64 range, which a cast to int64 would wrap
    into other ids (2**64 - 1 into -1, say) instead of failing."""
    if values.dtype.kind == "u" and values.size and values.max() > _INT64_MAX:
        raise ValueError(f"{name} must fit in int64")
