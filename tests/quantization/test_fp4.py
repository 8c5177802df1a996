"""The fp4 quantizer and its layer replacement, run on the FP-Quant substitute
(FP-Quant's own layers need a GPU)."""

from fnmatch import fnmatchcase

import pytest
import torch
from torch import nn

import velta_zil.algorithms.fp4 as fp4_module
from fake_fp_quant import FakeFPQuantConfig, FakeFPQuantDtype, FakeFPQuantLinear
from velta_zil.algorithms.fp4 import quantize_linear_layer_fp4

EXCLUDES = ["*embed*", "*norm*", "*.proj_out", "*lm_head"]


class TinyLM(nn.Module):
    """Linear layers under names the default excludes do and do not match."""

    def __init__(self):
        super().__init__()
        self.embed_tokens = nn.Embedding(10, 32)
        self.up = nn.Linear(32, 64)
        self.down = nn.Linear(64, 32, bias=False)
        self.block = nn.Module()
        self.block.proj_out = nn.Linear(32, 32)
        self.block.attn = nn.Linear(32, 32)
        self.final_norm = nn.LayerNorm(32)
        self.lm_head = nn.Linear(32, 10)

    def forward(self, ids):
        h = self.embed_tokens(ids)
        h = h + self.down(torch.relu(self.up(h)))
        h = self.block.proj_out(self.block.attn(h))
        return self.lm_head(self.final_norm(h))


def linear_names(root: nn.Module) -> set[str]:
    return {name for name, m in root.named_modules() if isinstance(m, nn.Linear)}


def fp4_names(root: nn.Module) -> set[str]:
    return {name for name, m in root.named_modules() if isinstance(m, FakeFPQuantLinear)}


# ---------------------------------------------------------------- layer replacement


@pytest.mark.parametrize("bias", [True, False])
def test_the_new_layer_wraps_the_old_weight_and_keeps_the_bias(bias):
    torch.manual_seed(0)
    parent = nn.Module()
    parent.proj = old = nn.Linear(64, 16, bias=bias)
    x = torch.randn(3, 64)
    expected = old(x)
    config = FakeFPQuantConfig(pseudoquantization=True)

    assert quantize_linear_layer_fp4(parent, "proj", fp_quant_linear_class=FakeFPQuantLinear,
                                     fp_quant_linear_config=config) is None

    new = parent.proj
    assert isinstance(new, FakeFPQuantLinear) and new.config is config
    assert new.weight is None and new.pre_forward_calls == 1
    # pre_forward saw the old weight's own storage: no copy was made.
    assert new.weight_data_ptr_at_pre_forward == old.weight.data_ptr()
    if bias:
        assert isinstance(new.bias, nn.Parameter) and torch.equal(new.bias, old.bias)
    else:
        assert new.bias is None
    # Every tensor has real storage on the old weight's device.
    assert all(t.device == old.weight.device for t in [*new.parameters(), *new.buffers()])
    assert not any(p.requires_grad for p in new.parameters() if p is not new.bias)
    out = new(x)
    assert out.shape == expected.shape
    assert torch.allclose(out, expected, atol=0.5)


class RecordMoves:
    """Records how the replacement moves the new layer."""

    def to(self, *args, **kwargs):
        self.moves.append(("to", args, kwargs))
        return nn.Module.to(self, *args, **kwargs)

    def to_empty(self, *args, **kwargs):
        self.moves.append(("to_empty", args, kwargs))
        return nn.Module.to_empty(self, *args, **kwargs)


class NoStorageLayer(RecordMoves, nn.Module):
    """A layer that makes no tensor when built, so nothing lands on the meta device."""

    def __init__(self, in_features, out_features, config, bias=True):
        super().__init__()
        self.moves = []
        self.pre_forward_calls = 0

    def pre_forward(self):
        self.pre_forward_calls += 1


class RecordingFPQuantLinear(RecordMoves, FakeFPQuantLinear):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.moves = []


@pytest.mark.parametrize("layer_class, move", [(RecordingFPQuantLinear, "to_empty"), (NoStorageLayer, "to")])
def test_storage_is_made_on_the_weight_device_only_when_the_new_layer_has_none(layer_class, move):
    parent = nn.Sequential(nn.Linear(32, 8))
    quantize_linear_layer_fp4(parent, "0", fp_quant_linear_class=layer_class,
                              fp_quant_linear_config=FakeFPQuantConfig())
    [(name, args, kwargs)] = parent[0].moves
    assert name == move
    assert (kwargs == {"device": torch.device("cpu")}) if move == "to_empty" else (args == (torch.device("cpu"),))
    assert parent[0].pre_forward_calls == 1 and parent[0].weight is None


def test_a_missing_child_changes_nothing():
    parent = nn.Sequential(nn.Linear(4, 4))
    with pytest.raises(AttributeError):
        quantize_linear_layer_fp4(parent, "nope", fp_quant_linear_class=FakeFPQuantLinear,
                                  fp_quant_linear_config=FakeFPQuantConfig())
    assert isinstance(parent[0], nn.Linear)


