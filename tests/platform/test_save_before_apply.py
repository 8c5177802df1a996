"""Saving models klasted with a "save before apply" algorithm: klast snapshots the model just before the first
such algorithm, saving writes that snapshot and loading applies the algorithm again."""

import json

import pytest
import torch

from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig
from velta.engine.save import CONFIG_FILENAME, SAVE_FUNCTIONS

C, Q, P, K = AlgorithmTag.CACHER, AlgorithmTag.QUANTIZER, AlgorithmTag.PRUNER, AlgorithmTag.COMPILER


def tiny_causal_lm():
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(0)
    config = LlamaConfig(
        vocab_size=32, hidden_size=8, intermediate_size=16, num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=2
    )
    return LlamaForCausalLM(config)


@pytest.fixture
def zil_klast(registry):
    """The real klast and model wrapper over a registry holding only the test's algorithms."""
    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    return klast, VeltaZilModel


def weight_algorithm(name, tags, save_fn, scale, before=(), after=()):
    """An algorithm that scales ``lm_head.weight`` in place: its effect shows in the saved weights."""
    from velta.algorithms.base.velta_base import VeltaAlgorithmBase

    def _apply(self, model, klast_config):
        with torch.no_grad():
            model.lm_head.weight.mul_(scale)
        return model

    namespace = {
        "algorithm_name": name,
        "group_tags": list(tags),
        "save_fn": save_fn,
        "compatible_before": list(before),
        "compatible_after": list(after),
        "model_check_fn": lambda self, model: True,
        "_apply": _apply,
        "__module__": "test_algorithms",
    }
    return type(VeltaAlgorithmBase)(f"Scale_{name}", (VeltaAlgorithmBase,), namespace)


def register(registry, *classes):
    for cls in classes:
        registry.register_algorithm(cls)


def test_save_before_apply_round_trip(registry, zil_klast, tmp_path):
    klast, VeltaZilModel = zil_klast
    # Applied in this order: kept (effect saved), before (snapshot first), rerun (re-applied).
    register(
        registry,
        weight_algorithm("kept", [P], None, 3.0, after=[Q, C]),
        weight_algorithm("before", [Q], SAVE_FUNCTIONS.save_before_apply, 2.0, after=[C]),
        weight_algorithm("rerun", [C], SAVE_FUNCTIONS.reapply, 5.0),
    )
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config["pruner"], config["quantizer"], config["cacher"] = "kept", "before", "rerun"
    model = tiny_causal_lm()
    original = model.lm_head.weight.detach().clone()

    klasted = klast(model, config)
    assert torch.allclose(model.lm_head.weight, original * 30)
    snapshots = list((tmp_path / "cache").glob("snapshot_*"))
    assert len(snapshots) == 1 and (snapshots[0] / "model.safetensors").is_file()

    klasted.save_pretrained(tmp_path / "saved")
    saved = json.loads((tmp_path / "saved" / CONFIG_FILENAME).read_text())
    assert saved["reapply_after_load"] == {"quantizer": "before", "cacher": "rerun"}

    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    # The snapshot held kept's effect; loading applied before and rerun again.
    assert torch.allclose(loaded.lm_head.weight, original * 30)
    # The loaded model saves again, from the snapshot the re-application took.
    loaded.save_pretrained(tmp_path / "again")
    again = VeltaZilModel.from_pretrained(str(tmp_path / "again"))
    assert torch.allclose(again.lm_head.weight, original * 30)

    klasted.destroy()
    assert not snapshots[0].exists()


def test_algorithm_saved_with_its_effect_after_the_snapshot_refuses(registry, zil_klast, tmp_path):
    klast, _ = zil_klast
    register(
        registry,
        weight_algorithm("before", [Q], SAVE_FUNCTIONS.save_before_apply, 2.0, after=[P]),
        weight_algorithm("trained", [P], None, 3.0),
    )
    config = KlastConfig()
    config["quantizer"], config["pruner"] = "before", "trained"
    klasted = klast(tiny_causal_lm(), config)
    with pytest.raises(NotImplementedError, match="'trained'"):
        klasted.save_pretrained(tmp_path / "saved")
    assert not (tmp_path / "saved").exists()


def test_plain_module_is_snapshotted_as_its_weights_and_loads_into_a_given_module(registry, zil_klast, tmp_path):
    klast, VeltaZilModel = zil_klast
    register(registry, weight_algorithm("before", [Q], SAVE_FUNCTIONS.save_before_apply, 2.0))
    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config["quantizer"] = "before"

    class Plain(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lm_head = torch.nn.Linear(2, 2)

    model = Plain()
    original = model.lm_head.weight.detach().clone()
    klasted = klast(model, config)
    (snapshot,) = (tmp_path / "cache").glob("snapshot_*")
    assert (snapshot / "module.safetensors").is_file()
    klasted.save_pretrained(tmp_path / "saved")
    # The snapshot's weights, with "before" applied again.
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"), klast_model=Plain())
    assert torch.allclose(loaded.lm_head.weight, original * 2)
    # A model wrapped by hand was never snapshotted.
    by_hand = KlastConfig()
    by_hand["quantizer"] = "before"
    with pytest.raises(NotImplementedError, match="'before'"):
        VeltaZilModel(tiny_causal_lm(), by_hand).save_pretrained(tmp_path / "unsaved")
    assert not (tmp_path / "unsaved").exists()


def test_snapshot_weights_lose_adapter_layers_sharded_or_not(tmp_path):
    from safetensors.torch import load_file, save_file

    from velta.engine.save import _strip_adapter_layers

    one, two = torch.ones(2), torch.zeros(3)
    save_file({"a.base_layer.weight": one, "a.lora_A.style.weight": two}, tmp_path / "model-1.safetensors")
    save_file({"b.weight": two}, tmp_path / "model-2.safetensors")
    index = {
        "metadata": {},
        "weight_map": {"a.base_layer.weight": "model-1.safetensors", "a.lora_A.style.weight": "model-1.safetensors",
                       "b.weight": "model-2.safetensors"},
    }  # fmt: skip
    (tmp_path / "model.safetensors.index.json").write_text(json.dumps(index))
    _strip_adapter_layers(tmp_path)
    assert load_file(tmp_path / "model-1.safetensors").keys() == {"a.weight"}
    assert torch.equal(load_file(tmp_path / "model-1.safetensors")["a.weight"], one)
    assert load_file(tmp_path / "model-2.safetensors").keys() == {"b.weight"}
    saved_index = json.loads((tmp_path / "model.safetensors.index.json").read_text())
    assert saved_index["weight_map"] == {"a.weight": "model-1.safetensors", "b.weight": "model-2.safetensors"}
