#!/usr/bin/env python3
"""Writes the tokenizer goldens under tests/data/tokenizer/.

A small byte-level BPE tokenizer is trained with Hugging Face `tokenizers` on a
fixed corpus, with the Qwen2 pre-tokenizer (NFC, a Split on Qwen2's regular
expression, then ByteLevel) and ChatML special tokens. It is written in both
forms a model snapshot can carry:

  bpe/   tokenizer.json + tokenizer_config.json (with a Qwen-style chat template)
  pair/  vocab.json + merges.txt + added_tokens.json + tokenizer_config.json

goldens.json then records, for a table of texts, the ids `tokenizers` gives for
each form (the pair form loaded as a plain ByteLevel pre-tokenizer with its own
regex and no normalizer), the decoded text, and the chat template rendered by
jinja2 as transformers renders chat templates (trim_blocks, lstrip_blocks,
loop controls, its tojson and raise_exception) with the ids of the rendering.

Rerun (nothing else needed; training is deterministic):
  python3 -m venv /tmp/venv && /tmp/venv/bin/pip install tokenizers==0.23.3 jinja2==3.1.6
  /tmp/venv/bin/python scripts/make_tokenizer_goldens.py
Produced with tokenizers 0.23.3 and jinja2 3.1.6.
"""

import json
import os
import pathlib

import jinja2
from jinja2.ext import loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment
from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, trainers

ROOT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "tokenizer"

QWEN2_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)

SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
EXTRA_SPECIAL = ["<|vision_start|>", "<|vision_end|>", "<|image_pad|>"]

CORPUS = [
    "The quick brown fox jumps over the lazy dog. It's a sunny day, isn't it? We'll see.",
    "A watercolor painting of a lighthouse at dusk, with soft orange light and calm waves.",
    "Describe the key features of the input image (color, shape, size, texture, objects, background),",
    "then explain how the user's text instruction should alter or modify the image.",
    "Generate a new image that meets the user's requirements while maintaining consistency.",
    "一只可爱的小猫坐在窗台上，阳光洒在它的身上。城市的夜景非常美丽。",
    "你好，世界！今天天气很好。我们去公园散步吧。",
    "Numbers 12345 and 2024-01-31, prices $19.99, ratios 3:2 and 16:9.",
    "Emoji 😀🎉👍 and families 👨‍👩‍👧‍👦 and flags 🇫🇷🇯🇵.",
    "def main():\n    print('hello')\n\treturn 0\n\n\nclass Foo:\n    pass\n",
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n",
    "Café résumé naïve coöperate façade jalapeño.",
    "I'M SURE YOU'RE RIGHT, THEY'VE GONE AND WE'D LEFT.",
] * 4

TEXTS = [
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "It's I'm you're they've we'll he'd DON'T",
    "一只可爱的小猫坐在窗台上",
    "混合 English 和中文 text。",
    "😀🎉 👨‍👩‍👧‍👦 🇫🇷",
    "1234567890 and 3.14159 and 2024-01-31",
    "   leading spaces and trailing   ",
    "tabs\tand\t\tmore",
    "line one\nline two\n\nline four\r\nend",
    "\n\n",
    "Cafe\u0301 and Café",
    "<|im_start|>user\nA cat on a sofa<|im_end|>\n<|im_start|>assistant\n",
    "<|endoftext|><|im_end|>",
    "x<|vision_start|><|image_pad|><|vision_end|>y",
    "<think>\nreasoning\n</think>\n\nanswer",
    "before <mask> after",
    "rare ꙮ glyph and 𝔘𝔫𝔦𝔠𝔬𝔡𝔢",
    "",
    " ",
    "a",
    "!!!??? ... ---",
]

# Texts for which the two forms split alike (no NFC difference, no newline runs).
SHARED_TEXTS = [
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "It's you're they've we'll he'd",
    "一只可爱的小猫坐在窗台上",
    "😀🎉 👍",
    "prices $19.99 today",
    "<|im_start|>user\nA cat<|im_end|>",
    "x<|vision_start|><|image_pad|><|vision_end|>y",
]

