"""Tiny, seeded image-to-image, inpainting and other strength-taking pipelines.

Real diffusers pipelines from configs with random weights, on the components of
the other tiny builders where a family has them (the SD, SDXL, SD3 and Flux
backbones, Kandinsky 2.2's decoder), with the autoencoder they need to
encode the starting image. ``PIPELINES`` maps each class name to a builder of
the pipeline and a function giving the keywords of a call of ``steps`` steps at
a ``strength``; the calls pass prompt embeddings where the pipeline takes them.
"""

from __future__ import annotations

import torch

import tiny_extra_pipelines as extra
import tiny_models
import tiny_wide_pipelines as wide
from resampling_adapters import tiny_pipelines
from tiny_models import TEXT_DIM, _generator, _seeded

SIZE = 32


def _silent(pipe):
    pipe.set_progress_bar_config(disable=True)
    return pipe


def _build(cls: str, components: dict):
    """``cls`` on those of ``components`` it takes (the older and the narrower classes know no image encoder)."""
    import inspect

    import diffusers

    pipeline = getattr(diffusers, cls)
    taken = inspect.signature(pipeline.__init__).parameters
    return _silent(pipeline(**{name: c for name, c in components.items() if name in taken}))


def _fit(pipe, kwargs: dict) -> dict:
    """The keywords ``pipe`` takes: an image-to-image call of some classes has its size from the image."""
    import inspect

    taken = inspect.signature(type(pipe).__call__).parameters
    return {name: value for name, value in kwargs.items() if name in taken}


def _picture(seed: int = 7, size: int = SIZE) -> torch.Tensor:
    """A starting image in [0, 1], as the image processors take a tensor."""
    return torch.rand(1, 3, size, size, generator=_generator(seed))


