"""Finetuning a causal language model with TRL's SFTTrainer: hyperparameters, the
trainer's configuration, the accepted dataset shapes and real training runs."""

import importlib
import logging
import os
import tempfile
from types import SimpleNamespace

import pytest
import torch
from datasets import Dataset

from distill_helpers import make_view
from tiny_lm import SENTENCES, make_tiny_causal_lm, make_word_tokenizer

INCOMPATIBLE = (
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction."
)


@pytest.fixture(scope="module")
def clm():
    return importlib.import_module("velta_zil.algorithms.global_utils.recovery.finetuners.causal_lm_trainer")


@pytest.fixture(autouse=True)
def datasets_cache(tmp_path, monkeypatch):
    # Datasets built from next-token pairs are written to the datasets cache: keep it in the test's folder.
    import datasets

    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", tmp_path / "hf_datasets")


@pytest.fixture(scope="module")
def tokenizer():
    return make_word_tokenizer()


def view_for(clm, dataset, tokenizer, cache_dir, **overrides):
    from velta.data.velta_datamodule import VeltaDataModule

    values = {h.name: h.default_value for h in clm.TextToTextFinetuner.get_hyperparameters()}
    values.update(overrides)
    view = make_view(VeltaDataModule(dataset, None, None), cache_dir, values)
    view._base_config.tokenizer = tokenizer
    return view


def pair_dataset(tokenizer):
    rows = []
    for sentence in SENTENCES:
        ids = torch.tensor(tokenizer(sentence)["input_ids"])
        rows.append((ids[:-1], ids[1:]))
    return rows


def token_dataset(tokenizer):
    ids = [tokenizer(s)["input_ids"] for s in SENTENCES]
    return Dataset.from_dict({"input_ids": ids, "text": list(SENTENCES), "source": ["x"] * len(ids)})


def test_hyperparameters(clm):
    found = clm.TextToTextFinetuner.get_hyperparameters()
    assert [h.name for h in found] == ["training_batch_size", "gradient_accumulation_steps", "num_epochs",
                                       "learning_rate", "dataset_text_field", "report_to", "optimizer"]
    assert [h.default_value for h in found] == [1, 1, 1.0, 0.0002, "text", "none", "AdamW8bit"]
    assert found[6].meta == {"desc": "Which optimizer to use for finetuning."}
    assert list(found[6].choices) == ["AdamW", "AdamW8bit", "PagedAdamW8bit"]
    assert found[4].meta is None and found[3].log is False
    changed = clm.TextToTextFinetuner.get_hyperparameters(learning_rate=0.00001, optimizer="AdamW", unrelated=1)
    assert [h.default_value for h in changed] == [1, 1, 1.0, 0.00001, "text", "none", "AdamW"]


# ---------------------------------------------------------------- trainer configuration


class FakeSFT:
    """SFTConfig and SFTTrainer stand-ins recording what the finetuner hands them."""

    def __init__(self):
        self.configs, self.trainers = [], []
        self.fail = False
        fake = self

        class Trainer:
            def __init__(self, **kwargs):
                self.kwargs = kwargs
                self.model = kwargs["model"]
                self.accelerator = SimpleNamespace(unwrap_model=lambda model: model)
                fake.trainers.append(self)

            def train(self):
                self.saw_dir = os.path.isdir(fake.configs[-1]["output_dir"])
                self.training = self.model.training
                self.dtypes = {n: p.dtype for n, p in self.model.named_parameters()}
                if fake.fail:
                    raise RuntimeError("training failed")

        self.Trainer = Trainer

    def config(self, **kwargs):
        self.configs.append(kwargs)
        return SimpleNamespace(**kwargs)


@pytest.fixture
def fake_sft(clm, monkeypatch):
    fake = FakeSFT()
    monkeypatch.setattr(clm, "SFTConfig", fake.config)
    monkeypatch.setattr(clm, "SFTTrainer", fake.Trainer)
    return fake


@pytest.mark.parametrize("optimizer, optim", [("AdamW", "adamw_torch"), ("AdamW8bit", "adamw_bnb_8bit"),
                                              ("PagedAdamW8bit", "paged_adamw_8bit")])
