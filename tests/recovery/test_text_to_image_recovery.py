"""Text-to-image recovery without distillation: the three recoverers train tiny SD, SDXL and Flux pipelines loaded
from disk on a small image-caption set, and the recovered pipelines save and load."""

import logging
import signal

import pytest
import torch

import tiny_models
from velta.algorithms.base.registry import AlgorithmRegistry
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.data.velta_datamodule import VeltaDataModule

RECOVERERS = ["text_to_image_perp", "text_to_image_inplace_perp", "text_to_image_lora"]
CAPTIONS = ["a cat", "a dog", "red photo", "the painting", "a burger", "blurry photo", "the dog", "a red cat"]
# Flux's default size is 1024 pixels; the tiny pipeline trains at 32.
FLUX_SAMPLE_SIZE = 4


@pytest.fixture(scope="module")
def dt():
    import importlib

    return importlib.import_module("velta_zil.algorithms.global_utils.recovery.finetuners.denoiser_trainer")


def wrapped(model):
    return model._VeltaZilModel__internal_model_ref


def loaded(pipe, folder):
    """The pipeline as a user has it: saved, then loaded from disk (its scheduler config then names its class)."""
    pipe.save_pretrained(folder)
    out = type(pipe).from_pretrained(folder, local_files_only=True)
    if hasattr(out, "default_sample_size") and type(out).__name__.startswith("Flux"):
        out.default_sample_size = FLUX_SAMPLE_SIZE
    out.set_progress_bar_config(disable=True)
    return out


def make_tiny_sdxl_pipeline(seed=0):
    """A tiny StableDiffusionXLPipeline: two CLIP encoders, a text-time UNet (default size 32 pixels), Euler."""
    from diffusers import EulerDiscreteScheduler, StableDiffusionXLPipeline, UNet2DConditionModel

    with tiny_models._seeded(seed):
        unet = UNet2DConditionModel(
            sample_size=4, in_channels=4, out_channels=4, layers_per_block=1, block_out_channels=(8, 16),
            down_block_types=("DownBlock2D", "CrossAttnDownBlock2D"), up_block_types=("CrossAttnUpBlock2D", "UpBlock2D"),
            norm_num_groups=4, attention_head_dim=(2, 4), use_linear_projection=True, addition_embed_type="text_time",
            addition_time_embed_dim=8, projection_class_embeddings_input_dim=6 * 8 + tiny_models.TEXT_DIM,
            cross_attention_dim=2 * tiny_models.TEXT_DIM,
        ).eval()  # fmt: skip
        vae = tiny_models._tiny_vae(4, scaling_factor=0.13025, shift_factor=None)
        tokenizer = tiny_models.make_clip_tokenizer(77)
        tokenizer_2 = tiny_models.make_clip_tokenizer(77)
        text_encoder = tiny_models._clip_text_encoder(tokenizer)
        text_encoder_2 = tiny_models._clip_text_encoder(tokenizer_2, with_projection=True)
    scheduler = EulerDiscreteScheduler(beta_start=0.00085, beta_end=0.012, beta_schedule="scaled_linear", steps_offset=1)
    return StableDiffusionXLPipeline(
        vae=vae, text_encoder=text_encoder, text_encoder_2=text_encoder_2, tokenizer=tokenizer, tokenizer_2=tokenizer_2,
        unet=unet, scheduler=scheduler, force_zeros_for_empty_prompt=True, add_watermarker=False,
    )  # fmt: skip


BUILDERS = {"sd": tiny_models.make_tiny_sd_pipeline, "flux": tiny_models.make_tiny_flux_pipeline,
            "sdxl": make_tiny_sdxl_pipeline}  # fmt: skip


def call_kwargs(pipe, family):
    if family == "flux":
        return tiny_models.flux_call_kwargs(pipe, steps=2, max_sequence_length=16)
    return dict(tiny_models.sd_call_kwargs(pipe, steps=2, height=32, width=32))


def solid_images(n, seed=0, signed=False):
    """n single-colour images of 48x40 pixels as tensors in [0, 1] (or [-1, 1])."""
    colours = torch.rand(n, 3, 1, 1, generator=torch.Generator().manual_seed(seed))
    images = colours.expand(n, 3, 48, 40).clone()
    return list(images * 2 - 1 if signed else images)


def pairs(n, seed=0):
    return list(zip(solid_images(n, seed), [CAPTIONS[i % len(CAPTIONS)] for i in range(n)]))


