"""The LoRA adapter: hyperparameters, seeded LoRA activation, the PiSSA preparation before klast, default targets."""

import logging

import pytest
import torch

from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta_zil.algorithms.global_utils.recovery.adapters import VeltaAdapter
from velta_zil.algorithms.global_utils.recovery.adapters import lora as lora_module
from velta_zil.algorithms.global_utils.recovery.adapters.lora import LoraAdapter, _get_peft_model_with_seed

NO_TARGETS = (
    "Could not infer the target modules in the pipeline, falling back to peft-defined defaults if peft recognizes "
    "the model architecture."
)


def tiny_causal_lm(seed=0):
    from transformers import LlamaConfig, LlamaForCausalLM

    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        config = LlamaConfig(
            vocab_size=32, hidden_size=16, intermediate_size=32, num_hidden_layers=1, num_attention_heads=2,
            num_key_value_heads=2,
        )  # fmt: skip
        return LlamaForCausalLM(config)


def view(tmp_path, **values):
    """A view answering the adapter's bare names, as the recovery driver builds it."""
    config = KlastConfig()
    config.cache_dir = tmp_path
    settings = {"r": 8, "alpha_r_ratio": 2.0, "target_modules": None, "dropout": 0.05, "variant": "lora", **values}
    for name, value in settings.items():
        config._hyperparameters["rec_lora_" + name] = value
    return KlastConfigPrefixWrapper(config, "rec_lora_")


def lora_names(model):
    return [name for name, _ in model.named_parameters() if "lora" in name]


def velta_messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "velta"]


@pytest.mark.parametrize(
    "task, defaults, constants",
    [
        ("text_to_text", {"r": 8, "alpha_r_ratio": 2.0, "target_modules": None, "dropout": 0.05, "variant": "lora"}, {"dropout"}),
        ("text_to_image", {"r": 4, "alpha_r_ratio": 1.0, "target_modules": None, "dropout": 0.0, "variant": "lora"}, {"target_modules", "dropout"}),
    ],
)
def test_hyperparameters(task, defaults, constants):
    from ConfigSpace import CategoricalHyperparameter, Constant, OrdinalHyperparameter

    assert issubclass(LoraAdapter, VeltaAdapter) and LoraAdapter.adapter_prefix == "lora"
    assert LoraAdapter.__doc__ == "Adapter for LoRA finetuning."
    hyperparameters = LoraAdapter.get_hyperparameters(task)
    assert [h.name for h in hyperparameters] == ["r", "alpha_r_ratio", "target_modules", "dropout", "variant"]
    by_name = {h.name: h for h in hyperparameters}
    assert {name: h.default_value for name, h in by_name.items()} == defaults
    assert by_name["r"].sequence == (4, 8, 16, 32, 64, 128) and isinstance(by_name["r"], OrdinalHyperparameter)
    assert by_name["alpha_r_ratio"].sequence == (0.5, 1.0, 2.0)
    assert by_name["variant"].choices == ("lora", "pissa") and isinstance(by_name["variant"], CategoricalHyperparameter)
    assert {name for name, h in by_name.items() if isinstance(h, Constant)} == constants
    if task == "text_to_text":
        assert by_name["target_modules"].choices == (None, "all-linear")
        assert by_name["dropout"].meta == {"desc": "Dropout rate of the LoRA layers during training."}
        assert by_name["target_modules"].meta == {"desc": "Target modules for the LoRA layers."}
    else:
        assert by_name["target_modules"].meta is None and by_name["dropout"].meta is None
    assert by_name["r"].meta == {"desc": "Rank of the LoRA layers."}
    assert by_name["alpha_r_ratio"].meta == {"desc": "Alpha/Rank ratio of the LoRA layers."}
    assert by_name["variant"].meta == {"desc": "Variant of the LoRA adapter."}


def test_hyperparameter_overrides_and_unknown_task():
    overridden = LoraAdapter.get_hyperparameters("text_to_image", r=16, variant="pissa", dropout=0.1, unknown=3)
    assert [h.default_value for h in overridden] == [16, 1.0, None, 0.1, "pissa"]
    for task in ("", "text_to_video"):
        with pytest.raises(ValueError) as raised:
            LoraAdapter.get_hyperparameters(task)
        assert str(raised.value) == f"Task '{task}' is not yet supported for LoRA recovery."


@pytest.mark.parametrize("r, ratio, alpha", [(8, 2.0, 16), (4, 0.5, 2), (4, 1.0, 4)])
def test_activate_builds_the_lora_config(tmp_path, caplog, r, ratio, alpha):
    model = tiny_causal_lm()
    for param in model.parameters():
        param.requires_grad = False
    model.lm_head.weight.requires_grad = True  # made trainable by an adapter before LoRA
    with caplog.at_level(logging.INFO, logger="velta"):
        peft_model, activated, skipped = LoraAdapter.activate(model, view(tmp_path, r=r, alpha_r_ratio=ratio), seed=1)
    config = peft_model.peft_config["default"]
    assert (config.r, config.lora_alpha, config.lora_dropout, config.bias) == (r, alpha, 0.05, "none")
    assert sorted(config.target_modules) == ["q_proj", "v_proj"]  # PEFT's own defaults for this architecture
    assert velta_messages(caplog) == []  # a causal LM needs no warning
    expected = sum(p.numel() for n, p in peft_model.named_parameters() if "lora" in n)
    assert activated == expected > 0 and skipped == 0
    assert all(p.requires_grad for n, p in peft_model.named_parameters() if "lora" in n)
    # What was trainable stays trainable; nothing else outside the adapter layers is.
    assert model.lm_head.weight.requires_grad
    trainable = {n for n, p in peft_model.named_parameters() if p.requires_grad and "lora" not in n}
    assert trainable == {"base_model.model.lm_head.weight"}


