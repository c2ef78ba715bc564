#!/usr/bin/env python3
"""Writes the safetensors goldens the reader tests replay.

An independent writer (Python's safetensors package) stores seeded numpy
tensors of every element type it can make without torch; a JSON file beside it
lists each tensor's dtype, shape, absolute data offset, byte count and bytes
(hex), taken from the written file's own header.

Rerun (about a second):
    python3 -m venv /tmp/st-venv && /tmp/st-venv/bin/pip install safetensors numpy
    /tmp/st-venv/bin/python scripts/make_safetensors_goldens.py
Goldens produced with safetensors 0.8.0 and numpy 2.4.6.
"""
import json
import pathlib
import struct

import numpy as np
from safetensors.numpy import save_file

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "safetensors"


def main():
    rng = np.random.default_rng(4)
    tensors = {
        "layers.0.weight": rng.standard_normal((3, 4)).astype(np.float32),
        "layers.0.bias": rng.standard_normal((3,)).astype(np.float16),
        "double": rng.standard_normal((2, 1, 2)).astype(np.float64),
        "ids": rng.integers(-1000, 1000, (5,)).astype(np.int64),
        "int32": rng.integers(-1000, 1000, (2, 2)).astype(np.int32),
        "int16": rng.integers(-1000, 1000, (3,)).astype(np.int16),
        "int8": rng.integers(-100, 100, (4,)).astype(np.int8),
        "packed": rng.integers(0, 2**32 - 1, (2, 3), dtype=np.uint64).astype(np.uint32),
        "uint16": rng.integers(0, 60000, (2,)).astype(np.uint16),
        "uint64": rng.integers(0, 2**62, (2,), dtype=np.uint64),
        "bytes": rng.integers(0, 255, (7,)).astype(np.uint8),
        "mask": rng.integers(0, 2, (2, 3)).astype(np.bool_),
        "scalar": np.array(2.5, dtype=np.float32),
        "empty": np.zeros((0,), dtype=np.float32),
    }
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / "golden.safetensors"
    save_file(tensors, str(path), metadata={"format": "np", "note": "golden"})

    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n])
    expected = {"metadata": header.pop("__metadata__"), "tensors": {}}
    for name, entry in sorted(header.items()):
        begin, end = entry["data_offsets"]
        expected["tensors"][name] = {
            "dtype": entry["dtype"],
            "shape": entry["shape"],
            "data_offset": 8 + n + begin,
            "byte_count": end - begin,
            "hex": raw[8 + n + begin : 8 + n + end].hex(),
        }
    (OUT / "golden.json").write_text(json.dumps(expected, indent=2, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
