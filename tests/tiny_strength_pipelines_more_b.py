"""More tiny strength-taking pipelines: SDXL's ControlNet ones, Kandinsky 3, DeepFloyd IF, AnimateDiff and the
other video-to-video UNets.

Same shape as ``tiny_strength_pipelines.PIPELINES``: class name -> (builder, call keywords for ``steps`` steps at
a ``strength``). Built on that module's SD and SDXL components where a family has them.
"""

from __future__ import annotations

import torch

import tiny_extra_pipelines as extra
import tiny_models
import tiny_strength_pipelines as base
from tiny_models import TEXT_DIM, _generator, _seeded
from tiny_strength_pipelines import SIZE, _build, _mask, _picture, _silent

FRAMES = 2


# ---------------------------------------------------------------- Stable Diffusion XL with a ControlNet


def _sdxl_controlnet(cls, union: bool = False):
    """A ControlNet made from the tiny SDXL UNet, so it takes the same text-time conditioning; its conditioning
    image taken down by 8, as the autoencoder's."""
    from diffusers import ControlNetModel, ControlNetUnionModel

    components = base._sdxl("StableDiffusionXLImg2ImgPipeline").components
    with _seeded(2):
        controlnet = (ControlNetUnionModel if union else ControlNetModel).from_unet(
            components["unet"], conditioning_embedding_out_channels=(8, 8, 8, 8), load_weights_from_unet=False)
        if union:
            # The control types' embedding is added to the conditioning's features: as wide as the first block.
            width = controlnet.config.block_out_channels[0]
            controlnet = ControlNetUnionModel.from_config(controlnet.config, num_trans_channel=width,
                                                          num_proj_channel=width)
    controlnet.eval()
    return _build(cls, components | {"controlnet": controlnet})


def _sdxl_controlnet_call(pipe, steps, strength, **more):
    return base._sdxl_call(pipe, steps, strength, control_image=_picture(8), **more)


def _sdxl_controlnet_inpaint_call(pipe, steps, strength):
    return _sdxl_controlnet_call(pipe, steps, strength, mask_image=_mask())


def _sdxl_union_call(pipe, steps, strength, **more):
    """One control image, of the first control type."""
    return base._sdxl_call(pipe, steps, strength, control_image=[_picture(8)], control_mode=[0], **more)


def _sdxl_union_inpaint_call(pipe, steps, strength):
    return _sdxl_union_call(pipe, steps, strength, mask_image=_mask())


# ---------------------------------------------------------------- Kandinsky 3


def make_kandinsky3_img2img():
    """Kandinsky 3's UNet over the 2.2 decoder's VQ autoencoder (factor 2); the calls pass T5-like embeddings."""
    from diffusers import DDPMScheduler, Kandinsky3Img2ImgPipeline, Kandinsky3UNet

    with _seeded(0):
        unet = Kandinsky3UNet(in_channels=4, time_embedding_dim=4, groups=2, attention_head_dim=4, layers_per_block=2,
                              block_out_channels=(32, 64), cross_attention_dim=4, encoder_hid_dim=TEXT_DIM).eval()
        movq = extra._tiny_movq()
    scheduler = DDPMScheduler(beta_start=0.00085, beta_end=0.012, steps_offset=1, beta_schedule="squaredcos_cap_v2",
                              clip_sample=True, thresholding=False)
    return _silent(Kandinsky3Img2ImgPipeline(tokenizer=None, text_encoder=None, unet=unet, scheduler=scheduler,
                                             movq=movq))


def _kandinsky3_call(pipe, steps, strength):
    g = _generator(1)
    return {"image": _picture(), "strength": strength, "num_inference_steps": steps, "guidance_scale": 3.0,
            "prompt_embeds": torch.randn(1, 8, TEXT_DIM, generator=g),
            "negative_prompt_embeds": torch.randn(1, 8, TEXT_DIM, generator=g),
            "attention_mask": torch.ones(1, 8, dtype=torch.long),
            "negative_attention_mask": torch.ones(1, 8, dtype=torch.long),
            "generator": _generator(0), "output_type": "pt"}


# ---------------------------------------------------------------- DeepFloyd IF


