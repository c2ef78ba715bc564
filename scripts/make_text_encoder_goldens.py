#!/usr/bin/env python3
"""Writes the text encoder's golden files from transformers' Qwen3 model.

A tiny Qwen3 decoder (grouped-query attention, head size other than
hidden/heads, tied embeddings) gets seeded random weights, nothing downloaded.
Written to tests/data/text_encoder/:
  qwen3_tiny_config.json         the text_encoder/config.json keys
  qwen3_tiny.safetensors         the weights under their checkpoint names ("model.…")
  qwen3_tiny_golden.safetensors  inputs and expected outputs:
    ids_a [1,5], ids_b [1,9]          two prompts
    hidden_a [5,H], hidden_b [9,H]    each prompt run alone: hidden_states[-2]
                                      (output of the second-to-last layer, before the final norm)
    causal_ids [1,7], causal_logits [1,7,V]  one causal pass
    greedy_prompt [1,6], greedy_tokens [12]  greedy generation, no end token

Rerun (any machine with PyPI):
  python3 -m venv /tmp/venv && /tmp/venv/bin/pip install torch transformers safetensors numpy
  /tmp/venv/bin/python scripts/make_text_encoder_goldens.py
Produced with the versions printed into qwen3_tiny_config.json ("_generated_by").
"""
import json
import pathlib

import torch
import transformers
from safetensors.torch import save_file
from transformers import Qwen3Config, Qwen3ForCausalLM

out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "text_encoder"
out.mkdir(parents=True, exist_ok=True)

torch.manual_seed(7)
config = Qwen3Config(
    vocab_size=96,
    hidden_size=32,
    intermediate_size=48,
    num_hidden_layers=3,
    num_attention_heads=4,
    num_key_value_heads=2,
    head_dim=12,
    rope_theta=5000.0,
    rms_norm_eps=1e-6,
    max_position_embeddings=128,
    tie_word_embeddings=True,
    attention_bias=False,
    bos_token_id=None,
    eos_token_id=None,
    pad_token_id=None,
)
config._attn_implementation = "eager"
model = Qwen3ForCausalLM(config).float().eval()

# Seeded weights large enough that attention is far from uniform; norms away from 1.
with torch.no_grad():
    for name, p in model.named_parameters():
        if name.endswith("norm.weight"):
            p.copy_(1.0 + 0.3 * torch.randn_like(p))
        elif "embed_tokens" in name:
            p.copy_(torch.randn_like(p))
        else:
            p.copy_(0.3 * torch.randn_like(p))

weights = {k: v.contiguous() for k, v in model.state_dict().items() if k != "lm_head.weight"}
save_file(weights, str(out / "qwen3_tiny.safetensors"))

ids_a = torch.randint(0, config.vocab_size, (1, 5))
ids_b = torch.randint(0, config.vocab_size, (1, 9))
causal_ids = torch.randint(0, config.vocab_size, (1, 7))
greedy_prompt = torch.randint(0, config.vocab_size, (1, 6))

with torch.no_grad():
    hidden_a = model.model(input_ids=ids_a, output_hidden_states=True).hidden_states[-2][0]
    hidden_b = model.model(input_ids=ids_b, output_hidden_states=True).hidden_states[-2][0]
    causal_logits = model(input_ids=causal_ids).logits
    generated = model.generate(
        greedy_prompt,
        attention_mask=torch.ones_like(greedy_prompt),
        max_new_tokens=12,
        min_new_tokens=12,
        do_sample=False,
        eos_token_id=None,
        pad_token_id=0,
    )
greedy_tokens = generated[0, greedy_prompt.shape[1]:]

i32 = lambda t: t.to(torch.int32).contiguous()
save_file(
    {
        "ids_a": i32(ids_a),
        "ids_b": i32(ids_b),
        "hidden_a": hidden_a.contiguous(),
        "hidden_b": hidden_b.contiguous(),
        "causal_ids": i32(causal_ids),
        "causal_logits": causal_logits.contiguous(),
        "greedy_prompt": i32(greedy_prompt),
        "greedy_tokens": i32(greedy_tokens),
    },
    str(out / "qwen3_tiny_golden.safetensors"),
)

keys = ["hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "intermediate_size",
        "max_position_embeddings", "vocab_size", "rms_norm_eps", "head_dim"]
record = {k: getattr(config, k) for k in keys}
# Newer transformers keep the rotary base under rope_parameters.
rope = getattr(config, "rope_parameters", None) or {}
record["rope_theta"] = rope.get("rope_theta", getattr(config, "rope_theta", None))
record["_generated_by"] = f"torch {torch.__version__}, transformers {transformers.__version__}"
(out / "qwen3_tiny_config.json").write_text(json.dumps(record, indent=2) + "\n")
print("wrote", out, "greedy:", greedy_tokens.tolist())