def test_trainer_configuration(clm, tokenizer, fake_sft, tmp_path, optimizer, optim):
    model = make_tiny_causal_lm(tokenizer).eval()
    dataset = Dataset.from_dict({"text": ["the cat"] * 80})
    view = view_for(clm, dataset, tokenizer, tmp_path / "cache", optimizer=optimizer, training_batch_size=4,
                    report_to="tensorboard")
    out = clm.TextToTextFinetuner.finetune(model, view, 5.5, "text_to_text_lora")
    config = fake_sft.configs[0]
    assert list(config) == ["dataset_text_field", "optim_target_modules", "per_device_train_batch_size",
                            "gradient_accumulation_steps", "warmup_steps", "num_train_epochs", "learning_rate",
                            "lr_scheduler_type", "weight_decay", "fp16", "bf16", "optim", "logging_strategy",
                            "logging_steps", "disable_tqdm", "report_to", "run_name", "output_dir", "seed",
                            "max_length"]
    assert config["optim"] == optim and config["dataset_text_field"] == "text"
    assert config["per_device_train_batch_size"] == 4 and config["logging_steps"] == 10
    assert config["run_name"] == "Recovery-text_to_text_lora" and config["seed"] == 5
    assert (config["fp16"], config["bf16"], config["report_to"]) == (False, False, "tensorboard")
    assert config["optim_target_modules"] == ["lora"] and config["warmup_steps"] == 100
    assert config["max_length"] == 32  # the tokenizer's limit, below the model's 64 positions
    # A temporary directory named after the cache directory, there while training and gone after.
    assert config["output_dir"].startswith(str(tmp_path / "cache"))
    trainer = fake_sft.trainers[0]
    assert trainer.saw_dir and not os.path.exists(config["output_dir"]) and trainer.training
    assert trainer.kwargs["processing_class"] is tokenizer and trainer.kwargs["train_dataset"].column_names == ["text"]
    assert out is model and not out.training


@pytest.mark.parametrize("rows, explicit, expected", [(7, None, 1), (16, None, 2), (80, None, 10), (100, None, 12),
                                                      (80, 3, 3), (15, 2.9, 2)])
def test_logging_interval(clm, tokenizer, fake_sft, tmp_path, rows, explicit, expected):
    dataset = Dataset.from_dict({"text": ["a"] * rows})
    view = view_for(clm, dataset, tokenizer, tmp_path / "c")
    clm.TextToTextFinetuner.finetune(make_tiny_causal_lm(tokenizer), view, 0, "r", explicit)
    assert fake_sft.configs[0]["logging_steps"] == expected


@pytest.mark.parametrize(
    "model, tokenizer_max, expected",
    [("llama", 32, 32), ("llama", 100, 64), ("opt", 32, 16), ("opt", int(1e30), 16), ("linear", 8, 8),
     ("llama", None, 64),
     # Never past 1,024 tokens, which bounds a step's memory: not a long-context model's positions, nor a
     # tokenizer without a limit.
     ("long_context", int(1e30), 1024), ("long_context", None, 1024), ("long_context", 2048, 1024),
     ("long_context", 512, 512), ("linear", int(1e30), 1024), ("linear", None, 1024)],
)  # fmt: skip
def test_sequences_are_cut_at_1024_tokens_the_model_positions_or_the_tokenizer_limit(clm, tokenizer, fake_sft, tmp_path,
                                                                                     model, tokenizer_max, expected):
    from tiny_lm import make_tiny_opt

    built = {"llama": lambda: make_tiny_causal_lm(tokenizer), "opt": lambda: make_tiny_opt(tokenizer),
             "long_context": lambda: make_tiny_causal_lm(tokenizer, positions=131_072),
             "linear": lambda: torch.nn.Linear(2, 2)}[model]()  # fmt: skip
    view = view_for(clm, Dataset.from_dict({"text": ["a"]}), tokenizer, tmp_path / "c")
    # 1e30 is what transformers gives a tokenizer that sets no limit.
    view._base_config.tokenizer = SimpleNamespace(model_max_length=tokenizer_max)
    clm.TextToTextFinetuner.finetune(built, view, 0, "r")
    assert fake_sft.configs[0]["max_length"] == expected


