"""Speculative decoding of a real language model, drafts from every backend beside plain greedy.

    python -m lumo_step.bench model [--quick] [--model NAME] [--prompts N] [--prompt-tokens N]
        [--new-tokens N] [--k K]

Needs the ``model`` extra (``pip install '.[model]'``: huggingface_hub and tokenizers) and
downloads the model once into the Hugging Face cache; GPT-2 checkpoints run in numpy
(``lumo_step.gpt2``), "distilbert/distilgpt2" by default. The prompts are the first
``--prompt-tokens`` tokens of ``--prompts`` source files of the standard library, spread
over its file list. Every method decodes ``--new-tokens`` tokens greedily after each prompt:
plain greedy (one token per forward pass), ``Drafter`` with each backend proposing up to
``--k`` tokens before a pass, and prompt lookup (re-built from its published description:
the last 3, 2 or 1 tokens, the earliest earlier occurrence of the longest that has one).
Printed per method: the generated tokens per forward pass (the prompt's pass included),
the time per generated token and its speed over plain greedy (the methods take turns on
each prompt, so the machine's load falls on all alike), and on how many prompts the
tokens equal plain greedy's. First, the model's perplexity on the prompts, which shows that
its weights loaded right (distilgpt2 scores about 20 on English prose).
"""

from __future__ import annotations

import argparse
import importlib
import time
from typing import Any, Callable

import numpy as np

from lumo_step.bench import report
from lumo_step.bench.drafts import prompt_lookup_sources
from lumo_step.continuations import continuations
from lumo_step.corpus import _stdlib_sources
from lumo_step.draft_decoding import Generation, greedy_generate

DEFAULT_MODEL = "distilbert/distilgpt2"
BACKENDS = ("automaton", "candidates", "rlbwt")  # the compact state holds byte tokens only