def _mask(size: int = SIZE) -> torch.Tensor:
    """The upper half painted anew."""
    mask = torch.zeros(1, 1, size, size)
    mask[..., : size // 2, :] = 1.0
    return mask


# ---------------------------------------------------------------- Stable Diffusion 1.5


def _sd_components() -> dict:
    return tiny_models.make_tiny_sd_pipeline(text_encoder=False).components


def _sd(cls):
    return _build(cls, _sd_components())


def _sd_call(pipe, steps, strength, **extra):
    return _fit(pipe, tiny_models.sd_call_kwargs(pipe, steps, SIZE, SIZE, output_type="latent", image=_picture(),
                                                 strength=strength, **extra))


def _sd_inpaint_call(pipe, steps, strength, **extra):
    return _sd_call(pipe, steps, strength, mask_image=_mask(), **extra)


def _sd_legacy_call(pipe, steps, strength):
    # The legacy inpainting pipeline knows no size, and decodes whatever it is asked for.
    return _sd_inpaint_call(pipe, steps, strength) | {"output_type": "pt"}


def make_sd_diffedit():
    from diffusers import DDIMInverseScheduler

    components = _sd_components()
    inverse = DDIMInverseScheduler.from_config(components["scheduler"].config)
    return _build("StableDiffusionDiffEditPipeline", components | {"inverse_scheduler": inverse})


def _sd_diffedit_call(pipe, steps, strength):
    """Inverted latents as ``invert()`` gives them: one per step of the run."""
    kwargs = _fit(pipe, tiny_models.sd_call_kwargs(pipe, steps, output_type="latent", inpaint_strength=strength))
    run = min(int(steps * strength), steps)
    kwargs["image_latents"] = torch.randn(1, run, 4, SIZE // 8, SIZE // 8, generator=_generator(3))
    mask = torch.zeros(1, SIZE // 8, SIZE // 8)
    mask[:, : SIZE // 16] = 1.0
    kwargs["mask_image"] = mask
    return kwargs


def _unet_with(unet, **config):
    from diffusers import UNet2DConditionModel

    with _seeded(0):
        return UNet2DConditionModel(**{**unet.config, **config}).eval()


def make_sd_lcm_img2img():
    """The UNet takes the guidance as an embedding, as LCM's distilled ones do."""
    from diffusers import LCMScheduler

    components = _sd_components()
    components["scheduler"] = LCMScheduler.from_config(components["scheduler"].config)
    components["unet"] = _unet_with(components["unet"], time_cond_proj_dim=32)
    return _build("LatentConsistencyModelImg2ImgPipeline", components)


def _sd_lcm_call(pipe, steps, strength):
    """LCM cuts its training schedule by the strength and picks all its steps from the rest."""
    return _sd_call(pipe, steps, strength)


def make_sd_depth2img():
    """The UNet takes the depth map as a fifth channel; the calls hand it in, so no depth estimator."""
    components = _sd_components()
    components["unet"] = _unet_with(components["unet"], in_channels=5)
    return _build("StableDiffusionDepth2ImgPipeline", components | {"depth_estimator": None})


def _sd_depth2img_call(pipe, steps, strength):
    return _sd_call(pipe, steps, strength, depth_map=torch.rand(1, SIZE, SIZE, generator=_generator(4)))


def make_sd_cycle():
    """CycleDiffusion embeds its source prompt itself: the tiny SD with its text encoder."""
    return _build("CycleDiffusionPipeline", tiny_models.make_tiny_sd_pipeline().components)


def _sd_cycle_call(pipe, steps, strength):
    return {"prompt": tiny_models.SD_PROMPT, "source_prompt": "a photo of a dog", "image": _picture(),
            "strength": strength, "num_inference_steps": steps, "guidance_scale": 3.0, "source_guidance_scale": 1.0,
            "generator": _generator(0), "output_type": "latent"}


def _sd_controlnet(cls):
    """A ControlNet the shape of the tiny SD's UNet, its conditioning image taken down by 8."""
    from diffusers import ControlNetModel

    components = _sd_components()
    with _seeded(2):
        controlnet = ControlNetModel(
            block_out_channels=(8, 16), layers_per_block=1, in_channels=4, norm_num_groups=4,
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"), cross_attention_dim=TEXT_DIM,
            attention_head_dim=4, conditioning_embedding_out_channels=(8, 8, 8, 8),
        ).eval()
    return _build(cls, components | {"controlnet": controlnet})


def _sd_controlnet_call(pipe, steps, strength, **extra):
    return _sd_call(pipe, steps, strength, control_image=_picture(8), **extra)


def _sd_controlnet_inpaint_call(pipe, steps, strength):
    return _sd_controlnet_call(pipe, steps, strength, mask_image=_mask())


# ---------------------------------------------------------------- Stable Diffusion XL and 3


def _sdxl(cls):
    components = wide.make_tiny_sdxl_pipeline().components
    with _seeded(1):
        components["vae"] = tiny_models._tiny_vae(4, scaling_factor=0.13025, shift_factor=None)
    return _build(cls, components)


def _sdxl_call(pipe, steps, strength, **extra):
    return _fit(pipe, wide.sdxl_call_kwargs(pipe, steps, image=_picture(), strength=strength, **extra))


def _sdxl_inpaint_call(pipe, steps, strength):
    return _sdxl_call(pipe, steps, strength, mask_image=_mask())


def _sd3(cls):
    """SD3's 16 latent channels, which its inpainting pipeline insists on."""
    from diffusers import SD3Transformer2DModel

    components = wide.make_tiny_sd3_pipeline().components
    with _seeded(0):
        components["transformer"] = SD3Transformer2DModel(
            sample_size=32, patch_size=1, in_channels=16, num_layers=2, attention_head_dim=8, num_attention_heads=4,
            joint_attention_dim=TEXT_DIM, caption_projection_dim=32, pooled_projection_dim=64, out_channels=16,
        ).eval()
        components["vae"] = tiny_models._tiny_vae(16, scaling_factor=1.5305, shift_factor=0.0609)
    return _build(cls, components)


def _sd3_call(pipe, steps, strength, **extra):
    return wide.sd3_call_kwargs(pipe, steps, image=_picture(), strength=strength, **extra)


def _sd3_inpaint_call(pipe, steps, strength):
    return _sd3_call(pipe, steps, strength, mask_image=_mask())


# ---------------------------------------------------------------- Flux


def _flux(cls):
    return _build(cls, tiny_pipelines.make_tiny_flux_pipeline().components)


def _flux_call(pipe, steps, strength, **extra):
    return tiny_pipelines.flux_call_kwargs(pipe, steps, image=_picture(), strength=strength, output_type="latent",
                                           **extra)


def _flux_inpaint_call(pipe, steps, strength):
    return _flux_call(pipe, steps, strength, mask_image=_mask())


def _flux_wide(cls, in_channels):
    """A Flux transformer taking more channels beside the latent's 64: the control image's (Flux Control), the
    masked image's and the mask's (Flux Fill)."""
    from diffusers import FluxTransformer2DModel

    components = tiny_pipelines.make_tiny_flux_pipeline().components
    with _seeded(0):
        components["transformer"] = FluxTransformer2DModel(
            patch_size=1, in_channels=in_channels, out_channels=64, num_layers=2, num_single_layers=2,
            attention_head_dim=16, num_attention_heads=2, joint_attention_dim=TEXT_DIM,
            pooled_projection_dim=TEXT_DIM, guidance_embeds=True, axes_dims_rope=(4, 6, 6),
        ).eval()
    return _build(cls, components)


def _flux_control_call(pipe, steps, strength, **extra):
    return _flux_call(pipe, steps, strength, control_image=_picture(8), **extra)


def _flux_control_inpaint_call(pipe, steps, strength):
    return _flux_control_call(pipe, steps, strength, mask_image=_mask())


# ---------------------------------------------------------------- Chroma, Qwen-Image, Z-Image


def _on(cls, pipe):
    return _build(cls, pipe.components)


def make_chroma_inpaint():
    """Chroma's inpainting pipeline reads the transformer's ``guidance_embeds``, which Chroma's transformer never
    declares (it has no guidance embedding): declared here as what it is."""
    pipe = extra.make_tiny_chroma_pipeline()
    pipe.transformer.register_to_config(guidance_embeds=False)
    return _on("ChromaInpaintPipeline", pipe)


def _chroma_call(pipe, steps, strength, **more):
    return extra.chroma_call_kwargs(pipe, steps, image=_picture(), strength=strength, **more)


def _chroma_inpaint_call(pipe, steps, strength):
    return _chroma_call(pipe, steps, strength, mask_image=_mask())


def _qwen_call(pipe, steps, strength, **more):
    return tiny_pipelines.qwen_call_kwargs(pipe, steps, image=_picture(), strength=strength, output_type="latent",
                                           **more)


def _qwen_inpaint_call(pipe, steps, strength):
    return _qwen_call(pipe, steps, strength, mask_image=_mask())


def _z_image_call(pipe, steps, strength, **more):
    return extra.z_image_call_kwargs(pipe, steps, image=_picture(), strength=strength, **more)


def _z_image_inpaint_call(pipe, steps, strength):
    return _z_image_call(pipe, steps, strength, mask_image=_mask())


def _wan_video_call(pipe, steps, strength):
    """Five frames of video to start from."""
    from PIL import Image

    frames = [Image.fromarray((_picture(10 + i)[0].permute(1, 2, 0) * 255).to(torch.uint8).numpy(), "RGB")
              for i in range(5)]
    return _fit(pipe, tiny_pipelines.wan_call_kwargs(pipe, steps, video=frames, strength=strength,
                                                     output_type="latent"))


# ---------------------------------------------------------------- Kandinsky 2.1


def make_kandinsky21_img2img():
    return extra.make_tiny_kandinsky21_img2img_pipeline()


def _embeds(seed: int, dtype=torch.float32):
    return torch.randn(1, TEXT_DIM, generator=_generator(seed)).to(dtype)


def _kandinsky21_img2img_call(pipe, steps, strength):
    return {"prompt": "a red cat", "image": _picture(), "image_embeds": _embeds(1), "negative_image_embeds": _embeds(2),
            "height": SIZE, "width": SIZE, "num_inference_steps": steps, "strength": strength, "guidance_scale": 4.0,
            "generator": _generator(0), "output_type": "pt"}


def make_kandinsky21_img2img_combined():
    return extra.make_tiny_kandinsky21_img2img_combined_pipeline()


def _kandinsky21_img2img_combined_call(pipe, steps, strength):
    return {"prompt": "a red cat", "negative_prompt": "", "image": _picture(), "height": SIZE, "width": SIZE,
            "num_inference_steps": steps, "strength": strength, "guidance_scale": 4.0, "prior_num_inference_steps": 2,
            "prior_guidance_scale": 4.0, "generator": _generator(0), "output_type": "pt"}


# ---------------------------------------------------------------- Kandinsky 2.2


def make_kandinsky22_img2img():
    from diffusers import KandinskyV22Img2ImgPipeline

    return _silent(KandinskyV22Img2ImgPipeline(**extra._kandinsky_decoder_components(0)))


def _kandinsky22_img2img_call(pipe, steps, strength):
    return extra.kandinsky22_call_kwargs(pipe, steps, image=_picture(), strength=strength)


def make_kandinsky22_img2img_combined():
    return extra.make_tiny_kandinsky22_img2img_combined_pipeline()


def _kandinsky22_img2img_combined_call(pipe, steps, strength):
    return extra.kandinsky22_img2img_combined_call_kwargs(pipe, steps, strength=strength)


def make_kandinsky22_controlnet_img2img():
    """The decoder's UNet takes the depth hint through its added conditioning."""
    from diffusers import KandinskyV22ControlnetImg2ImgPipeline, UNet2DConditionModel

    components = extra._kandinsky_decoder_components(0)
    with _seeded(0):
        components["unet"] = UNet2DConditionModel(
            in_channels=8, out_channels=8, addition_embed_type="image_hint",
            down_block_types=("ResnetDownsampleBlock2D", "SimpleCrossAttnDownBlock2D"),
            up_block_types=("SimpleCrossAttnUpBlock2D", "ResnetUpsampleBlock2D"),
            mid_block_type="UNetMidBlock2DSimpleCrossAttn", block_out_channels=(32, 64), layers_per_block=1,
            encoder_hid_dim=TEXT_DIM, encoder_hid_dim_type="image_proj", cross_attention_dim=32,
            attention_head_dim=4, resnet_time_scale_shift="scale_shift", class_embed_type=None,
        ).eval()
    return _silent(KandinskyV22ControlnetImg2ImgPipeline(**components))


def _kandinsky22_controlnet_img2img_call(pipe, steps, strength):
    # The hint block takes it down by 8, to the latent's size (the autoencoder's factor is 2).
    return _kandinsky22_img2img_call(pipe, steps, strength) | {"hint": _picture(9, 4 * SIZE), "output_type": "pt"}


# ---------------------------------------------------------------- the table

# Class name -> (builder, call keywords for steps and a strength).
PIPELINES = {
    "StableDiffusionImg2ImgPipeline": (lambda: _sd("StableDiffusionImg2ImgPipeline"), _sd_call),
    "StableDiffusionInpaintPipeline": (lambda: _sd("StableDiffusionInpaintPipeline"), _sd_inpaint_call),
    "StableDiffusionInpaintPipelineLegacy": (lambda: _sd("StableDiffusionInpaintPipelineLegacy"), _sd_legacy_call),
    "StableDiffusionDiffEditPipeline": (make_sd_diffedit, _sd_diffedit_call),
    "StableDiffusionXLImg2ImgPipeline": (lambda: _sdxl("StableDiffusionXLImg2ImgPipeline"), _sdxl_call),
    "StableDiffusionXLInpaintPipeline": (lambda: _sdxl("StableDiffusionXLInpaintPipeline"), _sdxl_inpaint_call),
    "StableDiffusion3Img2ImgPipeline": (lambda: _sd3("StableDiffusion3Img2ImgPipeline"), _sd3_call),
    "StableDiffusion3InpaintPipeline": (lambda: _sd3("StableDiffusion3InpaintPipeline"), _sd3_inpaint_call),
    "FluxImg2ImgPipeline": (lambda: _flux("FluxImg2ImgPipeline"), _flux_call),
    "FluxInpaintPipeline": (lambda: _flux("FluxInpaintPipeline"), _flux_inpaint_call),
    "KandinskyImg2ImgPipeline": (make_kandinsky21_img2img, _kandinsky21_img2img_call),
    "KandinskyImg2ImgCombinedPipeline": (make_kandinsky21_img2img_combined, _kandinsky21_img2img_combined_call),
    "KandinskyV22Img2ImgPipeline": (make_kandinsky22_img2img, _kandinsky22_img2img_call),
    "KandinskyV22Img2ImgCombinedPipeline": (make_kandinsky22_img2img_combined, _kandinsky22_img2img_combined_call),
    "KandinskyV22ControlnetImg2ImgPipeline": (make_kandinsky22_controlnet_img2img,
                                              _kandinsky22_controlnet_img2img_call),
    "StableDiffusionPAGImg2ImgPipeline": (lambda: _sd("StableDiffusionPAGImg2ImgPipeline"), _sd_call),
    "StableDiffusionPAGInpaintPipeline": (lambda: _sd("StableDiffusionPAGInpaintPipeline"), _sd_inpaint_call),
    "AltDiffusionImg2ImgPipeline": (lambda: _sd("AltDiffusionImg2ImgPipeline"), _sd_call),
    "LatentConsistencyModelImg2ImgPipeline": (make_sd_lcm_img2img, _sd_lcm_call),
    "StableDiffusionDepth2ImgPipeline": (make_sd_depth2img, _sd_depth2img_call),
    "CycleDiffusionPipeline": (make_sd_cycle, _sd_cycle_call),
    "StableDiffusionControlNetImg2ImgPipeline": (lambda: _sd_controlnet("StableDiffusionControlNetImg2ImgPipeline"),
                                                 _sd_controlnet_call),
    "StableDiffusionControlNetInpaintPipeline": (lambda: _sd_controlnet("StableDiffusionControlNetInpaintPipeline"),
                                                 _sd_controlnet_inpaint_call),
    "StableDiffusionControlNetPAGInpaintPipeline": (
        lambda: _sd_controlnet("StableDiffusionControlNetPAGInpaintPipeline"), _sd_controlnet_inpaint_call),
    "StableDiffusionXLPAGImg2ImgPipeline": (lambda: _sdxl("StableDiffusionXLPAGImg2ImgPipeline"), _sdxl_call),
    "StableDiffusionXLPAGInpaintPipeline": (lambda: _sdxl("StableDiffusionXLPAGInpaintPipeline"), _sdxl_inpaint_call),
    "StableDiffusion3PAGImg2ImgPipeline": (lambda: _sd3("StableDiffusion3PAGImg2ImgPipeline"), _sd3_call),
    "FluxControlImg2ImgPipeline": (lambda: _flux_wide("FluxControlImg2ImgPipeline", 128), _flux_control_call),
    "FluxControlInpaintPipeline": (lambda: _flux_wide("FluxControlInpaintPipeline", 128), _flux_control_inpaint_call),
    "FluxFillPipeline": (lambda: _flux_wide("FluxFillPipeline", 384), _flux_inpaint_call),
    "ChromaImg2ImgPipeline": (lambda: _on("ChromaImg2ImgPipeline", extra.make_tiny_chroma_pipeline()), _chroma_call),
    "ChromaInpaintPipeline": (make_chroma_inpaint, _chroma_inpaint_call),
    "QwenImageImg2ImgPipeline": (lambda: _on("QwenImageImg2ImgPipeline", tiny_pipelines.make_tiny_qwen_pipeline()),
                                 _qwen_call),
    "QwenImageInpaintPipeline": (lambda: _on("QwenImageInpaintPipeline", tiny_pipelines.make_tiny_qwen_pipeline()),
                                 _qwen_inpaint_call),
    "WanVideoToVideoPipeline": (lambda: _on("WanVideoToVideoPipeline", tiny_pipelines.make_tiny_wan_pipeline()),
                                _wan_video_call),
    "ZImageImg2ImgPipeline": (lambda: _on("ZImageImg2ImgPipeline", extra.make_tiny_z_image_pipeline()),
                              _z_image_call),
    "ZImageInpaintPipeline": (lambda: _on("ZImageInpaintPipeline", extra.make_tiny_z_image_pipeline()),
                              _z_image_inpaint_call),
}
# Last: those modules build on this one.
PIPELINES.update(__import__("tiny_strength_pipelines_more_a").MORE)
PIPELINES.update(__import__("tiny_strength_pipelines_more_b").MORE)