def _if_scheduler():
    from diffusers import DDPMScheduler

    return DDPMScheduler(num_train_timesteps=1000, beta_schedule="squaredcos_cap_v2", beta_start=0.0001,
                         beta_end=0.02, thresholding=True, dynamic_thresholding_ratio=0.95, sample_max_value=1.0,
                         prediction_type="epsilon", variance_type="learned_range")


def _if_unet(in_channels: int, **config):
    """IF's pixel-space UNet: three channels out and their variance, the text embedding added to the time's."""
    from diffusers import UNet2DConditionModel

    with _seeded(0):
        return UNet2DConditionModel(
            sample_size=SIZE, layers_per_block=1, block_out_channels=(32, 64),
            down_block_types=("ResnetDownsampleBlock2D", "SimpleCrossAttnDownBlock2D"),
            mid_block_type="UNetMidBlock2DSimpleCrossAttn",
            up_block_types=("SimpleCrossAttnUpBlock2D", "ResnetUpsampleBlock2D"), in_channels=in_channels,
            out_channels=6, cross_attention_dim=32, encoder_hid_dim=TEXT_DIM, attention_head_dim=8,
            addition_embed_type="text", addition_embed_type_num_heads=2, cross_attention_norm="group_norm",
            resnet_time_scale_shift="scale_shift", act_fn="gelu", **config,
        ).eval()


def make_if(cls):
    return _build(cls, {"tokenizer": None, "text_encoder": None, "unet": _if_unet(3), "scheduler": _if_scheduler(),
                        "safety_checker": None, "feature_extractor": None, "watermarker": None,
                        "requires_safety_checker": False})


def make_if_super_resolution(cls):
    """The upscaler's UNet takes the upsampled image beside the noisy one, and its noise level as a class."""
    from diffusers import DDPMScheduler

    unet = _if_unet(6, class_embed_type="timestep", mid_block_scale_factor=1.414, time_embedding_act_fn="gelu",
                    time_embedding_dim=32)
    noising = DDPMScheduler(num_train_timesteps=1000, beta_schedule="squaredcos_cap_v2", beta_start=0.0001,
                            beta_end=0.02)
    return _build(cls, {"tokenizer": None, "text_encoder": None, "unet": unet, "scheduler": _if_scheduler(),
                        "image_noising_scheduler": noising, "safety_checker": None, "feature_extractor": None,
                        "watermarker": None, "requires_safety_checker": False})


def _if_call(pipe, steps, strength, **more):
    g = _generator(1)
    return {"image": _picture() * 2 - 1, "strength": strength, "num_inference_steps": steps,
            "guidance_scale": 4.0, "prompt_embeds": torch.randn(1, 8, TEXT_DIM, generator=g),
            "negative_prompt_embeds": torch.randn(1, 8, TEXT_DIM, generator=g), "generator": _generator(0),
            "output_type": "pt", **more}


def _if_inpaint_call(pipe, steps, strength):
    return _if_call(pipe, steps, strength, mask_image=_mask())


