"""Every backend answers the same question: on the same streams they agree with
the brute-force oracle and with each other, answer for answer."""

import numpy as np
import pytest

import lumo_native_step as native
from lumo_step import CandidateState, _StatefulInferenceState
from oracle import lrs_steps


def random_block(seed, batch, length):
    rng = np.random.default_rng(seed)
    alphabets = rng.integers(1, 6, size=batch)
    block = np.stack([rng.integers(0, a, size=length) for a in alphabets]).astype(np.int64)
    # Spread the small alphabets over signed 64-bit ids so no backend can rely on small tokens.
    ids = np.array([-(2**62), -1 - 2**33, 7, 2**40 + 3, 2**63 - 1], dtype=np.int64)
    return ids[block] if seed % 2 else block


def native_state_answers(block):
    batch, length = block.shape
    state = native.NativeState(_StatefulInferenceState(batch, length))
    return np.stack([state.step(block[:, i]) for i in range(length)], axis=1)


def candidate_first(block):
    """Token after the first candidate, its source and its length, per step."""
    batch, length = block.shape
    host = CandidateState(batch, length, 2, 2)
    state = native.NativeCandidateState(host)
    answers = np.full(block.shape, -1, np.int64)
    sources = np.full(block.shape, -1, np.int64)
    lengths = np.zeros(block.shape, np.int64)
    for i in range(length):
        source, match, _, _, count = state.step(np.ascontiguousarray(block[:, i]))
        for row in range(batch):
            if count[row] > 0:
                sources[row, i] = source[row, 0]
                lengths[row, i] = match[row, 0]
                answers[row, i] = block[row, source[row, 0] + 1]
    return answers, sources, lengths


def rlbwt_results(cls, block, *args):
    batch, length = block.shape
    state = cls(batch, length, *args)
    answers, sources, lengths = [], [], []
    for i in range(length):
        answers.append(state.step(np.ascontiguousarray(block[:, i])))
        sources.append(state.sources.copy())
        lengths.append(state.lrs_lengths.copy())
    return tuple(np.stack(x, axis=1) for x in (answers, sources, lengths))


@pytest.mark.parametrize("seed", range(6))
def test_all_backends_match_the_oracle(seed):
    block = random_block(seed, batch=5, length=90)
    expected = [lrs_steps(row) for row in block]
    want_answers = np.array([[a for a, _, _ in row] for row in expected])
    want_sources = np.array([[s for _, s, _ in row] for row in expected])
    want_lengths = np.array([[n for _, _, n in row] for row in expected])

    np.testing.assert_array_equal(native_state_answers(block), want_answers)

    answers, sources, lengths = candidate_first(block)
    np.testing.assert_array_equal(answers, want_answers)
    np.testing.assert_array_equal(sources, want_sources)
    np.testing.assert_array_equal(lengths, want_lengths)

    variants = [(native.NativeRLBWTState,), (native.NativeRLBWTStateMC, 2, 12345)]
    for cls, *args in variants:
        answers, sources, lengths = rlbwt_results(cls, block, *args)
        np.testing.assert_array_equal(answers, want_answers, err_msg=cls.__name__)
        np.testing.assert_array_equal(sources, want_sources, err_msg=cls.__name__)
        np.testing.assert_array_equal(lengths, want_lengths, err_msg=cls.__name__)


def test_all_backends_agree_on_long_text():
    """Past 64 tokens of match the hashed lanes take over; the answers must not move."""
    rng = np.random.default_rng(7)
    base = rng.integers(0, 256, size=300)
    text = np.concatenate([base, base, rng.integers(0, 256, size=50), base, base[:200]])
    block = np.stack([text, np.roll(text, 37)]).astype(np.int64)
    reference = native_state_answers(block)
    candidate, _, _ = candidate_first(block)
    np.testing.assert_array_equal(candidate, reference)
    for cls, *args in [(native.NativeRLBWTState,), (native.NativeRLBWTStateMC, 3, 99),
                       (native.NativeRLBWTCompactState,)]:
        answers, _, _ = rlbwt_results(cls, block, *args)
        np.testing.assert_array_equal(answers, reference, err_msg=cls.__name__)
    assert (reference[0, 700:] == np.roll(text, -1)[700:]).mean() > 0.9
