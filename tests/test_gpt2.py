"""The numpy GPT-2 against a from-scratch forward pass, and the safetensors reader."""

from __future__ import annotations

import dataclasses
import json

import numpy as np
import pytest

from lumo_step.gpt2 import GPT2
from lumo_step.tensor_file import read_safetensors
from tiny_gpt2 import TINY, naive_logits, tiny_model, tiny_weights, write_safetensors

TOKENS = np.array([3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4])


@pytest.mark.parametrize("chunks", [[20], [1] * 20, [7, 1, 9, 3]])
def test_a_session_gives_the_from_scratch_logits_however_the_tokens_are_fed(chunks):
    session = tiny_model().session()
    ends = np.cumsum(chunks)
    logits = np.concatenate([session.forward(TOKENS[end - n:end]) for n, end in zip(chunks, ends)])
    assert session.length == len(TOKENS)
    np.testing.assert_allclose(logits, naive_logits(tiny_weights(), TINY, TOKENS), atol=1e-10)


def test_truncate_forgets_the_tokens_after_the_cut():
    session = tiny_model().session(32)
    assert session.forward(TOKENS[:0]).shape == (0, 11) and session.length == 0
    session.forward(TOKENS[:12])
    session.truncate(5)
    logits = session.forward(TOKENS[12:])
    expected = naive_logits(tiny_weights(), TINY, np.concatenate([TOKENS[:5], TOKENS[12:]]))
    np.testing.assert_allclose(logits, expected[5:], atol=1e-10)


def test_float32_weights_stay_float32_and_agree():
    logits = tiny_model(np.float32).session().forward(TOKENS)
    assert logits.dtype == np.float32
    np.testing.assert_allclose(logits, naive_logits(tiny_weights(), TINY, TOKENS), atol=1e-3)


def test_a_checkpoint_directory_loads_with_or_without_the_transformer_prefix(tmp_path):
    weights = tiny_weights()
    config = {"n_layer": 2, "n_head": 2, "n_embd": 8, "n_positions": 256, "vocab_size": 11,
              "layer_norm_epsilon": 1e-5, "model_type": "gpt2"}
    (tmp_path / "config.json").write_text(json.dumps(config))
    tensors = {("transformer." if i % 2 else "") + name: ("F64", list(array.shape), array.tobytes())
               for i, (name, array) in enumerate(weights.items())}
    write_safetensors(tmp_path / "model.safetensors", tensors)
    loaded = GPT2.from_directory(tmp_path, np.float64)
    assert loaded.config == TINY
    np.testing.assert_array_equal(loaded.session().forward(TOKENS), tiny_model().session().forward(TOKENS))


def test_safetensors_dtypes_decode_as_written(tmp_path):
    path = tmp_path / "t.safetensors"
    write_safetensors(path, {
        "bf16": ("BF16", [3], np.array([0x3F80, 0xC000, 0x3E80], dtype="<u2").tobytes()),  # 1, -2, 0.25
        "f16": ("F16", [2], np.array([0.5, -3.0], dtype="<f2").tobytes()),
        "i64": ("I64", [2, 2], np.array([[1, -2], [3, 2**40]], dtype="<i8").tobytes()),
        "empty": ("F32", [0, 4], b""),
    })
    read = read_safetensors(path)
    np.testing.assert_array_equal(read["bf16"], np.array([1.0, -2.0, 0.25], dtype=np.float32))
    assert read["bf16"].dtype == np.float32 and read["f16"].dtype == np.float16
    np.testing.assert_array_equal(read["f16"], [0.5, -3.0])
    np.testing.assert_array_equal(read["i64"], [[1, -2], [3, 2**40]])
    assert read["empty"].shape == (0, 4)


def _header(entries, data=b""):
    encoded = json.dumps(entries).encode()
    return len(encoded).to_bytes(8, "little") + encoded + data


@pytest.mark.parametrize("content, message", [
    (b"\x01\x02", "too short"),
    ((10**9).to_bytes(8, "little") + b"{}", "header size"),
    ((2).to_bytes(8, "little") + b"\xff\xfe", "not a safetensors file"),
    (_header([1, 2]), "header is not an object"),
    (_header({"a": {"dtype": "F32", "shape": [2]}}), "malformed entry"),
    (_header({"a": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}}, b"\0" * 4), "malformed entry"),
    (_header({"a": {"dtype": "C64", "shape": [1], "data_offsets": [0, 8]}}, b"\0" * 8), "unsupported dtype"),
    (_header({"a": {"dtype": ["F32"], "shape": [1], "data_offsets": [0, 4]}}, b"\0" * 4), "unsupported dtype"),
    ((200000).to_bytes(8, "little") + b"[" * 100000 + b"]" * 100000, "not a safetensors file"),
    (_header({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}, b"\0" * 4), "outside the file"),
    (_header({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}}, b"\0" * 8), "wrong size"),
])
def test_malformed_safetensors_files_are_refused(tmp_path, content, message):
    path = tmp_path / "bad.safetensors"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        read_safetensors(path)


def test_model_and_session_refuse_what_they_cannot_hold():
    weights = tiny_weights()
    with pytest.raises(ValueError, match="the weights have no 'h.1.ln_2.bias'"):
        GPT2(TINY, {k: v for k, v in weights.items() if k != "h.1.ln_2.bias"})
    with pytest.raises(ValueError, match=r"'wpe.weight' has shape \(255, 8\), expected \(256, 8\)"):
        GPT2(TINY, {**weights, "wpe.weight": weights["wpe.weight"][:255]})
    with pytest.raises(ValueError, match="sizes must be positive"):
        GPT2(dataclasses.replace(TINY, n_head=0), weights)
    with pytest.raises(ValueError, match="n_embd must be a multiple of n_head"):
        GPT2(dataclasses.replace(TINY, n_head=3), weights)
    model = tiny_model()
    for capacity in (0, 257):
        with pytest.raises(ValueError, match=r"capacity must be in \[1, 256\]"):
            model.session(capacity)
    session = model.session(4)
    with pytest.raises(ValueError, match="holds at most 4 tokens"):
        session.forward(TOKENS[:5])
    for bad in ([11], [-1]):
        with pytest.raises(ValueError, match=r"tokens must be in \[0, 11\)"):
            session.forward(np.array(bad))
    assert session.length == 0
    session.forward(TOKENS[:2])
    with pytest.raises(ValueError, match=r"length must be in \[0, 2\]"):
        session.truncate(3)


@pytest.mark.parametrize("config, message", [
    ({"model_type": "bert", "n_layer": 2}, "a 'bert' checkpoint, not GPT-2"),
    ({"n_layer": 2, "n_head": 2, "n_embd": 8}, "no n_positions, vocab_size"),
])
def test_a_config_that_is_not_gpt2s_is_refused(tmp_path, config, message):
    (tmp_path / "config.json").write_text(json.dumps(config))
    with pytest.raises(ValueError, match=message):
        GPT2.from_directory(tmp_path)
