"""A local Hugging Face cache holding Hyper-SD-named LoRA files made from tiny pipelines, and a tiny SDXL pipeline.

The files are real LoRA checkpoints (PEFT LoRA on the denoiser's attention
projections, saved with the pipeline class's own ``save_lora_weights``), laid out
as the Hub cache lays out a download, so the real ``hf_hub_download`` serves them
offline.
"""

from __future__ import annotations

import shutil
import tempfile
from pathlib import Path

import torch

REPO_ID = "ByteDance/Hyper-SD"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
TARGETS = ["to_q", "to_k", "to_v", "to_out.0"]


def tiny_sdxl_pipeline(seed: int = 0):
    """A real ``StableDiffusionXLPipeline``: tiny UNet with SDXL's text-time conditioning, two tiny CLIP encoders."""
    from diffusers import EulerDiscreteScheduler, StableDiffusionXLPipeline, UNet2DConditionModel
    from tiny_models import TEXT_DIM, _clip_text_encoder, _seeded, _tiny_vae, make_clip_tokenizer

    with _seeded(seed):
        unet = UNet2DConditionModel(
            sample_size=8,
            in_channels=4,
            out_channels=4,
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"),
            up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
            block_out_channels=(8, 16),
            layers_per_block=1,
            norm_num_groups=4,
            attention_head_dim=4,
            use_linear_projection=True,
            addition_embed_type="text_time",
            addition_time_embed_dim=8,
            projection_class_embeddings_input_dim=6 * 8 + TEXT_DIM,
            cross_attention_dim=2 * TEXT_DIM,
        ).eval()
        vae = _tiny_vae(4, scaling_factor=0.13025, shift_factor=None)
        tokenizer = make_clip_tokenizer(77)
        tokenizer_2 = make_clip_tokenizer(77)
        text_encoder = _clip_text_encoder(tokenizer)
        text_encoder_2 = _clip_text_encoder(tokenizer_2, with_projection=True)
    scheduler = EulerDiscreteScheduler(
        beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear", steps_offset=1, timestep_spacing="leading"
    )
    pipe = StableDiffusionXLPipeline(
        vae=vae,
        text_encoder=text_encoder,
        text_encoder_2=text_encoder_2,
        tokenizer=tokenizer,
        tokenizer_2=tokenizer_2,
        unet=unet,
        scheduler=scheduler,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def denoiser_lora_layers(pipe, seed: int = 1, adapter_name: str = "made"):
    """LoRA weights for ``pipe``'s denoiser (random, non-zero), taken from a PEFT adapter added to it and removed again."""
    from peft import LoraConfig
    from peft.utils import get_peft_model_state_dict

    denoiser = pipe.unet if getattr(pipe, "unet", None) is not None else pipe.transformer
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        denoiser.add_adapter(LoraConfig(r=2, lora_alpha=2, target_modules=TARGETS, init_lora_weights=False), adapter_name)
    layers = get_peft_model_state_dict(denoiser, adapter_name=adapter_name)
    denoiser.delete_adapters(adapter_name)
    return {key: value.detach().clone() for key, value in layers.items()}


def save_lora_file(pipe, folder: Path, weight_name: str, seed: int = 1) -> Path:
    """Save LoRA weights for ``pipe`` with its class's own ``save_lora_weights``; returns the file."""
    layers = denoiser_lora_layers(pipe, seed)
    key = "unet_lora_layers" if getattr(pipe, "unet", None) is not None else "transformer_lora_layers"
    type(pipe).save_lora_weights(folder, weight_name=weight_name, safe_serialization=True, **{key: layers})
    return folder / weight_name


class LocalHub:
    """A Hugging Face cache directory; ``publish(pipe, name)`` puts a LoRA file for ``pipe`` under ``REPO_ID``."""

    def __init__(self, cache_dir: Path):
        self.cache_dir = Path(cache_dir)
        self.repo_dir = self.cache_dir / ("models--" + REPO_ID.replace("/", "--"))
        (self.repo_dir / "refs").mkdir(parents=True, exist_ok=True)
        (self.repo_dir / "refs" / "main").write_text(COMMIT)
        self.snapshot = self.repo_dir / "snapshots" / COMMIT
        self.snapshot.mkdir(parents=True, exist_ok=True)

    def publish(self, pipe, weight_name: str, seed: int = 1) -> Path:
        with tempfile.TemporaryDirectory() as tmp:
            made = save_lora_file(pipe, Path(tmp), weight_name, seed)
            shutil.copy(made, self.snapshot / weight_name)
        return self.snapshot / weight_name
