"""The text recoverers and the distillers refuse bad data through klast before anything changes the model: its
modules, its weights and which of them train stay exactly as they were."""

import re
import sys

import pandas  # a dependency of datasets
import pytest
import torch
from datasets import Dataset

from velta.config.klast_config import KlastConfig
from velta.data.velta_datamodule import VeltaDataModule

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

TEXT_ACCEPTED = (
    "Text-to-text recovery takes a VeltaDataModule (velta.data.velta_datamodule) as the configuration's data, whose "
    'training set is a Hugging Face dataset with a "text" column of texts or an "input_ids" column of token ids, or a '
    "dataset (a list too) of (input ids, next-token ids) pairs of one-dimensional integer tensors for next token "
    "prediction."
)
NOT_A_PAIR = ", not an (input ids, next-token ids) pair"
NOT_TENSORS = ", not of one-dimensional integer tensors"


def text_refused(problem):
    return refused(problem, TEXT_ACCEPTED) + "$"


def pairs(*rows):
    return [tuple(torch.tensor(part) for part in row) for row in rows]


TEXT_DATA = {
    "content_column": (lambda: VeltaDataModule(Dataset.from_dict({"content": ["the cat"]}), None, None),
                       text_refused("the training set's columns are ['content'], with neither \"text\" nor \"input_ids\"")),
    "empty_training_set": (lambda: VeltaDataModule(texts(), None, None), text_refused("the training set is empty")),
    "no_training_set": (lambda: VeltaDataModule(None, texts("the cat"), None),
                        text_refused("the data module has no training set")),
    "dataset_for_data_module": (lambda: texts("the cat"), text_refused(
        "the configuration's data is a <class 'datasets.arrow_dataset.Dataset'>, not a VeltaDataModule")),
    "none_text": (lambda: VeltaDataModule(texts("the cat", None), None, None),
                  text_refused("the \"text\" of training example 1 is a <class 'NoneType'>, not a text")),
    "number_text": (lambda: VeltaDataModule(texts(3, 4), None, None),
                    text_refused("the \"text\" of training example 0 is a <class 'int'>, not a text")),
    # Token ids are checked as texts are.
    "input_ids_of_texts": (lambda: VeltaDataModule(Dataset.from_dict({"input_ids": ["the cat", "a dog"]}), None, None),
                           text_refused("the \"input_ids\" of training example 0 is a <class 'str'>, not a sequence of token ids")),
    "none_input_ids": (lambda: VeltaDataModule(Dataset.from_dict({"input_ids": [[5, 6], None]}), None, None),
                       text_refused("the \"input_ids\" of training example 1 is a <class 'NoneType'>, not a sequence of token ids")),
    # An empty row leaves no token to predict, in lists and in tensors alike.
    "empty_input_ids": (lambda: VeltaDataModule(Dataset.from_dict({"input_ids": [[5, 6], []]}), None, None),
                        text_refused("the \"input_ids\" of training example 1 holds no token ids")),
    "empty_input_ids_tensor": (lambda: VeltaDataModule(Dataset.from_dict({"input_ids": [[], [5, 6]]}).with_format("torch"),
                                                       None, None),
                               text_refused("the \"input_ids\" of training example 0 holds no token ids")),
    "iterable_dataset": (lambda: VeltaDataModule(texts("the cat", "a dog").to_iterable_dataset(), None, None), text_refused(
        "the training set is a <class 'datasets.iterable_dataset.IterableDataset'>, which has no length to shuffle and "
        "count epochs by: give a datasets.Dataset (loaded without streaming=True)")),
    "generator_of_texts": (lambda: VeltaDataModule((text for text in ["the cat", "a dog"]), None, None), text_refused(
        "the training set is a <class 'generator'>, which has no length to shuffle and count epochs by: give a "
        "datasets.Dataset (datasets.Dataset.from_generator takes the function that makes a generator)")),
    # Tables of columns: their index is a column name, not an example's.
    "dict_of_lists": (lambda: VeltaDataModule({"text": ["the cat", "a dog"]}, None, None), text_refused(
        "the training set is a <class 'dict'> without a training example 0: give a mapping of columns to their values "
        "as a Hugging Face dataset (datasets.Dataset.from_dict)")),
    "pandas_data_frame": (lambda: VeltaDataModule(pandas.DataFrame({"text": ["the cat", "a dog"]}), None, None),
                          text_refused(f"the training set is a {pandas.DataFrame}, whose index reads columns, not "
                                       "examples: give it as a Hugging Face dataset (datasets.Dataset.from_pandas)")),
    "input_ids_of_numbers": (lambda: VeltaDataModule(Dataset.from_dict({"input_ids": [[5.0, 6.5]]}), None, None),
                             text_refused("the \"input_ids\" of training example 0 holds a <class 'float'>, not only token ids")),
    # Lists: only pairs of token-id tensors; the refusal says what to do with texts and rows, and never dumps the list.
    "plain_list_of_texts": (lambda: VeltaDataModule(["the cat"] * 120_000, None, None), text_refused(
        "training example 0 is a text" + NOT_A_PAIR + ": give texts as a Hugging Face dataset's \"text\" column "
        "(datasets.Dataset.from_dict)")),
    "list_of_text_pairs": (lambda: VeltaDataModule([("the cat sat", "cat sat on")], None, None), text_refused(
        "training example 0 is a pair of a <class 'str'> and a <class 'str'>" + NOT_TENSORS)),
    "list_of_rows": (lambda: VeltaDataModule([{"text": "the cat", "source": "web"}], None, None), text_refused(
        "training example 0 is a <class 'dict'>" + NOT_A_PAIR + ": give rows of named columns as a Hugging Face "
        "dataset (datasets.Dataset.from_list)")),
    "list_of_triples": (lambda: VeltaDataModule(pairs(([5, 6], [6, 7], [7, 8])), None, None),
                        text_refused("training example 0 is a <class 'tuple'> of 3 elements" + NOT_A_PAIR)),
    "pairs_of_floats": (lambda: VeltaDataModule(pairs(([5.0, 6.0], [6.0, 7.0])), None, None), text_refused(
        "training example 0 is a pair of a 1-dimensional tensor of torch.float32 and a 1-dimensional tensor of "
        "torch.float32" + NOT_TENSORS)),
    "later_pair_of_lists": (lambda: VeltaDataModule(pairs(([5, 6, 7], [6, 7, 8])) + [([5, 6], [6, 7])], None, None),
                            text_refused("training example 1 is a pair of a <class 'list'> and a <class 'list'>" + NOT_TENSORS)),
    "unshifted_pair": (lambda: VeltaDataModule(pairs(([5, 6, 7], [7, 8, 9])), None, None),
                       text_refused("the label of training example 0 is not its input shifted by one token")),
}  # fmt: skip