# ---------------------------------------------------------------- declarations


def test_declarations(fp4, zil):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    cls = type(fp4)
    assert cls.__module__ == "velta_zil.algorithms.fp4"
    assert fp4.algorithm_name == "fp4"
    assert fp4.group_tags == [AlgorithmTag.QUANTIZER]
    assert list(fp4.references) == ["Github"]
    assert fp4.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert fp4.runs_on == ["cuda", "accelerate"]
    assert not (fp4.tokenizer_required or fp4.processor_required or fp4.dataset_required)
    assert list(cls.compatible_before) == ["qkv_diffusers"]
    assert list(cls.compatible_after) == [AlgorithmTag.CACHER, AlgorithmTag.RESAMPLER, "ring_attn"]
    assert set(cls.__annotations__) == {"group_tags", "references", "runs_on", "compatible_before",
                                        "compatible_after"}

    forward_dtype, hadamard, target = fp4.get_hyperparameters()
    assert (forward_dtype.name, list(forward_dtype.choices), forward_dtype.default_value) == (
        "forward_dtype", ["mxfp4", "nvfp4"], "mxfp4")
    assert (hadamard.name, list(hadamard.sequence), hadamard.default_value) == ("hadamard_group_size", [32, 16], 32)
    assert (target.name, target.default_value) == ("target_modules", None)
    assert target.meta["desc"].endswith(" documentation for more details.")
    assert fp4.get_hyperparameters()[0] is not forward_dtype


@pytest.mark.parametrize(
    "cuda, major, expected",
    [(False, None, True), (True, 8, True), (True, 9, True), (True, 10, True), (True, 12, False), (True, 13, False)],
)
def test_pseudoquantization_follows_the_gpu_capability(fp4, fake_fp_quant, monkeypatch, cuda, major, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 1)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device: (major, 7) if device == 1 else None)
    packages = fp4.import_algorithm_packages()
    assert list(packages) == ["FPQuantLinear", "FPQuantConfig", "FPQuantDtype", "pseudoquant",
                              "replace_with_fp_quant_linear"]
    assert packages["pseudoquant"] is expected
    assert packages["FPQuantLinear"] is fake_fp_quant.FPQuantLinear


def test_without_fp_quant_the_import_error_propagates_and_the_model_is_unchanged(fp4, zil, monkeypatch):
    import sys

    from velta.config.klast_config import KlastConfig

    monkeypatch.setitem(sys.modules, "fp_quant", None)
    model = TinyLM()
    with pytest.raises(ImportError):
        fp4._apply(model, {"forward_dtype": "mxfp4", "hadamard_group_size": 32, "target_modules": None})
    # Through klast the error names the extra to install.
    cfg = KlastConfig()
    cfg["quantizer"] = "fp4"
    with pytest.raises(ImportError, match=r"Install it with ``pip install 'velta_zil\[fp4\]'``$"):
        zil.klast(model, cfg)
    assert not fp4_names(model)


def test_model_check(fp4, sd_pipe):
    assert fp4.model_check_fn(nn.Linear(2, 2)) is True
    assert fp4.model_check_fn(sd_pipe)
    assert not fp4.model_check_fn({"unet": nn.Linear(2, 2)})


# ---------------------------------------------------------------- application


def test_a_plain_module_gets_the_default_selection_and_one_shared_configuration(fp4, fake_fp_quant, fp4_view):
    torch.manual_seed(0)
    model = TinyLM()
    ids = torch.tensor([[1, 2, 3]])
    expected = model(ids)

    out = fp4._apply(model, fp4_view(forward_dtype="mxfp4", hadamard_group_size=16))

    assert out is model
    assert fp4_names(model) == {"up", "down", "block.attn"}
    assert linear_names(model) == {"block.proj_out", "lm_head"}
    configs = {id(model.up.config), id(model.down.config), id(model.block.attn.config)}
    assert len(configs) == 1
    config = model.up.config
    assert (config.forward_dtype, config.forward_method, config.hadamard_group_size, config.backward_dtype,
            config.pseudoquantization) == (FakeFPQuantDtype.MXFP4, "abs_max", 16, FakeFPQuantDtype.BF16, True)
    assert model.down.bias is None
    assert torch.allclose(model(ids), expected, atol=0.5)


def test_nvfp4_selects_the_nvfp4_format(fp4, fake_fp_quant, fp4_view):
    model = TinyLM()
    fp4._apply(model, fp4_view(forward_dtype="nvfp4"))
    assert model.up.config.forward_dtype is FakeFPQuantDtype.NVFP4
    assert model.up.config.hadamard_group_size == 32


def test_an_unknown_forward_dtype_is_refused_before_any_layer_changes(fp4, fake_fp_quant):
    model = TinyLM()
    with pytest.raises(ValueError, match="^Unsupported forward_dtype: fp3$"):
        fp4._apply(model, {"forward_dtype": "fp3", "hadamard_group_size": 32, "target_modules": None})
    assert not fp4_names(model)


