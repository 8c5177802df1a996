"""Text-to-image recovery without distillation: the three recoverers train tiny SD, SDXL and Flux pipelines loaded
from disk on a small image-caption set, and the recovered pipelines save and load."""

import logging
import signal
from types import SimpleNamespace

import pytest
import torch

import tiny_models
from velta.algorithms.base.registry import AlgorithmRegistry
from velta.config.klast_config import KlastConfig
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


def test_saved_adapters_load_from_safetensors_only_and_only_onto_components(tmp_path, monkeypatch):
    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    data = pairs(4)
    config = recovery_config(tmp_path, "text_to_image_lora", VeltaDataModule(data, None, None), num_epochs=1)
    recovered = klast(loaded(tiny_models.make_tiny_sd_pipeline(), tmp_path / "base"), config)
    pipe, unet = wrapped(recovered), wrapped(recovered).unet
    # The base weights are saved with the adapter lifted off; a failed save puts it back.
    def disk_full(folder):
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(pipe, "save_pretrained", disk_full)
        with pytest.raises(OSError, match="disk full"):
            recovered.save_pretrained(tmp_path / "saved")
    assert pipe.unet is unet and not (tmp_path / "saved").exists()
    recovered.save_pretrained(tmp_path / "saved")
    assert pipe.unet is unet
    adapters = tmp_path / "saved" / "peft_adapter"
    assert sorted(p.name for p in adapters.iterdir()) == ["unet"]
    # A folder that names no torch component of the pipeline is not attached to anything.
    for name in ("scheduler", "elsewhere"):
        (adapters / "unet").rename(adapters / name)
        pipe = wrapped(VeltaZilModel.from_pretrained(str(tmp_path / "saved")))
        assert type(pipe.unet).__name__ == "UNet2DConditionModel" and not hasattr(pipe.scheduler, "peft_config")
        (adapters / name).rename(adapters / "unet")
    (adapters / "unet" / "adapter_model.safetensors").rename(adapters / "unet" / "adapter_model.bin")
    with pytest.raises(OSError, match="safetensors"):
        VeltaZilModel.from_pretrained(str(tmp_path / "saved"))


# ---------------------------------------------------------------- hyperparameters and targets


def test_driver_lists_the_finetuners_hyperparameters_under_the_recoverers_prefix(dt, monkeypatch):
    names = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "validate_every_n_epoch",
             "learning_rate", "weight_decay", "optimizer", "warmup_steps"]  # fmt: skip
    found = dt.TextToImageFinetuner.get_hyperparameters(learning_rate=1e-3, unknown=1)
    assert [h.name for h in found] == names and found[4].default_value == 1e-3
    assert list(found[6].choices) == ["AdamW8bit", "AdamW", "Adam"] and found[6].default_value == "AdamW"
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert dt.TextToImageFinetuner.get_hyperparameters()[6].default_value == "AdamW8bit"
    monkeypatch.undo()
    for name in RECOVERERS:
        listed = [h.name for h in AlgorithmRegistry._registry[name].get_hyperparameters()]
        assert listed[-len(names):] == names
        config = KlastConfig()
        config["recoverer"] = name
        assert config[f"{name}_learning_rate"] == 1e-4 and config[f"{name}_training_batch_size"] == 1


@pytest.mark.parametrize(
    "family, prediction_type, kind, training_cls",
    [("sd", None, "epsilon", "DDPMScheduler"), ("sd", "v_prediction", "v_prediction", "DDPMScheduler"),
     ("flux", None, "flow_prediction", "FlowMatchEulerDiscreteScheduler")],
)  # fmt: skip
@pytest.mark.parametrize("from_disk", [True, False], ids=["loaded", "built_in_code"])
def test_the_denoiser_regresses_on_the_helpers_target(dt, tmp_path, monkeypatch, family, prediction_type, kind,
                                                       training_cls, from_disk):  # fmt: skip
    from diffusers import DDIMScheduler

    from velta_zil.algorithms.global_utils.recovery.finetuners.diffusers import batch_predictors, noise_table_access

    pipe = BUILDERS[family]()
    if prediction_type:
        pipe.scheduler = DDIMScheduler.from_config(pipe.scheduler.config, prediction_type=prediction_type)
    if from_disk:
        pipe = loaded(pipe, tmp_path / "base")
    assert ("_class_name" in pipe.scheduler.config) is from_disk
    # A scheduler built in code has no "_class_name" for the helpers; its class name stands in.
    scheduler = dt.TextToImageFinetuner._training_scheduler(pipe.scheduler)
    assert type(scheduler).__name__ == training_cls
    assert noise_table_access.get_prediction_type(scheduler) == kind

    seen = {}
    predict = batch_predictors.get_batch_predictors_fn(pipe)
    monkeypatch.setattr(dt, "get_target", lambda *a: seen.setdefault("target", (noise_table_access.get_target(*a), a))[0])
    module = dt.DenoiserTL(pipe, lambda *a: seen.setdefault("prediction", predict(*a)), scheduler, "AdamW", 1e-3,
                           0.0, 0, "r")  # fmt: skip
    size = 64 if family == "sd" else 32
    loss = module.compute_loss((torch.rand(2, 3, size, size) * 2 - 1, ["a cat", "a dog"]))
    target, (_, latents, noise, timesteps) = seen["target"]
    assert torch.allclose(loss, torch.nn.functional.mse_loss(seen["prediction"], target))
    if kind == "epsilon":
        assert target is noise
    elif kind == "v_prediction":
        assert torch.equal(target, scheduler.get_velocity(latents, noise, timesteps))
    else:
        assert torch.equal(target, noise - latents)


