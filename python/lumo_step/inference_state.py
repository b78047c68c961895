"""Host object for ``lumo_native_step.NativeState``.

The native state owns no storage: it binds the numpy arrays of this object by
name and updates them in place. Each row holds a token history, a suffix
automaton with a hashed transition store, and a link-cut tree over its suffix
links whose nodes carry the latest end position of their state.
"""

from __future__ import annotations

import numpy as np

from lumo_step import automaton_capacity as layout

#: Layout version the native state checks before binding anything.
NATIVE_ABI_VERSION = 1


class _StatefulInferenceState:
    """Arrays for ``batch_size`` rows of up to ``max_length`` tokens each.

    The default capacities hold any text of ``max_length`` tokens: a suffix
    automaton of n tokens has at most 2n - 1 states and 3n - 4 transitions, and
    the hash table is a power of two that holds them at a load of at most 3/4. Users who
    know their data may pass smaller ``state_capacity``, ``edge_capacity`` or
    ``hash_capacity`` (a power of two); a step that runs out then raises.

    With ``ragged`` every row keeps its own position in ``positions`` and is
    driven through ``NativeState.step_masked``; otherwise all rows share
    ``position``, which the native state writes back after every call.
    """

    native_abi_version = NATIVE_ABI_VERSION

    def __init__(self, batch_size: int, max_length: int, ragged: bool = False, *,
                 state_capacity: int | None = None, edge_capacity: int | None = None,
                 hash_capacity: int | None = None):
        for name, value in (("batch_size", batch_size), ("max_length", max_length)):
            if int(value) < 1:
                raise ValueError(f"{name} must be positive")
        self.batch_size = int(batch_size)
        self.max_length = int(max_length)
        self.position = 0
        b = self.batch_size
        s = _capacity("state_capacity", state_capacity, layout.state_capacity(self.max_length))
        e = _capacity("edge_capacity", edge_capacity, layout.edge_capacity(self.max_length))
        h = _capacity("hash_capacity", hash_capacity, layout.hash_capacity(self.max_length))
        if h & (h - 1):
            raise ValueError("hash_capacity must be a power of two")

        self.history = np.zeros((b, self.max_length), dtype=np.int64)
        self.head = np.full((b, s), -1, dtype=np.int32)
        self.edge_token = np.zeros((b, e), dtype=np.int64)
        self.edge_target = np.full((b, e), -1, dtype=np.int32)
        self.edge_next = np.full((b, e), -1, dtype=np.int32)
        self.hash_state = np.full((b, h), -1, dtype=np.int32)
        self.hash_token = np.zeros((b, h), dtype=np.int64)
        self.hash_edge = np.full((b, h), -1, dtype=np.int32)
        self.suffix_link = np.full((b, s), -1, dtype=np.int32)
        self.length = np.zeros((b, s), dtype=np.int32)
        self.lct_left = np.full((b, s), -1, dtype=np.int32)
        self.lct_right = np.full((b, s), -1, dtype=np.int32)
        self.lct_parent = np.full((b, s), -1, dtype=np.int32)
        self.lct_value = np.full((b, s), -1, dtype=np.int64)
        self.lct_lazy = np.full((b, s), -1, dtype=np.int64)
        self.lct_lazy_valid = np.zeros((b, s), dtype=np.uint8)
        self.lct_stack = np.zeros((b, s), dtype=np.int32)
        self.last = np.zeros(b, dtype=np.int32)
        self.size = np.ones(b, dtype=np.int32)
        self.edge_count = np.zeros(b, dtype=np.int32)
        if ragged:
            self.positions = np.zeros(b, dtype=np.int64)

    @property
    def ragged(self) -> bool:
        """True when every row keeps its own position in ``positions``."""
        return hasattr(self, "positions")

    def state_bytes(self) -> int:
        """Bytes held by the bound arrays."""
        return sum(a.nbytes for a in vars(self).values() if isinstance(a, np.ndarray))


def _capacity(name: str, given: int | None, default: int) -> int:
    if given is None:
        return default
    if int(given) < 1:
        raise ValueError(f"{name} must be positive")
    return int(given)
