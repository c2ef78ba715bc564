#!/usr/bin/env python3
"""Golden outputs of a tiny diffusion transformer, computed with numpy in float32
straight from the model's equations (rotary tables, attention, modulated blocks,
patching and padding), independently of the C++ engine.

Weights and inputs are not stored: both sides fill them from the same formula,
pattern(n, phase)[i] = sin(0.9 * (i mod 97) + phase) in float32, where the phase of
the k-th parameter in sorted path order is 0.37 * k.

Rerun (cheap, a second):  python3 scripts/make_transformer_golden.py
Writes tests/data/transformer/tiny_transformer_golden.json.
Produced with Python 3.11, numpy 2.4.
"""

import json
import math
import os

import numpy as np

f32 = np.float32

DIM, HEADS, IN_CH, CAP_FEAT = 64, 2, 16, 32
N_LAYERS, N_REFINER = 2, 1
NORM_EPS, THETA, T_SCALE = 1e-5, 256.0, 1000.0
AXES_DIMS, AXES_LENS = [8, 12, 12], [1536, 512, 512]
HEAD_DIM = DIM // HEADS
ADALN = min(DIM, 256)
HIDDEN = int(f32(DIM) / f32(3) * f32(8))


def pattern(n, phase):
    i = (np.arange(n) % 97).astype(f32)
    return np.sin(i * f32(0.9) + f32(phase)).astype(f32)


def parameter_shapes():
    s = {
        "t_embedder.mlp.0.weight": [1024, 256], "t_embedder.mlp.0.bias": [1024],
        "t_embedder.mlp.2.weight": [ADALN, 1024], "t_embedder.mlp.2.bias": [ADALN],
        "all_x_embedder.2-1.weight": [DIM, 4 * IN_CH], "all_x_embedder.2-1.bias": [DIM],
        "all_final_layer.2-1.linear.weight": [4 * IN_CH, DIM], "all_final_layer.2-1.linear.bias": [4 * IN_CH],
        "all_final_layer.2-1.adaLN_modulation.1.weight": [DIM, ADALN],
        "all_final_layer.2-1.adaLN_modulation.1.bias": [DIM],
        "capEmbedNorm.weight": [CAP_FEAT],
        "capEmbedLinear.weight": [DIM, CAP_FEAT], "capEmbedLinear.bias": [DIM],
    }
    blocks = [("noise_refiner", N_REFINER, True), ("context_refiner", N_REFINER, False), ("layers", N_LAYERS, True)]
    for stack, count, modulated in blocks:
        for b in range(count):
            p = f"{stack}.{b}."
            for name in ["to_q", "to_k", "to_v", "to_out.0"]:
                s[p + f"attention.{name}.weight"] = [DIM, DIM]
            s[p + "attention.norm_q.weight"] = [HEAD_DIM]
            s[p + "attention.norm_k.weight"] = [HEAD_DIM]
            if modulated:
                s[p + "adaLN_modulation.0.weight"] = [4 * DIM, ADALN]
                s[p + "adaLN_modulation.0.bias"] = [4 * DIM]
            for name in ["attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"]:
                s[p + name + ".weight"] = [DIM]
            s[p + "feed_forward.w1.weight"] = [HIDDEN, DIM]
            s[p + "feed_forward.w2.weight"] = [DIM, HIDDEN]
            s[p + "feed_forward.w3.weight"] = [HIDDEN, DIM]
    return s


def make_weights(shapes):
    weights = {}
    for k, path in enumerate(sorted(shapes)):
        shape = shapes[path]
        v = pattern(int(np.prod(shape)), 0.37 * k).reshape(shape)
        if len(shape) == 2:
            v = v * (f32(1) / np.sqrt(f32(shape[1])))
        elif "norm" in path:
            v = f32(1) + f32(0.1) * v
        else:
            v = f32(0.1) * v
        weights[path] = v.astype(f32)
    return weights


def linear(W, x, base, bias=True):
    y = x @ W[base + ".weight"].T
    return y + W[base + ".bias"] if bias else y


def rms_norm(x, w, eps=NORM_EPS):
    return (x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + f32(eps)) * w).astype(f32)


def silu(x):
    return x / (f32(1) + np.exp(-x))


