"""Drafts: continuations after the source, the backends' draft, the Drafter, and the draft figures."""

import random
import re

import numpy as np
import pytest

import lumo_native_step as native
from lumo_step import Drafter, _StatefulInferenceState, continuations
from lumo_step.bench import drafts as bench
from lumo_step.drafter import distinct_branches

from candidate_oracle import candidate_steps
from oracle import lrs_steps


def expected_draft(text, source, k):
    """The oracle's slice: up to k tokens of text after source, padded with -1."""
    length = 0 if source < 0 else min(k, len(text) - 1 - source)
    return list(text[source + 1:source + 1 + length]) + [-1] * (k - length), length


def random_text(rng, length, alphabet):
    return [rng.randrange(alphabet) for _ in range(length)]


# ---- continuations ----

def test_continuations_follow_the_oracle_sources_of_every_row():
    rng = random.Random(1)
    texts = [random_text(rng, n, a) for n, a in ((30, 2), (17, 3), (1, 2), (25, 5))]
    history = np.full((len(texts), 40), 99, dtype=np.int64)  # stale tail past each row's text
    for r, text in enumerate(texts):
        history[r, :len(text)] = text
    positions = np.array([len(t) for t in texts])
    sources = np.array([lrs_steps(t)[-1][1] for t in texts])
    for k in (0, 1, 6):
        tokens, lengths = continuations(history, sources, k, positions)
        assert tokens.dtype == lengths.dtype == np.int64
        for r, text in enumerate(texts):
            assert (tokens[r].tolist(), lengths[r]) == expected_draft(text, sources[r], k)


def test_continuations_of_a_tree_ignore_sources_outside_the_known_text():
    history = np.arange(10, 20, dtype=np.int64)[None, :].repeat(2, axis=0)
    sources = np.array([[3, -1, 5, 7], [0, 6, 2, -5]])
    tokens, lengths = continuations(history, sources, 3, positions=[8, 6])
    assert lengths.tolist() == [[3, 0, 2, 0], [3, 0, 3, 0]]
    assert tokens[0].tolist() == [[14, 15, 16], [-1] * 3, [16, 17, -1], [-1] * 3]
    assert tokens[1].tolist() == [[11, 12, 13], [-1] * 3, [13, 14, 15], [-1] * 3]
    # Without positions the whole history counts; an int applies to every row.
    assert continuations(history, [8, 9], 4)[1].tolist() == [1, 0]
    assert continuations(history, [1, 2], 4, positions=4)[1].tolist() == [2, 1]


@pytest.mark.parametrize("call, error, message", [
    (lambda h: continuations(h, [0, 0], -1), ValueError, "k must be non-negative"),
    (lambda h: continuations(h, [0, 0], 2.0), TypeError, None),
    (lambda h: continuations(h[0], [0], 2), ValueError, "history must be"),
    (lambda h: continuations(h.astype(float), [0, 0], 2), TypeError, "history must hold integer"),
    # 2**64 - 1 cast to int64 would read as the token -1.
    (lambda h: continuations(h.astype(np.uint64) + np.uint64(2**64 - 1), [0, 0], 2), ValueError,
     "^history must fit in int64$"),
    (lambda h: continuations(h, [0, 0, 0], 2), ValueError, "sources must be"),
    (lambda h: continuations(h, [0.0, 1.0], 2), TypeError, "sources must be integers"),
    (lambda h: continuations(h, [0, 0], 2, positions=[4, 11]), ValueError, "positions must be in"),
    (lambda h: continuations(h, [0, 0], 2, positions=[1, 2, 3]), ValueError, "positions must be an int"),
])
def test_continuations_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(np.zeros((2, 10), dtype=np.int64))


# ---- the backends' draft ----