def _if_super_resolution_call(pipe, steps, strength, **more):
    """The stage-one image at half the size, the original at the full."""
    return _if_call(pipe, steps, strength, original_image=_picture() * 2 - 1, noise_level=250, **more) | {
        "image": _picture(5, SIZE // 2) * 2 - 1}


def _if_inpaint_super_resolution_call(pipe, steps, strength):
    return _if_super_resolution_call(pipe, steps, strength, mask_image=_mask())


# ---------------------------------------------------------------- AnimateDiff and the video UNets


def _frames(count: int = FRAMES, seed: int = 10):
    from PIL import Image

    return [Image.fromarray((_picture(seed + i)[0].permute(1, 2, 0) * 255).to(torch.uint8).numpy(), "RGB")
            for i in range(count)]


def _animatediff(cls, conv_in_channels=None, **more):
    """The tiny SD's UNet with a motion adapter of its widths; the pipeline makes the motion UNet of both."""
    from diffusers import MotionAdapter

    components = base._sd_components()
    with _seeded(3):
        adapter = MotionAdapter(block_out_channels=(8, 16), motion_layers_per_block=1, motion_norm_num_groups=4,
                                motion_num_attention_heads=2, conv_in_channels=conv_in_channels).eval()
    return _build(cls, components | {"motion_adapter": adapter, "feature_extractor": None, "image_encoder": None}
                  | more)


def make_animatediff_controlnet():
    """The tiny SD's ControlNet, applied to each frame."""
    controlnet = base._sd_controlnet("StableDiffusionControlNetImg2ImgPipeline").controlnet
    return _animatediff("AnimateDiffVideoToVideoControlNetPipeline", controlnet=controlnet)


def _video_call(pipe, steps, strength, **more):
    return base._fit(pipe, tiny_models.sd_call_kwargs(pipe, steps, SIZE, SIZE, output_type="latent",
                                                           video=_frames(), strength=strength, **more))


def _animatediff_controlnet_call(pipe, steps, strength):
    return _video_call(pipe, steps, strength, conditioning_frames=_frames(seed=20))


def make_video_to_video_sd():
    """A 3D UNet over the tiny SD's autoencoder."""
    from diffusers import UNet3DConditionModel, VideoToVideoSDPipeline

    components = base._sd_components()
    with _seeded(0):
        components["unet"] = UNet3DConditionModel(
            block_out_channels=(8, 16), layers_per_block=1, sample_size=SIZE // 8, in_channels=4, out_channels=4,
            down_block_types=("CrossAttnDownBlock3D", "DownBlock3D"), up_block_types=("UpBlock3D", "CrossAttnUpBlock3D"),
            cross_attention_dim=TEXT_DIM, attention_head_dim=4, norm_num_groups=4,
        ).eval()
    return _build("VideoToVideoSDPipeline", components)


def make_pia():
    """PIA's motion UNet takes the mask and the image's latent beside the noisy one: nine channels in."""
    return _animatediff("PIAPipeline", conv_in_channels=9)


def _pia_call(pipe, steps, strength):
    return base._fit(pipe, tiny_models.sd_call_kwargs(pipe, steps, SIZE, SIZE, output_type="latent",
                                                           image=_picture(), num_frames=FRAMES, strength=strength))


# ---------------------------------------------------------------- the table

MORE = {
    "StableDiffusionXLControlNetImg2ImgPipeline": (
        lambda: _sdxl_controlnet("StableDiffusionXLControlNetImg2ImgPipeline"), _sdxl_controlnet_call),
    "StableDiffusionXLControlNetInpaintPipeline": (
        lambda: _sdxl_controlnet("StableDiffusionXLControlNetInpaintPipeline"), _sdxl_controlnet_inpaint_call),
    "StableDiffusionXLControlNetPAGImg2ImgPipeline": (
        lambda: _sdxl_controlnet("StableDiffusionXLControlNetPAGImg2ImgPipeline"), _sdxl_controlnet_call),
    "StableDiffusionXLControlNetUnionImg2ImgPipeline": (
        lambda: _sdxl_controlnet("StableDiffusionXLControlNetUnionImg2ImgPipeline", union=True), _sdxl_union_call),
    "StableDiffusionXLControlNetUnionInpaintPipeline": (
        lambda: _sdxl_controlnet("StableDiffusionXLControlNetUnionInpaintPipeline", union=True),
        _sdxl_union_inpaint_call),
    "Kandinsky3Img2ImgPipeline": (make_kandinsky3_img2img, _kandinsky3_call),
    "IFImg2ImgPipeline": (lambda: make_if("IFImg2ImgPipeline"), _if_call),
    "IFInpaintingPipeline": (lambda: make_if("IFInpaintingPipeline"), _if_inpaint_call),
    "IFImg2ImgSuperResolutionPipeline": (lambda: make_if_super_resolution("IFImg2ImgSuperResolutionPipeline"),
                                         _if_super_resolution_call),
    "IFInpaintingSuperResolutionPipeline": (
        lambda: make_if_super_resolution("IFInpaintingSuperResolutionPipeline"), _if_inpaint_super_resolution_call),
    "AnimateDiffVideoToVideoPipeline": (lambda: _animatediff("AnimateDiffVideoToVideoPipeline"), _video_call),
    "AnimateDiffVideoToVideoControlNetPipeline": (make_animatediff_controlnet, _animatediff_controlnet_call),
    "VideoToVideoSDPipeline": (make_video_to_video_sd, _video_call),
    "PIAPipeline": (make_pia, _pia_call),
}