def test_a_selection_without_linear_layers_changes_nothing_but_still_cleans_up(fp4, fake_fp_quant, monkeypatch):
    cleanups = []
    monkeypatch.setattr(fp4_module, "safe_memory_cleanup", lambda: cleanups.append(1))
    model = TinyLM()
    out = fp4._apply(model, {"forward_dtype": "mxfp4", "hadamard_group_size": 32,
                             "target_modules": {"include": ["*norm*", "embed*"], "exclude": []}})
    assert out is model and not fp4_names(model) and cleanups == [1]


@pytest.mark.parametrize("attr_name, subpaths", [(3, []), ("root", ("up",))])
def test_the_root_callback_checks_its_arguments(fp4, fake_fp_quant, monkeypatch, attr_name, subpaths):
    monkeypatch.setattr(fp4_module, "map_targeted_nn_roots", lambda fn, model, target: fn(attr_name, model, subpaths))
    model = TinyLM()
    with pytest.raises(TypeError):
        fp4._apply(model, {"forward_dtype": "mxfp4", "hadamard_group_size": 32, "target_modules": None})
    assert not fp4_names(model)


def expected_targets(pipe, include):
    targets = set()
    for attr, root in pipe.components.items():
        if not isinstance(root, nn.Module):
            continue
        for name, module in root.named_modules():
            full = f"{attr}.{name}"
            if (isinstance(module, nn.Linear) and fnmatchcase(full, include)
                    and not any(fnmatchcase(full, p) for p in EXCLUDES)):
                targets.add(full)
    return targets


@pytest.mark.parametrize("pipe_fixture, include", [("flux_pipe", "transformer.*"), ("sd_pipe", "unet.*")])
def test_a_pipeline_gets_exactly_its_backbone_quantized_and_still_generates(
    fp4, fake_fp_quant, fp4_view, request, pipe_fixture, include
):
    import tiny_models

    pipe = request.getfixturevalue(pipe_fixture)
    assert fp4.get_model_dependent_hyperparameter_defaults(pipe, None) == {"include": [include], "exclude": EXCLUDES}
    targets = expected_targets(pipe, include)
    untouched = {f"{attr}.{n}" for attr, root in pipe.components.items() if isinstance(root, nn.Module)
                 for n in linear_names(root)} - targets
    assert targets

    out = fp4._apply(pipe, fp4_view())

    assert out is pipe
    quantized = {f"{attr}.{n}" for attr, root in pipe.components.items() if isinstance(root, nn.Module)
                 for n in fp4_names(root)}
    assert quantized == targets
    remaining = {f"{attr}.{n}" for attr, root in pipe.components.items() if isinstance(root, nn.Module)
                 for n in linear_names(root)}
    assert remaining == untouched
    call_kwargs = (tiny_models.flux_call_kwargs(pipe, steps=2) if pipe_fixture == "flux_pipe"
                   else tiny_models.sd_call_kwargs(pipe, 2))
    with torch.no_grad():
        images = pipe(**call_kwargs).images
    assert torch.isfinite(torch.as_tensor(images)).all()


def test_klast_applies_fp4_by_name(zil, fake_fp_quant):
    from velta.config.klast_config import KlastConfig

    cfg = KlastConfig()
    cfg["quantizer"] = "fp4"
    cfg["fp4_target_modules"] = {"include": ["up", "down"], "exclude": []}
    model = TinyLM()
    result = zil.klast(model, cfg)
    assert fp4_names(model) == {"up", "down"}
    assert result(torch.tensor([[1, 2]])).shape == (1, 2, 10)


def test_a_quantized_model_saves_as_it_was_before_fp4_and_loads_quantized_again(zil, fake_fp_quant, tmp_path):
    from transformers import LlamaConfig, LlamaForCausalLM
    from velta.config.klast_config import KlastConfig
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    torch.manual_seed(0)
    model = LlamaForCausalLM(LlamaConfig(vocab_size=32, hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                                         num_attention_heads=2, num_key_value_heads=2))
    original = {name: p.detach().clone() for name, p in model.named_parameters()}
    ids = torch.tensor([[1, 5, 9]])
    cfg = KlastConfig()
    cfg.cache_dir = tmp_path / "cache"
    cfg["quantizer"] = "fp4"

    klasted = zil.klast(model, cfg)
    quantized = fp4_names(model)
    assert quantized and "lm_head" not in quantized
    expected = klasted(ids).logits

    klasted.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    inner = loaded._VeltaZilModel__internal_model_ref
    # fp4 ran again on the full-precision weights of the snapshot.
    assert fp4_names(inner) == quantized
    assert torch.allclose(loaded(ids).logits, expected, atol=1e-5)
    assert all(module.weight is None for module in inner.modules() if isinstance(module, FakeFPQuantLinear))
    assert torch.equal(inner.lm_head.weight, original["lm_head.weight"])
    loaded.destroy()
    klasted.destroy()
