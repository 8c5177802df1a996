"""Tiny, seeded pipelines of the newer diffusers families the other builders do
not hold: SD3, SDXL, PixArt, CogVideoX, CogView, Lumina 2, AuraFlow, Mochi,
Sana Sprint, Flux 2, SkyReels-V2, Wan VACE, Cosmos 2, HunyuanDiT, Latte,
Allegro, LTX-2, Kandinsky 5, Ovis-Image, PRX, Amused and Cosmos 3 Omni.

Real diffusers pipelines from configs with random weights; no text encoder
(the calls pass prompt embeddings) and, where the pipeline allows it, no
autoencoder: the calls ask for ``output_type="latent"`` and the pipeline falls
back to its usual scale factors (8 in space, 4 in time). Each family has a
``make_tiny_*_pipeline(seed)`` builder and a ``*_call_kwargs(pipe, steps,
seed=...)`` helper giving a tiny call with classifier-free guidance where the
family has it.
"""

from __future__ import annotations

import torch

from tiny_models import TEXT_DIM, _generator, _seeded

SIZE = 32
FRAMES = 5  # two latent frames at a temporal factor of 4


def _finish(pipe):
    pipe.set_progress_bar_config(disable=True)
    return pipe


def _call(steps: int, seed: int, **fields) -> dict:
    return {"num_inference_steps": steps, "generator": _generator(seed), "output_type": "latent",
            "height": SIZE, "width": SIZE, **fields}


def _randn(seed: int, *shape) -> torch.Tensor:
    return torch.randn(*shape, generator=_generator(seed))


def _ones(*shape, dtype=torch.long) -> torch.Tensor:
    return torch.ones(*shape, dtype=dtype)


def _flow(**config):
    from diffusers import FlowMatchEulerDiscreteScheduler

    return FlowMatchEulerDiscreteScheduler(**config)


def _cfg_pair(seed: int, *shape, negative: str = "negative_prompt_embeds", positive: str = "prompt_embeds") -> dict:
    return {positive: _randn(seed + 1, *shape), negative: _randn(seed + 2, *shape)}


def _masks(tokens: int, *names: str) -> dict:
    return {name: _ones(1, tokens) for name in names}


# ---------------------------------------------------------------- Stable Diffusion 3


def make_tiny_sd3_pipeline(seed: int = 0):
    from diffusers import SD3Transformer2DModel, StableDiffusion3Pipeline

    with _seeded(seed):
        transformer = SD3Transformer2DModel(
            sample_size=32, patch_size=1, in_channels=4, num_layers=2, attention_head_dim=8, num_attention_heads=4,
            joint_attention_dim=TEXT_DIM, caption_projection_dim=32, pooled_projection_dim=64, out_channels=4,
        ).eval()
    return _finish(StableDiffusion3Pipeline(
        transformer=transformer, scheduler=_flow(), vae=None, text_encoder=None, tokenizer=None, text_encoder_2=None,
        tokenizer_2=None, text_encoder_3=None, tokenizer_3=None))


def sd3_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=5.0, **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_cfg_pair(seed + 2, 1, 64, positive="pooled_prompt_embeds",
                             negative="negative_pooled_prompt_embeds")) | extra


# ---------------------------------------------------------------- Stable Diffusion XL


def make_tiny_sdxl_pipeline(seed: int = 0):
    """A UNet with SDXL's text-time conditioning: the pooled embedding and the
    six size numbers."""
    from diffusers import EulerDiscreteScheduler, StableDiffusionXLPipeline, UNet2DConditionModel

    with _seeded(seed):
        unet = UNet2DConditionModel(
            block_out_channels=(32, 64), layers_per_block=1, sample_size=4, in_channels=4, out_channels=4,
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"), up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
            attention_head_dim=(2, 4), use_linear_projection=True, addition_embed_type="text_time",
            addition_time_embed_dim=8, transformer_layers_per_block=(1, 1), projection_class_embeddings_input_dim=80,
            cross_attention_dim=64, norm_num_groups=32,
        ).eval()
    scheduler = EulerDiscreteScheduler(beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear",
                                       timestep_spacing="leading", steps_offset=1)
    return _finish(StableDiffusionXLPipeline(
        vae=None, text_encoder=None, text_encoder_2=None, tokenizer=None, tokenizer_2=None, unet=unet,
        scheduler=scheduler, add_watermarker=False))


