"""The serving plug-in's import, its quantization configuration and its
fallback loader, inside the vLLM substitute."""

import logging

import pytest
import torch

NAME = "hqq_velta_torchaoint4"


def settings(nbits=4, group_size=64, axis=1, skip_modules=None, **extra):
    return {"quant_config": {"weight_quant_params": {"nbits": nbits, "group_size": group_size, "axis": axis}},
            "skip_modules": skip_modules, **extra}


def test_importing_registers_the_method_and_the_v2_loader(serving):
    fake, plugin = serving
    quantization = fake["vllm.model_executor.layers.quantization"]
    supported = fake["vllm.model_executor.layers.linear"].WEIGHT_LOADER_V2_SUPPORTED
    assert supported[-1] == "HqqVeltaMethod" == plugin.HqqVeltaMethod.__name__
    assert supported.count("HqqVeltaMethod") == 1
    assert quantization.get_quantization_config(NAME) is plugin.HqqVeltaConfig
    assert plugin.HqqVeltaConfig.__module__ == plugin.__name__


def test_defaults_and_the_debug_line(serving, caplog):
    _, plugin = serving
    with caplog.at_level(logging.DEBUG, logger="velta"):
        config = plugin.HqqVeltaConfig()
    assert (config.weight_bits, config.group_size, config.axis, config.pack_factor) == (4, 64, 1, 8)
    assert config.skip_modules == [] and plugin.HqqVeltaConfig().skip_modules is not config.skip_modules
    assert [r.getMessage() for r in caplog.records] == [
        "HqqVeltaConfig initialized: bits=4, group_size=64, axis=1, pack_factor=8"]
    assert config.packed_modules_mapping == {}  # the base initialiser ran


def test_fixed_answers_are_new_lists_each_time(serving):
    _, plugin = serving
    cls = plugin.HqqVeltaConfig
    assert cls.get_name() == NAME and cls.get_min_capability() == 80
    dtypes = cls.get_supported_act_dtypes()
    assert dtypes == [torch.bfloat16, torch.float16]
    dtypes.append(torch.float32)
    assert cls.get_supported_act_dtypes() == [torch.bfloat16, torch.float16]
    names = cls.get_config_filenames()
    assert names == ["quantize_config.json", "config.json"]
    names.clear()
    assert cls.get_config_filenames() == ["quantize_config.json", "config.json"]


def test_from_config_reads_the_settings(serving):
    _, plugin = serving
    config = plugin.HqqVeltaConfig.from_config(settings(group_size=128, skip_modules=["lm_head"], other=1))
    assert (config.weight_bits, config.group_size, config.axis, config.skip_modules) == (4, 128, 1, ["lm_head"])
    assert type(plugin.HqqVeltaConfig.from_config(settings(group_size=32.0)).group_size) is int  # a whole float

    class Sub(plugin.HqqVeltaConfig):
        pass

    assert type(Sub.from_config(settings())) is Sub


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda cls: cls(8), ValueError, "^Only 4-bit weight quantization is supported for HQQVeltaConfig.$"),
        (lambda cls: cls.from_config(settings(nbits=2)), ValueError, "Only 4-bit"),
        (lambda cls: cls.from_config(settings(nbits=3)), ValueError, "Only 4-bit"),
        (lambda cls: cls.from_config(settings(nbits=8)), ValueError, "Only 4-bit"),
        # A checkpoint quantized along the output axis would be served scrambled.
        (lambda cls: cls(4, 64, 0), ValueError, "axis=0"),
        (lambda cls: cls.from_config(settings(axis=0)), ValueError, "axis=0"),
        (lambda cls: cls.from_config({"quant_config": settings()["quant_config"]}), KeyError, "skip_modules"),
        (lambda cls: cls.from_config({"skip_modules": None}), KeyError, "quant_config"),
        (lambda cls: cls.from_config({"quant_config": {}, "skip_modules": None}), KeyError, "weight_quant_params"),
        (lambda cls: cls.from_config({"quant_config": {"weight_quant_params": {"group_size": 64, "axis": 1}},
                                      "skip_modules": None}), ValueError, "nbits"),
        (lambda cls: cls.from_config(settings(skip_modules="lm_head")), TypeError, "skip_modules"),
        (lambda cls: cls.from_config([("quant_config", {})]), TypeError, "config"),
        (lambda cls: cls(4, "64"), TypeError, "group_size"),
        # Group sizes the serving method would divide by, or that split no input evenly into groups.
        (lambda cls: cls.from_config(settings(group_size=0)), ValueError,
         r"^HqqVeltaConfig: group_size must be a positive whole number, got 0\.$"),
        (lambda cls: cls.from_config(settings(group_size=-64)), ValueError, "got -64"),
        (lambda cls: cls.from_config(settings(group_size=True)), ValueError, "got True"),
        (lambda cls: cls.from_config(settings(group_size=64.5)), ValueError, "got 64.5"),
        (lambda cls: cls(4, float("nan")), ValueError, "got nan"),
    ],
)
def test_bad_settings_are_refused(serving, make, error, message):
    _, plugin = serving
    with pytest.raises(error, match=message):
        make(plugin.HqqVeltaConfig)