CHAT_TEMPLATE = """{%- if tools %}
    {{- '<|im_start|>system\\n' }}
    {%- if messages[0].role == 'system' %}
        {{- messages[0].content + '\\n\\n' }}
    {%- endif %}
    {{- "# Tools\\n\\n<tools>" }}
    {%- for tool in tools %}
        {{- "\\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\\n</tools><|im_end|>\\n" }}
{%- else %}
    {%- if messages[0].role == 'system' %}
        {{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}
    {%- endif %}
{%- endif %}
{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.multi_step_tool and message.role == "user" and message.content is string and not(message.content.startswith('<tool_response>') and message.content.endswith('</tool_response>')) %}
        {%- set ns.multi_step_tool = false %}
        {%- set ns.last_query_index = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}
        {%- set content = message.content %}
    {%- else %}
        {%- set content = '' %}
    {%- endif %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\\n' + content + '<|im_end|>' + '\\n' }}
    {%- elif message.role == "assistant" %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- else %}
            {%- if '</think>' in content %}
                {%- set reasoning_content = content.split('</think>')[0].rstrip('\\n').split('<think>')[-1].lstrip('\\n') %}
                {%- set content = content.split('</think>')[-1].lstrip('\\n') %}
            {%- endif %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index %}
            {%- if loop.last or (not loop.last and reasoning_content) %}
                {{- '<|im_start|>' + message.role + '\\n<think>\\n' + reasoning_content.strip('\\n') + '\\n</think>\\n\\n' + content.lstrip('\\n') }}
            {%- else %}
                {{- '<|im_start|>' + message.role + '\\n' + content }}
            {%- endif %}
        {%- else %}
            {{- '<|im_start|>' + message.role + '\\n' + content }}
        {%- endif %}
        {{- '<|im_end|>\\n' }}
    {%- elif message.role == "tool" %}
        {%- if loop.first or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\\n<tool_response>\\n' }}
        {{- content }}
        {{- '\\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\\n\\n</think>\\n\\n' }}
    {%- endif %}
{%- endif %}
"""

# A template exercising the rest of the renderer: macros, filters, slices, loop
# variables, tests, dict iteration, whitespace control and lstrip/trim of blocks.
FEATURE_TEMPLATE = """{# a comment line #}
{% macro tag(role, body='') -%}
[{{ role | upper }}:{{ body | trim }}]
{%- endmacro %}
{% for message in messages if message.role != 'ignored' %}
  {% if loop.first %}first {% elif loop.last %}last {% else %}mid {% endif %}{{ loop.index }}/{{ loop.length }}
  {{ tag(message.role, message.content) }} {{ message.content[:3] }}|{{ message.content[-2:] }}|{{ message.content | length }}
{% endfor %}
{% set words = 'a,b,,c'.split(',') %}{{ words | join('-') }} {{ words | length }} {{ ' x y  '.split() }}
{% for k, v in {'one': 1, 'two': [1, 2]}.items() %}{{ k }}={{ v | tojson }};{% endfor %}
{{ none is none }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 1.5 * 2 }} {{ 'abc' ~ 5 }} {{ [1, 2] + [3] }} {{ undefined_name | default('dflt') }}
{{ 'yes' if 'b' in 'abc' else 'no' }} {{ 3 not in [1, 2] }} {{ messages | length > 1 and messages[0].role == 'system' }}
{{- '  end  ' -}}
{% for i in range(5) %}{% if i == 1 %}{% continue %}{% endif %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfor %}
  {%+ if true %}kept{% endif +%}
{{ {'a': 'x', 'b': [1, None, True]} | tojson }} {{ {'a': 'é'} | tojson(indent=2) }}
"""

CHAT_CASES = [
    [{"role": "user", "content": "A red bicycle leaning on a brick wall"}],
    [{"role": "system", "content": "You rewrite prompts."}, {"role": "user", "content": "一只猫"}],
    [
        {"role": "system", "content": "S"},
        {"role": "user", "content": "first"},
        {"role": "assistant", "content": "<think>\nplan\n</think>\n\nreply"},
        {"role": "user", "content": "second"},
    ],
    [
        {"role": "user", "content": "q"},
        {"role": "assistant", "content": "a1"},
        {"role": "tool", "content": "r1"},
        {"role": "tool", "content": "r2"},
    ],
    [{"role": "user", "content": ""}],
]

FEATURE_CASES = [
    [{"role": "system", "content": "  You help.  "}, {"role": "ignored", "content": "x"}, {"role": "user", "content": "héllo wörld"}],
    [{"role": "user", "content": "solo"}],
]