def sdxl_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=5.0, **_cfg_pair(seed, 1, 8, 64),
                 **_cfg_pair(seed + 2, 1, 32, positive="pooled_prompt_embeds",
                             negative="negative_pooled_prompt_embeds")) | extra


# ---------------------------------------------------------------- PixArt


def _pixart_transformer(seed: int, **config):
    from diffusers import PixArtTransformer2DModel

    with _seeded(seed):
        return PixArtTransformer2DModel(
            **({"sample_size": 4} | config), num_layers=1, patch_size=1, attention_head_dim=8, num_attention_heads=3,
            caption_channels=TEXT_DIM, in_channels=4, cross_attention_dim=24, out_channels=8, attention_bias=True,
            activation_fn="gelu-approximate", num_embeds_ada_norm=1000, norm_type="ada_norm_single",
            norm_elementwise_affine=False, norm_eps=1e-6,
        ).eval()


def make_tiny_pixart_sigma_pipeline(seed: int = 0):
    """PixArt-Sigma: the transformer predicts the noise and its variance (8
    channels for a latent of 4); DPM-Solver steps."""
    from diffusers import DPMSolverMultistepScheduler, PixArtSigmaPipeline

    return _finish(PixArtSigmaPipeline(tokenizer=None, text_encoder=None, vae=None,
                                       transformer=_pixart_transformer(seed), scheduler=DPMSolverMultistepScheduler()))


def make_tiny_pixart_alpha_pipeline(seed: int = 0):
    """PixArt-Alpha: as Sigma, with the resolution and aspect-ratio conditions
    (the pipeline passes them only to a transformer of sample size 128)."""
    from diffusers import DPMSolverMultistepScheduler, PixArtAlphaPipeline

    return _finish(PixArtAlphaPipeline(tokenizer=None, text_encoder=None, vae=None,
                                       transformer=_pixart_transformer(seed, sample_size=128),
                                       scheduler=DPMSolverMultistepScheduler()))


def pixart_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.5, negative_prompt=None, use_resolution_binning=False,
                 **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


pixart_sigma_call_kwargs = pixart_alpha_call_kwargs = pixart_call_kwargs


# ---------------------------------------------------------------- CogVideoX


def make_tiny_cogvideox_pipeline(seed: int = 0):
    from diffusers import CogVideoXDDIMScheduler, CogVideoXPipeline, CogVideoXTransformer3DModel

    with _seeded(seed):
        transformer = CogVideoXTransformer3DModel(
            num_attention_heads=4, attention_head_dim=8, in_channels=4, out_channels=4, time_embed_dim=2,
            text_embed_dim=TEXT_DIM, num_layers=1, sample_width=4, sample_height=4, sample_frames=5, patch_size=2,
            temporal_compression_ratio=4, max_text_seq_length=8,
        ).eval()
    return _finish(CogVideoXPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                     scheduler=CogVideoXDDIMScheduler()))


def cogvideox_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, num_frames=FRAMES, guidance_scale=6.0, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


# ---------------------------------------------------------------- CogView 3 Plus / 4


def make_tiny_cogview3_pipeline(seed: int = 0):
    from diffusers import CogVideoXDDIMScheduler, CogView3PlusPipeline, CogView3PlusTransformer2DModel

    with _seeded(seed):
        transformer = CogView3PlusTransformer2DModel(
            patch_size=2, in_channels=4, num_layers=1, attention_head_dim=4, num_attention_heads=2, out_channels=4,
            text_embed_dim=TEXT_DIM, time_embed_dim=8, condition_dim=2, pos_embed_max_size=8, sample_size=8,
        ).eval()
    return _finish(CogView3PlusPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                        scheduler=CogVideoXDDIMScheduler()))


def make_tiny_cogview4_pipeline(seed: int = 0):
    from diffusers import CogView4Pipeline, CogView4Transformer2DModel

    with _seeded(seed):
        transformer = CogView4Transformer2DModel(
            patch_size=2, in_channels=4, num_layers=1, attention_head_dim=4, num_attention_heads=4, out_channels=4,
            text_embed_dim=TEXT_DIM, time_embed_dim=8, condition_dim=4,
        ).eval()
    scheduler = _flow(base_shift=0.25, max_shift=0.75, base_image_seq_len=256, use_dynamic_shifting=True,
                      time_shift_type="linear")
    return _finish(CogView4Pipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                    scheduler=scheduler))


