"""The nine recoverer classes and the recovery driver they configure (adapters, views, finetuner call)."""

import pytest
import torch

import velta_zil  # noqa: F401  (adds the zil tags and registers the algorithms)
from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta_zil.algorithms import perp, teacher_recovery
from velta_zil.algorithms.global_utils.recovery.finetuners import VeltaFinetuner
from velta_zil.algorithms.global_utils.recovery.perp_recoverer import PERPRecoverer

T2I_BEFORE = ["quanto", "torch_dynamic", "deepcache", "block_reuse"]
T2T_BEFORE = ["half", "quanto", "torch_dynamic"]
AFTER = ["torch_compile", "graph_booster"]

CLASSES = {
    # class: (algorithm name, task, use_lora, use_in_place, is_distillation, parent)
    perp.TextToImagePERP: ("text_to_image_perp", "text_to_image", True, True, False, PERPRecoverer),
    perp.TextToImageInPlacePERP: ("text_to_image_inplace_perp", "text_to_image", False, True, False, perp.TextToImagePERP),
    perp.TextToImageLoRA: ("text_to_image_lora", "text_to_image", True, False, False, perp.TextToImagePERP),
    perp.TextToTextPERP: ("text_to_text_perp", "text_to_text", True, True, False, PERPRecoverer),
    perp.TextToTextInPlacePERP: ("text_to_text_inplace_perp", "text_to_text", False, True, False, perp.TextToTextPERP),
    perp.TextToTextLoRA: ("text_to_text_lora", "text_to_text", True, False, False, perp.TextToTextPERP),
    teacher_recovery.TextToImagePERPDistillation: (
        "text_to_image_teacher_recovery", "text_to_image", True, True, True, PERPRecoverer),
    teacher_recovery.TextToImageInPlacePERPDistillation: (
        "text_to_image_distillation_inplace_perp", "text_to_image", False, True, True,
        teacher_recovery.TextToImagePERPDistillation),
    teacher_recovery.TextToImageLoraDistillation: (
        "text_to_image_distillation_lora", "text_to_image", True, False, True,
        teacher_recovery.TextToImagePERPDistillation),
}  # fmt: skip


def flags(algorithm):
    return (algorithm.task_name, algorithm.use_lora, algorithm.use_in_place, algorithm.is_distillation)


@pytest.mark.parametrize("cls", list(CLASSES), ids=lambda cls: cls.__name__)
def test_classes_are_registered_and_configure_the_driver(cls):
    name, task, use_lora, use_in_place, is_distillation, parent = CLASSES[cls]
    assert cls.__bases__ == (parent,) and cls.algorithm_name == name
    registered = AlgorithmRegistry._registry[name]
    assert type(registered) is cls and cls.__module__.startswith("velta_zil.algorithms.")
    assert flags(registered) == (task, use_lora, use_in_place, is_distillation)
    assert all(type(v) is bool for v in flags(registered)[1:])
    distillation = cls.__module__.endswith("teacher_recovery")
    assert cls.group_tags == ([AlgorithmTag.DISTILLER, AlgorithmTag.RECOVERER] if distillation else [AlgorithmTag.RECOVERER])
    assert cls.compatible_before == (T2T_BEFORE if task == "text_to_text" else T2I_BEFORE)
    assert cls.compatible_after == AFTER
    assert cls.runs_on == (["cpu", "cuda"] if task == "text_to_text" else ["cuda"])
    assert cls.tokenizer_required is (task == "text_to_text")
    assert cls.dataset_required is True and cls.save_fn is None
    if parent is not PERPRecoverer:
        with pytest.raises(TypeError):
            cls(False)  # the variants take no argument


@pytest.mark.parametrize(
    "cls, args, kwargs, expected",
    [
        (perp.TextToImagePERP, (0, "yes"), {}, ("text_to_image", False, True, False)),
        (perp.TextToImagePERP, (False,), {}, ("text_to_image", False, True, False)),
        (perp.TextToTextPERP, (), {"use_in_place": []}, ("text_to_text", True, False, False)),
        (teacher_recovery.TextToImagePERPDistillation, (1, 0), {}, ("text_to_image", True, False, True)),
    ],
)
def test_full_variants_take_their_flags_by_truth_value(cls, args, kwargs, expected):
    assert flags(cls(*args, **kwargs)) == expected


def test_full_variant_refuses_a_third_flag():
    with pytest.raises(TypeError):
        perp.TextToImagePERP(True, True, True)
    assert perp.PERPRecoverer is PERPRecoverer