@pytest.mark.parametrize("dtype, cuda, bf16_gpu, flags, in_float32", [
    # No CUDA: no half-precision autocast on the CPU, so the whole model computes in float32.
    (torch.bfloat16, False, False, (False, False), "all"),
    (torch.float16, False, False, (False, False), "all"),
    # CUDA: float32 trainable parameters and autocast for the rest, bfloat16 only where the GPU has it.
    (torch.float16, True, False, (True, False), "trainable"),
    (torch.bfloat16, True, True, (False, True), "trainable"),
    (torch.bfloat16, True, False, (False, False), "all"),
    (torch.float32, True, True, (False, False), "all"),
])  # fmt: skip
@pytest.mark.parametrize("fails", [False, True])
def test_half_precision_trains_float32_parameters_and_each_comes_back_in_its_dtype(clm, tokenizer, fake_sft, tmp_path,
                                                                                   monkeypatch, dtype, cuda, bf16_gpu,
                                                                                   flags, in_float32, fails):
    from tiny_lm import make_tiny_mixed_precision_lm

    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(clm, "is_torch_bf16_gpu_available", lambda: bf16_gpu)
    fake_sft.fail = fails
    # A float32 head and rotary tables in a model of `dtype`.
    model = make_tiny_mixed_precision_lm(tokenizer, dtype=dtype)
    for name, parameter in model.named_parameters():
        parameter.requires_grad_("norm" in name)

    def tensors():
        return [*model.named_parameters(), *model.named_buffers()]

    before = {n: t.detach().clone() for n, t in tensors()}
    view = view_for(clm, Dataset.from_dict({"text": ["a"]}), tokenizer, tmp_path / "c")

    if fails:
        with pytest.raises(RuntimeError, match="training failed"):
            clm.TextToTextFinetuner.finetune(model, view, 0, "r")
    else:
        assert clm.TextToTextFinetuner.finetune(model, view, 0, "r") is model
    assert (fake_sft.configs[0]["fp16"], fake_sft.configs[0]["bf16"]) == flags
    assert fake_sft.trainers[0].dtypes == {
        n: torch.float32 if in_float32 == "all" or p.requires_grad else before[n].dtype
        for n, p in model.named_parameters()}
    # Each back in its own dtype, also after a failed run; through float32 and back, untrained weights are exactly as
    # they were.
    for name, tensor in tensors():
        assert tensor.dtype == before[name].dtype and torch.equal(tensor, before[name]), name


def test_failure_removes_the_directory_and_leaves_the_model_training(clm, tokenizer, fake_sft, tmp_path):
    fake_sft.fail = True
    model = make_tiny_causal_lm(tokenizer).eval()
    view = view_for(clm, Dataset.from_dict({"text": ["a"]}), tokenizer, tmp_path / "c")
    with pytest.raises(RuntimeError, match="training failed"):
        clm.TextToTextFinetuner.finetune(model, view, 0, "r")
    assert not os.path.exists(fake_sft.configs[0]["output_dir"]) and model.training


def test_argument_types(clm, tokenizer, tmp_path):
    view = view_for(clm, Dataset.from_dict({"text": ["a"]}), tokenizer, tmp_path / "c")
    model = make_tiny_causal_lm(tokenizer)
    with pytest.raises(TypeError, match="'recoverer'"):
        clm.TextToTextFinetuner.finetune(model, view, 0, None)
    with pytest.raises(TypeError, match="'seed'"):
        clm.TextToTextFinetuner.finetune(model, view, "0", "r")
    with pytest.raises(TypeError, match="'report_every_n_samples'"):
        clm.TextToTextFinetuner.finetune(model, view, 0, "r", "8")


# ---------------------------------------------------------------- dataset shapes