class Automaton:
    """A NativeState with its host at hand; a ragged one is stepped with every row active."""

    def __init__(self, batch, length, ragged):
        self.host = _StatefulInferenceState(batch, length, ragged=ragged)
        self.state = native.NativeState(self.host)
        self.ones = np.ones(batch, dtype=bool)
        self.ragged = ragged

    def step(self, tokens):
        if self.ragged:
            return self.state.step_masked(tokens, self.ones, ~self.ones)
        return self.state.step(tokens)

    def __getattr__(self, name):
        return getattr(self.state, name)


def all_states(batch, length):
    """Every backend with a draft method."""
    return [Automaton(batch, length, False), Automaton(batch, length, True),
            native.NativeRLBWTState(batch, length), native.NativeRLBWTStateMC(batch, length, 2, 11),
            native.NativeRLBWTCompactState(batch, length, 8)]


@pytest.mark.parametrize("alphabet", [2, 5])
def test_backend_drafts_equal_the_oracle_slice_after_every_step(alphabet):
    rng = random.Random(alphabet)
    texts = [random_text(rng, 70, alphabet) for _ in range(3)]
    steps = [lrs_steps(t) for t in texts]
    into = (np.empty((3, 4), np.int64), np.empty(3, np.int64))
    for state in all_states(3, 70):
        for i in range(70):
            state.step(np.array([t[i] for t in texts], dtype=np.int64))
            tokens, lengths = state.draft(4)
            assert tokens.shape == (3, 4) and tokens.dtype == lengths.dtype == np.int64
            assert state.sources.tolist() == [steps[r][i][1] for r in range(3)]
            for r, text in enumerate(texts):
                want = expected_draft(text[:i + 1], steps[r][i][1], 4)
                assert (tokens[r].tolist(), lengths[r]) == want, (type(state).__name__, r, i)
            state.draft_into(4, *into)
            assert np.array_equal(into[0], tokens) and np.array_equal(into[1], lengths)


def test_large_batches_draft_on_the_pool_as_the_sources_say():
    rng = np.random.default_rng(4)
    for batch, states in ((70, [Automaton(70, 50, False)]),
                          (130, [native.NativeRLBWTState(130, 50), native.NativeRLBWTCompactState(130, 50, 3)])):
        block = rng.integers(0, 3, size=(batch, 50))
        for state in states:
            state.prefill(block)
            tokens, lengths = state.draft(6)
            want_tokens, want_lengths = continuations(block, state.sources, 6)
            assert np.array_equal(tokens, want_tokens) and np.array_equal(lengths, want_lengths)
            assert lengths.max() == 6


def test_backend_draft_edges_and_errors():
    for state in all_states(2, 8):
        tokens, lengths = state.draft(3)  # nothing fed yet
        assert tokens.tolist() == [[-1] * 3] * 2 and lengths.tolist() == [0, 0]
        if getattr(state, "ragged", False):
            for column in ([1, 3], [2, 3], [1, 3], [2, 3]):
                state.step(np.array(column, dtype=np.int64))
        else:
            state.prefill(np.array([[1, 2, 1, 2], [3, 3, 3, 3]]))
        assert state.sources.tolist() == [1, 2]
        assert state.draft(0)[0].shape == (2, 0)
        tokens, lengths = state.draft(5)  # cut where the row's text ends
        assert tokens.tolist() == [[1, 2, -1, -1, -1], [3, -1, -1, -1, -1]]
        assert lengths.tolist() == [2, 1]
        with pytest.raises(ValueError, match="k must be non-negative"):
            state.draft(-1)
        with pytest.raises(TypeError):
            state.draft("2")
        for tokens, lengths, error, message in draft_into_cases(getattr(state, "host", None)):
            with pytest.raises(error, match=message):
                state.draft_into(2, tokens, lengths)
        with pytest.raises(ValueError, match="k must be non-negative"):
            state.draft_into(-1, np.zeros((2, 0), np.int64), np.zeros(2, np.int64))


