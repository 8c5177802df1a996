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


def _ltx_components(seed: int):
    return make_tiny_ltx_pipeline(seed).components


def _ltx_image(size: int = 32) -> torch.Tensor:
    # A 3xHxW image in [0, 1], as the video processors take it.
    return torch.rand(1, 3, size, size, generator=_generator(7))


def make_tiny_ltx_i2v_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``LTXImageToVideoPipeline`` on the tiny LTX components: the first frame
    is the image's latent, held at timestep 0 token by token."""
    from diffusers import LTXImageToVideoPipeline

    return _finish(LTXImageToVideoPipeline(**_ltx_components(seed)), dtype)


def make_tiny_ltx_condition_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``LTXConditionPipeline`` on the tiny LTX components, conditioned on an image."""
    from diffusers import LTXConditionPipeline

    return _finish(LTXConditionPipeline(**_ltx_components(seed)), dtype)


def ltx_image_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, num_frames: int = 9, *,
                          seed: int = 0, **extra) -> dict:
    return ltx_call_kwargs(pipe, steps, height, width, num_frames, seed=seed, image=_ltx_image(height)[0]) | extra


# ---------------------------------------------------------------- Z-Image


def make_tiny_z_image_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``ZImagePipeline``: 16 latent channels, 2x2 patches, a VAE of factor 4.
    Its transformer takes the latents as a list of one tensor per image and
    gives its prediction back the same way."""
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, ZImagePipeline, ZImageTransformer2DModel

    with _seeded(seed):
        transformer = ZImageTransformer2DModel(
            all_patch_size=(2,), all_f_patch_size=(1,), in_channels=16, dim=32, n_layers=1, n_refiner_layers=1,
            n_heads=2, n_kv_heads=2, norm_eps=1e-5, qk_norm=True, cap_feat_dim=16, rope_theta=256.0, t_scale=1000.0,
            axes_dims=[8, 4, 4], axes_lens=[256, 32, 32],
        ).eval()
        vae = AutoencoderKL(
            in_channels=3, out_channels=3, down_block_types=["DownEncoderBlock2D", "DownEncoderBlock2D"],
            up_block_types=["UpDecoderBlock2D", "UpDecoderBlock2D"], block_out_channels=[32, 32], layers_per_block=1,
            latent_channels=16, norm_num_groups=32, sample_size=32, scaling_factor=0.3611, shift_factor=0.1159,
        ).eval()
    pipe = ZImagePipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=vae, text_encoder=None, tokenizer=None,
                          transformer=transformer)
    return _finish(pipe, dtype)


def z_image_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0, **extra) -> dict:
    # Z-Image takes its embeddings as a list, one (tokens, features) tensor a prompt.
    return _call(
        steps, seed, height=height, width=width, guidance_scale=3.0, cfg_normalization=False, cfg_truncation=1.0,
        prompt_embeds=[_embeds(pipe, seed, 8, 16)], negative_prompt_embeds=[_embeds(pipe, seed + 1, 8, 16)],
    ) | extra


def make_tiny_z_image_omni_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``ZImageOmniPipeline`` on the Z-Image transformer above: it hands the
    transformer a list per image (its condition latents, then the noisy target)
    and the prompt embeddings as a list per prompt. No VAE and no SigLIP: the
    calls pass no condition image and ask for the latents."""
    from diffusers import FlowMatchEulerDiscreteScheduler, ZImageOmniPipeline

    transformer = make_tiny_z_image_pipeline(seed).transformer
    pipe = ZImageOmniPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=None,
                              tokenizer=None, transformer=transformer, siglip=None, siglip_processor=None)
    return _finish(pipe, dtype)


def z_image_omni_call_kwargs(pipe, steps: int = 2, *, seed: int = 0, **extra) -> dict:
    call = z_image_call_kwargs(pipe, steps, seed=seed)
    for name in ("prompt_embeds", "negative_prompt_embeds"):
        call[name] = [call[name]]
    return call | extra


# ---------------------------------------------------------------- Kandinsky 2.2


def _tiny_movq():
    """Kandinsky's VQ autoencoder of factor 2, from the caller's seeded generator."""
    from diffusers import VQModel

    return VQModel(
        block_out_channels=[32, 32], down_block_types=["DownEncoderBlock2D", "AttnDownEncoderBlock2D"],
        in_channels=3, latent_channels=4, layers_per_block=1, norm_num_groups=8, norm_type="spatial",
        num_vq_embeddings=12, out_channels=3, up_block_types=["AttnUpDecoderBlock2D", "UpDecoderBlock2D"],
        vq_embed_dim=4,
    ).eval()


def _kandinsky_decoder_components(seed: int, in_channels: int = 4):
    from diffusers import DDPMScheduler, UNet2DConditionModel

    with _seeded(seed):
        # Twice the latent's channels out: the prediction and its variance.
        unet = UNet2DConditionModel(
            in_channels=in_channels, out_channels=8, addition_embed_type="image",
            down_block_types=("ResnetDownsampleBlock2D", "SimpleCrossAttnDownBlock2D"),
            up_block_types=("SimpleCrossAttnUpBlock2D", "ResnetUpsampleBlock2D"),
            mid_block_type="UNetMidBlock2DSimpleCrossAttn", block_out_channels=(32, 64), layers_per_block=1,
            encoder_hid_dim=TEXT_DIM, encoder_hid_dim_type="image_proj", cross_attention_dim=32, attention_head_dim=4,
            resnet_time_scale_shift="scale_shift", class_embed_type=None,
        ).eval()
        movq = _tiny_movq()
    scheduler = DDPMScheduler(beta_schedule="linear", beta_start=0.00085, beta_end=0.012, clip_sample=False,
                              variance_type="learned_range", prediction_type="epsilon", thresholding=False)
    return {"unet": unet, "scheduler": scheduler, "movq": movq}


def make_tiny_kandinsky22_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``KandinskyV22Pipeline`` (the 2.2 decoder): a UNet called with ``sample=``
    that predicts the noise and its variance, a VQ autoencoder of factor 2."""
    from diffusers import KandinskyV22Pipeline

    return _finish(KandinskyV22Pipeline(**_kandinsky_decoder_components(seed)), dtype)