@pytest.mark.parametrize("warmup_steps", [0, 4])
def test_the_learning_rate_warms_up_over_the_configured_steps(dt, sd_pipe, warmup_steps):
    sd_pipe.unet.requires_grad_(True)
    module = dt.DenoiserTL(sd_pipe, lambda *a: None, sd_pipe.scheduler, "AdamW", 1e-3, 0.0, warmup_steps, "r")
    module.trainer = SimpleNamespace(precision="32-true")
    (optimizer,), schedulers = module.configure_optimizers()
    if not warmup_steps:
        assert schedulers == [] and optimizer.param_groups[0]["lr"] == 1e-3
        return
    (warm,) = schedulers
    assert warm["interval"] == "step"  # every optimiser step, not every epoch
    rates = []
    for _ in range(6):
        rates.append(optimizer.param_groups[0]["lr"])
        optimizer.step()
        warm["scheduler"].step()
    assert rates == pytest.approx([0.0, 2.5e-4, 5e-4, 7.5e-4, 1e-3, 1e-3])


def test_a_scheduler_without_a_training_target_is_refused(dt, tmp_path):
    from diffusers import DDIMScheduler

    with pytest.raises(ValueError, match="^Cannot finetune with the scheduler DDIMScheduler: its prediction type "
                                         "'sample' has no training target.$"):  # fmt: skip
        dt.TextToImageFinetuner._training_scheduler(DDIMScheduler(prediction_type="sample"))


# ---------------------------------------------------------------- data


def _image(n=1):
    return solid_images(n)[0]


@pytest.mark.parametrize(
    "train, val, message",
    [
        ([(_image(),)] * 2, None, "training example 0 is a <class 'tuple'>, not an \\(image, caption\\) pair"),
        ([{"image": _image()}], None, 'training example 0 has no "text" column'),
        ([(_image(), "a cat")] * 5 + [(_image(), None)], None,
         "the caption of training example 5 is a <class 'NoneType'>, not a text"),
        ([(_image().numpy(), "a cat")], None, "the image of training example 0 is a <class 'numpy.ndarray'>"),
        ([((_image() * 255).to(torch.uint8), "a cat")], None, "holds torch.uint8, not floating-point values"),
        ([(_image()[:1], "a cat")], None, "has shape \\(1, 48, 40\\), not \\(3, height, width\\)"),
        ([(_image() * 255, "a cat")], None, "training example 0 has values outside \\[-1, 1\\]"),
        ([], None, "the training loader could not be made"),
        ([(_image(), "a cat")], [], "the validation data is empty"),
        (3, None, "the training data is a <class 'int'>, not a dataset with a length and indexing"),
    ],
    ids=["no_caption", "no_text_column", "caption_not_text", "numpy_image", "integer_tensor", "one_channel",
         "out_of_range", "empty_training", "empty_validation", "not_a_dataset"],
)  # fmt: skip
def test_bad_data_is_refused_before_the_model_changes(tmp_path, sd_pipe, train, val, message):
    from velta_zil import klast

    data = VeltaDataModule(train, val, None)
    if train == 3:  # a user's data module may hand any loader
        data.train_dataloader = lambda **kwargs: SimpleNamespace(dataset=3)
    unet = sd_pipe.unet
    before = {n: p.detach().clone() for n, p in unet.named_parameters()}
    config = recovery_config(tmp_path, "text_to_image_perp", data)
    with pytest.raises(ValueError, match=message):
        klast(sd_pipe, config)
    assert sd_pipe.unet is unet and all(p.requires_grad for p in unet.parameters())
    assert all(torch.equal(p, before[n]) for n, p in unet.named_parameters())


