"""The text recoverers and the distillers refuse bad data through klast before anything changes the model: its
modules, its weights and which of them train stay exactly as they were."""

import re

import pytest
import torch
from datasets import Dataset

from velta.config.klast_config import KlastConfig
from velta.data.velta_datamodule import VeltaDataModule

TEXT_ACCEPTED = "Text-to-text recovery takes a VeltaDataModule (velta.data.velta_datamodule) as the configuration's data"
DISTILLATION_ACCEPTED = (
    "Distillation takes a DiffusionDistillationDataModule (velta_zil.data.teacher_trace_data) as the configuration's "
    "data: build it as DiffusionDistillationDataModule(teacher_pipeline, caption_datamodule), where "
    "caption_datamodule is a VeltaDataModule of training, validation and test captions"
)


def state(*modules):
    """What a refused run must leave as it was: the modules, and each weight with whether it trains."""
    return [([(n, type(m)) for n, m in module.named_modules()],
             {n: (p.detach().clone(), p.requires_grad) for n, p in module.named_parameters()})
            for module in modules]  # fmt: skip


def assert_unchanged(before, after):
    for (modules, weights), (modules_now, weights_now) in zip(before, after):
        assert modules_now == modules and weights_now.keys() == weights.keys()
        for name, (weight, trains) in weights.items():
            assert torch.equal(weights_now[name][0], weight) and weights_now[name][1] is trains, name


def refused(problem, accepted):
    return "^" + re.escape(f"Cannot finetune on this data: {problem}. {accepted}")


def texts(*rows):
    return Dataset.from_dict({"text": list(rows)})


# ---------------------------------------------------------------- text recoverers

EXPECTED_DATASET = "^Expected a dataset with text or input_ids fields for LoRA recovery but got: "

TEXT_DATA = {
    "no_text_column": (lambda: VeltaDataModule(Dataset.from_dict({"words": ["the cat"]}), None, None),
                       EXPECTED_DATASET + "Dataset"),
    "empty_training_set": (lambda: VeltaDataModule(texts(), None, None),
                           refused("the training set is empty", TEXT_ACCEPTED)),
    "no_training_set": (lambda: VeltaDataModule(None, texts("the cat"), None),
                        refused("the data module has no training set", TEXT_ACCEPTED)),
    "dataset_for_data_module": (lambda: texts("the cat"), refused(
        "the configuration's data is a <class 'datasets.arrow_dataset.Dataset'>, not a VeltaDataModule", TEXT_ACCEPTED)),
    "none_text": (lambda: VeltaDataModule(texts("the cat", None), None, None),
                  refused("the \"text\" of training example 1 is a <class 'NoneType'>, not a text", TEXT_ACCEPTED)),
    "number_text": (lambda: VeltaDataModule(texts(3, 4), None, None),
                    refused("the \"text\" of training example 0 is a <class 'int'>, not a text", TEXT_ACCEPTED)),
    # The refusal names the dataset by its text form, cut short: here it would be 1,320,000 characters.
    "long_plain_list": (lambda: VeltaDataModule(["the cat"] * 120_000, None, None),
                        EXPECTED_DATASET + re.escape("['the cat', 'the cat', ") + ".*" + re.escape("... (1320000 characters)") + "$"),
}  # fmt: skip

TEXT_RECOVERERS = {
    "perp": ("text_to_text_perp", {}),
    "inplace_perp": ("text_to_text_inplace_perp", {}),
    "lora": ("text_to_text_lora", {}),
    # PiSSA decomposes the weights before the run: the data is checked before that too.
    "lora_pissa": ("text_to_text_lora", {"lora_variant": "pissa"}),
}


@pytest.fixture(scope="module")
def tokenizer():
    from tiny_lm import make_word_tokenizer

    return make_word_tokenizer()


