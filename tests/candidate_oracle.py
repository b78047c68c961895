"""Brute-force candidate answers for the candidate state tests.

After the token at position i, every suffix length l of t[:i+1] has a set of
earlier end positions j < i (where t[:j+1] ends with the same l tokens). Lengths
with equal sets form one group, named by its longest length; each group is one
automaton state. Groups are walked from the longest, empty ones skipped, at most
k groups are used, and each contributes those of its r most recent positions not
reported by a longer group.
"""

from __future__ import annotations

from typing import NamedTuple, Sequence

from oracle import common_suffix_rows


class Candidate(NamedTuple):
    source: int
    length: int
    frequency: int


def suffix_groups(match: Sequence[int]) -> list[tuple[int, list[int]]]:
    """(group length, earlier end positions newest first) for every non-empty group, longest first.

    match[j] is the common suffix length of the text through i and through j.
    """
    longest = max(match, default=0)
    groups: list[tuple[int, list[int]]] = []
    previous: list[int] | None = None
    for l in range(longest, 0, -1):
        ends = [j for j in range(len(match) - 1, -1, -1) if match[j] >= l]
        if ends == previous:
            continue  # same set as the longer length: same group, which keeps the longer name
        groups.append((l, ends))
        previous = ends
    return groups


def step_candidates(match: Sequence[int], k: int, r: int) -> list[Candidate]:
    reported: list[Candidate] = []
    seen: set[int] = set()
    for length, ends in suffix_groups(match)[:k]:
        for source in ends[:r]:
            if source not in seen:
                seen.add(source)
                reported.append(Candidate(source, length, len(ends)))
    return reported


def candidate_steps(tokens: Sequence[int], k: int, r: int) -> list[list[Candidate]]:
    """Candidates after every token of one row, in reporting order."""
    tokens = [int(t) for t in tokens]
    return [step_candidates(match, k, r) for match in common_suffix_rows(tokens)]
