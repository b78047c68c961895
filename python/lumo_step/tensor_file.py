"""Reads the tensors of a safetensors file into numpy arrays, without the safetensors package.

The format: an 8-byte little-endian header size, a JSON header naming each tensor's dtype,
shape and byte range, then the data. Arrays are read-only views of a memory map, so a
model's weights are paged in as they are used rather than copied.
"""

from __future__ import annotations

import json
import math
import os
from pathlib import Path

import numpy as np

_DTYPES = {"F64": np.float64, "F32": np.float32, "F16": np.float16, "I64": np.int64,
           "I32": np.int32, "I16": np.int16, "I8": np.int8, "U8": np.uint8, "BOOL": np.bool_}


def read_safetensors(path: str | Path) -> dict[str, np.ndarray]:
    """Every tensor of the file by name; bfloat16 tensors are widened to float32.

    Raises ValueError for a file that is not a well-formed safetensors file."""
    size = os.path.getsize(path)
    with open(path, "rb") as file:
        prefix = file.read(8)
        if len(prefix) < 8:
            raise ValueError(f"{path}: not a safetensors file (too short)")
        header_size = int.from_bytes(prefix, "little")
        if header_size > size - 8:
            raise ValueError(f"{path}: not a safetensors file (header size {header_size})")
        try:
            header = json.loads(file.read(header_size))
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as error:
            raise ValueError(f"{path}: not a safetensors file ({error})") from None
    if not isinstance(header, dict):
        raise ValueError(f"{path}: not a safetensors file (header is not an object)")
    data_size = size - 8 - header_size
    data = (np.memmap(path, dtype=np.uint8, mode="r", offset=8 + header_size)
            if data_size else np.zeros(0, dtype=np.uint8))
    return {name: _tensor(path, name, info, data) for name, info in header.items()
            if name != "__metadata__"}


def _tensor(path: str | Path, name: str, info: object, data: np.ndarray) -> np.ndarray:
    try:
        kind, shape, (begin, end) = info["dtype"], list(info["shape"]), info["data_offsets"]  # type: ignore[index]
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{path}: tensor {name!r} has a malformed entry") from None
    if not all(type(n) is int and n >= 0 for n in [*shape, begin, end]):
        raise ValueError(f"{path}: tensor {name!r} has a malformed entry")
    if not isinstance(kind, str) or (kind != "BF16" and kind not in _DTYPES):
        raise ValueError(f"{path}: tensor {name!r} has an unsupported dtype {kind!r}")
    itemsize = 2 if kind == "BF16" else np.dtype(_DTYPES[kind]).itemsize
    if not begin <= end <= len(data) or end - begin != math.prod(shape) * itemsize:
        raise ValueError(f"{path}: tensor {name!r} lies outside the file or has the wrong size")
    raw = data[begin:end]
    if kind == "BF16":  # the upper half of a float32
        return (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32).reshape(shape)
    return raw.view(_DTYPES[kind]).reshape(shape)
