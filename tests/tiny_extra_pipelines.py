"""Tiny, seeded pipelines of families the other tiny builders do not hold: Sana,
LTX, Chroma and Qwen-Image-Edit.

Real diffusers pipelines built from configs with random weights on the CPU;
text encoders are left out and the calls pass prompt embeddings, so nothing is
downloaded. Each family has a ``make_tiny_*_pipeline(seed, dtype)`` builder
and a ``*_call_kwargs(pipe, steps, ...)`` helper giving the keywords of a tiny
call with classifier-free guidance (a ``seed`` picks the noise and the
embeddings). ``dtype`` puts every component in that dtype, as
``from_pretrained(..., torch_dtype=...)`` does; the embeddings follow it.
"""

from __future__ import annotations

import torch

from tiny_models import TEXT_DIM, _generator, _seeded


def _finish(pipe, dtype):
    pipe.set_progress_bar_config(disable=True)
    return pipe.to(dtype)


def _call(steps: int, seed: int, **fields) -> dict:
    return {"num_inference_steps": steps, "generator": _generator(seed), "output_type": "latent", **fields}


def _embeds(pipe, seed: int, *shape) -> torch.Tensor:
    return torch.randn(*shape, generator=_generator(seed + 1)).to(pipe.transformer.dtype)


# ---------------------------------------------------------------- Sana


def make_tiny_sana_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``SanaPipeline``: 4 latent channels, a DC autoencoder of factor 2 and the
    flow-matching Euler scheduler. Sana keeps its latents in float32 and casts
    what it hands the transformer."""
    from diffusers import AutoencoderDC, FlowMatchEulerDiscreteScheduler, SanaPipeline, SanaTransformer2DModel

    with _seeded(seed):
        transformer = SanaTransformer2DModel(
            patch_size=1, in_channels=4, out_channels=4, num_layers=1, num_attention_heads=2, attention_head_dim=4,
            num_cross_attention_heads=2, cross_attention_head_dim=4, cross_attention_dim=8, caption_channels=8,
            sample_size=32,
        ).eval()
        vae = AutoencoderDC(
            in_channels=3, latent_channels=4, attention_head_dim=2,
            encoder_block_types=("ResBlock", "EfficientViTBlock"), decoder_block_types=("ResBlock", "EfficientViTBlock"),
            encoder_block_out_channels=(8, 8), decoder_block_out_channels=(8, 8),
            encoder_qkv_multiscales=((), (5,)), decoder_qkv_multiscales=((), (5,)),
            encoder_layers_per_block=(1, 1), decoder_layers_per_block=[1, 1], downsample_block_type="conv",
            upsample_block_type="interpolate", decoder_norm_types="rms_norm", decoder_act_fns="silu",
            scaling_factor=0.41407,
        ).eval()
    pipe = SanaPipeline(tokenizer=None, text_encoder=None, vae=vae, transformer=transformer,
                        scheduler=FlowMatchEulerDiscreteScheduler(shift=3.0))
    return _finish(pipe, dtype)


def sana_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0, **extra) -> dict:
    return _call(
        steps, seed, height=height, width=width, guidance_scale=4.5, negative_prompt=None, use_resolution_binning=False,
        prompt_embeds=_embeds(pipe, seed, 1, 8, 8), prompt_attention_mask=torch.ones(1, 8, dtype=torch.long),
        negative_prompt_embeds=_embeds(pipe, seed + 1, 1, 8, 8),
        negative_prompt_attention_mask=torch.ones(1, 8, dtype=torch.long),
    ) | extra


# ---------------------------------------------------------------- LTX


def make_tiny_ltx_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``LTXPipeline``: 8 latent channels, a video autoencoder of factor 4 in space
    and time. LTX keeps its latents in float32 and casts what it hands the
    transformer to the prompt embeddings' dtype."""
    from diffusers import AutoencoderKLLTXVideo, FlowMatchEulerDiscreteScheduler, LTXPipeline
    from diffusers import LTXVideoTransformer3DModel

    with _seeded(seed):
        transformer = LTXVideoTransformer3DModel(
            in_channels=8, out_channels=8, patch_size=1, patch_size_t=1, num_attention_heads=4,
            attention_head_dim=8, cross_attention_dim=32, num_layers=1, caption_channels=TEXT_DIM,
        ).eval()
        vae = AutoencoderKLLTXVideo(
            in_channels=3, out_channels=3, latent_channels=8, block_out_channels=(8, 8, 8, 8),
            decoder_block_out_channels=(8, 8, 8, 8), layers_per_block=(1, 1, 1, 1, 1),
            decoder_layers_per_block=(1, 1, 1, 1, 1), spatio_temporal_scaling=(True, True, False, False),
            decoder_spatio_temporal_scaling=(True, True, False, False),
            decoder_inject_noise=(False, False, False, False, False), upsample_residual=(False, False, False, False),
            upsample_factor=(1, 1, 1, 1), timestep_conditioning=False, patch_size=1, patch_size_t=1,
            encoder_causal=True, decoder_causal=False,
        ).eval()
    vae.use_framewise_encoding = vae.use_framewise_decoding = False
    pipe = LTXPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=vae, text_encoder=None, tokenizer=None,
                       transformer=transformer)
    return _finish(pipe, dtype)


