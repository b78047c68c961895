"""Brute-force reference answers shared by the backend tests.

For a text t, after token i the question is: the longest suffix of t[:i+1] that
also ends at an earlier position j < i, the most recent such j, and the token
t[j+1] that followed it. Plain quadratic dynamic programming over pairs of end
positions, so it is slow and easy to trust.
"""

from __future__ import annotations

from typing import Sequence


def common_suffix_rows(tokens: Sequence[int]):
    """Yield, for each i, the list match[j] = common suffix length of t[:i+1] and t[:j+1], j < i."""
    previous: list[int] = []
    for i, token in enumerate(tokens):
        current = [0] * i
        for j in range(i):
            if tokens[j] == token:
                current[j] = (previous[j - 1] + 1) if j > 0 else 1
        yield current
        previous = current


def lrs_steps(tokens: Sequence[int]) -> list[tuple[int, int, int]]:
    """Per step: (answer, source, length); (-1, -1, 0) when no non-empty suffix repeats."""
    tokens = [int(t) for t in tokens]
    out: list[tuple[int, int, int]] = []
    for i, match in enumerate(common_suffix_rows(tokens)):
        best_length, best_source = 0, -1
        for j, length in enumerate(match):
            if length > 0 and length >= best_length:
                best_length, best_source = length, j
        if best_length == 0:
            out.append((-1, -1, 0))
        else:
            out.append((tokens[best_source + 1], best_source, best_length))
    return out


def lrs_answers(tokens: Sequence[int]) -> list[int]:
    """Just the predicted next tokens of lrs_steps."""
    return [answer for answer, _, _ in lrs_steps(tokens)]
