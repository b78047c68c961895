"""Token streams for the main job and the benchmarks.

The default corpus is the bytes of the standard library's own source files, so
every Python installation has it and nothing is downloaded. Tokens are byte
values (0..255) as int64, or, for a stream with a real vocabulary, word ids: the
same text split into words and punctuation marks, one id per distinct word.
"""

from __future__ import annotations

import random
import re
import sysconfig
from pathlib import Path

import numpy as np


def _stdlib_sources() -> list[Path]:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in stdlib.glob("*.py") if p.is_file())


def default_corpus(n_tokens: int) -> np.ndarray:
    """The first n_tokens bytes of the standard library's sources, in file-name order."""
    chunks: list[bytes] = []
    total = 0
    for path in _stdlib_sources():
        data = path.read_bytes()
        chunks.append(data)
        total += len(data)
        if total >= n_tokens:
            break
    data = b"".join(chunks)[:n_tokens]
    if len(data) < n_tokens:
        raise ValueError(f"the standard library holds only {len(data)} bytes of source")
    return np.frombuffer(data, dtype=np.uint8).astype(np.int64)


_WORD = re.compile(r"\w+|[^\w\s]")


def split_words(text: str) -> list[str]:
    """Words (runs of letters, digits and underscores) and single punctuation marks; spaces drop."""
    return _WORD.findall(text)


def word_ids(words: list[str]) -> np.ndarray:
    """One int64 id per distinct word, numbered 0, 1, 2, ... in order of first appearance."""
    ids: dict[str, int] = {}
    return np.fromiter((ids.setdefault(w, len(ids)) for w in words), dtype=np.int64,
                       count=len(words))


def reversed_ids(ids: np.ndarray) -> np.ndarray:
    """The same stream with its ids in reverse order: the first new word gets the largest id."""
    if len(ids) == 0:
        return ids.copy()
    return (int(ids.max()) - ids).astype(np.int64)


def word_corpus(n_tokens: int) -> np.ndarray:
    """The first n_tokens word ids of the standard library's sources, in file-name order."""
    words: list[str] = []
    for path in _stdlib_sources():
        words.extend(split_words(path.read_bytes().decode("utf-8", errors="replace")))
        if len(words) >= n_tokens:
            break
    if len(words) < n_tokens:
        raise ValueError(f"the standard library holds only {len(words)} words of source")
    return word_ids(words[:n_tokens])


def repetitive_corpus(n_tokens: int, copy_length: int = 4096, edit_rate: float = 0.01,
                      seed: int = 0) -> np.ndarray:
    """Many lightly edited copies of one text: each copy changes about edit_rate of its bytes."""
    base = default_corpus(copy_length)
    rng = random.Random(seed)
    out = np.empty(n_tokens, dtype=np.int64)
    filled = 0
    while filled < n_tokens:
        copy = base.copy()
        for _ in range(max(1, int(copy_length * edit_rate))):
            copy[rng.randrange(copy_length)] = rng.randrange(32, 127)
        take = min(copy_length, n_tokens - filled)
        out[filled:filled + take] = copy[:take]
        filled += take
    return out


def load_corpus(path: str | Path, n_tokens: int | None = None) -> np.ndarray:
    """The bytes of a file as tokens, cut to n_tokens when given; only those bytes are read."""
    with open(path, "rb") as file:
        data = file.read(-1 if n_tokens is None else n_tokens)
    if not data:
        raise ValueError(f"{path}: no tokens")
    return np.frombuffer(data, dtype=np.uint8).astype(np.int64)


def batch_of_rows(tokens: np.ndarray, batch_size: int, length: int) -> np.ndarray:
    """A [batch_size, length] block whose rows are different windows of one stream."""
    if len(tokens) < length:
        raise ValueError(f"corpus has {len(tokens)} tokens, fewer than the length {length}")
    spare = len(tokens) - length
    starts = [(row * 7919 * 64) % (spare + 1) for row in range(batch_size)]
    return np.stack([tokens[s:s + length] for s in starts]).astype(np.int64)
