"""Tiny, seeded pipelines of every family the resampling adapters serve.

All are real diffusers pipelines built from configs with random weights on the
CPU; text encoders are left out and the calls pass prompt embeddings instead,
so no tokenizer or download is needed. Each family has a builder and a
``*_call_kwargs(pipe, steps, ...)`` helper giving the keywords of a tiny call.

The Flux-family and Qwen adapters assume 16 latent channels packed 2x2 (64
transformer input channels) and a VAE factor of 8; the builders keep that.
"""

from __future__ import annotations

import torch

import tiny_models
from tiny_models import TEXT_DIM, _generator, _seeded


def _call_kwargs(steps: int, height: int, width: int, seed: int, **fields) -> dict:
    """The keywords every tiny call has (size, steps, seeded generator, tensor
    output), followed by ``fields``."""
    return {"height": height, "width": width, "num_inference_steps": steps, "generator": _generator(seed),
            "output_type": "pt", **fields}


def _silent(pipe):
    pipe.set_progress_bar_config(disable=True)
    return pipe


def _image(size: int = 32):
    from PIL import Image

    g = _generator(7)
    pixels = (torch.rand(size, size, 3, generator=g) * 255).to(torch.uint8).numpy()
    return Image.fromarray(pixels, "RGB")


# ---------------------------------------------------------------- Flux


def make_tiny_flux_pipeline(seed: int = 0):
    """``FluxPipeline`` of tests/tiny_models.py, without text encoders."""
    return tiny_models.make_tiny_flux_pipeline(seed, text_encoders=False)


def flux_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0, **extra) -> dict:
    return tiny_models.flux_call_kwargs(pipe, steps, height, width, seed=seed, **extra)


# ---------------------------------------------------------------- Flux Kontext


def make_tiny_kontext_pipeline(seed: int = 0):
    """``FluxKontextPipeline`` on the tiny Flux components (no text encoders)."""
    from diffusers import FluxKontextPipeline

    flux = tiny_models.make_tiny_flux_pipeline(seed, text_encoders=False)
    return _silent(FluxKontextPipeline(**flux.components))


def kontext_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, image=True, seed: int = 0,
                        batch: int = 1, **extra) -> dict:
    """A tiny edit of a 32x32 reference (``image=False``: text to image)."""
    cfg = pipe.transformer.config
    g = _generator(seed + 1)
    kwargs = _call_kwargs(
        steps, height, width, seed,
        guidance_scale=3.5,
        prompt_embeds=torch.randn(batch, 8, cfg.joint_attention_dim, generator=g),
        pooled_prompt_embeds=torch.randn(batch, cfg.pooled_projection_dim, generator=g),
        # Keep the reference at its own size instead of a preferred resolution.
        _auto_resize=False,
        max_area=height * width,
    )
    if image:
        kwargs["image"] = _image(32) if image is True else image
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------- Qwen-Image


def make_tiny_qwen_pipeline(seed: int = 0):
    """``QwenImagePipeline``: 16 latent channels (64 packed), VAE factor 8, no text encoder."""
    from diffusers import AutoencoderKLQwenImage, FlowMatchEulerDiscreteScheduler, QwenImagePipeline
    from diffusers import QwenImageTransformer2DModel

    with _seeded(seed):
        transformer = QwenImageTransformer2DModel(
            patch_size=2,
            in_channels=64,
            out_channels=16,
            num_layers=2,
            attention_head_dim=16,
            num_attention_heads=2,
            joint_attention_dim=TEXT_DIM,
            guidance_embeds=False,
            axes_dims_rope=(8, 4, 4),
        ).eval()
        vae = AutoencoderKLQwenImage(
            base_dim=8,
            z_dim=16,
            dim_mult=[1, 1, 1, 1],
            num_res_blocks=1,
            temperal_downsample=[False, True, True],
            latents_mean=[0.0] * 16,
            latents_std=[1.0] * 16,
        ).eval()
    scheduler = FlowMatchEulerDiscreteScheduler(
        use_dynamic_shifting=True, base_shift=0.5, max_shift=0.9, base_image_seq_len=256, max_image_seq_len=8192,
        shift_terminal=0.02, time_shift_type="exponential",
    )
    return _silent(QwenImagePipeline(scheduler=scheduler, vae=vae, text_encoder=None, tokenizer=None,
                                     transformer=transformer))


