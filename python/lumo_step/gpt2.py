"""A GPT-2 language model in numpy, for speculative decoding against a real model on any CPU.

The forward pass follows the published architecture (learned positions, pre-norm blocks of
masked multi-head attention and a GELU MLP, a final layer norm, the output projection tied
to the token embedding). A `GPT2Session` keeps the keys and values of the tokens it has seen,
so a pass costs only its new tokens, and cuts them back when a draft is rejected: checking
k draft tokens is then one pass over k + 1 tokens, which reads the weights once, as one token
does. Weights load from a checkpoint directory (config.json, model.safetensors) or by name
from the Hugging Face hub (`huggingface_hub` needed, e.g. "distilbert/distilgpt2").
"""

from __future__ import annotations

import importlib
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping

import numpy as np

from lumo_step.tensor_file import read_safetensors


@dataclass(frozen=True)
class GPT2Config:
    n_layer: int
    n_head: int
    n_embd: int
    n_positions: int
    vocab_size: int
    layer_norm_epsilon: float = 1e-5

    @classmethod
    def from_json(cls, path: str | Path) -> GPT2Config:
        values = json.loads(Path(path).read_text())
        if values.get("model_type", "gpt2") != "gpt2":
            raise ValueError(f"{path}: a {values['model_type']!r} checkpoint, not GPT-2")
        missing = [key for key in ("n_layer", "n_head", "n_embd", "n_positions", "vocab_size")
                   if key not in values]
        if missing:
            raise ValueError(f"{path}: no {', '.join(missing)}")
        return cls(int(values["n_layer"]), int(values["n_head"]), int(values["n_embd"]),
                   int(values["n_positions"]), int(values["vocab_size"]),
                   float(values.get("layer_norm_epsilon", 1e-5)))


class GPT2:
    """GPT-2 weights in one dtype (float32 by default); `session` starts a decoding."""

    def __init__(self, config: GPT2Config, weights: Mapping[str, np.ndarray],
                 dtype: type = np.float32):
        sizes = (config.n_layer, config.n_head, config.n_embd, config.n_positions, config.vocab_size)
        if min(sizes) < 1:
            raise ValueError("the configuration's sizes must be positive")
        if config.n_embd % config.n_head:
            raise ValueError("n_embd must be a multiple of n_head")
        self.config = config
        self.dtype: np.dtype = np.dtype(dtype)
        named = {name.removeprefix("transformer."): array for name, array in weights.items()}

        def take(name: str, shape: tuple[int, ...]) -> np.ndarray:
            if name not in named:
                raise ValueError(f"the weights have no {name!r}")
            array = np.ascontiguousarray(named[name], dtype=self.dtype)
            if array.shape != shape:
                raise ValueError(f"{name!r} has shape {array.shape}, expected {shape}")
            return array

        d, c = config.n_embd, config
        # The output projection reads the tied embedding as [n_embd, vocab]; held that way once,
        # a pass streams it in row order (a transposed view is many times slower to multiply).
        self.head = np.ascontiguousarray(take("wte.weight", (c.vocab_size, d)).T)
        self.wpe = take("wpe.weight", (c.n_positions, d))
        self.blocks = [{
            "ln_1": (take(f"h.{i}.ln_1.weight", (d,)), take(f"h.{i}.ln_1.bias", (d,))),
            "attn": (take(f"h.{i}.attn.c_attn.weight", (d, 3 * d)), take(f"h.{i}.attn.c_attn.bias", (3 * d,))),
            "attn_proj": (take(f"h.{i}.attn.c_proj.weight", (d, d)), take(f"h.{i}.attn.c_proj.bias", (d,))),
            "ln_2": (take(f"h.{i}.ln_2.weight", (d,)), take(f"h.{i}.ln_2.bias", (d,))),
            "fc": (take(f"h.{i}.mlp.c_fc.weight", (d, 4 * d)), take(f"h.{i}.mlp.c_fc.bias", (4 * d,))),
            "fc_proj": (take(f"h.{i}.mlp.c_proj.weight", (4 * d, d)), take(f"h.{i}.mlp.c_proj.bias", (d,))),
        } for i in range(c.n_layer)]
        self.ln_f = (take("ln_f.weight", (d,)), take("ln_f.bias", (d,)))

    @classmethod
    def from_directory(cls, path: str | Path, dtype: type = np.float32) -> GPT2:
        """A checkpoint directory holding config.json and model.safetensors."""
        path = Path(path)
        return cls(GPT2Config.from_json(path / "config.json"),
                   read_safetensors(path / "model.safetensors"), dtype)

    @classmethod
    def from_hub(cls, name: str, dtype: type = np.float32) -> GPT2:
        """A GPT-2 checkpoint by its Hugging Face name, downloaded once into the hub's cache."""
        hub = importlib.import_module("huggingface_hub")
        config = hub.hf_hub_download(name, "config.json")
        weights = hub.hf_hub_download(name, "model.safetensors")
        return cls(GPT2Config.from_json(config), read_safetensors(weights), dtype)

    def session(self, capacity: int | None = None) -> GPT2Session:
        """An empty decoding that can hold `capacity` tokens (at most, and by default, the
        model's positions)."""
        return GPT2Session(self, self.config.n_positions if capacity is None else capacity)