def test_driver_refuses_an_unknown_task():
    with pytest.raises(ValueError, match="'text_to_audio'.*'text_to_text', 'text_to_image'"):
        PERPRecoverer("text_to_audio", use_lora=True, use_in_place=False, is_distillation=False)


def test_class_documentation():
    assert perp.TextToImageLoRA.__doc__.splitlines()[0] == "LoRA recoverer for text-to-image models."
    assert "text_to_text_perp" in perp.TextToTextInPlacePERP.__doc__
    assert "use_lora" in perp.TextToTextPERP.__doc__ and "use_in_place" in perp.TextToTextPERP.__doc__
    assert "text_to_image_teacher_recovery" in teacher_recovery.TextToImageInPlacePERPDistillation.__doc__


# ---------------------------------------------------------------- the driver


def test_hyperparameters_are_prefixed_by_adapter_and_fill_the_configuration():
    names = [h.name for h in AlgorithmRegistry._registry["text_to_text_perp"].get_hyperparameters()]
    assert names[:5] == ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout", "lora_variant"]
    assert "learning_rate" in names and "optimizer" in names
    assert [h.name for h in AlgorithmRegistry._registry["text_to_text_inplace_perp"].get_hyperparameters()][0] == (
        "training_batch_size"
    )
    config = KlastConfig()
    config["recoverer"] = "text_to_text_lora"
    assert config["text_to_text_lora_lora_r"] == 8 and config["text_to_text_lora_learning_rate"] == 0.0002
    config["text_to_text_lora_lora_r"] = 16
    with pytest.raises(ValueError):
        config["text_to_text_lora_lora_r"] = 5


def test_model_checks(sd_pipe):
    from tiny_lm import make_tiny_causal_lm, make_word_tokenizer

    lm = make_tiny_causal_lm(make_word_tokenizer())
    t2t, t2i = AlgorithmRegistry._registry["text_to_text_perp"], AlgorithmRegistry._registry["text_to_image_perp"]
    assert t2t.model_check_fn(lm) and not t2t.model_check_fn(sd_pipe)
    assert t2i.model_check_fn(sd_pipe) and not t2i.model_check_fn(lm)


class RecordingFinetuner(VeltaFinetuner):
    calls = []

    @classmethod
    def get_hyperparameters(cls, **override_defaults):
        return []

    @classmethod
    def finetune(cls, model, klast_config, seed, recoverer):
        try:
            lora_r = klast_config["lora_r"]
        except KeyError:
            lora_r = "missing"
        cls.calls.append((model, klast_config.prefix, lora_r, seed, recoverer, klast_config.cache_dir))
        return model


@pytest.mark.parametrize("name, lora_r", [("text_to_image_teacher_recovery", 4), ("text_to_image_distillation_inplace_perp", "missing")])
def test_driver_activates_adapters_on_the_denoiser_and_calls_the_finetuner(monkeypatch, sd_pipe, tmp_path, name, lora_r):
    from peft import PeftModel

    algorithm = AlgorithmRegistry._registry[name]
    monkeypatch.setattr(algorithm, "_finetuner", lambda: RecordingFinetuner)
    RecordingFinetuner.calls = []
    config = KlastConfig()
    config.cache_dir = tmp_path
    config["distiller"] = name
    view = KlastConfigPrefixWrapper(config, name + "_")
    unet = sd_pipe.unet
    assert algorithm._apply(sd_pipe, view) is sd_pipe
    assert RecordingFinetuner.calls == [(sd_pipe, name + "_", lora_r, 42, name, tmp_path)]
    trainable = {n for n, p in sd_pipe.unet.named_parameters() if p.requires_grad}
    if algorithm.use_lora:
        assert isinstance(sd_pipe.unet, PeftModel) and sd_pipe.unet.get_base_model() is unet
        assert any("lora" in n for n in trainable)
    else:
        assert sd_pipe.unet is unet
    # In-place adapters first: LoRA keeps what they made trainable.
    assert any(n.endswith("norm1.bias") for n in trainable)
    assert all("lora" in n or "norm" in n or n.endswith("bias") for n in trainable)
    assert not any(p.requires_grad for p in sd_pipe.text_encoder.parameters())


def test_text_to_image_without_distillation_refuses_missing_data_before_changing_the_model(sd_pipe):
    algorithm = AlgorithmRegistry._registry["text_to_image_perp"]
    view = KlastConfigPrefixWrapper(KlastConfig(), "text_to_image_perp_")
    with pytest.raises(ValueError, match="No data module"):
        algorithm._apply(sd_pipe, view)
    assert not any(p.requires_grad is False for p in sd_pipe.unet.parameters())  # refused before anything changed