def cogview_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=5.0, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


cogview3_call_kwargs = cogview4_call_kwargs = cogview_call_kwargs


# ---------------------------------------------------------------- Lumina 2


def make_tiny_lumina2_pipeline(seed: int = 0):
    from diffusers import Lumina2Pipeline, Lumina2Transformer2DModel

    with _seeded(seed):
        transformer = Lumina2Transformer2DModel(
            sample_size=4, patch_size=2, in_channels=4, hidden_size=16, num_layers=1, num_refiner_layers=1,
            num_attention_heads=2, num_kv_heads=2, multiple_of=16, norm_eps=1e-5, scaling_factor=1.0,
            axes_dim_rope=(4, 2, 2), axes_lens=(32, 32, 32), cap_feat_dim=TEXT_DIM,
        ).eval()
    return _finish(Lumina2Pipeline(transformer=transformer, scheduler=_flow(), vae=None, text_encoder=None,
                                   tokenizer=None))


def lumina2_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.0, **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- AuraFlow


def make_tiny_auraflow_pipeline(seed: int = 0):
    from diffusers import AuraFlowPipeline, AuraFlowTransformer2DModel

    with _seeded(seed):
        transformer = AuraFlowTransformer2DModel(
            sample_size=4, patch_size=2, in_channels=4, num_mmdit_layers=1, num_single_dit_layers=1,
            attention_head_dim=8, num_attention_heads=4, caption_projection_dim=32, joint_attention_dim=TEXT_DIM,
            out_channels=4, pos_embed_max_size=64,
        ).eval()
    return _finish(AuraFlowPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                    scheduler=_flow()))


def auraflow_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=3.5, **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- Mochi


def make_tiny_mochi_pipeline(seed: int = 0):
    from diffusers import MochiPipeline, MochiTransformer3DModel

    with _seeded(seed):
        transformer = MochiTransformer3DModel(
            patch_size=2, num_attention_heads=2, attention_head_dim=8, num_layers=1, pooled_projection_dim=16,
            in_channels=12, out_channels=None, qk_norm="rms_norm", text_embed_dim=TEXT_DIM, time_embed_dim=4,
            activation_fn="swiglu", max_sequence_length=16,
        ).eval()
    pipe = MochiPipeline(scheduler=_flow(), vae=None, text_encoder=None, tokenizer=None, transformer=transformer)
    # Without an autoencoder Mochi has no scale factors of its own.
    pipe.vae_spatial_scale_factor, pipe.vae_temporal_scale_factor = 8, 6
    return _finish(pipe)


def mochi_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, num_frames=7, guidance_scale=4.5, **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- Sana Sprint


def make_tiny_sana_sprint_pipeline(seed: int = 0):
    """Sana Sprint: a few-step SCM sampler with the guidance as an embedding."""
    from diffusers import SanaSprintPipeline, SanaTransformer2DModel, SCMScheduler

    with _seeded(seed):
        transformer = SanaTransformer2DModel(
            patch_size=1, in_channels=4, out_channels=4, num_layers=1, num_attention_heads=2, attention_head_dim=4,
            num_cross_attention_heads=2, cross_attention_head_dim=4, cross_attention_dim=8, caption_channels=8,
            sample_size=32, guidance_embeds=True, qk_norm="rms_norm_across_heads",
        ).eval()
    pipe = SanaSprintPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                              scheduler=SCMScheduler())
    # Without an autoencoder the pipeline assumes the DC autoencoder's factor of 32.
    pipe.vae_scale_factor = 8
    return _finish(pipe)


def sana_sprint_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.5, use_resolution_binning=False, intermediate_timesteps=None,
                 prompt_embeds=_randn(seed + 1, 1, 8, 8), prompt_attention_mask=_ones(1, 8)) | extra


# ---------------------------------------------------------------- Flux 2