def environment():
    # The chat-template environment of transformers (its sandbox, block trimming,
    # loop controls, its own tojson and raise_exception).
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    return env


def train():
    tok = Tokenizer(models.BPE(ignore_merges=False))
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.Sequence(
        [
            pre_tokenizers.Split(Regex(QWEN2_PATTERN), behavior="isolated", invert=False),
            pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=False, use_regex=False),
        ]
    )
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=700,
        min_frequency=2,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        special_tokens=[AddedToken(t, special=True, normalized=False) for t in SPECIAL],
        show_progress=False,
    )
    tok.train_from_iterator(CORPUS, trainer)
    tok.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in EXTRA_SPECIAL])
    tok.add_special_tokens([AddedToken("<mask>", special=True, normalized=False, lstrip=True, rstrip=False)])
    tok.add_tokens([AddedToken("<think>", special=False, normalized=False), AddedToken("</think>", special=False, normalized=False)])
    return tok


def pair_tokenizer(vocab, merges, added):
    tok = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=True, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    for content, _ in sorted(added.items(), key=lambda kv: kv[1]):
        tok.add_special_tokens([AddedToken(content, special=True, normalized=False, lstrip=False, rstrip=False)])
    return tok


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")


def main():
    tok = train()
    config = {
        "add_prefix_space": False,
        "bos_token": None,
        "eos_token": "<|im_end|>",
        "pad_token": "<|endoftext|>",
        "model_max_length": 131072,
        "tokenizer_class": "Qwen2Tokenizer",
        "chat_template": CHAT_TEMPLATE,
    }
    (ROOT / "bpe").mkdir(parents=True, exist_ok=True)
    tok.save(str(ROOT / "bpe" / "tokenizer.json"))
    write_json(ROOT / "bpe" / "tokenizer_config.json", config)

    # The same vocabulary as vocab.json + merges.txt + added_tokens.json.
    data = json.loads(tok.to_str())
    vocab = data["model"]["vocab"]
    merges = [m if isinstance(m, str) else " ".join(m) for m in data["model"]["merges"]]
    added = {t["content"]: t["id"] for t in data["added_tokens"] if t["special"] and t["content"] != "<mask>"}
    pair_config = dict(config, pad_token={"content": "<|endoftext|>", "lstrip": False}, model_max_length=1e30)
    write_json(ROOT / "pair" / "vocab.json", vocab)
    (ROOT / "pair" / "merges.txt").write_text("#version: 0.2\n" + "\n".join(merges) + "\n", encoding="utf-8")
    write_json(ROOT / "pair" / "added_tokens.json", added)
    write_json(ROOT / "pair" / "tokenizer_config.json", pair_config)
    pair_vocab = dict(vocab)
    pair_vocab.update(added)
    pair = pair_tokenizer(pair_vocab, [tuple(m.split(" ")) for m in merges], added)

    env = environment()
    chat = env.from_string(CHAT_TEMPLATE)
    features = env.from_string(FEATURE_TEMPLATE)
    goldens = {
        "encode": [
            {
                "text": t,
                "ids": tok.encode(t, add_special_tokens=False).ids,
                "decoded": tok.decode(tok.encode(t, add_special_tokens=False).ids, skip_special_tokens=False),
            }
            for t in TEXTS
        ],
        "pair_encode": [{"text": t, "ids": pair.encode(t, add_special_tokens=False).ids} for t in TEXTS],
        "shared_texts": SHARED_TEXTS,
        "chat": [],
        "features": [{"messages": m, "rendered": features.render(messages=m)} for m in FEATURE_CASES],
        "feature_template": FEATURE_TEMPLATE,
    }
    for messages in CHAT_CASES:
        rendered = chat.render(messages=messages, add_generation_prompt=True, eos_token="<|im_end|>", pad_token="<|endoftext|>")
        goldens["chat"].append({"messages": messages, "rendered": rendered, "ids": tok.encode(rendered, add_special_tokens=False).ids})
    for t in SHARED_TEXTS:
        assert tok.encode(t).ids == pair.encode(t).ids, t
    write_json(ROOT / "goldens.json", goldens)
    print(f"wrote {ROOT}")


if __name__ == "__main__":
    main()