def test_ragged_automaton_sources_follow_resets_and_rewritten_positions():
    state = Automaton(2, 8, ragged=True)
    for column in ([1, 3], [1, 3]):
        state.step(np.array(column, dtype=np.int64))
    assert state.sources.tolist() == [0, 0]
    state.state.step_masked(np.array([4, 3]), np.array([True, True]), np.array([True, False]))
    assert state.sources.tolist() == [-1, 1]  # the reset row starts over; sources live in the state
    # Positions are host memory: out-of-range values give no draft, never a read outside the row.
    state.host.positions[:] = [-5, 10**12]
    assert state.draft(3)[1].tolist() == [0, 0]
    state.host.positions[:] = [1, 1]  # at or before the source: nothing known after it
    assert state.draft(3)[1].tolist() == [0, 0]


def draft_into_cases(host):
    tokens, lengths = np.zeros((2, 2), np.int64), np.zeros(2, np.int64)
    shared = np.zeros(6, np.int64)
    misaligned = np.frombuffer(bytearray(8 * 4 + 1), dtype=np.int64, offset=1, count=4).reshape(2, 2)
    readonly = lengths.copy()
    readonly.flags.writeable = False
    cases = [
        (tokens.astype(np.int32), lengths, TypeError, "tokens has an unexpected dtype"),
        (tokens, lengths.astype(np.float64), TypeError, "lengths has an unexpected dtype"),
        (np.zeros((2, 3), np.int64), lengths, ValueError, "tokens must be C-contiguous with the expected shape"),
        (np.zeros((2, 2), np.int64, order="F")[:, ::-1], lengths, ValueError, "tokens must be C-contiguous"),
        (tokens, np.zeros(3, np.int64), ValueError, "lengths must be C-contiguous"),
        (shared[:4].reshape(2, 2), shared[3:5], ValueError, "tokens and lengths must not overlap"),
        (misaligned, lengths, ValueError, "tokens must be aligned"),
        (tokens, readonly, ValueError, "lengths must be writable"),
    ]
    if host is not None:
        cases.append((host.history.reshape(-1)[:4].reshape(2, 2), lengths, ValueError,
                      "draft buffers must not overlap inference state storage"))
    return cases


# ---- Drafter ----

BACKENDS = ["automaton", "candidates", "rlbwt", "rlbwt-compact"]