def _flux2_transformer(seed: int, guidance_embeds: bool):
    from diffusers import Flux2Transformer2DModel

    with _seeded(seed):
        return Flux2Transformer2DModel(
            patch_size=1, in_channels=16, num_layers=1, num_single_layers=1, attention_head_dim=16,
            num_attention_heads=2, joint_attention_dim=TEXT_DIM, timestep_guidance_channels=32,
            axes_dims_rope=(4, 4, 4, 4), guidance_embeds=guidance_embeds,
        ).eval()


def make_tiny_flux2_pipeline(seed: int = 0):
    """Flux 2: 4 latent channels packed 2x2, guidance distilled into the
    transformer."""
    from diffusers import Flux2Pipeline

    pipe = Flux2Pipeline(scheduler=_flow(use_dynamic_shifting=True), vae=None, text_encoder=None, tokenizer=None,
                         transformer=_flux2_transformer(seed, True))
    return _finish(pipe)


def make_tiny_flux2_klein_pipeline(seed: int = 0):
    """Flux 2 Klein (the base, not distilled): real classifier-free guidance."""
    from diffusers import Flux2KleinPipeline

    from diffusers import AutoencoderKLFlux2

    # Klein denormalises the latents with the autoencoder's batch-norm statistics.
    with _seeded(seed):
        vae = AutoencoderKLFlux2(block_out_channels=(8, 8, 8, 8), layers_per_block=1, latent_channels=4,
                                 norm_num_groups=4, sample_size=32).eval()
    pipe = Flux2KleinPipeline(scheduler=_flow(use_dynamic_shifting=True), vae=vae, text_encoder=None,
                              tokenizer=None, transformer=_flux2_transformer(seed, False), is_distilled=False)
    return _finish(pipe)


def make_tiny_flux2_klein_kv_pipeline(seed: int = 0):
    """Flux 2 Klein KV: a reference image's tokens go through the transformer at the first step alone, whose call
    returns their attention K/V beside the prediction; the later steps reuse those."""
    from diffusers import Flux2KleinKVPipeline

    klein = make_tiny_flux2_klein_pipeline(seed)
    return _finish(Flux2KleinKVPipeline(scheduler=klein.scheduler, vae=klein.vae, text_encoder=None, tokenizer=None,
                                        transformer=klein.transformer))


def flux2_klein_kv_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    import numpy as np
    from PIL import Image

    # The pipeline takes reference images of at least 64 pixels a side.
    pixels = torch.rand(64, 64, 3, generator=_generator(seed + 3))
    image = Image.fromarray((pixels.numpy() * 255).astype(np.uint8))
    return _call(steps, seed, image=image, prompt_embeds=_randn(seed + 1, 1, 8, TEXT_DIM)) | extra


def flux2_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.0, prompt_embeds=_randn(seed + 1, 1, 8, TEXT_DIM)) | extra


def flux2_klein_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.0, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


# ---------------------------------------------------------------- Wan-like video transformers


def _wan_like(cls, seed: int, **config):
    with _seeded(seed):
        return cls(
            patch_size=(1, 2, 2), num_attention_heads=2, attention_head_dim=12, out_channels=16, text_dim=TEXT_DIM,
            freq_dim=256, ffn_dim=32, num_layers=2, cross_attn_norm=True, qk_norm="rms_norm_across_heads",
            rope_max_seq_len=32, **({"in_channels": 16} | config),
        ).eval()


def make_tiny_skyreels_v2_pipeline(seed: int = 0):
    from diffusers import SkyReelsV2Pipeline, SkyReelsV2Transformer3DModel, UniPCMultistepScheduler

    scheduler = UniPCMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True, flow_shift=8.0)
    return _finish(SkyReelsV2Pipeline(tokenizer=None, text_encoder=None, vae=None, scheduler=scheduler,
                                      transformer=_wan_like(SkyReelsV2Transformer3DModel, seed)))