class SourceDrafter:
    """Drafts from one source per step that ``find_sources(history)`` picks for the last token,
    with the extend / propose calls of ``Drafter`` for one row."""

    def __init__(self, find_sources: Callable[[np.ndarray], np.ndarray]):
        self.find_sources = find_sources
        self.history = np.zeros(0, dtype=np.int64)

    def extend(self, tokens: np.ndarray) -> None:
        self.history = np.concatenate([self.history, np.asarray(tokens, dtype=np.int64)[0]])

    def propose(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        source = self.find_sources(self.history)[-1:]
        return continuations(self.history[None, :], source, k)


def perplexity(model: Any, prompts: list[np.ndarray]) -> float:
    """exp of the mean negative log-likelihood of every prompt token after the first."""
    total, count = 0.0, 0
    for prompt in prompts:
        logits = model.session(len(prompt)).forward(prompt)[:-1].astype(np.float64)
        logits -= logits.max(axis=1, keepdims=True)
        log_probs = logits - np.log(np.exp(logits).sum(axis=1, keepdims=True))
        total -= float(log_probs[np.arange(len(prompt) - 1), prompt[1:]].sum())
        count += len(prompt) - 1
    return float(np.exp(total / count))


def source_prompts(encode: Callable[[str], list[int]], count: int, length: int) -> list[np.ndarray]:
    """The first `length` tokens of `count` standard-library files spread over its file list,
    skipping files too short to give them."""
    files = _stdlib_sources()
    step = max(1, len(files) // count)
    prompts: list[np.ndarray] = []
    for path in files[::step] + files:
        if len(prompts) == count:
            break
        ids = encode(path.read_text(encoding="utf-8", errors="replace"))
        if len(ids) >= length and not any(np.array_equal(ids[:length], p) for p in prompts):
            prompts.append(np.array(ids[:length], dtype=np.int64))
    if len(prompts) < count:
        raise report.UsageError(f"only {len(prompts)} source files hold {length} tokens")
    return prompts


def methods(k: int, capacity: int) -> list[tuple[str, Callable[[], Any]]]:
    """(name, make a fresh drafter or None) for plain greedy, every backend and prompt lookup."""
    from lumo_step import Drafter

    made: list[tuple[str, Callable[[], Any]]] = [("greedy", lambda: None)]
    made += [(f"Drafter {b}", lambda b=b: Drafter(b, 1, capacity)) for b in BACKENDS]
    made.append(("prompt lookup", lambda: SourceDrafter(prompt_lookup_sources)))
    return made


def decode_in_turns(model: Any, prompts: list[np.ndarray], new_tokens: int,
                    chosen: list[tuple[str, Callable[[], Any]]], k: int, repeats: int,
                    warmup: int) -> tuple[dict[str, list[Generation]], dict[str, report.Spread]]:
    """Every method's generations of the last round and the spread of its seconds per round.
    The methods take turns on each prompt, so the machine's load of the moment falls on all."""
    seconds: dict[str, list[float]] = {name: [] for name, _ in chosen}
    generations: dict[str, list[Generation]] = {}
    for round_ in range(warmup + max(1, repeats)):
        generations = {name: [] for name, _ in chosen}
        spent = dict.fromkeys(seconds, 0.0)
        for prompt in prompts:
            for name, make in chosen:
                start = time.perf_counter()
                generations[name].append(greedy_generate(
                    model.session(len(prompt) + new_tokens + k), prompt, new_tokens, make(), k))
                spent[name] += time.perf_counter() - start
        if round_ >= warmup:
            for name in seconds:
                seconds[name].append(spent[name])
    return generations, {name: report.Spread.of(values) for name, values in seconds.items()}


def load(name: str) -> tuple[Any, Callable[[str], list[int]]]:
    try:
        hub = importlib.import_module("huggingface_hub")
        tokenizers = importlib.import_module("tokenizers")
    except ImportError as error:
        raise report.UsageError(f"the model benchmark needs the model extra ({error.name} is missing): "
                                "pip install '.[model]'") from None
    from lumo_step.gpt2 import GPT2

    tokenizer = tokenizers.Tokenizer.from_file(hub.hf_hub_download(name, "tokenizer.json"))
    return GPT2.from_hub(name), lambda text: list(tokenizer.encode(text).ids)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m lumo_step.bench model", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="2 prompts of 128 tokens, 32 new tokens each")
    parser.add_argument("--model", default=DEFAULT_MODEL, help=f"a GPT-2 checkpoint's name (default {DEFAULT_MODEL})")
    parser.add_argument("--prompts", type=report.at_least(1), default=None, help="prompts (default 8)")
    parser.add_argument("--prompt-tokens", type=report.at_least(2), default=None, help="tokens per prompt (default 512)")
    parser.add_argument("--new-tokens", type=report.at_least(1), default=None, help="tokens generated per prompt (default 256)")
    parser.add_argument("--k", type=report.at_least(1), default=8, help="draft tokens per pass (default 8)")
    report.add_options(parser, repeats=1, warmup=0)
    args = parser.parse_args(argv)
    count = args.prompts or (2 if args.quick else 8)
    length = args.prompt_tokens or (128 if args.quick else 512)
    new_tokens = args.new_tokens or (32 if args.quick else 256)
    return report.guarded(lambda: run(args, count, length, new_tokens))


def run(args: argparse.Namespace, count: int, length: int, new_tokens: int) -> int:
    model, encode = load(args.model)
    positions = model.config.n_positions
    if length + new_tokens + args.k > positions:
        raise report.UsageError(f"prompt, new tokens and k must fit in the model's {positions} positions")
    prompts = source_prompts(encode, count, length)
    columns = [report.Column("tokens_per_pass", "tok/pass", "{:.2f}"),
               report.Column("speedup", "speedup", "{:.2f}"),
               report.Column("same_as_greedy", "same")]
    out = report.Report(args, columns=columns, benchmark="model")
    out.header(f"speculative decoding of {args.model} (numpy): {count} prompts of {length} tokens, "
               f"{new_tokens} new tokens each, drafts of up to {args.k}; ns/row-tok is per generated token")
    out.note(f"model check: perplexity {perplexity(model, prompts):.2f} on the prompts")
    chosen = methods(args.k, length + new_tokens)
    generations, spreads = decode_in_turns(model, prompts, new_tokens, chosen, args.k,
                                           args.repeats, args.warmup)
    greedy = generations["greedy"]
    for name, _ in chosen:
        same = sum(np.array_equal(g.tokens, p.tokens) for g, p in zip(generations[name], greedy))
        passes = sum(g.passes for g in generations[name])
        out.add(report.Record.timed(name, "generate", 1, length, spreads[name], row_tokens=count * new_tokens,
                                    tokens_per_pass=count * new_tokens / passes, passes=passes,
                                    speedup=spreads["greedy"].median / spreads[name].median,
                                    same_as_greedy=f"{same}/{count}", model=args.model))
    return out.finish()


if __name__ == "__main__":
    import sys

    sys.exit(main())
