"""Greedy decoding with drafts: a hand-worked case on a model that knows the text, and
exactness on a random GPT-2."""

from __future__ import annotations

import numpy as np
import pytest

from lumo_step import Drafter
from lumo_step.bench.drafts import prompt_lookup_sources
from lumo_step.bench.model import SourceDrafter, perplexity
from lumo_step.draft_decoding import greedy_generate
from tiny_gpt2 import tiny_model

TEXT = [3, 1, 4, 1, 5, 9, 2, 6, 3, 1, 4, 1, 5, 9, 2, 6, 5]


class TextModel:
    """A model whose greedy choice after position i is text[i + 1] (0 past its end), as in a recitation."""

    def __init__(self, text, vocab=10):
        self.text, self.vocab, self.length, self.fed = text, vocab, 0, []

    def session(self, capacity=None):
        self.length = 0
        return self

    def forward(self, tokens):
        self.fed.append(len(tokens))
        logits = np.zeros((len(tokens), self.vocab))
        for i in range(len(tokens)):
            following = self.length + i + 1
            logits[i, self.text[following] if following < len(self.text) else 0] = 1.0
        self.length += len(tokens)
        return logits

    def truncate(self, length):
        self.length = length


DRAFTERS = {
    "none": lambda: None,
    "automaton": lambda: Drafter("automaton", 1, 64),
    "candidates": lambda: Drafter("candidates", 1, 64),
    "rlbwt": lambda: Drafter("rlbwt", 1, 64),
    "prompt lookup": lambda: SourceDrafter(prompt_lookup_sources),
}


# After the prompt 3 1 4 the model recites 1 5 9 2 6 3 1 4 1 5 9 2 6 5. Every drafter proposes
# the same: after "1", the 4 1 that followed the first 1 (wrong: 5 comes); nothing after the new
# tokens 5, 9, 2, 6; after "3", 1 4 1 5 (all kept, with 9 from the model); after "... 5 9", the
# 2 6 3 that followed the first 9, cut to the 3 tokens still wanted (2 6 kept, then 5).
@pytest.mark.parametrize("drafter, passes, fed", [
    ("none", 14, [3] + [1] * 13),
    *[(name, 8, [3, 3, 1, 1, 1, 1, 5, 4]) for name in DRAFTERS if name != "none"],
])
def test_hand_worked_recitation(drafter, passes, fed):
    model = TextModel(TEXT)
    generation = greedy_generate(model, np.array(TEXT[:3]), 14, DRAFTERS[drafter](), k=4)
    assert generation.tokens.tolist() == TEXT[3:]
    assert (generation.passes, model.fed) == (passes, fed)
    assert generation.tokens_per_pass == 14 / passes
    assert model.length == 16  # the last token is chosen, never fed


class CountedCuts:
    """A session that counts the truncations that cut rejected draft tokens."""

    def __init__(self, inner):
        self.inner, self.cuts = inner, 0

    @property
    def length(self):
        return self.inner.length

    def forward(self, tokens):
        return self.inner.forward(tokens)

    def truncate(self, length):
        self.cuts += length < self.inner.length
        self.inner.truncate(length)


@pytest.mark.parametrize("k", [1, 3, 8])
@pytest.mark.parametrize("backend", ["automaton", "rlbwt"])
def test_drafts_leave_a_random_gpt2s_greedy_tokens_unchanged(backend, k):
    model = tiny_model(seed=2)  # its greedy text varies enough for drafts to be cut often
    rng = np.random.default_rng(5)
    cuts = 0
    for _ in range(3):
        prompt = rng.integers(0, 11, 40)
        plain = greedy_generate(model.session(), prompt, 60)
        session = CountedCuts(model.session())
        drafted = greedy_generate(session, prompt, 60, Drafter(backend, 1, 128), k)
        assert drafted.tokens.tolist() == plain.tokens.tolist()
        assert plain.passes == 60 and drafted.passes < plain.passes
        cuts += session.cuts
    assert cuts > 0


def test_refusals():
    model = TextModel(TEXT)
    for prompt, new in (([], 3), ([3], 0)):
        with pytest.raises(ValueError, match="a prompt of at least one token"):
            greedy_generate(model, np.array(prompt, dtype=np.int64), new)
    model.length = 2
    with pytest.raises(ValueError, match="the session must be empty"):
        greedy_generate(model, np.array([3]), 2)


def test_perplexity_of_a_model_without_preferences_is_its_vocabulary():
    class Uniform(TextModel):
        def forward(self, tokens):
            return np.zeros((len(tokens), 12))

    assert perplexity(Uniform(TEXT), [np.array(TEXT[:5]), np.array(TEXT[:9])]) == pytest.approx(12.0)
    # Logits 1 for each next token and 0 for the 9 others: probability e / (e + 9) each time.
    assert perplexity(TextModel(TEXT, vocab=10), [np.array(TEXT[:6]), np.array(TEXT[:3])]) == pytest.approx(
        (np.e + 9) / np.e, rel=1e-12)