def test_dataset_shapes(clm, tokenizer):
    fmt = clm.TextToTextFinetuner._format_dataset_for_causal_lm
    tokens, field = fmt(token_dataset(tokenizer), "text")
    assert tokens.column_names == ["input_ids", "text"] and field is None
    texts, field = fmt(Dataset.from_dict({"text": ["a"], "label": [1]}), "text")
    assert texts.column_names == ["text"] and field == "text"
    pairs, field = fmt([(torch.tensor([5, 6, 7]), torch.tensor([6, 7, 8]))], "text")
    assert field is None and pairs[0] == {"input_ids": [5, 6, 7, 8], "attention_mask": [1, 1, 1, 1]}
    with pytest.raises(TypeError, match="'text_field'"):
        fmt(texts, None)


@pytest.mark.parametrize("first", [(torch.tensor([5, 6, 7]), torch.tensor([7, 8, 9])),
                                   (torch.tensor([1]), torch.tensor([2]), torch.tensor([3]))])
def test_incompatible_datasets(clm, caplog, first):
    with caplog.at_level(logging.ERROR, logger="velta"):
        with pytest.raises(ValueError, match="^Expected a dataset with text or input_ids fields for LoRA recovery"):
            clm.TextToTextFinetuner._format_dataset_for_causal_lm([first], "text")
    assert [r.getMessage() for r in caplog.records if r.name == "velta"] == [INCOMPATIBLE]


def test_subclass_formatter_takes_part(clm, tokenizer, fake_sft, tmp_path):
    class Mine(clm.TextToTextFinetuner):
        @staticmethod
        def _format_dataset_for_causal_lm(dataset, text_field):
            return Dataset.from_dict({"mine": ["x"]}), "mine"

    # Data of a form only its formatter takes: the checks leave the form to it.
    view = view_for(clm, Dataset.from_dict({"words": ["a"]}), tokenizer, tmp_path / "c")
    Mine.check_data(make_tiny_causal_lm(tokenizer), view)
    Mine.finetune(make_tiny_causal_lm(tokenizer), view, 0, "r")
    assert fake_sft.configs[0]["dataset_text_field"] == "mine"


def test_finetune_refuses_bad_data_itself_before_the_model_changes(clm, tokenizer, fake_sft, tmp_path):
    model = make_tiny_causal_lm(tokenizer).eval()
    view = view_for(clm, Dataset.from_dict({"text": ["the cat"] * 3 + [None]}), tokenizer, tmp_path / "c")
    with pytest.raises(ValueError, match='^Cannot finetune on this data: the "text" of training example 3 is a '):
        clm.TextToTextFinetuner.finetune(model, view, 0, "r")
    assert not model.training and not fake_sft.configs


# ---------------------------------------------------------------- real training


@pytest.mark.parametrize("shape", ["text", "input_ids", "pairs"])
def test_real_finetuning(clm, tokenizer, tmp_path, shape):
    dataset = {"text": lambda: Dataset.from_dict({"text": list(SENTENCES), "extra": list(range(len(SENTENCES)))}),
               "input_ids": lambda: token_dataset(tokenizer), "pairs": lambda: pair_dataset(tokenizer)}[shape]()
    model = make_tiny_causal_lm(tokenizer)
    for name, parameter in model.named_parameters():
        parameter.requires_grad_("norm" in name)  # what an in-place adapter leaves trainable
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    view = view_for(clm, dataset, tokenizer, tmp_path / "cache", optimizer="AdamW", learning_rate=1e-2)
    out = clm.TextToTextFinetuner.finetune(model, view, 0, "text_to_text_perp")
    assert not out.training and out.dtype == torch.float32
    changed = {n for n, p in out.named_parameters() if not torch.equal(p, before[n])}
    assert changed and all("norm" in n for n in changed)
    assert not [d for d in os.listdir(tmp_path) if d.startswith("cache")]


def test_real_eight_bit_adamw(clm, tokenizer, tmp_path):
    model = make_tiny_causal_lm(tokenizer)
    before = model.model.norm.weight.detach().clone()
    view = view_for(clm, Dataset.from_dict({"text": list(SENTENCES)}), tokenizer, tmp_path / "cache",
                    optimizer="AdamW8bit", learning_rate=1e-2)
    out = clm.TextToTextFinetuner.finetune(model, view, 0, "r")
    assert not torch.equal(out.model.norm.weight, before)
