"""Draft quality for speculative decoding, every backend beside two usual methods.

    python -m lumo_step.bench drafts [--quick] [--tokens N]

One row streams the corpus token by token; after each token every method drafts
up to 16 tokens, which are compared with the true continuation. Printed per
method: hit@1 (the share of positions whose first draft token is right) and the
mean accepted length at k = 1, 4, 8, 16 (leading draft tokens equal to the
truth; a missing draft accepts 0). The backends draft from the most recent
earlier occurrence of the longest repeated suffix. The usual methods, re-built
from their published descriptions:

- prompt lookup: the last n tokens for n = 3, 2, 1, the first (earliest) earlier
  occurrence of the longest n that has one;
- n-gram proposer: the longest suffix of at most 4 tokens that occurred before
  (a KMP scan of the reversed text), its earliest occurrence on ties.

The candidate state's tree reports the best accepted length among up to 4
distinct drafts per position (best-of-4). Both corpora run in one call: the
default byte corpus and its word-id stream (words and punctuation, one id per
distinct word); the compact RLBWT state takes bytes only.

Last, a speculative-decoding loop through ``Drafter`` for every backend: 8 rows
of the byte corpus, the last three quarters of each decoded with drafts of 8
tokens, where a forward pass keeps the leading draft tokens equal to the text
and adds one of its own. Printed: tokens each row gains per pass
(``tokens_per_pass``; 1 without drafts) and the loop's time per row-token
(the drafter's extend and propose, and the simulated check).
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from lumo_step.candidate_state import CandidateState
from lumo_step.bench import report
from lumo_step.continuations import continuations
from lumo_step.corpus import batch_of_rows, default_corpus, word_corpus
from lumo_step.drafter import distinct_branches

KS = (1, 4, 8, 16)
DRAFT_LENGTH = max(KS)
TREE_BRANCHES = 4
DECODE_K = 8
FULL_TOKENS = 262144
QUICK_TOKENS = 16384


# ---- figures ----

def accepted_lengths(stream: np.ndarray, ends: np.ndarray, drafts: np.ndarray,
                     lengths: np.ndarray) -> np.ndarray:
    """Leading draft tokens equal to the stream's continuation after each end position.

    drafts [..., k] was made after the token at ``ends`` [...] (broadcast against
    drafts' leading axes); only its first ``lengths`` tokens count.
    """
    stream = np.asarray(stream)
    k = drafts.shape[-1]
    ends = np.asarray(ends)[(...,) + (None,) * (drafts.ndim - np.ndim(ends))]
    at = ends + 1 + np.arange(k)
    truth = stream[np.clip(at, 0, len(stream) - 1)]
    match = (np.arange(k) < lengths[..., None]) & (at < len(stream)) & (drafts == truth)
    return np.cumprod(match, axis=-1).sum(axis=-1)


def accepted_in_rows(block: np.ndarray, ends: np.ndarray, tokens: np.ndarray, lengths: np.ndarray,
                     row_lengths: np.ndarray | None = None) -> np.ndarray:
    """Per row of block [B, N], leading draft tokens [B, k] made after the token at ends[r]
    that equal the row's next tokens; rows may hold fewer than N tokens (row_lengths)."""
    batch, width = block.shape
    known = np.full(batch, width) if row_lengths is None else np.asarray(row_lengths)
    # Cut each draft at its row's end, so the flattened block never lends a row the next one's text.
    cut = np.minimum(lengths, np.maximum(known - 1 - np.asarray(ends), 0))
    return accepted_lengths(block.reshape(-1), np.arange(batch) * width + ends, tokens, cut)


def draft_quality(accepted: np.ndarray, ks=KS) -> dict[str, float]:
    """hit@1 and mean accepted length at each k from accepted lengths of k = max(ks) drafts.

    A draft of k tokens is the first k tokens of the longer one, so its accepted
    length is min(accepted, k).
    """
    accepted = np.asarray(accepted)
    quality = {"hit_rate": float(np.mean(accepted >= 1))}
    for k in ks:
        quality[f"accepted_k{k}"] = float(np.mean(np.minimum(accepted, k)))
    return quality


def best_of(accepted_tree: np.ndarray) -> np.ndarray:
    """Accepted length of the best branch of each tree [..., n]."""
    return accepted_tree.max(axis=-1)


# ---- the usual methods ----

def earliest_match_sources(stream: np.ndarray, max_n: int, min_n: int = 1) -> np.ndarray:
    """For each position i, the end of the earliest earlier occurrence of the longest
    suffix of at most max_n tokens (and at least min_n) that occurred before, or -1.

    The earliest occurrence of a suffix of n tokens is the first occurrence of that
    n-gram anywhere; it lies before i exactly when the n-gram occurred before.
    """
    stream = np.asarray(stream, dtype=np.int64)
    sources = np.full(len(stream), -1, dtype=np.int64)
    for n in range(min_n, max_n + 1):
        first = first_occurrence_ends(stream, n)
        found = (first >= 0) & (first < np.arange(len(stream)))
        sources[found] = first[found]  # longer n overwrite shorter ones
    return sources


def first_occurrence_ends(stream: np.ndarray, n: int) -> np.ndarray:
    """End position of the first occurrence of the n-gram ending at each i; -1 for i < n - 1."""
    out = np.full(len(stream), -1, dtype=np.int64)
    if len(stream) < n:
        return out
    grams = np.lib.stride_tricks.sliding_window_view(stream, n)
    _, first, inverse = np.unique(grams, axis=0, return_index=True, return_inverse=True)
    out[n - 1:] = first[inverse.reshape(-1)] + n - 1
    return out


def prompt_lookup_sources(stream: np.ndarray) -> np.ndarray:
    return earliest_match_sources(stream, max_n=3)


def ngram_proposer_sources(stream: np.ndarray) -> np.ndarray:
    return earliest_match_sources(stream, max_n=4)


def stream_drafts(stream: np.ndarray, sources: np.ndarray, k: int):
    """The drafts of one stream after each position from one source per position."""
    ends = np.arange(len(stream))
    return continuations(stream[None, :], sources[None, :], k, positions=(ends + 1)[None, :])


# ---- the backends, one row each ----

def automaton_drafts(stream: np.ndarray, k: int):
    from lumo_native_step import NativeState

    from lumo_step.inference_state import _StatefulInferenceState

    state = NativeState(_StatefulInferenceState(1, len(stream)))
    return _stepped_drafts(state, stream, k)


def rlbwt_drafts(make):
    def drafts(stream: np.ndarray, k: int):
        return _stepped_drafts(make(len(stream)), stream, k)
    return drafts


def _stepped_drafts(state, stream: np.ndarray, k: int):
    tokens = np.empty((len(stream), k), dtype=np.int64)
    lengths = np.empty(len(stream), dtype=np.int64)
    columns = stream.reshape(-1, 1)
    for i in range(len(stream)):
        state.step(columns[i])
        tokens[i], lengths[i] = (part[0] for part in state.draft(k))
    return tokens[None], lengths[None]


def candidate_sources(stream: np.ndarray, suffix_k: int = 4, occurrences_r: int = 4) -> np.ndarray:
    """The candidate state's sources after each token of one row, [len(stream), K * R]."""
    from lumo_native_step import NativeCandidateState

    host = CandidateState(1, len(stream), suffix_k, occurrences_r)
    state = NativeCandidateState(host)
    width = host.candidates_per_row
    source, length, found, frequency = (np.empty((1, width), np.int64) for _ in range(4))
    count = np.empty(1, np.int32)
    sources = np.empty((len(stream), width), dtype=np.int64)
    columns = stream.reshape(-1, 1)
    for i in range(len(stream)):
        state.step_into(columns[i], source, length, found, frequency, count)
        sources[i] = source[0]
    return sources


def candidate_drafts(stream: np.ndarray, k: int, chunk: int = 8192):
    """First candidate's drafts and the best-of-n accepted length of the distinct tree."""
    sources = candidate_sources(stream)
    tokens = np.empty((len(stream), k), dtype=np.int64)
    lengths = np.empty(len(stream), dtype=np.int64)
    best = np.empty(len(stream), dtype=np.int64)
    for start in range(0, len(stream), chunk):
        ends = np.arange(start, min(start + chunk, len(stream)))
        known = np.broadcast_to((ends + 1)[:, None], (len(ends), sources.shape[1]))
        tree, tree_lengths = continuations(stream[None, :], sources[None, ends], k, positions=known[None])
        tokens[ends], lengths[ends] = tree[0, :, 0], tree_lengths[0, :, 0]
        branches, branch_lengths = distinct_branches(tree[0], tree_lengths[0], TREE_BRANCHES)
        best[ends] = best_of(accepted_lengths(stream, ends[:, None], branches, branch_lengths))
    return tokens[None], lengths[None], best


# ---- a decoding loop ----

def decode(drafter, texts, prompt: int, k: int) -> int:
    """Speculative decoding of every row's text after its first ``prompt`` tokens, with
    ``drafter`` proposing k tokens per row before each forward pass of the large model,
    which keeps the leading draft tokens equal to the text plus one token of its own.
    Returns the number of forward passes."""
    lengths = np.array([len(t) for t in texts])
    block = np.zeros((len(texts), int(lengths.max())), dtype=np.int64)
    for r, text in enumerate(texts):
        block[r, :len(text)] = text
    drafter.extend([block[r, :min(prompt, n)] for r, n in enumerate(lengths)])
    done = np.minimum(prompt, lengths)
    passes = 0
    while (done < lengths).any():
        tokens, drafted = drafter.propose(k)
        accepted = accepted_in_rows(block, done - 1, tokens, drafted, lengths)
        took = np.minimum(accepted + 1, lengths - done)
        drafter.extend([block[r, done[r]:done[r] + took[r]] for r in range(len(texts))])
        done += took
        passes += 1
    return passes


def decoding_runs(block: np.ndarray, prompt: int, k: int, repeats: int, warmup: int):
    """(backend, forward passes, spread of seconds) of decode for every drafter backend."""
    from lumo_step import Drafter

    batch, length = block.shape
    results = []
    for backend in ("automaton", "candidates", "rlbwt", "rlbwt-compact"):
        last = {}

        def one_run() -> float:
            drafter = Drafter(backend, batch, length)
            start = time.perf_counter()
            last["passes"] = decode(drafter, list(block), prompt, k)
            return time.perf_counter() - start

        results.append((backend, last, report.repeat(one_run, repeats, warmup)))
    return [(backend, last["passes"], spread) for backend, last, spread in results]


def methods():
    """(name, drafts(stream, k), bytes only) for every method; drafts returns tokens [1, N, k],
    lengths [1, N] and, for the tree, the best-of-n accepted lengths [N] (else None)."""
    from lumo_native_step import NativeRLBWTCompactState, NativeRLBWTState, NativeRLBWTStateMC

    def single(drafts):
        return lambda stream, k: drafts(stream, k) + (None,)

    def usual(find):
        return lambda stream, k: stream_drafts(stream, find(stream), k) + (None,)

    return [
        ("NativeState", single(automaton_drafts), False),
        ("NativeRLBWTState", single(rlbwt_drafts(lambda n: NativeRLBWTState(1, n))), False),
        ("NativeRLBWTStateMC", single(rlbwt_drafts(lambda n: NativeRLBWTStateMC(1, n, 2, 0x5EED))), False),
        ("NativeRLBWTCompactState", single(rlbwt_drafts(lambda n: NativeRLBWTCompactState(1, n))), True),
        ("NativeCandidateState", candidate_drafts, False),
        ("prompt lookup, n = 3..1, earliest", usual(prompt_lookup_sources), False),
        ("n-gram proposer, n = 1..4, earliest", usual(ngram_proposer_sources), False),
    ]


def measure(stream: np.ndarray, bytes_only: bool, repeats: int = 1, warmup: int = 0):
    """(method, quality, spread of seconds) for every method that takes this stream.

    The candidate state gives two rows: its first candidate, and the best of its tree.
    """
    ends = np.arange(len(stream))
    results = []
    for name, drafts, needs_bytes in methods():
        if needs_bytes and not bytes_only:
            continue
        last = {}

        def one_run() -> float:
            start = time.perf_counter()
            last["drafts"] = drafts(stream, DRAFT_LENGTH)
            return time.perf_counter() - start

        spread = report.repeat(one_run, repeats, warmup)
        tokens, lengths, best = last["drafts"]
        accepted = accepted_lengths(stream, ends, tokens[0], lengths[0])
        if best is None:
            results.append((name, draft_quality(accepted), spread))
        else:
            results.append((f"{name}, first", draft_quality(accepted), spread))
            results.append((f"{name}, best of {TREE_BRANCHES}", draft_quality(best), spread))
    return results


def markdown_table(title: str, results) -> str:
    """The figures as the README shows them."""
    lines = [f"| method ({title}) | hit@1 | " + " | ".join(f"k = {k}" for k in KS) + " |",
             "|---" * (len(KS) + 2) + "|"]
    for name, quality, _ in results:
        accepted = " | ".join(f"{quality[f'accepted_k{k}']:.2f}" for k in KS)
        lines.append(f"| {name} | {quality['hit_rate']:.1%} | {accepted} |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench drafts", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_TOKENS:,} tokens instead of {FULL_TOKENS:,}")
    parser.add_argument("--tokens", type=report.at_least(1), default=None, help="tokens in the row")
    report.add_options(parser, repeats=1, warmup=0)
    args = parser.parse_args(argv)
    n = args.tokens if args.tokens is not None else (QUICK_TOKENS if args.quick else FULL_TOKENS)
    columns = [report.Column(f"accepted_k{k}", f"acc@{k}", "{:.2f}") for k in KS]
    out = report.Report(args, benchmark="drafts", plot_mode="drafts",
                        columns=columns + [report.Column("corpus", "corpus"),
                                           report.Column("tokens_per_pass", "tok/pass", "{:.2f}")])
    out.header(f"draft quality: one row of {n:,} tokens, a draft of up to {DRAFT_LENGTH} tokens after "
               f"every token; seconds are for drafting the whole row")
    words = word_corpus(n)
    corpora = [("bytes", default_corpus(n), True),
               (f"word ids, {len(np.unique(words)):,} distinct", words, False)]
    tables = []
    for title, stream, bytes_only in corpora:
        results = measure(stream, bytes_only, args.repeats, args.warmup)
        for name, quality, spread in results:
            figures = {"hit_at_1": quality["hit_rate"]}
            figures.update((f"accepted_k{k}", quality[f"accepted_k{k}"]) for k in KS)
            out.add(report.Record.timed(name, "drafts", 1, n, spread, row_tokens=n,
                                        hit_rate=quality["hit_rate"], drafts=figures,
                                        corpus=title.split(",")[0]))
        tables.append(markdown_table(title, results))
    decode_rows, decode_length = (8, 1024) if args.quick else (8, 8192)
    block = batch_of_rows(default_corpus(decode_length * 4), decode_rows, decode_length)
    prompt = decode_length // 4
    for backend, passes, spread in decoding_runs(block, prompt, DECODE_K, args.repeats, args.warmup):
        generated = decode_length - prompt
        out.add(report.Record.timed(f"Drafter {backend}", "decode", decode_rows, decode_length, spread,
                                    row_tokens=decode_rows * generated, corpus="bytes",
                                    passes=passes, tokens_per_pass=generated / passes))
    out.note(f"decode: {decode_rows} rows, the last {decode_length - prompt:,} of {decode_length:,} tokens "
             f"decoded with drafts of {DECODE_K}; tokens_per_pass is the tokens each row gains per forward "
             f"pass (1 without drafts), ns/row-tok the loop's time (extend, propose and the simulated check)")
    for table in tables:
        out.note("")
        out.note(table)
    return out.finish()


if __name__ == "__main__":
    import sys

    sys.exit(main())
