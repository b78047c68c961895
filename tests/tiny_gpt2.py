"""A tiny GPT-2 with random weights, a safetensors writer, and a from-scratch forward pass
that computes every position's attention one head and one earlier token at a time."""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np

from lumo_step.gpt2 import GPT2, GPT2Config

TINY = GPT2Config(n_layer=2, n_head=2, n_embd=8, n_positions=256, vocab_size=11)


def tiny_weights(config: GPT2Config = TINY, seed: int = 7) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    d = config.n_embd

    def w(*shape):
        return rng.normal(0.0, 0.5, shape)

    weights = {"wte.weight": w(config.vocab_size, d), "wpe.weight": w(config.n_positions, d),
               "ln_f.weight": 1 + w(d) / 4, "ln_f.bias": w(d) / 4}
    for i in range(config.n_layer):
        weights.update({
            f"h.{i}.ln_1.weight": 1 + w(d) / 4, f"h.{i}.ln_1.bias": w(d) / 4,
            f"h.{i}.attn.c_attn.weight": w(d, 3 * d), f"h.{i}.attn.c_attn.bias": w(3 * d),
            f"h.{i}.attn.c_proj.weight": w(d, d), f"h.{i}.attn.c_proj.bias": w(d),
            f"h.{i}.ln_2.weight": 1 + w(d) / 4, f"h.{i}.ln_2.bias": w(d) / 4,
            f"h.{i}.mlp.c_fc.weight": w(d, 4 * d), f"h.{i}.mlp.c_fc.bias": w(4 * d),
            f"h.{i}.mlp.c_proj.weight": w(4 * d, d), f"h.{i}.mlp.c_proj.bias": w(d),
        })
    return weights


def tiny_model(dtype=np.float64, seed: int = 7) -> GPT2:
    return GPT2(TINY, tiny_weights(seed=seed), dtype)


def write_safetensors(path: Path, tensors: dict[str, tuple[str, list[int], bytes]]) -> None:
    """tensors: name -> (dtype name, shape, raw bytes), written in the order given."""
    header, offset = {}, 0
    for name, (kind, shape, raw) in tensors.items():
        header[name] = {"dtype": kind, "shape": shape, "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
    encoded = json.dumps(header).encode()
    encoded += b" " * (-len(encoded) % 8)
    path.write_bytes(len(encoded).to_bytes(8, "little") + encoded
                     + b"".join(raw for _, _, raw in tensors.values()))


def _layer_norm(v, weight, bias):
    mean = sum(v) / len(v)
    variance = sum((x - mean) ** 2 for x in v) / len(v)
    return (v - mean) / math.sqrt(variance + 1e-5) * weight + bias


def _gelu(v):
    return 0.5 * v * (1 + np.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v ** 3)))


def naive_logits(weights: dict[str, np.ndarray], config: GPT2Config, tokens) -> np.ndarray:
    d, heads = config.n_embd, config.n_head
    size = d // heads
    x = [weights["wte.weight"][t] + weights["wpe.weight"][i] for i, t in enumerate(tokens)]
    for layer in range(config.n_layer):
        p = f"h.{layer}."
        qkv = [_layer_norm(v, weights[p + "ln_1.weight"], weights[p + "ln_1.bias"])
               @ weights[p + "attn.c_attn.weight"] + weights[p + "attn.c_attn.bias"] for v in x]
        mixed = []
        for i in range(len(x)):
            parts = []
            for h in range(heads):
                q = qkv[i][h * size:(h + 1) * size]
                keys = [qkv[j][d + h * size:d + (h + 1) * size] for j in range(i + 1)]
                values = [qkv[j][2 * d + h * size:2 * d + (h + 1) * size] for j in range(i + 1)]
                scores = [float(q @ key) / math.sqrt(size) for key in keys]
                top = max(scores)
                shares = [math.exp(s - top) for s in scores]
                parts.append(sum(s / sum(shares) * value for s, value in zip(shares, values)))
            mixed.append(x[i] + np.concatenate(parts) @ weights[p + "attn.c_proj.weight"]
                         + weights[p + "attn.c_proj.bias"])
        x = [v + _gelu(_layer_norm(v, weights[p + "ln_2.weight"], weights[p + "ln_2.bias"])
                       @ weights[p + "mlp.c_fc.weight"] + weights[p + "mlp.c_fc.bias"])
             @ weights[p + "mlp.c_proj.weight"] + weights[p + "mlp.c_proj.bias"] for v in mixed]
    return np.array([_layer_norm(v, weights["ln_f.weight"], weights["ln_f.bias"]) @ weights["wte.weight"].T
                     for v in x])