def finetune_view(dt, data, tmp_path, **values):
    from distill_helpers import make_view

    defaults = {h.name: h.default_value for h in dt.TextToImageFinetuner.get_hyperparameters()}
    return make_view(data, tmp_path / "cache", {**defaults, **values})


@pytest.fixture
def seen_batches(dt, monkeypatch):
    """The (pixels, captions) of every batch the training module encodes."""
    seen = []

    class Recording(dt.DenoiserTL):
        def encode(self, pixels, captions):
            seen.append((pixels.clone(), list(captions)))
            return super().encode(pixels, captions)

    monkeypatch.setattr(dt, "DenoiserTL", Recording)
    return seen


def test_the_layouts_a_user_brings_give_the_same_batches_at_the_default_size(dt, tmp_path, sd_pipe, seen_batches):
    from datasets import Dataset
    from PIL import Image

    levels = torch.tensor([[0, 128, 255], [64, 32, 200]]) / 255  # exact in 8 bits
    tensors = [level.view(3, 1, 1).expand(3, 48, 40).clone() for level in levels]
    pil = [Image.fromarray((t.permute(1, 2, 0) * 255).round().to(torch.uint8).numpy()) for t in tensors]
    captions = ["a cat", "a dog"]
    layouts = {
        "tensors in [0, 1]": list(zip(tensors, captions)),
        "tensors in [-1, 1]": [(t * 2 - 1, c) for t, c in zip(tensors, captions)],
        "PIL lists": [[p, c] for p, c in zip(pil, captions)],
        "mappings": [{"image": p, "text": c, "source": "web"} for p, c in zip(pil, captions)],
        "datasets": Dataset.from_dict({"image": pil, "text": captions}),
    }
    for data in layouts.values():
        view = finetune_view(dt, VeltaDataModule(data, None, None), tmp_path, num_epochs=1, training_batch_size=2)
        dt.TextToImageFinetuner.finetune(sd_pipe, view, 0, "r")
    (pixels, order), *others = seen_batches
    # Resized to the pipeline's 64-pixel default, in [-1, 1], shuffled alike by the same seed.
    assert pixels.shape == (2, 3, 64, 64) and len(others) == len(layouts) - 1
    expected = torch.stack([levels[captions.index(c)].view(3, 1, 1).expand(3, 64, 64) * 2 - 1 for c in order])
    assert all(torch.allclose(p, expected, atol=1e-6) and o == order for p, o in seen_batches)

    # A wide image is scaled to cover the square and cropped at its centre.
    wide = torch.zeros(3, 32, 64)
    wide[:, :, 12:52] = 1.0  # white over the middle half and a little more
    seen_batches.clear()
    view = finetune_view(dt, VeltaDataModule([(wide, "a cat")], None, None), tmp_path, num_epochs=1)
    dt.TextToImageFinetuner.finetune(sd_pipe, view, 0, "r")
    assert torch.equal(seen_batches[0][0], torch.ones(1, 3, 64, 64))


@pytest.mark.parametrize("error", [RuntimeError("denoiser exploded"), KeyboardInterrupt()], ids=["error", "ctrl_c"])
def test_a_failing_training_step_leaves_forward_modes_device_and_random_state(dt, tmp_path, monkeypatch, sd_pipe,
                                                                               error):  # fmt: skip
    from distill_helpers import train_norms_and_biases

    train_norms_and_biases(sd_pipe.unet)
    sd_pipe.vae.train()  # mixed modes, each to come back as it was
    sd_pipe.unet.conv_in.train()
    modes = {(c, n): m.training for c, module in sd_pipe.components.items() if isinstance(module, torch.nn.Module)
             for n, m in module.named_modules()}  # fmt: skip
    own_forward = sd_pipe.unet.forward
    real_predict = dt.get_batch_predictors_fn(sd_pipe)
    calls = []

    def predict(*args):
        calls.append(args)
        if len(calls) == 2:  # in the second training step, after one optimiser step
            raise error
        return real_predict(*args)

    monkeypatch.setattr(dt, "get_batch_predictors_fn", lambda pipeline: predict)
    moves = []
    real_to = sd_pipe.to
    monkeypatch.setattr(sd_pipe, "to", lambda *a, **k: moves.append(a) or real_to(*a, **k))
    rng, handler = torch.get_rng_state(), signal.getsignal(signal.SIGINT)
    view = finetune_view(dt, VeltaDataModule(pairs(4), None, None), tmp_path, num_epochs=2, training_batch_size=2)

    with pytest.raises(type(error)):  # Ctrl-C too, which Lightning turns into SystemExit
        dt.TextToImageFinetuner.finetune(sd_pipe, view, 0, "r")

    assert len(calls) == 2 and sd_pipe.unet.forward == own_forward and "forward" not in vars(sd_pipe.unet)
    assert {(c, n): m.training for (c, n), m in
            ((key, dict(sd_pipe.components[key[0]].named_modules())[key[1]]) for key in modes)} == modes  # fmt: skip
    assert moves == [("cpu",)] and torch.equal(torch.get_rng_state(), rng)
    assert signal.getsignal(signal.SIGINT) is handler


