"""Draft continuations: the tokens a history holds after chosen earlier positions.

An answer of any backend comes from a source, the end position of an earlier
occurrence of the row's longest repeated suffix. The tokens that followed that
occurrence are a draft a speculative decoder checks in one forward pass.
"""

from __future__ import annotations

import operator

import numpy as np

from lumo_step.token_ids import require_int64_ids


def continuations(history, sources, k, positions=None) -> tuple[np.ndarray, np.ndarray]:
    """Up to ``k`` tokens of ``history`` after each source, as ``(tokens, lengths)``.

    ``history`` is an integer array [B, L]; ``sources`` is an integer array [B]
    (one source per row) or [B, n] (several per row, such as the candidate
    state's ``source`` output, giving a draft tree; more axes work the same way). ``positions`` is how many
    tokens of each row are known: None (all L), an int, an integer array [B], or
    one count per source (shaped like ``sources``).

    Row r, source s gets the ``min(k, positions[r] - 1 - s)`` tokens
    ``history[r, s + 1:]``; the rest of its ``k`` slots read -1. A source outside
    ``[0, positions[r])``, such as the -1 of an empty candidate slot, gets length 0.
    Returns int64 ``tokens`` shaped ``sources.shape + (k,)`` and int64 ``lengths``
    shaped like ``sources``.
    """
    k = operator.index(k)
    if k < 0:
        raise ValueError("k must be non-negative")
    history = np.asarray(history)
    sources = np.asarray(sources)
    if not np.issubdtype(history.dtype, np.integer):
        raise TypeError("history must hold integer tokens")
    if history.ndim != 2:
        raise ValueError("history must be [batch_size, length]")
    require_int64_ids(history, "history")
    if not np.issubdtype(sources.dtype, np.integer):
        raise TypeError("sources must be integers")
    batch, width = history.shape
    if sources.ndim < 1 or sources.shape[0] != batch:
        raise ValueError("sources must be [batch_size] or [batch_size, n]")
    shape = (batch,) + (1,) * (sources.ndim - 1)
    known = _known_lengths(positions, sources.shape, width)
    source = sources.astype(np.int64)
    in_range = (source >= 0) & (source < known)
    lengths = np.where(in_range, np.minimum(k, known - 1 - source), 0).astype(np.int64)
    tokens = np.full(sources.shape + (k,), -1, dtype=np.int64)
    if k == 0 or width == 0:
        return tokens, lengths
    offsets = np.arange(k, dtype=np.int64)
    take = offsets < lengths[..., None]
    columns = np.clip(source[..., None] + 1 + offsets, 0, width - 1)
    rows = np.arange(batch).reshape(shape + (1,))
    tokens[take] = history[rows, columns][take]
    return tokens, lengths


def _known_lengths(positions, source_shape: tuple, width: int) -> np.ndarray:
    """Known tokens per source, broadcast to the sources' shape."""
    if positions is None:
        return np.full(source_shape, width, dtype=np.int64)
    known = np.asarray(positions)
    if not np.issubdtype(known.dtype, np.integer):
        raise TypeError("positions must be integers")
    if known.ndim == 1 and known.shape[0] == source_shape[0]:
        known = known.reshape((-1,) + (1,) * (len(source_shape) - 1))
    elif known.ndim not in (0, len(source_shape)) or (known.ndim and known.shape != source_shape):
        raise ValueError("positions must be an int, [batch_size] or shaped like sources")
    if np.any((known < 0) | (known > width)):
        raise ValueError("positions must be in [0, history length]")
    return np.broadcast_to(known.astype(np.int64), source_shape)