class GPT2Session:
    """The keys and values of the tokens seen so far; `forward` appends, `truncate` cuts back."""

    def __init__(self, model: GPT2, capacity: int):
        c = model.config
        if not 1 <= capacity <= c.n_positions:
            raise ValueError(f"capacity must be in [1, {c.n_positions}]")
        self.model = model
        self.capacity = capacity
        self.length = 0
        head = c.n_embd // c.n_head
        self._keys = np.zeros((c.n_layer, c.n_head, capacity, head), dtype=model.dtype)
        self._values = np.zeros_like(self._keys)

    def forward(self, tokens: np.ndarray) -> np.ndarray:
        """Appends `tokens` (int [n]); returns the logits after each of them, [n, vocab_size]."""
        tokens = np.asarray(tokens, dtype=np.int64).reshape(-1)
        m, c = self.model, self.model.config
        start, n = self.length, len(tokens)
        if start + n > self.capacity:
            raise ValueError(f"the session holds at most {self.capacity} tokens")
        if n == 0:
            return np.zeros((0, c.vocab_size), dtype=m.dtype)
        if tokens.min() < 0 or tokens.max() >= c.vocab_size:
            raise ValueError(f"tokens must be in [0, {c.vocab_size})")
        x = m.head[:, tokens].T + m.wpe[start:start + n]
        # Query i sits at position start + i and sees the keys up to there.
        hidden = np.arange(start + n)[None, :] > (start + np.arange(n))[:, None]
        for layer, block in enumerate(m.blocks):
            x = x + self._attention(layer, block, _layer_norm(x, *block["ln_1"], c.layer_norm_epsilon),
                                    hidden)
            h = _layer_norm(x, *block["ln_2"], c.layer_norm_epsilon)
            x = x + _linear(_gelu(_linear(h, *block["fc"])), *block["fc_proj"])
        self.length = start + n
        return _layer_norm(x, *m.ln_f, c.layer_norm_epsilon) @ m.head

    def truncate(self, length: int) -> None:
        """Forgets every token after the first `length`."""
        if not 0 <= length <= self.length:
            raise ValueError(f"length must be in [0, {self.length}]")
        self.length = length

    def _attention(self, layer: int, block: dict[str, tuple[np.ndarray, np.ndarray]], h: np.ndarray,
                   hidden: np.ndarray) -> np.ndarray:
        c = self.model.config
        n, heads, head = len(h), c.n_head, c.n_embd // c.n_head
        q, k, v = np.split(_linear(h, *block["attn"]), 3, axis=1)
        end = self.length + n
        self._keys[layer, :, self.length:end] = k.reshape(n, heads, head).transpose(1, 0, 2)
        self._values[layer, :, self.length:end] = v.reshape(n, heads, head).transpose(1, 0, 2)
        scores = q.reshape(n, heads, head).transpose(1, 0, 2) @ self._keys[layer, :, :end].transpose(0, 2, 1)
        scores = scores / np.sqrt(head).astype(h.dtype)
        scores[:, hidden] = -np.inf
        weights = np.exp(scores - scores.max(axis=-1, keepdims=True))
        weights /= weights.sum(axis=-1, keepdims=True)
        out = (weights @ self._values[layer, :, :end]).transpose(1, 0, 2).reshape(n, c.n_embd)
        return _linear(out, *block["attn_proj"])


def _linear(x: np.ndarray, weight: np.ndarray, bias: np.ndarray) -> np.ndarray:
    return x @ weight + bias


def _layer_norm(x: np.ndarray, weight: np.ndarray, bias: np.ndarray, epsilon: float) -> np.ndarray:
    mean = x.mean(axis=-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + epsilon) * weight + bias


_GELU_SCALE = float(np.sqrt(2.0 / np.pi))  # a Python float keeps float32 arrays in float32


def _gelu(x: np.ndarray) -> np.ndarray:
    """GPT-2's tanh approximation of GELU."""
    return 0.5 * x * (1.0 + np.tanh(_GELU_SCALE * (x + 0.044715 * x ** 3)))