def qwen_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0, batch: int = 1,
                     **extra) -> dict:
    g = _generator(seed + 1)
    kwargs = _call_kwargs(
        steps, height, width, seed,
        prompt_embeds=torch.randn(batch, 8, TEXT_DIM, generator=g),
        prompt_embeds_mask=torch.ones(batch, 8, dtype=torch.long),
    )
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------- HiDream


def make_tiny_hidream_pipeline(seed: int = 0, *, sample_pixels: int = 64):
    """``HiDreamImagePipeline`` with 4-channel 8x latents and no text encoders.

    The pipeline rescales every call to the area of ``default_sample_size`` x
    VAE factor squared; it is set to ``sample_pixels`` so that calls of that
    square size keep their size.
    """
    from diffusers import FlowMatchEulerDiscreteScheduler, HiDreamImagePipeline, HiDreamImageTransformer2DModel

    with _seeded(seed):
        transformer = HiDreamImageTransformer2DModel(
            patch_size=2,
            in_channels=4,
            out_channels=4,
            num_layers=1,
            num_single_layers=1,
            attention_head_dim=8,
            num_attention_heads=4,
            caption_channels=[TEXT_DIM, 16],
            text_emb_dim=64,
            num_routed_experts=4,
            num_activated_experts=2,
            axes_dims_rope=(4, 2, 2),
            max_resolution=(32, 32),
            llama_layers=(0, 1),
        ).eval()
        vae = tiny_models._tiny_vae(4, scaling_factor=0.3611, shift_factor=0.1159)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0)
    pipe = HiDreamImagePipeline(
        scheduler=scheduler, vae=vae, text_encoder=None, tokenizer=None, text_encoder_2=None, tokenizer_2=None,
        text_encoder_3=None, tokenizer_3=None, text_encoder_4=None, tokenizer_4=None, transformer=transformer,
    )
    pipe.default_sample_size = sample_pixels // pipe.vae_scale_factor
    return _silent(pipe)


def hidream_call_kwargs(pipe, steps: int = 2, height: int = 64, width: int = 64, *, seed: int = 0,
                        guidance: bool = True, batch: int = 1, **extra) -> dict:
    g = _generator(seed + 1)

    def embeds():
        return {
            "t5": torch.randn(batch, 8, TEXT_DIM, generator=g),
            "llama3": torch.randn(2, batch, 8, 16, generator=g),
            "pooled": torch.randn(batch, 64, generator=g),
        }

    pos = embeds()
    kwargs = _call_kwargs(
        steps, height, width, seed,
        guidance_scale=5.0 if guidance else 1.0,
        prompt_embeds_t5=pos["t5"],
        prompt_embeds_llama3=pos["llama3"],
        pooled_prompt_embeds=pos["pooled"],
    )
    if guidance:
        neg = embeds()
        kwargs.update(negative_prompt_embeds_t5=neg["t5"], negative_prompt_embeds_llama3=neg["llama3"],
                      negative_pooled_prompt_embeds=neg["pooled"])
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------- Wan


def _wan_vae():
    from diffusers import AutoencoderKLWan

    return AutoencoderKLWan(
        base_dim=3, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1, temperal_downsample=[False, True, True]
    ).eval()


def _wan_transformer(in_channels: int):
    from diffusers import WanTransformer3DModel

    return WanTransformer3DModel(
        patch_size=(1, 2, 2),
        num_attention_heads=2,
        attention_head_dim=12,
        in_channels=in_channels,
        out_channels=16,
        text_dim=TEXT_DIM,
        freq_dim=256,
        ffn_dim=32,
        num_layers=2,
        cross_attn_norm=True,
        qk_norm="rms_norm_across_heads",
        rope_max_seq_len=32,
    ).eval()


def make_tiny_wan_pipeline(seed: int = 0, boundary_ratio: float | None = None):
    """``WanPipeline`` (text to video): 16-channel latents, 8x spatial and 4x temporal VAE. With
    ``boundary_ratio``, a two-expert (Wan 2.2) pipeline: ``transformer_2`` runs the steps below the boundary."""
    from diffusers import FlowMatchEulerDiscreteScheduler, WanPipeline

    with _seeded(seed):
        transformer = _wan_transformer(16)
        vae = _wan_vae()
        transformer_2 = None if boundary_ratio is None else _wan_transformer(16)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=7.0)
    return _silent(WanPipeline(tokenizer=None, text_encoder=None, transformer=transformer, vae=vae,
                               scheduler=scheduler, transformer_2=transformer_2, boundary_ratio=boundary_ratio))