def make_tiny_wan_vace_pipeline(seed: int = 0):
    """Wan VACE: the transformer also takes the control video's latents
    (``control_hidden_states``), built by the pipeline from a blank video."""
    from diffusers import AutoencoderKLWan, UniPCMultistepScheduler, WanVACEPipeline, WanVACETransformer3DModel

    with _seeded(seed):
        vae = AutoencoderKLWan(base_dim=3, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1,
                               temperal_downsample=[False, True, True]).eval()
    scheduler = UniPCMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True, flow_shift=3.0)
    transformer = _wan_like(WanVACETransformer3DModel, seed, vace_layers=[0], vace_in_channels=96)
    return _finish(WanVACEPipeline(tokenizer=None, text_encoder=None, vae=vae, scheduler=scheduler,
                                   transformer=transformer))


def wan_like_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, num_frames=FRAMES, guidance_scale=5.0, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


skyreels_v2_call_kwargs = wan_vace_call_kwargs = wan_like_call_kwargs


# ---------------------------------------------------------------- Cosmos 2


def make_tiny_cosmos2_pipeline(seed: int = 0):
    from diffusers import Cosmos2TextToImagePipeline, CosmosTransformer3DModel, FlowMatchEulerDiscreteScheduler

    with _seeded(seed):
        transformer = CosmosTransformer3DModel(
            in_channels=16, out_channels=16, num_attention_heads=2, attention_head_dim=16, num_layers=2,
            mlp_ratio=2, text_embed_dim=TEXT_DIM, adaln_lora_dim=4, max_size=(4, 32, 32), patch_size=(1, 2, 2),
            rope_scale=(2.0, 1.0, 1.0), concat_padding_mask=True, extra_pos_embed_type="learnable",
        ).eval()
    scheduler = FlowMatchEulerDiscreteScheduler(use_karras_sigmas=True)
    return _finish(Cosmos2TextToImagePipeline(text_encoder=None, tokenizer=None, transformer=transformer, vae=None,
                                              scheduler=scheduler, safety_checker=_NoGuard()))


class _NoGuard(torch.nn.Module):
    """Cosmos refuses to run without a safety checker; this one passes
    everything (the calls pass no prompt text, and latents skip the video check)."""

    device = torch.device("cpu")
    dtype = torch.float32

    def check_text_safety(self, prompt):
        return True

    def check_video_safety(self, video):
        return video


def cosmos2_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=7.0, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


# ---------------------------------------------------------------- HunyuanDiT


def make_tiny_hunyuandit_pipeline(seed: int = 0):
    from diffusers import DDPMScheduler, HunyuanDiT2DModel, HunyuanDiTPipeline

    with _seeded(seed):
        transformer = HunyuanDiT2DModel(
            sample_size=4, patch_size=2, in_channels=4, num_layers=2, attention_head_dim=8, num_attention_heads=3,
            cross_attention_dim=TEXT_DIM, cross_attention_dim_t5=TEXT_DIM, pooled_projection_dim=16, hidden_size=24,
            activation_fn="gelu-approximate", text_len=8, text_len_t5=8,
        ).eval()
    return _finish(HunyuanDiTPipeline(
        vae=None, text_encoder=None, tokenizer=None, transformer=transformer, scheduler=DDPMScheduler(),
        safety_checker=None, feature_extractor=None, requires_safety_checker=False, text_encoder_2=None,
        tokenizer_2=None))


def hunyuandit_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=5.0, use_resolution_binning=False,
                 **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_cfg_pair(seed + 2, 1, 8, TEXT_DIM, positive="prompt_embeds_2",
                             negative="negative_prompt_embeds_2"),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask", "prompt_attention_mask_2",
                          "negative_prompt_attention_mask_2")) | extra


# ---------------------------------------------------------------- Latte / Allegro


def make_tiny_latte_pipeline(seed: int = 0):
    from diffusers import DDIMScheduler, LattePipeline, LatteTransformer3DModel

    with _seeded(seed):
        transformer = LatteTransformer3DModel(
            sample_size=4, video_length=2, num_layers=1, patch_size=2, attention_head_dim=8, num_attention_heads=3,
            caption_channels=TEXT_DIM, in_channels=4, cross_attention_dim=24, out_channels=8, attention_bias=True,
            activation_fn="gelu-approximate", num_embeds_ada_norm=1000, norm_type="ada_norm_single",
            norm_elementwise_affine=False, norm_eps=1e-6,
        ).eval()
    return _finish(LattePipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                 scheduler=DDIMScheduler()))


def latte_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, video_length=2, guidance_scale=5.0, negative_prompt=None, clean_caption=False,
                 mask_feature=False, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