class RowOracle:
    """One row's text as the drafter should hold it, rebuilt at max_length."""

    def __init__(self, max_length):
        self.max_length = max_length
        self.text = []
        self.rebuilds = 0

    def extend(self, tokens):
        for token in tokens:
            if len(self.text) == self.max_length:
                self.text = self.text[len(self.text) - self.max_length // 2:] if self.max_length // 2 else []
                self.rebuilds += 1
            self.text.append(int(token))

    def draft(self, k):
        source = lrs_steps(self.text)[-1][1] if self.text else -1
        return expected_draft(self.text, source, k)


@pytest.mark.parametrize("backend, options", [(b, {}) for b in BACKENDS] + [("rlbwt", {"lanes": 2, "seed": 3})])
@pytest.mark.parametrize("max_length", [9, 1, 64])
def test_drafter_ragged_extend_matches_per_row_oracles(backend, options, max_length):
    rng = random.Random(max_length)
    batch = 3
    drafter = Drafter(backend, batch, max_length, **options)
    oracles = [RowOracle(max_length) for _ in range(batch)]
    for call in range(25):
        if call % 5 == 4:  # a uniform block now and then
            block = np.array([random_text(rng, 3, 3) for _ in range(batch)])
            drafter.extend(block)
            feeds = list(block)
        else:
            feeds = [np.array(random_text(rng, rng.randrange(0, 6), 3), dtype=np.int64) for _ in range(batch)]
            drafter.extend(feeds)
        for oracle, feed in zip(oracles, feeds):
            oracle.extend(feed)
        tokens, lengths = drafter.propose(4)
        for r, oracle in enumerate(oracles):
            assert (tokens[r].tolist(), lengths[r]) == oracle.draft(4), (call, r)
        assert drafter.positions.tolist() == [len(o.text) for o in oracles]
    assert drafter.rebuilds == sum(o.rebuilds for o in oracles)
    if max_length < 64:
        assert drafter.rebuilds > 0


@pytest.mark.parametrize("backend", BACKENDS)
def test_drafter_reset_rows(backend):
    drafter = Drafter(backend, 3, 32)
    drafter.extend(np.array([[1, 2, 1, 2]] * 3))
    drafter.reset([0])
    drafter.reset(np.array([False, False, True]))
    drafter.reset([])  # no rows
    assert drafter.positions.tolist() == [0, 4, 0]
    assert drafter.propose(2)[1].tolist() == [0, 2, 0]
    ragged = np.empty(3, dtype=object)  # numpy's own ragged form works too
    ragged[:] = [np.array([5, 5]), np.array([], np.int64), np.array([1])]
    drafter.extend(ragged)  # reset rows start over from an empty text
    tokens, lengths = drafter.propose(2)
    assert tokens.tolist() == [[5, -1], [1, 2], [-1, -1]] and lengths.tolist() == [1, 2, 0]
    drafter.reset()
    assert drafter.positions.tolist() == [0, 0, 0]


def test_drafter_propose_tree_ranks_distinct_candidate_drafts():
    rng = random.Random(5)
    text = random_text(rng, 40, 3)
    drafter = Drafter("candidates", 1, 64, suffix_k=3, occurrences_r=2)
    for i, token in enumerate(text):
        drafter.extend([[token]])
        seen, want = set(), []
        for candidate in candidate_steps(text[:i + 1], 3, 2)[-1]:
            draft = tuple(expected_draft(text[:i + 1], candidate.source, 3)[0])
            if draft not in seen:
                seen.add(draft)
                want.append(draft)
        tokens, lengths = drafter.propose_tree(3, 4)
        assert tokens.shape == (1, 4, 3)
        got = [tuple(branch) for branch, n in zip(tokens[0].tolist(), lengths[0]) if n > 0]
        assert got == want[:4], i
        assert all(n == 0 for n in lengths[0, len(got):])


def test_distinct_branches_keep_the_first_of_equal_drafts():
    tokens = np.array([[[1, 2], [3, -1], [1, 2], [-1, -1], [4, 4]]])
    lengths = np.array([[2, 1, 2, 0, 2]])
    out, out_lengths = distinct_branches(tokens, lengths, 4)
    assert out.tolist() == [[[1, 2], [3, -1], [4, 4], [-1, -1]]]
    assert out_lengths.tolist() == [[2, 1, 2, 0]]


@pytest.mark.parametrize("call, error, message", [
    (lambda: Drafter("suffix-tree", 1, 8), ValueError, "backend must be one of"),
    (lambda: Drafter("rlbwt", 0, 8), ValueError, "batch_size must be positive"),
    (lambda: Drafter("rlbwt", 1, 8).propose(-1), ValueError, "k must be non-negative"),
    (lambda: Drafter("rlbwt", 1, 8).propose_tree(2, 2), RuntimeError, "requires the candidates backend"),
    (lambda: Drafter("candidates", 1, 8).propose_tree(2, -1), ValueError, "n must be non-negative"),
    (lambda: Drafter("rlbwt", 2, 8).extend(np.zeros((3, 2), np.int64)), ValueError, "tokens must be"),
    (lambda: Drafter("rlbwt", 2, 8).extend([[1.5], [2]]), TypeError, "tokens must be integers"),
    (lambda: Drafter("rlbwt", 2, 8).extend(np.full((2, 1), 2**63, np.uint64)), ValueError, "^tokens must fit in int64$"),
    (lambda: Drafter("automaton", 2, 8).extend([[2**64 - 1], [2]]), ValueError, "^tokens must fit in int64$"),
    (lambda: Drafter("rlbwt", 2, 8).reset([2]), IndexError, "out of range"),
])
def test_drafter_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_compact_drafter_checks_every_row_before_feeding_any():
    drafter = Drafter("rlbwt-compact", 2, 8, vocabulary_size=4)
    with pytest.raises(ValueError, match="vocabulary_size"):
        drafter.extend([[1, 2], [3, 4]])
    assert drafter.positions.tolist() == [0, 0]


# ---- the draft figures ----

def test_accepted_lengths_count_leading_matches_within_the_draft():
    stream = np.array([1, 2, 3, 1, 2, 4, 1, 2])
    ends = np.array([3, 3, 4, 6, 7])
    drafts = np.array([[2, 4, 1], [2, 3, 1], [9, 9, 9], [2, 7, 7], [5, 5, 5]])
    lengths = np.array([3, 3, 0, 1, 3])
    # end 3: truth 2 4 1 -> 3; 2 3 1 -> 1; a draft of length 0 accepts nothing;
    # end 6: only the first token counts -> 1; end 7 has no continuation -> 0.
    assert bench.accepted_lengths(stream, ends, drafts, lengths).tolist() == [3, 1, 0, 1, 0]
    quality = bench.draft_quality(np.array([3, 1, 0, 1, 0]), ks=(1, 2, 4))
    assert quality == pytest.approx({"hit_rate": 0.6, "accepted_k1": 0.6, "accepted_k2": 0.8,
                                     "accepted_k4": 1.0})
    assert bench.best_of(np.array([[0, 2, 1], [0, 0, 0]])).tolist() == [2, 0]


def test_usual_methods_on_a_hand_worked_text():
    # a b c a b d a b c: positions 0..8.
    stream = np.array([0, 1, 2, 0, 1, 3, 0, 1, 2])
    # Prompt lookup n = 3..1: at 4 ("a b") the first earlier "a b" ends at 1; at 7
    # likewise 1 (earliest, not the more recent 4); at 8 "a b c" first ended at 2.
    assert bench.prompt_lookup_sources(stream).tolist() == [-1, -1, -1, 0, 1, -1, 0, 1, 2]
    tokens, lengths = bench.stream_drafts(stream, bench.prompt_lookup_sources(stream), 2)
    assert tokens[0, 7].tolist() == [2, 0] and lengths[0].tolist() == [0, 0, 0, 2, 2, 0, 2, 2, 2]
    # Up to 4 tokens: "d a b c" never repeats, so at 8 the longest is "a b c", ending at 2.
    assert bench.ngram_proposer_sources(stream).tolist() == [-1, -1, -1, 0, 1, -1, 0, 1, 2]
    # At the end "5 6 7 8" first ended at 8, while "6 7 8" already ended at 3.
    longer = np.array([1, 6, 7, 8, 2, 5, 6, 7, 8, 3, 5, 6, 7, 8])
    assert bench.ngram_proposer_sources(longer)[13] == 8
    assert bench.prompt_lookup_sources(longer)[13] == 3


def kmp_longest_match_source(text, max_n=4):
    """Literal KMP scan of the reversed text: end of the earliest occurrence of the longest
    suffix of at most max_n tokens that also ends earlier, or -1."""
    reverse = text[::-1]
    prefix_function = [0] * max_n
    longest, position, matched = 0, 0, 0
    i = 1
    while i < len(reverse):
        if reverse[matched] == reverse[i]:
            matched += 1
            if matched >= longest:  # a later reversed position is an earlier occurrence
                longest, position = matched, i
            if i < max_n:
                prefix_function[i] = matched
            if matched == max_n:
                matched = prefix_function[max_n - 1]
            i += 1
        elif matched:
            matched = prefix_function[matched - 1]
        else:
            i += 1
    if longest == 0:
        return -1
    return len(text) - 1 - position + longest - 1


def test_ngram_proposer_equals_a_literal_kmp_scan():
    rng = random.Random(8)
    for alphabet in (2, 3, 6):
        text = random_text(rng, 120, alphabet)
        sources = bench.ngram_proposer_sources(np.array(text))
        for i in range(len(text)):
            assert sources[i] == kmp_longest_match_source(text[:i + 1]), (alphabet, i)


def test_module_drafts_beat_nothing_and_agree_across_backends():
    stream = np.array(random_text(random.Random(3), 300, 4), dtype=np.int64)
    results = {name: quality for name, quality, _ in bench.measure(stream, bytes_only=True)}
    firsts = [q for name, q in results.items() if "best of" not in name and "Native" in name]
    assert all(q == firsts[0] for q in firsts)
    best = next(q for name, q in results.items() if "best of" in name)
    assert best["accepted_k8"] >= firsts[0]["accepted_k8"]
    # Oracle figure: the module's drafts are the oracle's slices.
    steps = lrs_steps(stream.tolist())
    oracle_drafts = np.array([expected_draft(stream[:i + 1].tolist(), s, 16)[0] for i, (_, s, _) in enumerate(steps)])
    oracle_lengths = np.array([expected_draft(stream[:i + 1].tolist(), s, 16)[1] for i, (_, s, _) in enumerate(steps)])
    accepted = bench.accepted_lengths(stream, np.arange(300), oracle_drafts, oracle_lengths)
    assert firsts[0] == bench.draft_quality(accepted)


def test_accepted_lengths_of_a_batch_stay_inside_each_row():
    block = np.array([[1, 2, 3, 4], [4, 1, 2, 3]])
    # After column 2, row 0 has one token left (4): a draft 4 1 must not borrow row 1's 4 1.
    tokens = np.array([[4, 4], [3, 9]])
    assert bench.accepted_in_rows(block, np.array([2, 2]), tokens, np.array([2, 2])).tolist() == [1, 1]
    assert bench.accepted_in_rows(block, np.array([0, 0]), np.array([[2, 3], [1, 2]]),
                                  np.array([2, 1])).tolist() == [2, 1]
    assert bench.accepted_in_rows(block, np.array([3, 1]), tokens, np.array([2, 2])).tolist() == [0, 0]
    # Row 1 holds only 2 tokens: nothing is known after its end.
    assert bench.accepted_in_rows(block, np.array([0, 1]), np.array([[2, 3], [2, 3]]), np.array([2, 2]),
                                  row_lengths=np.array([4, 2])).tolist() == [2, 0]


def test_decoding_loop_counts_forward_passes():
    # The README's loop, worked by hand: row 0 needs 8 passes (its drafts pay off only at the
    # repeat), row 1 fewer, so the batch needs 8; without drafts it would need 14.
    truth = [[3, 1, 4, 1, 5, 9, 2, 6, 3, 1, 4, 1, 5, 9, 2, 6, 5], [7, 7, 8, 7, 7, 8, 7, 7, 8, 7, 7, 8, 7, 7]]
    for backend in BACKENDS:
        drafter = Drafter(backend, 2, 1024)
        assert bench.decode(drafter, [np.array(t) for t in truth], 3, 4) == 8
        assert drafter.positions.tolist() == [17, 14]
    # A text that repeats itself, 12 tokens after a prompt 1 2 3 4 whose last token is new:
    # the first pass has no draft and takes 1; then "1" drafts 2 3 4, taken with one more
    # token (4 a pass), and the last pass takes the 3 left: 1 + 4 + 4 + 3 in 4 passes.
    drafter = Drafter("rlbwt", 1, 64)
    assert bench.decode(drafter, [np.array([1, 2, 3, 4] * 4)], 4, 3) == 4


def test_readme_documents_every_drafting_name():
    from pathlib import Path

    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = readme[readme.index("### Drafts for speculative decoding"):]
    public = {name for name in vars(Drafter) if not name.startswith("_")}
    for name in public | {"continuations", "Drafter", "draft", "draft_into"}:
        assert re.search(rf"`(lumo_step\.)?{name}\b", section), name
    for cls in (native.NativeState, native.NativeRLBWTState):
        api = readme[readme.index(f"`{cls.__name__}`"):]
        for name in ("draft", "draft_into"):
            assert f"`{name}(k" in api, (cls.__name__, name)
    assert "- `sources`" in readme[readme.index("### `NativeState`"):readme.index("### Candidate retrieval")]
