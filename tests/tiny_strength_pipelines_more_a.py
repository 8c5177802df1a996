"""More tiny strength-taking pipelines: Flux ControlNet and Kontext inpainting, Flux 2 Klein inpainting, Sana Sprint,
LTX's conditioned video-to-video, CogVideoX, EasyAnimate and Amused.

Same shape as ``PIPELINES`` in tests/tiny_strength_pipelines.py, which takes these in: class name -> (builder, call
keywords for ``steps`` and a ``strength``). Built on the families' tiny builders, with the autoencoder each needs to
encode its starting image or video.
"""

from __future__ import annotations

import torch

import tiny_extra_pipelines as extra
import tiny_wide_pipelines as wide
from resampling_adapters import tiny_pipelines
from tiny_models import TEXT_DIM, _generator, _seeded
from tiny_strength_pipelines import SIZE, _build, _flux_call, _mask, _picture, _silent

FRAMES = 5  # two latent frames at a temporal factor of 4


def _frames(count: int = FRAMES, size: int = SIZE):
    """A short video to start from, as PIL frames."""
    from PIL import Image

    return [Image.fromarray((_picture(10 + i, size)[0].permute(1, 2, 0) * 255).to(torch.uint8).numpy(), "RGB")
            for i in range(count)]


# ---------------------------------------------------------------- Flux ControlNet, Flux Kontext


def _flux_controlnet(cls):
    """A one-block ControlNet the shape of the tiny Flux transformer."""
    from diffusers import FluxControlNetModel

    components = tiny_pipelines.make_tiny_flux_pipeline().components
    with _seeded(2):
        controlnet = FluxControlNetModel(
            patch_size=1, in_channels=64, num_layers=1, num_single_layers=1, attention_head_dim=16,
            num_attention_heads=2, joint_attention_dim=TEXT_DIM, pooled_projection_dim=TEXT_DIM, guidance_embeds=True,
            axes_dims_rope=(4, 6, 6),
        ).eval()
    return _build(cls, components | {"controlnet": controlnet})


def _flux_controlnet_call(pipe, steps, strength, **more):
    return _flux_call(pipe, steps, strength, control_image=_picture(8), controlnet_conditioning_scale=0.7, **more)


def _flux_controlnet_inpaint_call(pipe, steps, strength):
    return _flux_controlnet_call(pipe, steps, strength, mask_image=_mask())


def _kontext_inpaint_call(pipe, steps, strength):
    return tiny_pipelines.kontext_call_kwargs(pipe, steps, mask_image=_mask(), strength=strength, output_type="latent")


# ---------------------------------------------------------------- Flux 2 Klein


def make_flux2_klein_inpaint():
    from diffusers import Flux2KleinInpaintPipeline

    klein = wide.make_tiny_flux2_klein_pipeline()
    return _silent(Flux2KleinInpaintPipeline(**klein.components, is_distilled=False))


def _flux2_klein_inpaint_call(pipe, steps, strength):
    return wide.flux2_klein_call_kwargs(pipe, steps, image=_picture(), mask_image=_mask(), strength=strength)


# ---------------------------------------------------------------- Sana Sprint


def make_sana_sprint_img2img():
    """Sana Sprint's transformer with the tiny Sana's DC autoencoder (factor 2), which encodes the image."""
    from diffusers import SanaSprintImg2ImgPipeline

    sprint = wide.make_tiny_sana_sprint_pipeline()
    return _silent(SanaSprintImg2ImgPipeline(tokenizer=None, text_encoder=None, vae=extra.make_tiny_sana_pipeline().vae,
                                             transformer=sprint.transformer, scheduler=sprint.scheduler))


def _sana_sprint_call(pipe, steps, strength):
    return wide.sana_sprint_call_kwargs(pipe, steps, image=_picture(), strength=strength)


# ---------------------------------------------------------------- LTX


def _ltx_condition_call(pipe, steps, strength):
    """A video edited at ``denoise_strength``, conditioned on its own first frames at the same ``strength``."""
    return extra.ltx_call_kwargs(pipe, steps, num_frames=FRAMES, video=_frames(), strength=strength,
                                 denoise_strength=strength)


# ---------------------------------------------------------------- CogVideoX


def make_cogvideox_video2video():
    from diffusers import AutoencoderKLCogVideoX, CogVideoXVideoToVideoPipeline

    cog = wide.make_tiny_cogvideox_pipeline()
    with _seeded(1):
        vae = AutoencoderKLCogVideoX(
            in_channels=3, out_channels=3, down_block_types=("CogVideoXDownBlock3D",) * 4,
            up_block_types=("CogVideoXUpBlock3D",) * 4, block_out_channels=(8, 8, 8, 8), latent_channels=4,
            layers_per_block=1, norm_num_groups=2, temporal_compression_ratio=4,
        ).eval()
    return _silent(CogVideoXVideoToVideoPipeline(tokenizer=None, text_encoder=None, vae=vae,
                                                 transformer=cog.transformer, scheduler=cog.scheduler))


def _cogvideox_call(pipe, steps, strength):
    kwargs = wide.cogvideox_call_kwargs(pipe, steps, video=_frames(), strength=strength)
    del kwargs["num_frames"]  # the video's
    return kwargs


