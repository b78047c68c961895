"""Host object for ``lumo_native_step.NativeCandidateState``.

The native state owns no storage: it binds the numpy arrays of this object by
name and updates them in place. Each row holds a token history, a suffix
automaton with a hashed transition store, a link-cut tree over its suffix links
and, per automaton state, its most recent end positions with their count.
"""

from __future__ import annotations

import numpy as np

from lumo_step.automaton_capacity import edge_capacity, hash_capacity, state_capacity

#: Layout version the native state checks before binding anything.
NATIVE_CANDIDATE_ABI_VERSION = 1


class CandidateState:
    """Arrays for ``batch_size`` rows of up to ``max_length`` tokens each.

    ``suffix_k`` is the most suffix-link states one step reports from and
    ``occurrences_r`` the most end positions kept per state, so a step reports
    at most ``suffix_k * occurrences_r`` candidates per row. With ``ragged``
    every row keeps its own position in ``positions`` and is driven through
    ``step_masked`` / ``reset_masked``; otherwise all rows share ``position``.
    """

    native_candidate_abi_version = NATIVE_CANDIDATE_ABI_VERSION

    def __init__(self, batch_size: int, max_length: int, suffix_k: int, occurrences_r: int,
                 ragged: bool = False):
        for name, value in (("batch_size", batch_size), ("max_length", max_length),
                            ("suffix_k", suffix_k), ("occurrences_r", occurrences_r)):
            if int(value) < 1:
                raise ValueError(f"{name} must be positive")
        self.batch_size = int(batch_size)
        self.max_length = int(max_length)
        self.suffix_k = int(suffix_k)
        self.occurrences_r = int(occurrences_r)
        self.position = 0

        b, r = self.batch_size, self.occurrences_r
        s = state_capacity(self.max_length)
        e = edge_capacity(self.max_length)
        h = hash_capacity(self.max_length)

        def filled(shape, dtype, value):
            return np.full(shape, value, dtype=dtype)

        self.history = filled((b, self.max_length), np.int64, 0)
        self.head = filled((b, s), np.int32, -1)
        self.edge_token = filled((b, e), np.int64, 0)
        self.edge_target = filled((b, e), np.int32, -1)
        self.edge_next = filled((b, e), np.int32, -1)
        self.hash_state = filled((b, h), np.int32, -1)
        self.hash_token = filled((b, h), np.int64, 0)
        self.hash_edge = filled((b, h), np.int32, -1)
        self.suffix_link = filled((b, s), np.int32, -1)
        self.length = filled((b, s), np.int32, 0)
        self.lct_left = filled((b, s), np.int32, -1)
        self.lct_right = filled((b, s), np.int32, -1)
        self.lct_parent = filled((b, s), np.int32, -1)
        self.occurrences = filled((b, s, r), np.int64, -1)
        self.occurrence_size = filled((b, s), np.int32, 0)
        self.frequency = filled((b, s), np.int64, 0)
        self.lazy_prefix = filled((b, s, r), np.int64, -1)
        self.lazy_size = filled((b, s), np.int32, 0)
        self.lazy_delta = filled((b, s), np.int64, 0)
        self.lct_stack = filled((b, s), np.int32, 0)
        self.last = filled(b, np.int32, 0)
        self.size = filled(b, np.int32, 1)
        self.edge_count = filled(b, np.int32, 0)

        self.ragged_mode = bool(ragged)
        if self.ragged_mode:
            self.positions = np.zeros(b, dtype=np.int64)

    @property
    def candidates_per_row(self) -> int:
        """Width of the per-row candidate tables a step returns."""
        return self.suffix_k * self.occurrences_r

    def state_bytes(self) -> int:
        """Bytes held by the bound arrays."""
        return sum(a.nbytes for a in vars(self).values() if isinstance(a, np.ndarray))