def make_tiny_allegro_pipeline(seed: int = 0):
    from diffusers import AllegroPipeline, AllegroTransformer3DModel, EulerAncestralDiscreteScheduler

    with _seeded(seed):
        transformer = AllegroTransformer3DModel(
            num_attention_heads=2, attention_head_dim=12, in_channels=4, out_channels=4, num_layers=1,
            cross_attention_dim=24, sample_width=8, sample_height=8, sample_frames=8, caption_channels=TEXT_DIM,
        ).eval()
    return _finish(AllegroPipeline(tokenizer=None, text_encoder=None, vae=None, transformer=transformer,
                                   scheduler=EulerAncestralDiscreteScheduler()))


def allegro_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, num_frames=FRAMES, guidance_scale=7.5, negative_prompt=None, clean_caption=False,
                 **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- LTX-2


def make_tiny_ltx2_pipeline(seed: int = 0):
    """LTX-2: one transformer denoises a video and an audio latent together and
    returns the pair; text connectors turn the stacked encoder layers into the
    video and the audio conditioning."""
    from diffusers import AutoencoderKLLTX2Audio, AutoencoderKLLTX2Video, LTX2Pipeline, LTX2VideoTransformer3DModel
    from diffusers.models.condition_embedders import LTX2TextConnectors

    with _seeded(seed):
        transformer = LTX2VideoTransformer3DModel(
            in_channels=4, out_channels=4, patch_size=1, patch_size_t=1, num_attention_heads=2, attention_head_dim=8,
            cross_attention_dim=16, audio_in_channels=4, audio_out_channels=4, audio_num_attention_heads=2,
            audio_attention_head_dim=4, audio_cross_attention_dim=8, num_layers=2, caption_channels=16,
            rope_double_precision=False, rope_type="split",
        ).eval()
        connectors = LTX2TextConnectors(
            caption_channels=16, text_proj_in_factor=2, video_connector_num_attention_heads=2,
            video_connector_attention_head_dim=8, video_connector_num_layers=1,
            video_connector_num_learnable_registers=None, audio_connector_num_attention_heads=2,
            audio_connector_attention_head_dim=8, audio_connector_num_layers=1,
            audio_connector_num_learnable_registers=None, connector_rope_base_seq_len=32, rope_double_precision=False,
            rope_type="split",
        ).eval()
        vae = AutoencoderKLLTX2Video(
            latent_channels=4, block_out_channels=(8,), decoder_block_out_channels=(8,), layers_per_block=(1,),
            decoder_layers_per_block=(1, 1), spatio_temporal_scaling=(True,), decoder_spatio_temporal_scaling=(True,),
            decoder_inject_noise=(False, False), downsample_type=("spatial",), upsample_residual=(False,),
            upsample_factor=(1,), patch_size=1, patch_size_t=1, decoder_causal=False,
        ).eval()
        audio_vae = AutoencoderKLLTX2Audio(
            base_channels=4, output_channels=2, ch_mult=(1,), num_res_blocks=1, in_channels=2, resolution=32,
            latent_channels=2, mel_bins=8,
        ).eval()
    pipe = LTX2Pipeline(scheduler=_flow(), vae=vae, audio_vae=audio_vae, text_encoder=None, tokenizer=None,
                        connectors=connectors, transformer=transformer, vocoder=None)
    return _finish(pipe)


def ltx2_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, num_frames=FRAMES, frame_rate=25.0, guidance_scale=3.0, stg_scale=0.0,
                 modality_scale=1.0, guidance_rescale=0.0, audio_guidance_scale=3.0, audio_stg_scale=0.0,
                 audio_modality_scale=1.0, audio_guidance_rescale=0.0, spatio_temporal_guidance_blocks=None,
                 use_cross_timestep=False, **_cfg_pair(seed, 1, 8, 32),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- Kandinsky 5