def rope_tables(ids):
    parts = []
    for axis, (d, n) in enumerate(zip(AXES_DIMS, AXES_LENS)):
        j = np.arange(d // 2, dtype=f32)
        freqs = np.power(f32(THETA), -(j * f32(2.0)) / f32(d))
        angles = np.outer(np.arange(n, dtype=f32), freqs)
        table = np.stack([np.cos(angles), np.sin(angles)], -1)
        parts.append(table[ids[:, axis]])
    return np.concatenate(parts, 1).astype(f32)


def rotate(x, freqs):
    L = freqs.shape[0]
    cos = freqs[:, :, 0].reshape(1, L, 1, -1)
    sin = freqs[:, :, 1].reshape(1, L, 1, -1)
    a, b = x[..., 0::2], x[..., 1::2]
    return np.stack([a * cos - b * sin, a * sin + b * cos], -1).reshape(x.shape)


def attention(W, p, x, freqs):
    B, L, _ = x.shape
    q = linear(W, x, p + "to_q", False).reshape(B, L, HEADS, HEAD_DIM)
    k = linear(W, x, p + "to_k", False).reshape(B, L, HEADS, HEAD_DIM)
    v = linear(W, x, p + "to_v", False).reshape(B, L, HEADS, HEAD_DIM)
    q = rms_norm(q, W[p + "norm_q.weight"])
    k = rms_norm(k, W[p + "norm_k.weight"])
    q, k = rotate(q, freqs), rotate(k, freqs)
    q, k, v = (t.transpose(0, 2, 1, 3) for t in (q, k, v))
    scores = (q @ k.transpose(0, 1, 3, 2)) * f32(1 / math.sqrt(HEAD_DIM))
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    o = (scores / scores.sum(-1, keepdims=True)) @ v
    return linear(W, o.transpose(0, 2, 1, 3).reshape(B, L, DIM), p + "to_out.0", False)


def feed_forward(W, p, x):
    return linear(W, silu(linear(W, x, p + "w1", False)) * linear(W, x, p + "w3", False), p + "w2", False)


def block(W, p, x, freqs, cond):
    n = lambda name, t: rms_norm(t, W[p + name + ".weight"])
    if cond is None:
        h = x + n("attention_norm2", attention(W, p + "attention.", n("attention_norm1", x), freqs))
        return h + n("ffn_norm2", feed_forward(W, p + "feed_forward.", n("ffn_norm1", h)))
    m = linear(W, cond, p + "adaLN_modulation.0")
    c0, c1, c2, c3 = (m[:, i * DIM:(i + 1) * DIM][:, None, :] for i in range(4))
    a = attention(W, p + "attention.", n("attention_norm1", x) * (1 + c0), freqs)
    h = x + np.tanh(c1) * n("attention_norm2", a)
    f = feed_forward(W, p + "feed_forward.", n("ffn_norm1", h) * (1 + c2))
    return h + np.tanh(c3) * n("ffn_norm2", f)


def timestep_embedding(t):
    k = np.arange(128).astype(f32)
    freqs = np.exp(-f32(math.log(10000)) * k / f32(128))
    args = t[:, None] * freqs[None]
    return np.concatenate([np.cos(args), np.sin(args)], -1).astype(f32)


def forward(W, latents, timestep, prompt, x_pad, cap_pad):
    if latents.ndim == 4:
        latents = latents[:, :, None]
    B, C, F, H, Wd = latents.shape
    ft, ht, wt = F, H // 2, Wd // 2
    image_tokens = ft * ht * wt
    cap_len = prompt.shape[1]
    cap_pad_n = (-cap_len) % 32
    img_pad_n = (-image_tokens) % 32
    cap_seq = cap_len + cap_pad_n

    # Position ids: caption (i + 1, 0, 0) padding included; image (cap_seq + 1 + f, h, w);
    # every image padding token (0, 0, 0), as the published weights were trained.
    cap_ids = np.array([[i + 1, 0, 0] for i in range(cap_seq)])
    img_ids = [[cap_seq + 1 + f, h, w] for f in range(ft) for h in range(ht) for w in range(wt)]
    img_ids = np.array(img_ids + [[0, 0, 0]] * img_pad_n)
    cap_freqs, img_freqs = rope_tables(cap_ids), rope_tables(img_ids)
    unified_freqs = np.concatenate([img_freqs, cap_freqs], 0)

    t = timestep * f32(T_SCALE)
    temb = linear(W, silu(linear(W, timestep_embedding(t), "t_embedder.mlp.0")), "t_embedder.mlp.2")

    cap = np.concatenate([prompt, np.repeat(prompt[:, -1:], cap_pad_n, 1)], 1)
    cap = linear(W, rms_norm(cap, W["capEmbedNorm.weight"]), "capEmbedLinear")
    if cap_pad is not None and cap_pad_n:
        cap[:, cap_len:] = cap_pad

    # Patches: token (f, h, w), features by patch row, patch column, channel.
    x = np.zeros((B, image_tokens, 4 * C), f32)
    for f in range(ft):
        for h in range(ht):
            for w in range(wt):
                patch = latents[:, :, f, 2 * h:2 * h + 2, 2 * w:2 * w + 2]  # [B, C, 2, 2]
                x[:, (f * ht + h) * wt + w] = patch.transpose(0, 2, 3, 1).reshape(B, -1)
    x = np.concatenate([x, np.repeat(x[:, -1:], img_pad_n, 1)], 1)
    x = linear(W, x, "all_x_embedder.2-1")
    if x_pad is not None and img_pad_n:
        x[:, image_tokens:] = x_pad

    for b in range(N_REFINER):
        x = block(W, f"noise_refiner.{b}.", x, img_freqs, temb)
    for b in range(N_REFINER):
        cap = block(W, f"context_refiner.{b}.", cap, cap_freqs, None)
    u = np.concatenate([x, cap], 1)
    for b in range(N_LAYERS):
        u = block(W, f"layers.{b}.", u, unified_freqs, temb)

    y = u[:, :image_tokens]
    mean = y.mean(-1, keepdims=True)
    var = ((y - mean) ** 2).mean(-1, keepdims=True)
    scale = 1 + linear(W, silu(temb), "all_final_layer.2-1.adaLN_modulation.1")
    y = linear(W, (y - mean) / np.sqrt(var + f32(1e-6)) * scale[:, None], "all_final_layer.2-1.linear")

    out = np.zeros((B, IN_CH, H, Wd), f32)
    for h in range(ht):
        for w in range(wt):
            out[:, :, 2 * h:2 * h + 2, 2 * w:2 * w + 2] = y[:, h * wt + w].reshape(B, 2, 2, IN_CH).transpose(0, 3, 1, 2)
    return out


CASES = [
    # name, latent shape, prompt shape, timestep, pad tokens set
    ("padTokens", [2, 16, 6, 10], [2, 5, CAP_FEAT], [0.3, 0.7], True),
    ("noPadTokens", [1, 16, 1, 4, 6], [1, 3, CAP_FEAT], [0.5], False),
    ("sharedTimestepNoCaptionPadding", [2, 16, 4, 4], [2, 32, CAP_FEAT], [0.25], True),
    # 5 x 7 = 35 image tokens: 29 padding tokens, the shape of most custom sizes.
    ("paddedImageTokens", [1, 16, 10, 14], [1, 7, CAP_FEAT], [0.4], True),
    # 8 x 8 = 64 image tokens: no image padding at all.
    ("noImagePadding", [1, 16, 16, 16], [1, 9, CAP_FEAT], [0.6], True),
]


def main():
    np.seterr(all="raise")
    shapes = parameter_shapes()
    W = make_weights(shapes)
    cases = []
    for name, latent_shape, prompt_shape, timestep, pads in CASES:
        latents = pattern(int(np.prod(latent_shape)), 11.0).reshape(latent_shape)
        prompt = (f32(2) * pattern(int(np.prod(prompt_shape)), 12.0)).reshape(prompt_shape)
        x_pad = pattern(DIM, 13.0) if pads else None
        cap_pad = pattern(DIM, 14.0) if pads else None
        out = forward(W, latents, np.array(timestep, f32), prompt, x_pad, cap_pad)
        cases.append({"name": name, "latentShape": latent_shape, "promptShape": prompt_shape,
                      "timestep": timestep, "padTokens": pads,
                      "output": [float(v) for v in out.reshape(-1)]})
    golden = {"parameters": shapes, "cases": cases}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "transformer", "tiny_transformer_golden.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(golden, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
