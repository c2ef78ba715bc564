#!/usr/bin/env python3
"""Writes the autoencoder goldens in tests/data/vae/ from diffusers' AutoencoderKL.

A tiny autoencoder (three levels of 8, 16, 16 channels, one resnet per encoder level,
four groups, mid-block attention, four latent channels) with seeded random weights,
an input picture and input latents, and the outputs of the reference:

  tiny_vae.safetensors  the weights under the checkpoint's names and layouts
                        (convolutions [out, in, kh, kw]), float32
  io.safetensors        "picture" [1, 3, 18, 12], "encoded" [1, 8, 4, 3],
                        "latents" [1, 4, 5, 3], "decoded" [1, 3, 20, 12]

Two adjustments make the reference compute what our autoencoder computes:
  - the mid blocks' attention normalises with eps 1e-5 (the reference uses the
    resnets' 1e-6);
  - decoding divides the latents by the scaling factor and then adds the shift
    before the decoder, which the reference leaves to its caller.
The sides are odd on purpose (18 → 9 → 4, 12 → 6 → 3) so that the down sampler's
one-sided padding shows.

Rerun (needs no download, only the packages):
  python3 -m venv /tmp/vae-ref && /tmp/vae-ref/bin/pip install torch diffusers safetensors numpy
  /tmp/vae-ref/bin/python scripts/make_vae_golden.py
Produced with torch 2.15.0, diffusers 0.43.0, safetensors 0.8.0 (CPU).
"""

import os

import torch
from diffusers import AutoencoderKL
from safetensors.torch import save_file

SCALING = 0.3611
SHIFT = 0.1159

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "vae")


def main():
    torch.manual_seed(1234)
    levels = 3
    vae = AutoencoderKL(
        in_channels=3,
        out_channels=3,
        down_block_types=("DownEncoderBlock2D",) * levels,
        up_block_types=("UpDecoderBlock2D",) * levels,
        block_out_channels=(8, 16, 16),
        layers_per_block=1,
        act_fn="silu",
        latent_channels=4,
        norm_num_groups=4,
        sample_size=32,
        scaling_factor=SCALING,
        shift_factor=SHIFT,
        use_quant_conv=False,
        use_post_quant_conv=False,
        mid_block_add_attention=True,
    ).eval()

    # Group normalisations start as the identity; make them count.
    with torch.no_grad():
        for name, module in vae.named_modules():
            if isinstance(module, torch.nn.GroupNorm):
                module.weight.copy_(1.0 + 0.2 * torch.randn_like(module.weight))
                module.bias.copy_(0.2 * torch.randn_like(module.bias))
    for coder in (vae.encoder, vae.decoder):
        coder.mid_block.attentions[0].group_norm.eps = 1e-5

    picture = torch.rand(1, 3, 18, 12) * 2 - 1
    latents = torch.randn(1, 4, 5, 3)
    with torch.no_grad():
        encoded = vae.encoder(picture)
        decoded = vae.decode(latents / SCALING + SHIFT).sample

    os.makedirs(OUT, exist_ok=True)
    weights = {k: v.detach().contiguous().float() for k, v in vae.state_dict().items()}
    save_file(weights, os.path.join(OUT, "tiny_vae.safetensors"))
    save_file(
        {"picture": picture, "encoded": encoded.contiguous(), "latents": latents, "decoded": decoded.contiguous()},
        os.path.join(OUT, "io.safetensors"),
    )
    print(f"{len(weights)} weight tensors; encoded {tuple(encoded.shape)}, decoded {tuple(decoded.shape)}")


if __name__ == "__main__":
    main()