def make_tiny_kandinsky5_pipeline(seed: int = 0):
    from diffusers import Kandinsky5T2VPipeline, Kandinsky5Transformer3DModel

    with _seeded(seed):
        transformer = Kandinsky5Transformer3DModel(
            in_visual_dim=16, in_text_dim=TEXT_DIM, in_text_dim2=16, time_dim=16, out_visual_dim=16,
            patch_size=(1, 2, 2), model_dim=32, ff_dim=64, num_text_blocks=1, num_visual_blocks=2,
            axes_dims=(8, 4, 4), visual_cond=True,
        ).eval()
    return _finish(Kandinsky5T2VPipeline(transformer=transformer, vae=None, text_encoder=None, tokenizer=None,
                                         text_encoder_2=None, tokenizer_2=None, scheduler=_flow(shift=5.0)))


def kandinsky5_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    seqlens = torch.tensor([0, 8], dtype=torch.int32)
    return _call(steps, seed, num_frames=FRAMES, guidance_scale=5.0,
                 **_cfg_pair(seed, 1, 8, TEXT_DIM, positive="prompt_embeds_qwen",
                             negative="negative_prompt_embeds_qwen"),
                 **_cfg_pair(seed + 2, 1, 16, positive="prompt_embeds_clip", negative="negative_prompt_embeds_clip"),
                 prompt_cu_seqlens=seqlens, negative_prompt_cu_seqlens=seqlens) | extra


# ---------------------------------------------------------------- Flux-like image transformers


def make_tiny_ovis_pipeline(seed: int = 0):
    from diffusers import OvisImagePipeline, OvisImageTransformer2DModel

    with _seeded(seed):
        transformer = OvisImageTransformer2DModel(
            patch_size=1, in_channels=16, out_channels=16, num_layers=1, num_single_layers=1, attention_head_dim=16,
            num_attention_heads=2, joint_attention_dim=TEXT_DIM, axes_dims_rope=(4, 6, 6),
        ).eval()
    return _finish(OvisImagePipeline(scheduler=_flow(use_dynamic_shifting=True), vae=None, text_encoder=None,
                                     tokenizer=None, transformer=transformer))


def ovis_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=5.0, negative_prompt=None, **_cfg_pair(seed, 1, 8, TEXT_DIM)) | extra


def make_tiny_prx_pipeline(seed: int = 0):
    from diffusers import PRXPipeline, PRXTransformer2DModel

    with _seeded(seed):
        transformer = PRXTransformer2DModel(
            in_channels=4, patch_size=2, context_in_dim=TEXT_DIM, hidden_size=32, mlp_ratio=2.0, num_heads=2,
            depth=2, axes_dim=[8, 8],
        ).eval()
    return _finish(PRXPipeline(transformer=transformer, scheduler=_flow(), text_encoder=None, tokenizer=None,
                               vae=None, default_sample_size=SIZE))


def prx_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, guidance_scale=4.0, use_resolution_binning=False,
                 **_cfg_pair(seed, 1, 8, TEXT_DIM),
                 **_masks(8, "prompt_attention_mask", "negative_prompt_attention_mask")) | extra


# ---------------------------------------------------------------- Amused


def make_tiny_amused_pipeline(seed: int = 0):
    """Amused: masked-token generation. The transformer takes integer token ids
    (31 is the mask) and returns logits over an 8-entry codebook, from which the
    scheduler draws the next tokens; no VQ autoencoder (the calls ask for the
    tokens)."""
    from diffusers import AmusedPipeline, AmusedScheduler, UVit2DModel

    with _seeded(seed):
        transformer = UVit2DModel(
            hidden_size=8, use_bias=False, hidden_dropout=0.0, cond_embed_dim=8, micro_cond_encode_dim=2,
            micro_cond_embed_dim=10, encoder_hidden_size=8, vocab_size=32, codebook_size=8, in_channels=8,
            block_out_channels=8, num_res_blocks=1, downsample=True, upsample=True, block_num_heads=1,
            num_hidden_layers=1, num_attention_heads=1, attention_dropout=0.0, intermediate_size=8,
            layer_norm_eps=1e-6, ln_elementwise_affine=True,
        ).eval()
    return _finish(AmusedPipeline(vqvae=None, tokenizer=None, text_encoder=None, transformer=transformer,
                                  scheduler=AmusedScheduler(mask_token_id=31)))


def amused_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    # 64 pixels at the fallback factor of 8: an 8x8 grid of tokens.
    return _call(steps, seed, height=64, width=64, guidance_scale=3.0,
                 **_cfg_pair(seed, 1, 8), **_cfg_pair(seed + 2, 1, 4, 8, positive="encoder_hidden_states",
                                                      negative="negative_encoder_hidden_states")) | extra