TEXT_RECOVERERS = {
    "perp": ("text_to_text_perp", {}),
    "inplace_perp": ("text_to_text_inplace_perp", {}),
    "lora": ("text_to_text_lora", {}),
    # PiSSA decomposes the weights before the run: the refusals come before that too.
    "lora_pissa": ("text_to_text_lora", {"lora_variant": "pissa"}),
}


@pytest.fixture(scope="module")
def tokenizer():
    from tiny_lm import make_word_tokenizer

    return make_word_tokenizer()


def assert_refused_before_the_model_changes(model, tokenizer, tmp_path, recoverer, settings, data, error, message):
    """klast with ``recoverer`` refuses with ``error``; the model's modules, weights and their flags stay as they were."""
    from velta_zil import klast

    name, own_settings = TEXT_RECOVERERS[recoverer]
    parameters = list(model.parameters())
    for parameter in parameters[: len(parameters) // 2]:
        parameter.requires_grad_(False)  # mixed flags, as a caller may have them
    before = state(model)
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config.tokenizer = tokenizer
    config.data = data
    config["recoverer"] = name
    for key, value in {**own_settings, **settings}.items():
        config[f"{name}_{key}"] = value

    with pytest.raises(error, match=message.replace("{name}", re.escape(name))) as refusal:
        klast(model, config)
    assert len(str(refusal.value)) < 1000
    assert_unchanged(before, state(model))
    assert not (tmp_path / "cache" / "pissa_weights").exists()


@pytest.mark.parametrize("case", list(TEXT_DATA))
@pytest.mark.parametrize("recoverer", list(TEXT_RECOVERERS))
def test_text_recoverers_refuse_bad_data_before_the_model_changes(tokenizer, tmp_path, recoverer, case):
    from tiny_lm import make_tiny_causal_lm

    make_data, message = TEXT_DATA[case]
    assert_refused_before_the_model_changes(make_tiny_causal_lm(tokenizer), tokenizer, tmp_path, recoverer, {},
                                            make_data(), ValueError, message)


def no_lora_layers(model_class, model_type):
    return (ValueError, "^" + re.escape(
        f"LoRA recovery cannot choose the layers of a {model_class}: PEFT has no default LoRA layers for the model "
        f"type '{model_type}'. Set \"") + "{name}" + re.escape('_lora_target_modules" to "all-linear" to train LoRA '
                                                                "layers on every linear layer.") + "$")


def no_bitsandbytes(optimizer):
    return (ImportError, "^" + re.escape(f'The optimizer "{optimizer}" needs bitsandbytes, which is not installed: set "')
            + "{name}" + re.escape('_optimizer" to "AdamW", or install the extra "bitsandbytes" '
                                   '(pip install "velta_zil[bitsandbytes]").') + "$")


# A model PEFT has no default LoRA layers for, with none named; an 8-bit optimizer without bitsandbytes.
SETTING_CASES = {
    "ctrl_without_lora_layers": ("make_tiny_ctrl", {}, no_lora_layers("CTRLLMHeadModel", "ctrl")),
    "openai_gpt_without_lora_layers": ("make_tiny_openai_gpt", {}, no_lora_layers("OpenAIGPTLMHeadModel", "openai-gpt")),
    "adamw8bit_without_bitsandbytes_made_unimportable": ("make_tiny_gpt2", {"optimizer": "AdamW8bit"},
                                                         no_bitsandbytes("AdamW8bit")),
    "paged_adamw8bit_without_bitsandbytes_made_unimportable": ("make_tiny_gpt2", {"optimizer": "PagedAdamW8bit"},
                                                               no_bitsandbytes("PagedAdamW8bit")),
}  # fmt: skip


@pytest.mark.parametrize(
    "recoverer, case",
    [(r, c) for r in TEXT_RECOVERERS for c in SETTING_CASES if "lora" in r or r == "perp" or "bitsandbytes" in c],
)
def test_text_recoverers_refuse_what_cannot_train_before_the_model_changes(tokenizer, tmp_path, monkeypatch, recoverer,
                                                                           case):
    import tiny_lm

    builder, settings, (error, message) = SETTING_CASES[case]
    # bitsandbytes is installed here: the test makes its import fail.
    monkeypatch.setitem(sys.modules, "bitsandbytes", None)
    data = VeltaDataModule(texts("the cat sat on the mat"), None, None)
    settings = {"optimizer": "AdamW", **settings}
    assert_refused_before_the_model_changes(getattr(tiny_lm, builder)(tokenizer), tokenizer, tmp_path, recoverer,
                                            settings, data, error, message)


# ---------------------------------------------------------------- distillers

DISTILLERS = ["text_to_image_teacher_recovery", "text_to_image_distillation_inplace_perp",
              "text_to_image_distillation_lora"]  # fmt: skip


@pytest.fixture(scope="module")
def one_sided_traces(tmp_path_factory):
    """Teacher traces recorded with no validation captions, and with no training captions."""
    from distill_helpers import SD_KWARGS, record
    from tiny_models import make_tiny_sd_pipeline

    from velta_zil.data.teacher_trace_data import DiffusionDistillationDataset

    no_validation = record(make_tiny_sd_pipeline(), tmp_path_factory.mktemp("no_val"), SD_KWARGS,
                           captions={"train": ["a cat"], "val": [], "test": []})
    # The data module refuses to record no training captions: these are recorded, then served without.
    no_training = record(make_tiny_sd_pipeline(), tmp_path_factory.mktemp("no_train"), SD_KWARGS,
                         captions={"train": ["a cat"], "val": ["a cat"], "test": []})
    no_training.train_ds = DiffusionDistillationDataset(no_training.save_path / "train", [])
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
