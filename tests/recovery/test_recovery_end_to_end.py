"""Recovery end to end through klast on the CPU: a tiny causal LM finetuned on a few sentences, and a tiny SD
pipeline distilled from a recorded teacher."""

import math

import pytest
import torch

from velta.config.klast_config import KlastConfig
from velta.data.velta_datamodule import VeltaDataModule


def wrapped(model):
    return model._VeltaZilModel__internal_model_ref


@pytest.fixture
def tokenizer():
    from tiny_lm import make_word_tokenizer

    return make_word_tokenizer()


def text_to_text_config(tokenizer, tmp_path, name, data=None, **hyperparameters):
    """A configuration that recovers a tiny causal LM with ``name`` on a few sentences (or ``data``), with AdamW."""
    from datasets import Dataset
    from tiny_lm import SENTENCES

    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.tokenizer = tokenizer
    texts = Dataset.from_dict({"text": list(SENTENCES)})
    config.data = VeltaDataModule(texts, texts, texts) if data is None else data
    config["recoverer"] = name
    config[f"{name}_optimizer"] = "AdamW"
    for key, value in hyperparameters.items():
        config[f"{name}_{key}"] = value
    return config


def mean_loss(model, tokenizer):
    from tiny_lm import SENTENCES

    model.eval()
    with torch.no_grad():
        losses = [model(ids, labels=ids).loss.item() for ids in (tokenizer(s, return_tensors="pt").input_ids for s in SENTENCES)]
    return sum(losses) / len(losses)


def in_place_choice(model):
    """The parameter names the in-place adapters train: normalisation layers, biases and the output head."""
    from velta_zil.algorithms.global_utils.recovery.adapters.norm import NORM_CLASS_NAMES

    norms = {f"{m}.{n}" for m, module in model.named_modules() if type(module).__name__ in NORM_CLASS_NAMES
             for n, _ in module.named_parameters()}  # fmt: skip
    return {n for n, p in model.named_parameters() if n in norms or n.endswith("bias") or p is model.lm_head.weight}


def tiny_lms():
    from tiny_lm import make_tiny_causal_lm, make_tiny_gpt2, make_tiny_opt

    return {"llama": make_tiny_causal_lm, "gpt2": make_tiny_gpt2, "opt_16_positions": make_tiny_opt}


@pytest.mark.parametrize("family", ["llama", "gpt2", "opt_16_positions"])
@pytest.mark.parametrize(
    "name, epochs, learning_rate",
    [("text_to_text_inplace_perp", 3.0, 0.05), ("text_to_text_lora", 6.0, 0.2), ("text_to_text_perp", 3.0, 0.05)],
)
def test_text_to_text_recovery(tokenizer, tmp_path, name, epochs, learning_rate, family):
    from datasets import Dataset
    from peft import PeftModel
    from tiny_lm import LONG_TEXTS, SENTENCES

    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    build = tiny_lms()[family]
    model = build(tokenizer)
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    chosen = in_place_choice(model) if name != "text_to_text_lora" else set()
    loss_before = mean_loss(model, tokenizer)
    # Texts longer than the tokenizer's 32 tokens and the OPT model's 16 positions: training cuts them.
    texts = Dataset.from_dict({"text": list(SENTENCES) + list(LONG_TEXTS)})
    config = text_to_text_config(tokenizer, tmp_path, name, VeltaDataModule(texts, None, None),
                                 learning_rate=learning_rate, num_epochs=epochs)

    recovered = klast(model, config)
    trained = wrapped(recovered)
    assert mean_loss(trained, tokenizer) < loss_before - 0.02

    after = {n.replace("base_model.model.", "").replace(".base_layer", ""): p for n, p in trained.named_parameters() if "lora_" not in n}
    assert after.keys() == before.keys()
    # In place: norms, biases and the head train; LoRA: only the adapter layers do.
    assert {n for n in before if not torch.equal(before[n], after[n])} == chosen
    assert isinstance(trained, PeftModel) is (name != "text_to_text_inplace_perp")

    recovered.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert type(wrapped(loaded)) is type(trained)
    assert mean_loss(wrapped(loaded), tokenizer) == pytest.approx(mean_loss(trained, tokenizer), abs=1e-5)
    if isinstance(trained, PeftModel):
        # A plain model saved over it later loads plain: the adapter went with the save it belonged to.
        recovered.save_pretrained(tmp_path / "resaved")
        klast(build(tokenizer), KlastConfig()).save_pretrained(tmp_path / "resaved")
        assert not isinstance(wrapped(VeltaZilModel.from_pretrained(str(tmp_path / "resaved"))), PeftModel)
        # The adapter loads from safetensors only, never from a pickled file.
        adapter = tmp_path / "saved" / "peft_adapter"
        (adapter / "adapter_model.safetensors").rename(adapter / "adapter_model.bin")
        with pytest.raises(OSError, match="safetensors"):
            VeltaZilModel.from_pretrained(str(tmp_path / "saved"))


