"""``Drafter``: the draft source a speculative-decoding loop holds.

After each verified block the loop feeds the accepted tokens of every row
(``extend``) and asks for up to k draft tokens per row (``propose``): the tokens
that followed the most recent earlier occurrence of the row's longest repeated
suffix. Rows accept different numbers of tokens, so ``extend`` takes ragged
input. A row that holds ``max_length`` tokens and receives another is first
rebuilt from its last ``max_length // 2`` tokens, so drafting never stops.
"""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any

import numpy as np

from lumo_step.candidate_state import CandidateState
from lumo_step.continuations import continuations
from lumo_step.inference_state import _StatefulInferenceState
from lumo_step.token_ids import require_int64_ids

BACKENDS = ("automaton", "candidates", "rlbwt", "rlbwt-compact")


class Drafter:
    """Drafts for ``batch_size`` rows of up to ``max_length`` tokens each.

    ``backend`` is one of ``"automaton"`` (``NativeState``), ``"candidates"``
    (``NativeCandidateState``; options ``suffix_k``, ``occurrences_r``, default
    4 and 4), ``"rlbwt"`` (``NativeRLBWTState``, or ``NativeRLBWTStateMC`` with
    options ``lanes`` and ``seed``) and ``"rlbwt-compact"``
    (``NativeRLBWTCompactState``; option ``vocabulary_size``). The ``automaton``
    backend passes ``state_capacity``, ``edge_capacity`` and ``hash_capacity`` to
    its host. Every backend gives the same drafts.
    """

    def __init__(self, backend: str, batch_size: int, max_length: int, **options):
        if backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(BACKENDS)}")
        for name, value in (("batch_size", batch_size), ("max_length", max_length)):
            if operator.index(value) < 1:
                raise ValueError(f"{name} must be positive")
        self.backend = backend
        self.batch_size = operator.index(batch_size)
        self.max_length = operator.index(max_length)
        self._rows = _ROW_STORES[backend](self.batch_size, self.max_length, **options)
        self._rebuilds = 0

    @property
    def positions(self) -> np.ndarray:
        """Tokens each row holds now (a copy, int64 [batch_size])."""
        return self._rows.positions().copy()

    @property
    def rebuilds(self) -> int:
        """How many times a full row was rebuilt from its last ``max_length // 2`` tokens."""
        return self._rebuilds

    def extend(self, tokens) -> None:
        """Feeds accepted tokens: an integer array [batch_size, n], or one sequence per row."""
        block, counts = self._ragged_block(tokens)
        self._rows.check_tokens(block, counts)
        self._rebuilds += self._rows.feed(block, counts, self.max_length // 2)

    def propose(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        """Up to k draft tokens per row: int64 tokens [batch_size, k] (-1 past each length), lengths [batch_size]."""
        k = _non_negative("k", k)
        return self._rows.draft(k)

    def propose_tree(self, k: int, n: int) -> tuple[np.ndarray, np.ndarray]:
        """Up to n distinct drafts per row in candidate order (candidates backend only).

        Returns int64 tokens [batch_size, n, k] and lengths [batch_size, n]; unused
        branches read -1 and length 0.
        """
        k = _non_negative("k", k)
        n = _non_negative("n", n)
        if not isinstance(self._rows, _CandidateRows):
            raise RuntimeError("propose_tree requires the candidates backend")
        return self._rows.draft_tree(k, n)

    def reset(self, rows=None) -> None:
        """Empties every row, or the rows given as indices or as a bool mask [batch_size]."""
        if rows is None:
            chosen = np.ones(self.batch_size, dtype=bool)
        else:
            rows = np.asarray(rows)
            if rows.size == 0 and rows.dtype.kind == "f":
                rows = rows.astype(np.intp)  # np.asarray([]) is float64: no rows, not a wrong dtype
            if rows.dtype == bool:
                if rows.shape != (self.batch_size,):
                    raise ValueError("rows mask must be [batch_size]")
                chosen = rows.copy()
            else:
                if not np.issubdtype(rows.dtype, np.integer):
                    raise TypeError("rows must be row indices or a bool mask")
                if np.any((rows < 0) | (rows >= self.batch_size)):
                    raise IndexError("row index is out of range")
                chosen = np.zeros(self.batch_size, dtype=bool)
                chosen[rows.reshape(-1)] = True
        self._rows.reset(chosen)

    def _ragged_block(self, tokens) -> tuple[np.ndarray, np.ndarray]:
        """The tokens as a zero-padded [batch_size, n] block and per-row counts."""
        if isinstance(tokens, np.ndarray) and tokens.dtype != object:
            if not np.issubdtype(tokens.dtype, np.integer):
                raise TypeError("tokens must be integers")
            if tokens.ndim != 2 or tokens.shape[0] != self.batch_size:
                raise ValueError("tokens must be [batch_size, n] or one sequence per row")
            require_int64_ids(tokens, "tokens")
            return tokens.astype(np.int64), np.full(self.batch_size, tokens.shape[1])
        rows = [np.asarray(row) for row in tokens]
        if len(rows) != self.batch_size or any(row.ndim != 1 for row in rows):
            raise ValueError("tokens must be [batch_size, n] or one sequence per row")
        if any(row.size and not np.issubdtype(row.dtype, np.integer) for row in rows):
            raise TypeError("tokens must be integers")
        counts = np.array([row.size for row in rows], dtype=np.int64)
        block = np.zeros((self.batch_size, int(counts.max(initial=0))), dtype=np.int64)
        for r, row in enumerate(rows):
            require_int64_ids(row, "tokens")
            block[r, :row.size] = row
        return block, counts


def _non_negative(name: str, value) -> int:
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"{name} must be non-negative")
    return value


class _MaskedRows:
    """A ragged host-bound state: every call steps the active rows by one token."""

    host: Any  # the ragged host object the state is bound to

    def __init__(self, batch_size: int, max_length: int):
        self.batch_size = batch_size
        self.max_length = max_length
        # Rows emptied by reset() start over on their next token.
        self.pending_reset = np.zeros(batch_size, dtype=bool)

    def positions(self) -> np.ndarray:
        return self.host.positions

    def check_tokens(self, block: np.ndarray, counts: np.ndarray) -> None:
        pass

    def feed(self, block: np.ndarray, counts: np.ndarray, keep: int) -> int:
        """Steps the block column by column; returns the number of rows rebuilt."""
        rebuilt = 0
        for column in range(block.shape[1]):
            active = counts > column
            full = active & (self.positions() >= self.max_length)
            if full.any():
                self.rebuild(full, keep)
                rebuilt += int(full.sum())
            self.step(np.ascontiguousarray(block[:, column]), active)
        return rebuilt

    def step(self, column: np.ndarray, active: np.ndarray) -> None:
        reset = self.pending_reset & active
        self.step_masked(column, active, reset)
        self.pending_reset &= ~active

    def rebuild(self, rows: np.ndarray, keep: int) -> None:
        window = self.host.history[rows, self.max_length - keep:self.max_length].copy()
        self.pending_reset |= rows
        column = np.zeros(self.batch_size, dtype=np.int64)
        for j in range(keep):
            column[rows] = window[:, j]
            self.step(column, rows)

    def reset(self, rows: np.ndarray) -> None:
        self.pending_reset |= rows
        self.host.positions[rows] = 0
        self.forget(rows)

    def forget(self, rows: np.ndarray) -> None:
        pass

    def step_masked(self, column: np.ndarray, active: np.ndarray, reset: np.ndarray) -> None:
        raise NotImplementedError


class _AutomatonRows(_MaskedRows):
    def __init__(self, batch_size: int, max_length: int, **capacities):
        from lumo_native_step import NativeState

        super().__init__(batch_size, max_length)
        self.host = _StatefulInferenceState(batch_size, max_length, ragged=True, **capacities)
        self.state = NativeState(self.host)

    def step_masked(self, column, active, reset) -> None:
        self.state.step_masked(column, active, reset)

    def draft(self, k: int):
        return self.state.draft(k)


class _CandidateRows(_MaskedRows):
    def __init__(self, batch_size: int, max_length: int, suffix_k: int = 4, occurrences_r: int = 4):
        from lumo_native_step import NativeCandidateState

        super().__init__(batch_size, max_length)
        self.host = CandidateState(batch_size, max_length, suffix_k, occurrences_r, ragged=True)
        self.state = NativeCandidateState(self.host)
        # The candidate sources of each row's last step, kept while the row is idle.
        self.sources = np.full((batch_size, self.host.candidates_per_row), -1, dtype=np.int64)

    def step_masked(self, column, active, reset) -> None:
        source = self.state.step_masked(column, active, reset)[0]
        self.sources[active] = source[active]

    def forget(self, rows: np.ndarray) -> None:
        self.sources[rows] = -1

    def draft(self, k: int):
        return continuations(self.host.history, self.sources[:, 0], k, self.host.positions)

    def draft_tree(self, k: int, n: int):
        tokens, lengths = continuations(self.host.history, self.sources, k, self.host.positions)
        return distinct_branches(tokens, lengths, n)


def distinct_branches(tokens: np.ndarray, lengths: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """The first n non-empty, pairwise different drafts of each row, in their given order.

    tokens [B, m, k] and lengths [B, m] as ``continuations`` returns them.
    """
    batch, m, k = tokens.shape
    same = (tokens[:, :, None, :] == tokens[:, None, :, :]).all(axis=3)
    earlier = np.tril(np.ones((m, m), dtype=bool), -1)
    repeated = (same & earlier).any(axis=2)
    keep = (lengths > 0) & ~repeated
    order = np.argsort(~keep, axis=1, kind="stable")[:, :n]
    rows = np.arange(batch)[:, None]
    kept = keep[rows, order]
    out_tokens = np.full((batch, n, k), -1, dtype=np.int64)
    out_lengths = np.zeros((batch, n), dtype=np.int64)
    width = order.shape[1]
    out_tokens[:, :width][kept] = tokens[rows, order][kept]
    out_lengths[:, :width][kept] = lengths[rows, order][kept]
    return out_tokens, out_lengths


class _PerRowStates:
    """One RLBWT state per row: those states advance all their rows together."""

    def __init__(self, batch_size: int, max_length: int, make):
        self.states = [make(max_length) for _ in range(batch_size)]
        self.max_length = max_length

    def positions(self) -> np.ndarray:
        return np.array([state.position for state in self.states], dtype=np.int64)

    def check_tokens(self, block: np.ndarray, counts: np.ndarray) -> None:
        pass

    def feed(self, block: np.ndarray, counts: np.ndarray, keep: int) -> int:
        """Feeds each row its tokens in blocks that fit; returns the number of rows rebuilt."""
        rebuilt = 0
        for r, state in enumerate(self.states):
            tokens = block[r, :counts[r]]
            done = 0
            while done < tokens.size:
                room = self.max_length - state.position
                if room == 0:
                    self.rebuild(r, keep)
                    rebuilt += 1
                    continue
                take = min(room, tokens.size - done)
                state.prefill_append(np.ascontiguousarray(tokens[None, done:done + take]))
                done += take
        return rebuilt

    def rebuild(self, r: int, keep: int) -> None:
        window = self.text(r)[self.max_length - keep:]
        self.states[r].reset()
        if keep:
            self.states[r].prefill(np.ascontiguousarray(window[None, :]))

    def text(self, r: int) -> np.ndarray:
        """A row's tokens, read back from its index: the token after each prefix."""
        lengths, _, following, endpoint = self.states[r].row_snapshot(0)
        text = np.empty(self.states[r].position, dtype=np.int64)
        text[lengths[~endpoint]] = following[~endpoint]
        return text

    def reset(self, rows: np.ndarray) -> None:
        for r in np.flatnonzero(rows):
            self.states[r].reset()

    def draft(self, k: int):
        drafts = [state.draft(k) for state in self.states]
        tokens = np.concatenate([t for t, _ in drafts]).reshape(len(drafts), k)
        lengths = np.concatenate([n for _, n in drafts])
        return tokens, lengths


def _rlbwt_rows(batch_size: int, max_length: int, lanes: int | None = None, seed: int = 0):
    from lumo_native_step import NativeRLBWTState, NativeRLBWTStateMC

    if lanes is None:
        return _PerRowStates(batch_size, max_length, lambda length: NativeRLBWTState(1, length))
    return _PerRowStates(batch_size, max_length, lambda length: NativeRLBWTStateMC(1, length, lanes, seed))


class _CompactRows(_PerRowStates):
    def __init__(self, batch_size: int, max_length: int, vocabulary_size: int = 256):
        from lumo_native_step import NativeRLBWTCompactState

        super().__init__(batch_size, max_length,
                         lambda length: NativeRLBWTCompactState(1, length, vocabulary_size))
        self.vocabulary_size = self.states[0].vocabulary_size

    def check_tokens(self, block: np.ndarray, counts: np.ndarray) -> None:
        # Checked for every row before any row changes.
        used = np.arange(block.shape[1]) < counts[:, None]
        values = block[used]
        if np.any((values < 0) | (values >= self.vocabulary_size)):
            raise ValueError("compact RLBWT tokens must be in [0, vocabulary_size)")


_ROW_STORES: dict[str, Callable[..., Any]] = {
    "automaton": _AutomatonRows,
    "candidates": _CandidateRows,
    "rlbwt": _rlbwt_rows,
    "rlbwt-compact": _CompactRows,
}