def ltx_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, num_frames: int = 9, *, seed: int = 0,
                    **extra) -> dict:
    return _call(
        steps, seed, height=height, width=width, num_frames=num_frames, guidance_scale=3.0,
        prompt_embeds=_embeds(pipe, seed, 1, 8, TEXT_DIM), prompt_attention_mask=torch.ones(1, 8, dtype=torch.long),
        negative_prompt_embeds=_embeds(pipe, seed + 1, 1, 8, TEXT_DIM),
        negative_prompt_attention_mask=torch.ones(1, 8, dtype=torch.long),
    ) | extra


# ---------------------------------------------------------------- Chroma


def make_tiny_chroma_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``ChromaPipeline``: 4 latent channels packed 2x2 (16 transformer input
    channels), a VAE of factor 8, Flux's dynamically shifted scheduler. Chroma
    keeps its latents in the pipeline's dtype and runs the conditional and
    unconditional passes as separate transformer calls."""
    from diffusers import ChromaPipeline, ChromaTransformer2DModel, FlowMatchEulerDiscreteScheduler

    from tiny_models import _tiny_vae

    with _seeded(seed):
        transformer = ChromaTransformer2DModel(
            patch_size=1, in_channels=16, num_layers=1, num_single_layers=1, attention_head_dim=16,
            num_attention_heads=2, joint_attention_dim=TEXT_DIM, axes_dims_rope=(4, 4, 8),
            approximator_num_channels=8, approximator_hidden_dim=16, approximator_layers=1,
        ).eval()
        vae = _tiny_vae(4, scaling_factor=0.3611, shift_factor=0.1159)
    scheduler = FlowMatchEulerDiscreteScheduler(
        use_dynamic_shifting=True, base_shift=0.5, max_shift=1.15, base_image_seq_len=256, max_image_seq_len=4096,
    )
    pipe = ChromaPipeline(scheduler=scheduler, vae=vae, text_encoder=None, tokenizer=None, transformer=transformer,
                          image_encoder=None, feature_extractor=None)
    return _finish(pipe, dtype)


def chroma_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0, **extra) -> dict:
    return _call(
        steps, seed, height=height, width=width, guidance_scale=4.0,
        prompt_embeds=_embeds(pipe, seed, 1, 8, TEXT_DIM), prompt_attention_mask=torch.ones(1, 8, dtype=torch.bool),
        negative_prompt_embeds=_embeds(pipe, seed + 1, 1, 8, TEXT_DIM),
        negative_prompt_attention_mask=torch.ones(1, 8, dtype=torch.bool),
    ) | extra


# ---------------------------------------------------------------- Qwen-Image-Edit


def make_tiny_qwen_edit_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``QwenImageEditPipeline`` on the tiny Qwen-Image components (no text
    encoder, tokenizer or processor). The pipeline hands the transformer the
    reference image's latent tokens after the latent's and keeps the first
    ones of its output."""
    from diffusers import QwenImageEditPipeline

    from resampling_adapters.tiny_pipelines import make_tiny_qwen_pipeline

    qwen = make_tiny_qwen_pipeline(seed)
    pipe = QwenImageEditPipeline(scheduler=qwen.scheduler, vae=qwen.vae, text_encoder=None, tokenizer=None,
                                 processor=None, transformer=qwen.transformer)
    return _finish(pipe, dtype)


def qwen_edit_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0,
                          reference: int = 32, **extra) -> dict:
    """An edit of a ``reference`` x ``reference`` image; the pipeline resizes it
    to about a megapixel (4,096 latent tokens) whatever its size."""
    from PIL import Image

    pixels = (torch.rand(reference, reference, 3, generator=_generator(seed + 7)) * 255).to(torch.uint8).numpy()
    return _call(
        steps, seed, height=height, width=width, image=Image.fromarray(pixels, "RGB"), true_cfg_scale=4.0,
        prompt_embeds=_embeds(pipe, seed, 1, 8, TEXT_DIM), prompt_embeds_mask=torch.ones(1, 8, dtype=torch.long),
        negative_prompt_embeds=_embeds(pipe, seed + 1, 1, 8, TEXT_DIM),
        negative_prompt_embeds_mask=torch.ones(1, 8, dtype=torch.long),
    ) | extra