@pytest.mark.parametrize("case", list(TEXT_DATA))
@pytest.mark.parametrize("recoverer", list(TEXT_RECOVERERS))
def test_text_recoverers_refuse_bad_data_before_the_model_changes(tokenizer, tmp_path, recoverer, case):
    from tiny_lm import make_tiny_causal_lm

    from velta_zil import klast

    name, settings = TEXT_RECOVERERS[recoverer]
    make_data, message = TEXT_DATA[case]
    model = make_tiny_causal_lm(tokenizer)
    model.model.layers[0].mlp.requires_grad_(False)  # mixed flags, as a caller may have them
    before = state(model)
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.tokenizer = tokenizer
    config.data = make_data()
    config["recoverer"] = name
    for key, value in settings.items():
        config[f"{name}_{key}"] = value

    with pytest.raises(ValueError, match=message) as refusal:
        klast(model, config)
    assert len(str(refusal.value)) < 1000
    assert_unchanged(before, state(model))
    assert not (tmp_path / "cache" / "pissa_weights").exists()


# ---------------------------------------------------------------- distillers

DISTILLERS = ["text_to_image_teacher_recovery", "text_to_image_distillation_inplace_perp",
              "text_to_image_distillation_lora"]  # fmt: skip


@pytest.fixture(scope="module")
def one_sided_traces(tmp_path_factory):
    """Teacher traces recorded with no validation captions, and with no training captions."""
    from distill_helpers import SD_KWARGS, record
    from tiny_models import make_tiny_sd_pipeline

    from velta_zil.data.teacher_trace_data import DiffusionDistillationDataModule

    no_validation = record(make_tiny_sd_pipeline(), tmp_path_factory.mktemp("no_val"), SD_KWARGS,
                           captions={"train": ["a cat"], "val": [], "test": []})
    # Unshuffled: torch refuses to shuffle an empty caption list while recording.
    captions = VeltaDataModule([], ["a cat"], [], dataloader_args={"shuffle": False})
    no_training = DiffusionDistillationDataModule(make_tiny_sd_pipeline(), captions, tmp_path_factory.mktemp("no_train"),
                                                  42, SD_KWARGS)
    return {"no_validation": no_validation, "no_training": no_training}


def required(got):
    return ("^" + re.escape("DiffusionDistillation data module is required for distillation, but got ") + got
            + re.escape(". " + DISTILLATION_ACCEPTED))


DISTILLATION_DATA = {
    "caption_module": (lambda traces: VeltaDataModule(["a cat"], ["a dog"], ["a cat"]),
                       required("<velta.data.velta_datamodule.VeltaDataModule object at 0x[0-9a-f]+>")),
    "empty_module": (lambda traces: VeltaDataModule([], [], []),
                     required("<velta.data.velta_datamodule.VeltaDataModule object at 0x[0-9a-f]+>")),
    "long_plain_list": (lambda traces: ["a cat"] * 120_000,
                        required(re.escape("['a cat', 'a cat', ") + ".*" + re.escape("... (1080000 characters)"))),
    "no_validation_captions": (lambda traces: traces["no_validation"], refused(
        "the DiffusionDistillationDataModule has no validation captions", DISTILLATION_ACCEPTED)),
    "no_training_captions": (lambda traces: traces["no_training"], refused(
        "the DiffusionDistillationDataModule has no training captions", DISTILLATION_ACCEPTED)),
}  # fmt: skip


@pytest.mark.parametrize("case", list(DISTILLATION_DATA))
@pytest.mark.parametrize("distiller", DISTILLERS)
def test_distillers_refuse_other_data_before_the_pipeline_changes(sd_pipe, one_sided_traces, tmp_path, distiller,
                                                                  case):
    from velta_zil import klast

    make_data, message = DISTILLATION_DATA[case]
    unet = sd_pipe.unet
    components = [m for m in sd_pipe.components.values() if isinstance(m, torch.nn.Module)]
    before = state(*components)
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.data = make_data(one_sided_traces)
    config["distiller"] = distiller

    with pytest.raises(ValueError, match=message) as refusal:
        klast(sd_pipe, config)
    assert len(str(refusal.value)) < 1000
    assert sd_pipe.unet is unet
    assert_unchanged(before, state(*components))
    assert not (tmp_path / "cache" / "recovery").exists()