def kandinsky22_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0,
                            **extra) -> dict:
    embeds = torch.randn(1, TEXT_DIM, generator=_generator(seed + 1)).to(pipe.unet.dtype)
    negative = torch.randn(1, TEXT_DIM, generator=_generator(seed + 2)).to(pipe.unet.dtype)
    return _call(steps, seed, height=height, width=width, guidance_scale=4.0, image_embeds=embeds,
                 negative_image_embeds=negative) | extra


def make_tiny_kandinsky22_combined_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32,
                                            kind: str = "KandinskyV22CombinedPipeline"):
    """``KandinskyV22CombinedPipeline`` (what ``AutoPipelineForText2Image`` loads
    for the 2.2 decoder): a tiny prior with a CLIP text and image encoder
    before the decoder; ``kind`` names the image-to-image or inpainting one
    (whose UNet also takes the masked image's latent and the mask)."""
    import diffusers
    from diffusers import PriorTransformer, UnCLIPScheduler
    from transformers import CLIPImageProcessor, CLIPVisionConfig, CLIPVisionModelWithProjection

    from tiny_models import _clip_text_encoder, make_clip_tokenizer

    tokenizer = make_clip_tokenizer()
    with _seeded(seed):
        prior = PriorTransformer(num_attention_heads=2, attention_head_dim=12, embedding_dim=TEXT_DIM,
                                 num_layers=1).eval()
        # The prior's clip_mean and clip_std stay at their initial 0 and 1: a
        # plain pass-through.
        text_encoder = _clip_text_encoder(tokenizer, with_projection=True)
        image_encoder = CLIPVisionModelWithProjection(CLIPVisionConfig(
            hidden_size=TEXT_DIM, image_size=32, projection_dim=TEXT_DIM, intermediate_size=37, num_attention_heads=4,
            num_channels=3, num_hidden_layers=1, patch_size=8,
        )).eval()
    processor = CLIPImageProcessor(crop_size=32, do_center_crop=True, do_normalize=True, do_resize=True,
                                   image_mean=[0.48145466, 0.4578275, 0.40821073],
                                   image_std=[0.26862954, 0.26130258, 0.27577711], resample=3, size=32)
    prior_scheduler = UnCLIPScheduler(variance_type="fixed_small_log", prediction_type="sample",
                                      num_train_timesteps=1000, clip_sample=True, clip_sample_range=10.0)
    decoder = _kandinsky_decoder_components(seed, 9 if "Inpaint" in kind else 4)
    pipe = getattr(diffusers, kind)(
        prior_prior=prior, prior_image_encoder=image_encoder, prior_text_encoder=text_encoder,
        prior_tokenizer=tokenizer, prior_scheduler=prior_scheduler, prior_image_processor=processor, **decoder,
    )
    return _finish(pipe, dtype)


def kandinsky22_combined_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0,
                                     **extra) -> dict:
    return _call(steps, seed, prompt="a red cat", negative_prompt="", height=height, width=width, guidance_scale=4.0,
                 prior_num_inference_steps=2, prior_guidance_scale=4.0) | extra


def _kandinsky_picture(seed: int, height: int, width: int):
    from PIL import Image

    pixels = torch.randint(0, 256, (height, width, 3), generator=_generator(seed + 3), dtype=torch.uint8).numpy()
    return Image.fromarray(pixels, "RGB")


def make_tiny_kandinsky22_img2img_combined_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    return make_tiny_kandinsky22_combined_pipeline(seed, dtype, "KandinskyV22Img2ImgCombinedPipeline")


def kandinsky22_img2img_combined_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *,
                                             seed: int = 0, **extra) -> dict:
    return kandinsky22_combined_call_kwargs(pipe, steps, height, width, seed=seed, strength=0.75,
                                            image=_kandinsky_picture(seed, height, width)) | extra


def make_tiny_kandinsky22_inpaint_combined_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    return make_tiny_kandinsky22_combined_pipeline(seed, dtype, "KandinskyV22InpaintCombinedPipeline")


