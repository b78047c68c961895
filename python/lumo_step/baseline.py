"""An exact naive baseline for the step question, in numpy.

It keeps, for every earlier end position j, the length of the common suffix of
the text through j and the whole text, and updates that vector in O(T) per
token; the answer is the most recent position with the largest length. It is
the yardstick the native backends are measured against.
"""

from __future__ import annotations

import time

import numpy as np


class NaiveBaseline:
    """One row's exact answers by brute force: O(T) numpy work per token, for up to max_length tokens."""

    def __init__(self, max_length: int):
        self.history = np.zeros(max_length, dtype=np.int64)
        self.match = np.zeros(max_length, dtype=np.int64)
        self.position = 0

    def seed(self, tokens: np.ndarray) -> None:
        """Take tokens as history at once, computing the match vector of the last one directly."""
        n = len(tokens)
        self.history[:n] = tokens
        self.position = n
        self.match[:] = 0
        if n < 2:
            return
        # Extend all earlier ends together while they keep matching.
        ends = np.arange(n - 1)
        length = 0
        alive = ends
        while alive.size:
            back = alive - length
            ok = back >= 0
            alive = alive[ok]
            back = back[ok]
            same = self.history[back] == self.history[n - 1 - length]
            alive = alive[same]
            length += 1
            self.match[alive] = length

    def step(self, token: int) -> int:
        """Append token; the token after the most recent earlier end of the longest repeated suffix, or -1."""
        i = self.position
        h = self.history
        h[i] = token
        m = self.match
        if i > 0:
            equal = h[:i] == token
            shifted = np.empty(i, dtype=np.int64)
            shifted[0] = 0
            shifted[1:] = m[:i - 1]
            m[:i] = np.where(equal, shifted + 1, 0)
        self.position = i + 1
        if i == 0:
            return -1
        best = int(m[:i].max())
        if best == 0:
            return -1
        source = i - 1 - int(np.argmax(m[:i][::-1] == best))
        return int(h[source + 1])


def baseline_steps(tokens: np.ndarray) -> tuple[np.ndarray, float]:
    """Answers for every position of one stream and the seconds spent stepping."""
    base = NaiveBaseline(len(tokens))
    answers = np.empty(len(tokens), dtype=np.int64)
    start = time.perf_counter()
    for i, token in enumerate(tokens):
        answers[i] = base.step(int(token))
    return answers, time.perf_counter() - start


def baseline_seconds_per_step(tokens: np.ndarray, history_length: int, steps: int = 64) -> float:
    """Seconds per step measured after history_length - steps tokens are already held."""
    steps = min(steps, history_length)
    base = NaiveBaseline(history_length)
    base.seed(tokens[:history_length - steps])
    start = time.perf_counter()
    for token in tokens[history_length - steps:history_length]:
        base.step(int(token))
    return (time.perf_counter() - start) / steps