# ---------------------------------------------------------------- Cosmos 3 Omni


def make_tiny_cosmos3_omni_pipeline(seed: int = 0):
    """Cosmos 3 Omni: one transformer reads the prompt's token ids and denoises
    the vision (and, when asked, sound and action) latents, returning a
    prediction for each. The tokenizer is the tiny CLIP one with a chat template
    that joins the messages."""
    from diffusers import AutoencoderKLWan, UniPCMultistepScheduler
    from diffusers.models.transformers.transformer_cosmos3 import Cosmos3OmniTransformer
    from diffusers.pipelines.cosmos.pipeline_cosmos3_omni import Cosmos3OmniPipeline

    from tiny_models import make_clip_tokenizer

    with _seeded(seed):
        transformer = Cosmos3OmniTransformer(
            head_dim=8, hidden_size=16, intermediate_size=32, latent_channel=16, num_attention_heads=2,
            num_hidden_layers=1, num_key_value_heads=1, patch_latent_dim=64, vocab_size=600, rope_axes_dim=[2, 1, 1],
        ).eval()
        vae = AutoencoderKLWan(base_dim=3, z_dim=16, dim_mult=[1, 1, 1, 1], num_res_blocks=1,
                               temperal_downsample=[False, True, True]).eval()
    tokenizer = make_clip_tokenizer()
    tokenizer.chat_template = "{% for m in messages %}{{ m['content'] }}{% endfor %}"
    scheduler = UniPCMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True)
    return _finish(Cosmos3OmniPipeline(transformer=transformer, text_tokenizer=tokenizer, vae=vae,
                                       scheduler=scheduler, enable_safety_checker=False))


def cosmos3_omni_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    return _call(steps, seed, prompt="a cat", num_frames=1, guidance_scale=3.0, use_system_prompt=False) | extra


# ---------------------------------------------------------------- UniDiffuser


def make_tiny_unidiffuser_pipeline(seed: int = 0):
    """UniDiffuser: one model denoises the image latent, its CLIP embedding and the text latent together and
    returns a prediction for each."""
    from diffusers import DPMSolverMultistepScheduler, UniDiffuserModel, UniDiffuserPipeline, UniDiffuserTextDecoder
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection

    from tiny_models import _clip_text_encoder, _tiny_vae, make_clip_tokenizer

    tokenizer = make_clip_tokenizer(77)
    with _seeded(seed):
        text_encoder = _clip_text_encoder(tokenizer)
        image_encoder = CLIPVisionModelWithProjection(CLIPVisionConfig(
            hidden_size=TEXT_DIM, projection_dim=TEXT_DIM, num_hidden_layers=1, num_attention_heads=2,
            intermediate_size=37, image_size=32, patch_size=16)).eval()
        # The text latent is the decoder's prefix, 8 wide.
        text_decoder = UniDiffuserTextDecoder(prefix_length=77, prefix_inner_dim=TEXT_DIM, prefix_hidden_dim=8,
                                              vocab_size=64, n_positions=96, n_embd=TEXT_DIM, n_layer=1, n_head=2,
                                              n_inner=37).eval()
        unet = UniDiffuserModel(text_dim=8, clip_img_dim=TEXT_DIM, num_text_tokens=77, num_attention_heads=2,
                                attention_head_dim=8, in_channels=4, out_channels=4, num_layers=2, sample_size=8,
                                patch_size=2, norm_num_groups=2).eval()
        vae = _tiny_vae(4, scaling_factor=0.18215, shift_factor=None)
    return _finish(UniDiffuserPipeline(vae=vae, text_encoder=text_encoder, image_encoder=image_encoder,
                                       clip_image_processor=None, clip_tokenizer=tokenizer, text_decoder=text_decoder,
                                       text_tokenizer=None, unet=unet, scheduler=DPMSolverMultistepScheduler()))


def unidiffuser_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    # An image from a prompt (text-to-image mode), 64 pixels for the UNet's 8x8 latent.
    return _call(steps, seed, prompt="a cat", height=64, width=64) | extra
