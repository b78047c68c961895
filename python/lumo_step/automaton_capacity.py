"""Per-row capacities of the host-bound suffix-automaton states.

A suffix automaton of n tokens has at most 2n - 1 states besides the root and
at most 3n - 4 transitions, so these defaults can never run out within
max_length tokens.
"""

from __future__ import annotations


def state_capacity(max_length: int) -> int:
    """States a row needs for max_length tokens: the root plus at most 2n - 1 more."""
    return max(2, 2 * max_length)


def edge_capacity(max_length: int) -> int:
    """Transitions a row needs: a suffix automaton of n >= 3 tokens has at most 3n - 4."""
    return max(4, 3 * max_length)


def hash_capacity(max_length: int) -> int:
    """A power of two holding every transition at a load of at most 3/4, so probes stay short."""
    needed = -(-4 * edge_capacity(max_length) // 3)
    return 1 << (needed - 1).bit_length()