# ---------------------------------------------------------------- EasyAnimate


def make_easyanimate_inpaint():
    """The transformer takes the mask (one channel, resized to the latent's size) and the masked video's latent
    beside the latent; the Magvit autoencoder of factor 8 in space and 4 in time. The pipeline reads the
    autoencoder's ``cache_mag_vae``, which diffusers' Magvit class never declares: declared here as what the
    autoencoder does, its first frame encoded alone."""
    from diffusers import AutoencoderKLMagvit, EasyAnimateInpaintPipeline, EasyAnimateTransformer3DModel
    from diffusers import FlowMatchEulerDiscreteScheduler

    with _seeded(0):
        transformer = EasyAnimateTransformer3DModel(
            num_attention_heads=2, attention_head_dim=16, in_channels=9, out_channels=4, time_embed_dim=2,
            text_embed_dim=TEXT_DIM, num_layers=1, sample_width=4, sample_height=4, patch_size=2,
        ).eval()
        vae = AutoencoderKLMagvit(
            in_channels=3, out_channels=3,
            down_block_types=("SpatialDownBlock3D",) + ("SpatialTemporalDownBlock3D",) * 3,
            up_block_types=("SpatialUpBlock3D",) + ("SpatialTemporalUpBlock3D",) * 3,
            block_out_channels=(8, 8, 8, 8), latent_channels=4, layers_per_block=1, norm_num_groups=2,
            spatial_group_norm=False,
        ).eval()
    vae.register_to_config(cache_mag_vae=True)
    return _silent(EasyAnimateInpaintPipeline(vae=vae, text_encoder=None, tokenizer=None, transformer=transformer,
                                              scheduler=FlowMatchEulerDiscreteScheduler()))


def _video(seed: int = 10, channels: int = 3) -> torch.Tensor:
    """Batch, channels, frames, height, width, in [0, 1]."""
    return torch.rand(1, channels, FRAMES, SIZE, SIZE, generator=_generator(seed))


def _easyanimate_call(pipe, steps, strength):
    # The pipeline samples the video's latent from the global generator, after this and before anything else draws.
    torch.manual_seed(0)
    mask = torch.zeros(1, 1, FRAMES, SIZE, SIZE)
    mask[..., : SIZE // 2, :] = 1.0
    return wide._call(steps, 0, num_frames=FRAMES, video=_video(), mask_video=mask, strength=strength,
                      guidance_scale=5.0, **wide._cfg_pair(0, 1, 8, TEXT_DIM),
                      **wide._masks(8, "prompt_attention_mask", "negative_prompt_attention_mask"))


# ---------------------------------------------------------------- Amused


def _amused(cls):
    """The tiny Amused transformer with a VQ autoencoder of factor 8 whose codebook is the transformer's 8 tokens."""
    from diffusers import VQModel

    amused = wide.make_tiny_amused_pipeline()
    with _seeded(1):
        vqvae = VQModel(
            in_channels=3, out_channels=3, down_block_types=("DownEncoderBlock2D",) * 4,
            up_block_types=("UpDecoderBlock2D",) * 4, block_out_channels=(8, 8, 8, 8), layers_per_block=1,
            latent_channels=8, norm_num_groups=8, num_vq_embeddings=8, vq_embed_dim=8, sample_size=64,
            mid_block_add_attention=False, lookup_from_codebook=True, force_upcast=False,
        ).eval()
    return _build(cls, amused.components | {"vqvae": vqvae})


def _amused_call(pipe, steps, strength, **more):
    kwargs = wide.amused_call_kwargs(pipe, steps, image=_picture(size=64), strength=strength, **more)
    del kwargs["height"], kwargs["width"]  # the image's
    return kwargs


def _amused_inpaint_call(pipe, steps, strength):
    return _amused_call(pipe, steps, strength, mask_image=_mask(64))


# ---------------------------------------------------------------- the table

MORE = {
    "FluxControlNetImg2ImgPipeline": (lambda: _flux_controlnet("FluxControlNetImg2ImgPipeline"),
                                      _flux_controlnet_call),
    "FluxControlNetInpaintPipeline": (lambda: _flux_controlnet("FluxControlNetInpaintPipeline"),
                                      _flux_controlnet_inpaint_call),
    "FluxKontextInpaintPipeline": (lambda: _build("FluxKontextInpaintPipeline",
                                                  tiny_pipelines.make_tiny_kontext_pipeline().components),
                                   _kontext_inpaint_call),
    "Flux2KleinInpaintPipeline": (make_flux2_klein_inpaint, _flux2_klein_inpaint_call),
    "SanaSprintImg2ImgPipeline": (make_sana_sprint_img2img, _sana_sprint_call),
    "LTXConditionPipeline": (extra.make_tiny_ltx_condition_pipeline, _ltx_condition_call),
    "CogVideoXVideoToVideoPipeline": (make_cogvideox_video2video, _cogvideox_call),
    "EasyAnimateInpaintPipeline": (make_easyanimate_inpaint, _easyanimate_call),
    "AmusedImg2ImgPipeline": (lambda: _amused("AmusedImg2ImgPipeline"), _amused_call),
    "AmusedInpaintPipeline": (lambda: _amused("AmusedInpaintPipeline"), _amused_inpaint_call),
}