def recovery_config(tmp_path, name, data, **values):
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.data = data
    config["recoverer"] = name
    for key, value in {"optimizer": "AdamW", **values}.items():
        config[f"{name}_{key}"] = value
    return config


def epoch_losses(caplog, kind="train"):
    return [float(r.getMessage().rsplit(": ", 1)[1]) for r in caplog.records
            if r.name == "velta" and f"{kind} loss" in r.getMessage()]  # fmt: skip


def base_name(name):
    return name.replace("base_model.model.", "").replace(".base_layer", "")


def frozen_state(pipe):
    return {f"{component}.{n}": p.detach().clone() for component, module in pipe.components.items()
            if isinstance(module, torch.nn.Module) and module is not getattr(pipe, "unet", getattr(pipe, "transformer", None))
            for n, p in module.named_parameters()}  # fmt: skip


def generate(model, pipe, family):
    with torch.no_grad():
        return model(**call_kwargs(pipe, family)).images


# ---------------------------------------------------------------- end to end


# The tiny UNet learns slowly: more images per epoch keep its epoch means steady.
@pytest.mark.parametrize("family, images, epochs, learning_rate", [("sd", 32, 5, 0.03), ("flux", 8, 4, 0.05)])
@pytest.mark.parametrize("name", RECOVERERS)
def test_recoverer_trains_only_what_its_adapters_chose_and_saves(tmp_path, caplog, name, family, images, epochs,
                                                                 learning_rate):
    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = loaded(BUILDERS[family](), tmp_path / "base")
    denoiser_attr = "unet" if family == "sd" else "transformer"
    before = {n: p.detach().clone() for n, p in getattr(pipe, denoiser_attr).named_parameters()}
    frozen = frozen_state(pipe)
    data = pairs(images)
    config = recovery_config(tmp_path, name, VeltaDataModule(data, data[:2], None), num_epochs=epochs,
                             learning_rate=learning_rate, training_batch_size=images // 4)  # fmt: skip
    rng = torch.get_rng_state()

    with caplog.at_level(logging.INFO, logger="velta"):
        recovered = klast(pipe, config)

    losses = epoch_losses(caplog)
    assert len(losses) == epochs and losses[-1] < losses[0]
    assert torch.equal(torch.get_rng_state(), rng)
    trained = getattr(wrapped(recovered), denoiser_attr)
    chosen = {n for n, p in trained.named_parameters() if p.requires_grad}
    algorithm = AlgorithmRegistry._registry[name]
    assert any("lora_" in n for n in chosen) is algorithm.use_lora
    assert any("lora_" not in n for n in chosen) is algorithm.use_in_place
    after = {n: p.detach() for n, p in trained.named_parameters()}
    # Exactly the parameters the adapters chose changed; the frozen components are bit-identical.
    assert {n for n in after if "lora_" in n or not torch.equal(after[n], before[base_name(n)])} == chosen
    assert all(torch.equal(p, frozen[n]) for n, p in frozen_state(wrapped(recovered)).items())

    image = generate(recovered, wrapped(recovered), family)
    assert torch.isfinite(image).all()
    recovered.save_pretrained(tmp_path / "saved")
    reloaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    if family == "flux":
        wrapped(reloaded).default_sample_size = FLUX_SAMPLE_SIZE
    assert type(getattr(wrapped(reloaded), denoiser_attr)) is type(trained)
    assert torch.equal(generate(reloaded, wrapped(reloaded), family), image)


def test_sdxl_recovery_trains_saves_and_loads(tmp_path, caplog):
    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = loaded(make_tiny_sdxl_pipeline(), tmp_path / "base")
    data = pairs(32)
    config = recovery_config(tmp_path, "text_to_image_perp", VeltaDataModule(data, None, None), num_epochs=5,
                             learning_rate=0.03, training_batch_size=8)  # fmt: skip
    with caplog.at_level(logging.INFO, logger="velta"):
        recovered = klast(pipe, config)
    losses = epoch_losses(caplog)
    assert len(losses) == 5 and losses[-1] < losses[0]
    image = generate(recovered, wrapped(recovered), "sdxl")
    recovered.save_pretrained(tmp_path / "saved")
    assert torch.equal(generate(VeltaZilModel.from_pretrained(str(tmp_path / "saved")), wrapped(recovered), "sdxl"), image)