@pytest.mark.parametrize("family", ["make_tiny_ctrl", "make_tiny_openai_gpt"])
@pytest.mark.parametrize("name", ["text_to_text_perp", "text_to_text_inplace_perp"])
def test_models_without_activation_checkpointing_train_without_it(tokenizer, tmp_path, family, name):
    # CTRL and OpenAI-GPT refuse the activation checkpointing the trainer turns on; PEFT needs their LoRA layers named.
    import tiny_lm

    from velta_zil import klast

    model = getattr(tiny_lm, family)(tokenizer)
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    config = text_to_text_config(tokenizer, tmp_path, name, learning_rate=0.05, num_epochs=2.0)
    if name == "text_to_text_perp":
        config[f"{name}_lora_target_modules"] = "all-linear"

    trained = wrapped(klast(model, config))
    after = {n.replace("base_model.model.", "").replace(".base_layer", ""): p for n, p in trained.named_parameters()}
    assert any(not torch.equal(before[n], after[n]) for n in before)
    assert any("lora_" in n for n in after) is (name == "text_to_text_perp")


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize("name", ["text_to_text_inplace_perp", "text_to_text_lora", "text_to_text_perp"])
def test_half_precision_language_models_train_to_finite_weights_in_their_dtype(tokenizer, tmp_path, name, dtype):
    from tiny_lm import make_tiny_causal_lm

    from velta_zil import klast

    model = make_tiny_causal_lm(tokenizer, dtype=dtype)
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    chosen = in_place_choice(model) if name != "text_to_text_lora" else set()
    config = text_to_text_config(tokenizer, tmp_path, name, learning_rate=0.05, num_epochs=2.0)

    trained = wrapped(klast(model, config))
    assert {p.dtype for p in trained.parameters()} == {dtype}
    assert all(torch.isfinite(p).all() for p in trained.parameters())
    assert math.isfinite(mean_loss(trained, tokenizer))
    after = {n.replace("base_model.model.", "").replace(".base_layer", ""): p for n, p in trained.named_parameters()}
    # What trains moved; the rest went through float32 and came back exactly as it was.
    assert {n for n in before if not torch.equal(before[n], after[n])} == chosen
    lora_b = [p for n, p in after.items() if "lora_B" in n]
    assert bool(lora_b) is (name != "text_to_text_inplace_perp") and all(p.abs().sum() > 0 for p in lora_b)


@pytest.mark.parametrize("fails", [False, True])
@pytest.mark.parametrize("name", ["text_to_text_inplace_perp", "text_to_text_lora", "text_to_text_perp"])
def test_mixed_precision_language_models_keep_each_parameter_and_buffer_in_its_dtype(tokenizer, tmp_path, name, fails):
    from tiny_lm import make_tiny_mixed_precision_lm

    from velta_zil import klast

    model = make_tiny_mixed_precision_lm(tokenizer)

    def tensors():
        """The model's own parameters and buffers, under LoRA layers too."""
        return {n.replace(".base_layer", ""): t for n, t in [*model.named_parameters(), *model.named_buffers()]
                if "lora_" not in n}

    before = {n: t.detach().clone() for n, t in tensors().items()}
    assert {before[n].dtype for n in ("lm_head.weight", "model.rotary_emb.inv_freq")} == {torch.float32}
    chosen = in_place_choice(model) if name != "text_to_text_lora" else set()
    config = text_to_text_config(tokenizer, tmp_path, name, learning_rate=0.05, num_epochs=2.0)
    if fails:
        CtrlC(model, at=4)  # three optimiser steps in
        with pytest.raises(KeyboardInterrupt):
            klast(model, config)
    else:
        klast(model, config)

    after = tensors()
    assert after.keys() == before.keys()
    assert {n: t.dtype for n, t in after.items()} == {n: t.dtype for n, t in before.items()}
    # Untrained tensors went through float32 and came back exactly as they were, the float32 ones untouched.
    assert {n for n in before if not torch.equal(before[n], after[n])} <= chosen
    # The head trained in float32 and stays so, with its fine steps.
    assert torch.equal(before["lm_head.weight"], after["lm_head.weight"]) is (name == "text_to_text_lora")
    # LoRA layers in the dtype of the layers they adapt.
    assert all(p.dtype == torch.bfloat16 for n, p in model.named_parameters() if "lora_" in n)