class FakeTrainer:
    """Records the trainer's keywords and what it is asked to fit; trains nothing."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        FakeTrainer.made.append(self)

    def fit(self, module, train_dataloaders, val_dataloaders):
        self.fitted = (module, [captions for _, captions in train_dataloaders], val_dataloaders)


@pytest.mark.parametrize("with_validation", [True, False])
def test_trainer_settings_and_seeding(dt, tmp_path, monkeypatch, sd_pipe, with_validation):
    FakeTrainer.made = []
    monkeypatch.setattr(dt, "pl", SimpleNamespace(Trainer=FakeTrainer))
    seeds = []
    monkeypatch.setattr(dt, "seed_everything", seeds.append)
    data = pairs(6)
    module = VeltaDataModule(data, data[:2] if with_validation else None, None)
    view = finetune_view(dt, module, tmp_path, num_epochs=3, gradient_accumulation_steps=2, training_batch_size=2,
                         validate_every_n_epoch=0.5)  # fmt: skip
    for seed in (11, 11.7):  # a float seed is truncated
        assert dt.TextToImageFinetuner.finetune(sd_pipe, view, seed, "r") is sd_pipe
    first, second = FakeTrainer.made
    kwargs = first.kwargs
    assert {k: kwargs[k] for k in ("max_epochs", "accumulate_grad_batches", "gradient_clip_val", "precision",
                                   "accelerator", "check_val_every_n_epoch", "val_check_interval", "logger",
                                   "enable_checkpointing", "inference_mode")} == {
        "max_epochs": 3, "accumulate_grad_batches": 2, "gradient_clip_val": 1.0, "precision": "32",
        "accelerator": "cpu", "check_val_every_n_epoch": 1, "val_check_interval": 0.5, "logger": False,
        "enable_checkpointing": False, "inference_mode": False}  # fmt: skip
    # A progress bar; early stopping on the validation loss when there is validation data.
    bar, *stopping = kwargs["callbacks"]
    assert type(bar).__name__ == "TQDMProgressBar"
    assert [(type(cb).__name__, cb.monitor) for cb in stopping] == (
        [("EarlyStopping", "validation_loss")] if with_validation else [])
    assert (first.fitted[2] is None) is not with_validation
    # The same seed gives the same run seed and the same order of captions.
    expected = int(torch.randint(0, 4294967295, (1,), generator=torch.Generator().manual_seed(11)).item())
    assert seeds == [expected, expected] and first.fitted[1] == second.fitted[1]
    assert isinstance(first.fitted[0], dt.DenoiserTL) and first.fitted[0].denoiser is sd_pipe.unet


class CountingReads(list):
    def __init__(self, items):
        super().__init__(items)
        self.reads = [0] * len(items)

    def __getitem__(self, index):
        self.reads[index] += 1
        return super().__getitem__(index)


def test_the_driver_reads_each_example_once_to_check_it(dt, tmp_path, monkeypatch, sd_pipe):
    from velta_zil import klast

    FakeTrainer.made = []
    monkeypatch.setattr(dt, "pl", SimpleNamespace(Trainer=FakeTrainer))
    train, val = CountingReads(pairs(4)), CountingReads(pairs(2, seed=1))
    klast(sd_pipe, recovery_config(tmp_path, "text_to_image_perp", VeltaDataModule(train, val, None)))
    # One read to check each example, and the training pass over the training data.
    assert train.reads == [2] * 4 and val.reads == [1] * 2
