"""Fixtures for the quantization tests: the FP-Quant substitute, and the registered ``fp4`` quantizer."""

import sys

import pytest

from fake_fp_quant import make_fake_fp_quant_module


@pytest.fixture
def fake_fp_quant(monkeypatch):
    """The FP-Quant substitute, importable as ``fp_quant`` for this test."""
    module = make_fake_fp_quant_module()
    monkeypatch.setitem(sys.modules, "fp_quant", module)
    return module


@pytest.fixture
def fp4(zil):
    """The registered ``fp4`` algorithm instance."""
    from velta.algorithms.base.registry import AlgorithmRegistry

    return AlgorithmRegistry._registry["fp4"]


@pytest.fixture
def fp4_view(zil):
    """``fp4_view(**hp)``: the view ``_apply`` receives, hyperparameters by bare name."""
    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper

    def make(**hyperparameters):
        cfg = KlastConfig()
        cfg["quantizer"] = "fp4"
        for key, value in hyperparameters.items():
            cfg[f"fp4_{key}"] = value
        return KlastConfigPrefixWrapper(cfg, "fp4_")

    return make


PLUGIN = "velta_zil.algorithms.global_utils.quantization.vllm.nibble_serving"


@pytest.fixture
def serving(monkeypatch, zil):
    """A fresh vLLM substitute with the plug-in imported into it, and torch's
    CPU int4 kernels standing in for the CUDA ones.

    Returns ``(fake_vllm, plugin_module)``. Every test gets its own registry and
    ``WEIGHT_LOADER_V2_SUPPORTED`` list: the plug-in module is imported anew.
    """
    import importlib

    from fake_vllm import FakeVllm

    fake = FakeVllm()
    fake.install(monkeypatch)
    monkeypatch.delitem(sys.modules, PLUGIN, raising=False)
    plugin = importlib.import_module(PLUGIN)
    monkeypatch.setitem(sys.modules, PLUGIN, plugin)
    return fake, plugin


@pytest.fixture
def cpu_int4_kernels():
    """torch's CPU int4 kernels registered as the CPU kernels of the CUDA-only
    ``_convert_weight_to_int4pack`` and ``_weight_int4pack_mm``."""
    import cpu_int4_kernels

    library = cpu_int4_kernels.register_cpu_int4_kernels()
    cpu_int4_kernels.mm_calls.clear()
    yield cpu_int4_kernels.mm_calls
    library._destroy()