@pytest.mark.parametrize("name", ["text_to_image_teacher_recovery", "text_to_image_distillation_inplace_perp"])
def test_text_to_image_distillation(tmp_path, name):
    from distill_helpers import SD_KWARGS, record
    from tiny_models import make_tiny_sd_pipeline, sd_call_kwargs

    from velta_zil import klast

    captions = {"train": ["a cat", "a dog"], "val": ["a cat"], "test": ["a dog"]}
    data = record(make_tiny_sd_pipeline(), tmp_path / "traces", SD_KWARGS, captions=captions)
    student = make_tiny_sd_pipeline(seed=1)
    before = {n: p.detach().clone() for n, p in student.unet.named_parameters()}
    text_encoder = {n: p.detach().clone() for n, p in student.text_encoder.named_parameters()}
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.data = data
    config["distiller"] = name

    distilled = klast(student, config)
    unet = wrapped(distilled).unet
    after = {n.replace("base_model.model.", "").replace(".base_layer", ""): p for n, p in unet.named_parameters() if "lora_" not in n}
    changed = {n for n in before if not torch.equal(before[n], after[n])}
    assert changed and all("norm" in n or n.endswith("bias") for n in changed)
    assert all(torch.equal(p, text_encoder[n]) for n, p in student.text_encoder.named_parameters())

    images = distilled(**sd_call_kwargs(wrapped(distilled), steps=2)).images
    assert images.shape == (1, 3, 64, 64) and torch.isfinite(images).all()

    from velta_zil.engine.velta_zil_model import VeltaZilModel

    # A LoRA-wrapped denoiser saves as base weights plus its adapter, re-attached on loading.
    distilled.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert type(wrapped(loaded).unet) is type(unet)
    assert dict(wrapped(loaded).unet.named_parameters()).keys() == dict(unet.named_parameters()).keys()
    assert all(torch.equal(p, dict(unet.named_parameters())[n]) for n, p in wrapped(loaded).unet.named_parameters())


def test_text_to_text_pissa_prepared_before_the_run(tokenizer, tmp_path):
    from peft import PeftModel
    from tiny_lm import make_tiny_causal_lm

    from velta_zil import klast

    model = make_tiny_causal_lm(tokenizer)
    loss_before = mean_loss(model, tokenizer)
    config = text_to_text_config(tokenizer, tmp_path, "text_to_text_lora", lora_variant="pissa", learning_rate=0.05,
                                 num_epochs=3.0)

    trained = wrapped(klast(model, config))
    assert (tmp_path / "cache" / "pissa_weights" / "adapter_config.json").is_file()
    assert isinstance(trained, PeftModel) and trained.get_base_model() is model
    assert mean_loss(trained, tokenizer) < loss_before - 0.02


# ---------------------------------------------------------------- Ctrl-C


class CtrlC:
    """A forward pre-hook standing in for Ctrl-C: raises KeyboardInterrupt at the
    module's call number ``at`` (counted from 1)."""

    def __init__(self, module, at):
        self.at = at
        self.calls = 0
        module.register_forward_pre_hook(self)

    def __call__(self, module, args):
        self.calls += 1
        if self.calls == self.at:
            raise KeyboardInterrupt


@pytest.mark.parametrize("during", ["validation", "training"])
def test_ctrl_c_during_distillation_reaches_the_caller_after_the_pipeline_is_restored(tmp_path, monkeypatch, during):
    import signal

    from distill_helpers import SD_KWARGS, record
    from tiny_models import make_tiny_sd_pipeline

    from velta_zil import klast

    captions = {"train": ["a cat", "a dog"], "val": ["a cat"], "test": ["a dog"]}
    data = record(make_tiny_sd_pipeline(), tmp_path / "traces", SD_KWARGS, captions=captions)
    student = make_tiny_sd_pipeline(seed=1)
    unet = student.unet
    unet.train()
    unet.conv_in.eval()  # mixed modes, which Lightning's validation switches to eval
    modes = {name: m.training for name, m in unet.named_modules()}
    own_forward = unet.forward
    # The validation before distillation makes 3 denoiser calls (one caption, 3 steps); training follows.
    CtrlC(unet, at=1 if during == "validation" else 4)
    moves = []
    real_to = student.to
    monkeypatch.setattr(student, "to", lambda *a, **k: moves.append((a, k)) or real_to(*a, **k))
    handler = signal.getsignal(signal.SIGINT)
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.data = data
    config["distiller"] = "text_to_image_distillation_inplace_perp"

    with pytest.raises(KeyboardInterrupt):  # Lightning ends an interrupted run with SystemExit
        klast(student, config)

    assert unet.forward == own_forward
    assert {name: m.training for name, m in unet.named_modules()} == modes
    assert moves and torch.device(*moves[-1][0]) == torch.device("cpu")  # back on the device it started on
    assert signal.getsignal(signal.SIGINT) is handler  # Lightning had switched Ctrl-C off


def test_ctrl_c_during_text_to_text_finetuning_reaches_the_caller(tokenizer, tmp_path):
    from tiny_lm import make_tiny_causal_lm

    from velta_zil import klast

    model = make_tiny_causal_lm(tokenizer)
    CtrlC(model, at=1)
    with pytest.raises(KeyboardInterrupt):
        klast(model, text_to_text_config(tokenizer, tmp_path, "text_to_text_inplace_perp"))
