"""The head, norm and bias adapters and the adapter utilities they call."""

import logging

import pytest
import torch

from velta_zil.algorithms.global_utils.recovery import adapters
from velta_zil.algorithms.global_utils.recovery.adapters import VeltaAdapter, utils
from velta_zil.algorithms.global_utils.recovery.adapters.bias import BiasAdapter
from velta_zil.algorithms.global_utils.recovery.adapters.head import HeadAdapter
from velta_zil.algorithms.global_utils.recovery.adapters.norm import NORM_CLASS_NAMES, NormAdapter

MULTIPLE_HEADS = "Found multiple heads but expected only one: {}. Skipping head finetuning."


def frozen(module):
    for param in module.parameters():
        param.requires_grad = False
    return module


def trainable(module):
    return {name for name, param in module.named_parameters() if param.requires_grad}


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velta" and r.levelno == logging.WARNING]


class WithMembers(torch.nn.Module):
    def __init__(self, **members):
        super().__init__()
        self.body = torch.nn.Linear(4, 4)
        for name, member in members.items():
            setattr(self, name, member)


@pytest.mark.parametrize(
    "cls, prefix, doc",
    [
        (HeadAdapter, "head", "Adapter for finetuning the model's head while keeping the backbone as is."),
        (NormAdapter, "norm", "Adapter for norm finetuning."),
        (BiasAdapter, "bias", "Adapter for bias finetuning."),
    ],
)
def test_declarations(cls, prefix, doc):
    assert issubclass(cls, VeltaAdapter) and cls.adapter_prefix == prefix and cls.__doc__ == doc
    first = cls.get_hyperparameters("text_to_text", r=16)
    assert first == [] and first is not cls.get_hyperparameters()
    # The base's hook, which does nothing.
    assert cls.pre_klast_hook(torch.nn.Linear(2, 2), None, 1) is None and "pre_klast_hook" not in vars(cls)


def test_head_unfreezes_the_single_linear_head(caplog):
    model = frozen(WithMembers(lm_HEAD=torch.nn.Linear(4, 8)))
    with caplog.at_level(logging.INFO, logger="velta"):
        result = HeadAdapter.activate(model, "config", 42)  # the configuration and seed are ignored
    assert result == (model, 40, 0)
    assert trainable(model) == {"lm_HEAD.weight", "lm_HEAD.bias"}
    assert warnings_of(caplog) == []


@pytest.mark.parametrize(
    "members, named",
    [
        ({"lm_head": torch.nn.Linear(4, 8), "b_head": torch.nn.Linear(4, 8)}, ["b_head", "lm_head"]),
        ({}, []),
        # A container named like a head is not a head; a head inside a submodule is not seen.
        ({"heads": torch.nn.ModuleList([torch.nn.Linear(4, 4)]), "inner": WithMembers(head=torch.nn.Linear(4, 4))}, []),
    ],
)
def test_head_refuses_anything_but_exactly_one(caplog, members, named):
    model = frozen(WithMembers(**members))
    result = HeadAdapter.activate(model)
    assert result == (model, 0, 0) and trainable(model) == set()
    assert warnings_of(caplog) == [MULTIPLE_HEADS.format(named)]


def test_head_counts_untrainable_parameters_as_skipped():
    head = torch.nn.Linear(4, 8)
    head.weight = torch.nn.Parameter(torch.zeros(8, 4, dtype=torch.int8), requires_grad=False)
    model = frozen(WithMembers(head=head))
    assert HeadAdapter.activate(model=model) == (model, 8, 32)
    assert trainable(model) == {"head.bias"}


class Norms(torch.nn.Module):
    def __init__(self):
        from transformers.models.llama.modeling_llama import LlamaRMSNorm

        super().__init__()
        self.proj = torch.nn.Linear(4, 4)
        self.ln = torch.nn.LayerNorm(4)  # 8 elements
        self.gn = torch.nn.GroupNorm(2, 4)  # 8
        self.rms = LlamaRMSNorm(4)  # 4
        self.bn = torch.nn.BatchNorm1d(4)  # 8 parameters; running stats are buffers
        self.shared = self.ln  # counted once
        self.inorm = torch.nn.InstanceNorm2d(4)  # no affine parameters


def test_norm_unfreezes_every_normalisation_layer():
    assert NORM_CLASS_NAMES == (
        "BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm",
        "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm",
    )  # fmt: skip
    model = frozen(Norms())
    assert NormAdapter.activate(model, None, seed=3) == (model, 28, 0)
    assert trainable(model) == {"ln.weight", "ln.bias", "gn.weight", "gn.bias", "rms.weight", "bn.weight", "bn.bias"}


def test_bias_unfreezes_every_bias():
    model = frozen(Norms())
    assert BiasAdapter.activate(model) == (model, 4 + 4 + 4 + 4, 0)
    assert trainable(model) == {"proj.bias", "ln.bias", "gn.bias", "bn.bias"}


def test_utilities_receive_the_fixed_arguments_and_must_answer_a_pair(monkeypatch):
    calls = []

    def record(name, answer):
        def utility(model, **kwargs):
            calls.append((name, model, kwargs))
            return answer

        monkeypatch.setattr(utils, name, utility)

    model = torch.nn.Linear(2, 2)
    record("unfreeze_submodules_by_class_name", (5, 6))
    record("unfreeze_parameters_by_name", [7, 8])
    assert NormAdapter.activate(model) == (model, 5, 6)
    assert BiasAdapter.activate(model) == (model, 7, 8)
    assert calls == [
        ("unfreeze_submodules_by_class_name", model, {"target_classes": NORM_CLASS_NAMES}),
        ("unfreeze_parameters_by_name", model, {"target_modules": ("bias",)}),
    ]
    record("unfreeze_parameters_by_name", (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        BiasAdapter.activate(model)


def test_adapter_utilities_skip_untrainable_storage():
    model = torch.nn.Linear(2, 2)
    model.bias = torch.nn.Parameter(torch.zeros(2, dtype=torch.int32), requires_grad=False)
    frozen(model)
    assert utils.is_trainable(model.weight) and not utils.is_trainable(model.bias)
    assert utils.unfreeze_parameters_by_name(model, target_modules=("bias",)) == (0, 2)
    assert utils.unfreeze_submodules_by_class_name(model, target_classes=["Linear"]) == (4, 2)
    assert trainable(model) == {"weight"}


def test_adapter_base():
    assert VeltaAdapter.get_hyperparameters("text_to_image") == []
    assert VeltaAdapter.pre_klast_hook(None, None) is None
    with pytest.raises(NotImplementedError):
        VeltaAdapter.activate(None, None)
    assert adapters.utils is utils
