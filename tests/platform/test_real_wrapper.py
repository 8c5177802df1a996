"""The stand-in framework under the compiled package: klast, save and load through the real model wrapper."""

import pytest
import torch

pytest.importorskip("velta_zil.engine.velta_zil_model", reason="the compiled package is not built")

import velta_zil  # noqa: E402
from velta import telemetry  # noqa: E402
from velta.algorithms.base.tags import AlgorithmTag  # noqa: E402
from velta.config.klast_config import KlastConfig  # noqa: E402
from velta.engine.save import SAVE_FUNCTIONS  # noqa: E402
from velta_zil.engine.velta_zil_model import VeltaZilModel  # noqa: E402


def test_start_up_extended_tags_and_registered_base_algorithms():
    from velta.algorithms.base.registry import AlgorithmRegistry

    for name in ("DISTILLER", "RECOVERER", "ENHANCER", "DISTRIBUTER", "DECODER", "RESAMPLER"):
        assert AlgorithmTag[name].value == name.lower()
    assert "torch_compile" in AlgorithmRegistry._registry
    assert velta_zil.klast.__module__ == "velta_zil.klast"


def test_klast_save_and_load_reapply(registry, make_algorithm, tiny_pipeline, tmp_path, monkeypatch):
    def _apply(self, model, klast_config):
        model.platform_mark = klast_config["speed"]
        return model

    from ConfigSpace import UniformFloatHyperparameter

    speed = UniformFloatHyperparameter("speed", lower=0.0, upper=1.0, default_value=0.5)
    registry.register_algorithm(
        make_algorithm("platform_reapply", [AlgorithmTag.CACHER], hyperparameters=[speed], save_fn=SAVE_FUNCTIONS.reapply, _apply=_apply)
    )
    monkeypatch.setattr(telemetry, "recorded_counters", [])
    config = KlastConfig()
    config["cacher"] = "platform_reapply"
    config["platform_reapply_speed"] = 0.75
    wrapped = velta_zil.klast(tiny_pipeline, config)
    assert isinstance(wrapped, VeltaZilModel) and wrapped.platform_mark == 0.75
    del tiny_pipeline.platform_mark

    wrapped.save_pretrained(str(tmp_path / "saved"))
    assert telemetry.recorded_counters == [("velto_save_pretrained", True, repr(config))]
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert isinstance(loaded, VeltaZilModel)
    assert loaded.platform_mark == 0.75  # re-applied through reklast with the saved hyperparameter
    assert loaded.klast_config.reapply_after_load == {"cacher": "platform_reapply"}
    assert torch.equal(loaded.unet.conv_in.weight, tiny_pipeline.unet.conv_in.weight)

    with pytest.raises(RuntimeError, match="org/absent") as raised:
        VeltaZilModel.from_pretrained("org/absent", cache_dir=str(tmp_path / "empty-cache"), hf_token="hf_SECRET")
    assert "hf_SECRET" not in str(raised.value)
