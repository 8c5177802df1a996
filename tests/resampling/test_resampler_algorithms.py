"""The resampler algorithms' declarations, model check and application, and
the adapter factory."""

import logging
import types

import pytest

from tiny_models import make_tiny_flux_pipeline

NAMES = {"coarse_first": "CoarseFirst", "bottleneck": "Bottleneck Sampling"}


@pytest.fixture
def algorithm(zil):
    from velta.algorithms.base.registry import AlgorithmRegistry

    return lambda name: AlgorithmRegistry._registry[name]


@pytest.fixture
def flux():
    return make_tiny_flux_pipeline(text_encoders=False)


@pytest.mark.parametrize("name", NAMES)
def test_declarations(algorithm, name):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    algo = algorithm(name)
    assert algo.algorithm_name == name and algo.group_tags == [AlgorithmTag.RESAMPLER]
    assert algo.save_fn == SAVE_FUNCTIONS.reapply and algo.runs_on == ["cpu", "cuda"]
    assert not (algo.tokenizer_required or algo.processor_required or algo.dataset_required)
    assert algo.compatible_before[0] == AlgorithmTag.CACHER and "flash_attn3" in algo.compatible_before
    assert algo.compatible_after == ["torch_compile", "stable_fast", "ring_attn", AlgorithmTag.ENHANCER]
    packages = algo.import_algorithm_packages()
    assert packages == {} and packages is not algo.import_algorithm_packages()


@pytest.mark.parametrize(
    "name, expected",
    [
        ("coarse_first", [("scale_factor", 0.5), ("downsampling_fraction", 0.4), ("sampling_mode", "default"), ("stages", 2)]),
        ("bottleneck", [("scale_factor", 0.4), ("downsampling_fraction", 0.5), ("sampling_mode", "default")]),
    ],
)
def test_hyperparameters(algorithm, name, expected):
    hps = algorithm(name).get_hyperparameters()
    assert [(hp.name, hp.default_value) for hp in hps] == expected
    assert all(set(hp.meta) == {"desc"} for hp in hps)
    if name == "coarse_first":
        assert list(hps[3].choices) == [2, 3]


class Unsupported:
    pass


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "supported, euler, levels",
    [(True, True, []), (True, False, ["WARNING"]), (False, True, ["ERROR"]), (False, False, ["ERROR", "WARNING"])],
)
def test_model_check(algorithm, flux, caplog, name, supported, euler, levels):
    from diffusers import DDIMScheduler

    model = flux if supported else Unsupported()
    model.scheduler = flux.scheduler if euler else DDIMScheduler()
    with caplog.at_level(logging.WARNING, logger="velta"):
        assert algorithm(name).model_check_fn(model) is (supported and euler)
    assert [r.levelname for r in caplog.records] == levels
    if not supported:
        assert caplog.records[0].getMessage() == f"Pipeline Unsupported is not supported by {NAMES[name]}."
    if not euler:
        assert caplog.records[-1].getMessage().startswith(f"{NAMES[name]} is designed for the")


def test_model_without_scheduler(algorithm, caplog):
    with caplog.at_level(logging.DEBUG):
        assert algorithm("coarse_first").model_check_fn(object()) is False
    assert caplog.records == []


def test_apply_installs_an_enabled_resampler(algorithm, flux, zil):
    from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
    from velta_zil.algorithms.global_utils.resampling.geometry_base.flux import FluxHelper
    from velta_zil.algorithms.global_utils.resampling.resampler import Resampler

    cfg = KlastConfig()
    cfg["resampler"] = "bottleneck"
    cfg["bottleneck_sampling_mode"] = "nearest"
    assert algorithm("bottleneck")._apply(flux, KlastConfigPrefixWrapper(cfg, "bottleneck_")) is flux
    helper = flux.resampling_helper
    assert type(helper) is Resampler and helper.enabled
    assert type(helper.geometry_base) is FluxHelper and helper.geometry_base.sampling_mode == "nearest"


def test_adapter_factory(flux):
    from velta_zil.algorithms.global_utils.resampling.geometry_base import SUPPORTED_PIPELINES, get_geometry_base

    assert "FluxPipeline" in SUPPORTED_PIPELINES and len(SUPPORTED_PIPELINES) == 7
    first, second = get_geometry_base(flux), get_geometry_base(flux, sampling_mode="area")
    assert first.sampling_mode == "bilinear" and second.sampling_mode == "area"
    assert first.valid_sampling_modes == second.valid_sampling_modes
    assert first.valid_sampling_modes is not second.valid_sampling_modes
    with pytest.raises(ValueError, match="Invalid sampling mode: trilinear"):
        get_geometry_base(flux, sampling_mode="trilinear")
    with pytest.raises(ValueError, match="Unsupported"):
        get_geometry_base(Unsupported())
