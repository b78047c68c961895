"""Greedy decoding of a language model with drafts checked in one forward pass each.

Any model works that offers a session with ``forward(tokens) -> logits [n, vocab]`` (which
appends the tokens), ``truncate(length)`` and ``length``, as `lumo_step.gpt2.GPT2Session`
does. Any drafter works that offers ``extend(tokens [1, n])`` and ``propose(k) -> (tokens
[1, k], lengths [1])``, as `lumo_step.Drafter` does with a batch of one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np


class Session(Protocol):
    length: int

    def forward(self, tokens: np.ndarray) -> np.ndarray: ...

    def truncate(self, length: int) -> None: ...


@dataclass(frozen=True)
class Generation:
    """The generated tokens and the forward passes they took, the prompt's pass included."""

    tokens: np.ndarray
    passes: int

    @property
    def tokens_per_pass(self) -> float:
        return len(self.tokens) / self.passes


def greedy_generate(session: Session, prompt: np.ndarray, new_tokens: int, drafter: Any = None,
                    k: int = 8) -> Generation:
    """The `new_tokens` tokens greedy decoding gives after `prompt`, in an empty session.

    With a drafter, before each pass it proposes up to k tokens that should follow; the pass
    feeds the model's own next token and the draft together, keeps the leading draft tokens
    equal to the model's greedy choices after each of them, and adds the model's choice after
    the last one kept. The tokens are those of plain greedy decoding, up to the rounding
    differences between a pass over one token and a pass over several."""
    prompt = np.asarray(prompt, dtype=np.int64).reshape(-1)
    if len(prompt) == 0 or new_tokens < 1 or k < 0:
        raise ValueError("a prompt of at least one token, new_tokens >= 1 and k >= 0 are needed")
    if session.length != 0:
        raise ValueError("the session must be empty")
    if drafter is not None:
        drafter.extend(prompt[None, :])
    choice = int(np.argmax(session.forward(prompt)[-1]))
    passes, out = 1, list[int]()
    while len(out) < new_tokens:
        out.append(choice)
        if len(out) == new_tokens:
            break
        draft = np.zeros(0, dtype=np.int64)
        if drafter is not None:
            drafter.extend(np.array([[choice]]))
            tokens, lengths = drafter.propose(min(k, new_tokens - len(out)))
            draft = np.asarray(tokens[0, :lengths[0]], dtype=np.int64)
        choices = np.argmax(session.forward(np.concatenate([[choice], draft])), axis=-1)
        passes += 1
        kept = _leading_agreement(draft, choices)
        out.extend(int(t) for t in draft[:kept])
        if drafter is not None and kept:
            drafter.extend(draft[None, :kept])
        session.truncate(session.length - (len(draft) - kept))
        choice = int(choices[kept])
    return Generation(np.array(out, dtype=np.int64), passes)


def _leading_agreement(draft: np.ndarray, choices: np.ndarray) -> int:
    """How many leading draft tokens equal the model's choice before each of them."""
    differs = np.flatnonzero(draft != choices[:len(draft)])
    return int(differs[0]) if len(differs) else len(draft)