def test_same_seed_same_weights_and_the_random_state_is_kept(tmp_path):
    results = []
    for _ in range(2):
        before = torch.get_rng_state()
        peft_model, _, _ = LoraAdapter.activate(tiny_causal_lm(), view(tmp_path), seed=5)
        assert torch.equal(torch.get_rng_state(), before)
        results.append({n: p.detach().clone() for n, p in peft_model.named_parameters() if "lora_A" in n})
    assert results[0].keys() == results[1].keys() and all(torch.equal(results[0][k], results[1][k]) for k in results[0])
    before = torch.get_rng_state()
    LoraAdapter.activate(tiny_causal_lm(), view(tmp_path), seed=None)
    assert not torch.equal(torch.get_rng_state(), before)  # PEFT's own draws, unisolated


def test_seeded_helper_passes_arguments_through(monkeypatch):
    calls = []
    monkeypatch.setattr(lora_module, "get_peft_model", lambda *a, **k: calls.append((a, k, torch.rand(1))) or "peft")
    assert _get_peft_model_with_seed("model", "config", adapter_name="x", seed=3) == "peft"
    assert _get_peft_model_with_seed("model", "config", adapter_name="x", seed=3) == "peft"
    assert calls[0][:2] == (("model", "config"), {"adapter_name": "x"})
    assert torch.equal(calls[0][2], calls[1][2])  # seeded alike inside


@pytest.mark.parametrize("variant", ["LoRA", "dora", ""])
def test_invalid_variant(tmp_path, caplog, variant):
    model = tiny_causal_lm()
    with pytest.raises(ValueError) as raised:
        LoraAdapter.activate(model, view(tmp_path, variant=variant))
    assert str(raised.value) == f"Invalid LoRA variant: {variant}"
    assert lora_names(model) == []
    # The hook does nothing for anything but "pissa".
    with caplog.at_level(logging.INFO, logger="velta"):
        assert LoraAdapter.pre_klast_hook(model, view(tmp_path, variant=variant), seed=1) is None
    assert velta_messages(caplog) == [] and list(tmp_path.iterdir()) == []


def test_pissa_prepared_before_klast_and_loaded_at_activation(tmp_path, caplog):
    import json

    model = tiny_causal_lm().eval()
    tokens = torch.tensor([[1, 5, 9, 3]])
    with torch.no_grad():
        reference = model(tokens).logits
    settings = view(tmp_path, variant="pissa", r=4, dropout=0.0)
    original_q = model.model.layers[0].self_attn.q_proj.weight.detach().clone()

    with caplog.at_level(logging.INFO, logger="velta"):
        assert LoraAdapter.pre_klast_hook(model, settings, seed=0) is None
    directory = tmp_path / "pissa_weights"
    assert velta_messages(caplog) == [
        (logging.INFO, "Performing pre-klast setup for PiSSA adapter."),
        (logging.INFO, f"Saving PiSSA weights to {directory}"),
    ]
    assert json.loads((directory / "adapter_config.json").read_text())["init_lora_weights"] is True
    # Between the two calls the module holds the residual weights and no adapter layers.
    assert lora_names(model) == []
    assert not torch.equal(model.model.layers[0].self_attn.q_proj.weight, original_q)

    peft_model, activated, skipped = LoraAdapter.activate(model, settings, seed=0)
    assert activated > 0 and skipped == 0
    lora_params = [p for n, p in peft_model.named_parameters() if "lora" in n]
    assert lora_params and all(p.requires_grad and p.device.type == "cpu" for p in lora_params)
    with torch.no_grad():
        # Residual plus principal components give back the original model.
        assert torch.allclose(peft_model(tokens).logits, reference, atol=1e-4)


def test_pissa_without_preparation_fails(tmp_path):
    with pytest.raises(Exception):
        LoraAdapter.activate(tiny_causal_lm(), view(tmp_path, variant="pissa"))


def _bare(class_name):
    import diffusers

    cls = getattr(diffusers, class_name)
    return type("Sub" + class_name, (cls,), {}).__new__(type("Sub" + class_name, (cls,), {}))


@pytest.mark.parametrize(
    "class_name, expected",
    [
        ("UNet2DConditionModel", ["to_k", "to_q", "to_v", "to_out.0"]),
        ("SanaTransformer2DModel", ["to_k", "to_q", "to_v"]),
        ("FluxTransformer2DModel", [
            "attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
            "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj",
            "ff_context.net.2",
        ]),
    ],
)  # fmt: skip
def test_default_target_modules_of_denoisers(caplog, class_name, expected):
    model = _bare(class_name)  # a subclass instance counts; nothing is read from it
    first = LoraAdapter.get_default_target_modules(model)
    assert first == expected and first is not LoraAdapter.get_default_target_modules(model)
    assert velta_messages(caplog) == []


def test_default_target_modules_fall_back_to_peft(caplog):
    assert LoraAdapter.get_default_target_modules(tiny_causal_lm()) is None
    assert velta_messages(caplog) == []
    assert LoraAdapter.get_default_target_modules(torch.nn.Linear(2, 2)) is None
    assert velta_messages(caplog) == [(logging.WARNING, NO_TARGETS)]


def test_subclass_defaults_are_used(tmp_path):
    class Module(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.proj = torch.nn.Linear(4, 4)
            self.other = torch.nn.Linear(4, 4)

    class ProjAdapter(LoraAdapter):
        @staticmethod
        def get_default_target_modules(model):
            return ["proj"]

    peft_model, _, _ = ProjAdapter.activate(Module(), view(tmp_path, r=4), seed=0)
    assert sorted(peft_model.peft_config["default"].target_modules) == ["proj"]
    assert all(".proj." in name for name in lora_names(peft_model))