def test_skipping_matches_substrings_of_a_list_held_by_reference(serving):
    _, plugin = serving
    skip = ["mlp"]
    config = plugin.HqqVeltaConfig(skip_modules=skip)
    assert config.is_layer_skipped("model.layers.0.mlp.gate_up_proj")
    assert config.is_layer_skipped("model.layers.0.mlp_extra.down")  # part of a name, not a whole component
    assert not config.is_layer_skipped("model.layers.0.self_attn.qkv_proj")
    skip.append("attn")
    assert config.is_layer_skipped("model.layers.0.self_attn.qkv_proj")
    assert plugin.HqqVeltaConfig(skip_modules=[""]).is_layer_skipped("anything")
    mixed = plugin.HqqVeltaConfig(skip_modules=["mlp", 3])
    assert mixed.is_layer_skipped("layers.0.mlp")  # the scan stops before the bad entry
    with pytest.raises(TypeError):
        mixed.is_layer_skipped("layers.0.attn")


def test_every_linear_layer_gets_its_own_method_unless_skipped(serving, caplog):
    fake, plugin = serving
    linear = fake["vllm.model_executor.layers.linear"]
    config = plugin.HqqVeltaConfig(skip_modules=["lm_head"])
    first = linear.RowParallelLinear(64, 16, bias=False, quant_config=config, prefix="layers.0.o_proj")
    second = linear.RowParallelLinear(64, 16, bias=False, quant_config=config, prefix="layers.1.o_proj")
    assert type(first.quant_method) is plugin.HqqVeltaMethod
    assert first.quant_method is not second.quant_method
    assert first.quant_method.quant_config is second.quant_method.quant_config is config

    with caplog.at_level(logging.DEBUG, logger="velta"):
        assert config.get_quant_method(torch.nn.Embedding(4, 4), prefix="lm_head") is None
        assert caplog.records == []
        skipped = config.get_quant_method(first, prefix="lm_head")
    assert type(skipped) is linear.UnquantizedLinearMethod
    assert [r.getMessage() for r in caplog.records] == ["Skipping HQQ quantization for layer: lm_head"]


def test_error_loader(serving):
    _, plugin = serving
    t = torch.zeros(1)
    with pytest.raises(ValueError, match="^No loader provided for HQQ parameter!$"):
        plugin.error_loader(t, t)
    with pytest.raises(TypeError):
        plugin.error_loader(t, t, t)


def test_parameters_without_an_engine_loader_refuse_to_load(serving):
    _, plugin = serving
    layer = torch.nn.Module()
    method = plugin.HqqVeltaMethod(plugin.HqqVeltaConfig())
    method.create_weights(layer, 128, [16], 128, 16, torch.bfloat16)
    params = dict(layer.named_parameters())
    assert len(params) == 19 and all(p.weight_loader is plugin.error_loader for p in params.values())
    with pytest.raises(ValueError, match="No loader provided"):
        layer.W_q.weight_loader(layer.W_q, torch.zeros(8, 128, dtype=torch.uint8))