def kandinsky22_inpaint_combined_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *,
                                             seed: int = 0, **extra) -> dict:
    mask = torch.zeros(height, width)
    mask[: height // 2] = 1.0  # the upper half is painted anew
    return kandinsky22_combined_call_kwargs(pipe, steps, height, width, seed=seed, mask_image=mask.numpy(),
                                            image=_kandinsky_picture(seed, height, width)) | extra


# ---------------------------------------------------------------- Kandinsky 2.1


def _kandinsky21_decoder_components(seed: int):
    """The 2.1 decoder's parts: a UNet that also takes the prompt's embedding and hidden states (the multilingual
    CLIP encoder's, here over the tiny CLIP tokenizer), a VQ autoencoder of factor 2, a DDIM scheduler."""
    from diffusers import DDIMScheduler, UNet2DConditionModel
    from diffusers.pipelines.kandinsky.text_encoder import MCLIPConfig, MultilingualCLIP

    from tiny_models import make_clip_tokenizer

    tokenizer = make_clip_tokenizer()
    with _seeded(seed):
        unet = UNet2DConditionModel(
            in_channels=4, out_channels=8, addition_embed_type="text_image",
            down_block_types=("ResnetDownsampleBlock2D", "SimpleCrossAttnDownBlock2D"),
            up_block_types=("SimpleCrossAttnUpBlock2D", "ResnetUpsampleBlock2D"),
            mid_block_type="UNetMidBlock2DSimpleCrossAttn", block_out_channels=(32, 64), layers_per_block=1,
            encoder_hid_dim=TEXT_DIM, encoder_hid_dim_type="text_image_proj", cross_attention_dim=TEXT_DIM,
            attention_head_dim=4, resnet_time_scale_shift="scale_shift", class_embed_type=None,
        ).eval()
        # Roberta's positions count on from the padding index.
        text_encoder = MultilingualCLIP(MCLIPConfig(
            transformerDimSize=TEXT_DIM, imageDimSize=TEXT_DIM, vocab_size=len(tokenizer), hidden_size=TEXT_DIM,
            num_hidden_layers=1, num_attention_heads=4, intermediate_size=37, pad_token_id=tokenizer.pad_token_id,
            max_position_embeddings=tokenizer.model_max_length + tokenizer.pad_token_id + 1,
        )).eval()
        movq = _tiny_movq()
    scheduler = DDIMScheduler(beta_schedule="linear", beta_start=0.00085, beta_end=0.012, clip_sample=False,
                              set_alpha_to_one=False, steps_offset=1, prediction_type="epsilon", thresholding=False)
    return {"text_encoder": text_encoder, "tokenizer": tokenizer, "unet": unet, "scheduler": scheduler,
            "movq": movq}


def make_tiny_kandinsky21_img2img_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``KandinskyImg2ImgPipeline`` (the 2.1 image-to-image decoder): its loop runs ``timesteps[t_start:]`` under a
    bar given them, and it keeps no ``_num_timesteps``; its DDIM scheduler keeps no begin index."""
    from diffusers import KandinskyImg2ImgPipeline

    return _finish(KandinskyImg2ImgPipeline(**_kandinsky21_decoder_components(seed)), dtype)


def kandinsky21_img2img_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *, seed: int = 0,
                                    **extra) -> dict:
    embeds = torch.randn(1, TEXT_DIM, generator=_generator(seed + 1)).to(pipe.unet.dtype)
    negative = torch.randn(1, TEXT_DIM, generator=_generator(seed + 2)).to(pipe.unet.dtype)
    return _call(steps, seed, prompt="a red cat", negative_prompt="", height=height, width=width, guidance_scale=4.0,
                 image=_kandinsky_picture(seed, height, width), image_embeds=embeds, negative_image_embeds=negative,
                 strength=0.3, output_type="pt") | extra


def make_tiny_kandinsky21_img2img_combined_pipeline(seed: int = 0, dtype: torch.dtype = torch.float32):
    """``KandinskyImg2ImgCombinedPipeline`` (what ``AutoPipelineForImage2Image`` loads for Kandinsky 2.1): the
    2.2 builder's tiny prior before the 2.1 image-to-image decoder, which it runs as ``decoder_pipe``."""
    from diffusers import KandinskyImg2ImgCombinedPipeline

    prior = make_tiny_kandinsky22_combined_pipeline(seed).prior_pipe
    pipe = KandinskyImg2ImgCombinedPipeline(
        prior_prior=prior.prior, prior_image_encoder=prior.image_encoder, prior_text_encoder=prior.text_encoder,
        prior_tokenizer=prior.tokenizer, prior_scheduler=prior.scheduler, prior_image_processor=prior.image_processor,
        **_kandinsky21_decoder_components(seed),
    )
    return _finish(pipe, dtype)


def kandinsky21_img2img_combined_call_kwargs(pipe, steps: int = 2, height: int = 32, width: int = 32, *,
                                             seed: int = 0, **extra) -> dict:
    return kandinsky22_combined_call_kwargs(pipe, steps, height, width, seed=seed, strength=0.3, output_type="pt",
                                            image=_kandinsky_picture(seed, height, width)) | extra