def make_tiny_wan_i2v_pipeline(seed: int = 0):
    """``WanImageToVideoPipeline`` without an image encoder (the transformer takes no image embeddings)."""
    from diffusers import FlowMatchEulerDiscreteScheduler, WanImageToVideoPipeline

    with _seeded(seed):
        transformer = _wan_transformer(36)
        vae = _wan_vae()
    scheduler = FlowMatchEulerDiscreteScheduler(shift=7.0)
    return _silent(WanImageToVideoPipeline(tokenizer=None, text_encoder=None, vae=vae, scheduler=scheduler,
                                           image_processor=None, image_encoder=None, transformer=transformer))


def wan_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, num_frames: int = 5, *,
                    seed: int = 0, guidance: bool = True, batch: int = 1, **extra) -> dict:
    """Keywords of a tiny Wan call; for image to video the image comes as the keyword ``image``."""
    g = _generator(seed + 1)
    kwargs = _call_kwargs(
        steps, height, width, seed,
        num_frames=num_frames,
        guidance_scale=5.0 if guidance else 1.0,
        prompt_embeds=torch.randn(batch, 8, TEXT_DIM, generator=g),
    )
    if guidance:
        kwargs["negative_prompt_embeds"] = torch.randn(batch, 8, TEXT_DIM, generator=g)
    if type(pipe).__name__ == "WanImageToVideoPipeline":
        kwargs["image"] = _image(32)
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------- HunyuanVideo


def make_tiny_hunyuan_pipeline(seed: int = 0):
    """``HunyuanVideoPipeline``: 4-channel latents, 8x spatial and 4x temporal VAE, no text encoders."""
    from diffusers import AutoencoderKLHunyuanVideo, FlowMatchEulerDiscreteScheduler, HunyuanVideoPipeline
    from diffusers import HunyuanVideoTransformer3DModel

    with _seeded(seed):
        transformer = HunyuanVideoTransformer3DModel(
            in_channels=4,
            out_channels=4,
            num_attention_heads=2,
            attention_head_dim=10,
            num_layers=1,
            num_single_layers=1,
            num_refiner_layers=1,
            patch_size=1,
            patch_size_t=1,
            guidance_embeds=True,
            text_embed_dim=16,
            pooled_projection_dim=8,
            rope_axes_dim=(2, 4, 4),
        ).eval()
        vae = AutoencoderKLHunyuanVideo(
            in_channels=3,
            out_channels=3,
            latent_channels=4,
            down_block_types=("HunyuanVideoDownBlock3D",) * 4,
            up_block_types=("HunyuanVideoUpBlock3D",) * 4,
            block_out_channels=(8, 8, 8, 8),
            layers_per_block=1,
            act_fn="silu",
            norm_num_groups=4,
            scaling_factor=0.476986,
            spatial_compression_ratio=8,
            temporal_compression_ratio=4,
            mid_block_add_attention=True,
        ).eval()
    scheduler = FlowMatchEulerDiscreteScheduler(shift=7.0)
    return _silent(HunyuanVideoPipeline(text_encoder=None, tokenizer=None, transformer=transformer, vae=vae,
                                        scheduler=scheduler, text_encoder_2=None, tokenizer_2=None))


def hunyuan_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, num_frames: int = 5, *,
                        seed: int = 0, batch: int = 1, **extra) -> dict:
    g = _generator(seed + 1)
    kwargs = _call_kwargs(
        steps, height, width, seed,
        num_frames=num_frames,
        prompt_embeds=torch.randn(batch, 8, 16, generator=g),
        pooled_prompt_embeds=torch.randn(batch, 8, generator=g),
        prompt_attention_mask=torch.ones(batch, 8, dtype=torch.long),
    )
    kwargs.update(extra)
    return kwargs


# ---------------------------------------------------------------- the table

# family -> (builder, call-keyword helper, output attribute)
FAMILIES = {
    "flux": (make_tiny_flux_pipeline, flux_call_kwargs, "images"),
    "kontext": (make_tiny_kontext_pipeline, kontext_call_kwargs, "images"),
    "qwen": (make_tiny_qwen_pipeline, qwen_call_kwargs, "images"),
    "hidream": (make_tiny_hidream_pipeline, hidream_call_kwargs, "images"),
    "wan": (make_tiny_wan_pipeline, wan_call_kwargs, "frames"),
    "wan_i2v": (make_tiny_wan_i2v_pipeline, wan_call_kwargs, "frames"),
    "hunyuan": (make_tiny_hunyuan_pipeline, hunyuan_call_kwargs, "frames"),
}
