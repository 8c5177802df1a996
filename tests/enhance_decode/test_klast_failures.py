"""A klast that fails changes nothing it can take back: what can fail for reasons outside the model (the upscaler's
weights) fails before any algorithm changes it, and what the failed klast's algorithms applied before the failure
(hyper's adapter, scheduler and call defaults, the helpers) comes off again. The pipeline, or the model an earlier
klast returned, then calls, saves and destroys as before."""

import numpy as np
import pytest

from klast_choices import COARSE, DENOISE, HYPER, PERIODIC, UPSCALE
from tiny_models import assert_plain_pipeline, flux_call_kwargs

AGRESSIVE_HYPER = ("distiller", "hyper", {"agressive": True})
EARLIER = {"fresh": [], "live": [COARSE, PERIODIC], "live with hyper": [HYPER, PERIODIC]}


@pytest.fixture
def klasted(zil, make_config, tmp_path):
    def klast(pipe, *choices):
        config = make_config(*choices)
        config.cache_dir = tmp_path / "cache"
        return zil.klast(pipe, config)

    return klast


def images(model, pipe):
    """Through ``model.__call__``: for the pipeline itself, its call wrappers (hyper's among them)."""
    return model.__call__(**flux_call_kwargs(pipe, 4, 64, 64, output_type="np", max_sequence_length=128)).images


def lora_layers(pipe):
    from peft.tuners.tuners_utils import BaseTunerLayer

    return [name for name, module in pipe.transformer.named_modules() if isinstance(module, BaseTunerLayer)]


def assert_as_before(model, pipe, earlier, expected, klasted, load_from_disk, tmp_path):
    """The earlier klast's model (or the plain pipeline) calls, saves and destroys as it did before."""
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    if model is None:  # a fresh pipeline: plain, to the state dict's names
        assert_plain_pipeline(pipe)
        assert lora_layers(pipe) == [] and "__call__" not in vars(pipe)
        assert sorted(pipe.transformer.state_dict()) == sorted(load_from_disk("flux").transformer.state_dict())
        np.testing.assert_array_equal(images(pipe, pipe), expected)
        return
    np.testing.assert_array_equal(images(model, pipe), expected)
    model.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(tmp_path / "saved")
    np.testing.assert_array_equal(images(loaded, loaded), expected)
    model.destroy()
    assert_plain_pipeline(pipe)
    # What destroy leaves of the earlier klast: hyper, where it had it.
    fresh = load_from_disk("flux")
    if HYPER in earlier:
        klasted(fresh, HYPER).destroy()
    np.testing.assert_array_equal(images(pipe, pipe), images(fresh, fresh))


@pytest.fixture
def spy_hyper(monkeypatch):
    """Records each application of hyper."""
    from velta_zil.algorithms.hyper import Hyper

    applied, original = [], Hyper._apply

    def recording(self, model, klast_config):
        applied.append(model)
        return original(self, model, klast_config)

    monkeypatch.setattr(Hyper, "_apply", recording)
    return applied


def test_upscaler_weights_out_of_reach_fail_the_klast_before_hyper(hub, served_weights, klasted, load_from_disk,
                                                                    spy_hyper, tmp_path):
    pipe = load_from_disk("flux")
    model = klasted(pipe, COARSE, PERIODIC)
    expected = images(model, pipe)
    served_weights.offline = True
    with pytest.raises(OSError, match="realesrgan_upscale could not download its weights"):
        klasted(pipe, HYPER, UPSCALE)
    assert spy_hyper == [] and len(served_weights.calls) == 1
    assert pipe.get_list_adapters() == {} and lora_layers(pipe) == []
    assert_as_before(model, pipe, [COARSE, PERIODIC], expected, klasted, load_from_disk, tmp_path)


@pytest.mark.parametrize("start, cleaned", [(start, False) for start in EARLIER] + [("live with hyper", True)])
def test_a_klast_failing_after_hyper_takes_hyper_off(algorithm, hub, klasted, load_from_disk, spy_hyper, monkeypatch,
                                                     tmp_path, start, cleaned):
    hub.publish(load_from_disk("flux"), "Hyper-FLUX.1-dev-8steps-lora.safetensors", seed=5)
    pipe = load_from_disk("flux")
    earlier = EARLIER[start]
    model = klasted(pipe, *earlier) if earlier else None
    expected = images(model or pipe, pipe)
    layers = lora_layers(pipe)
    earlier_file = hub.snapshot / "Hyper-FLUX.1-dev-16steps-lora.safetensors"
    kept = earlier_file.read_bytes()
    if cleaned:
        earlier_file.unlink()  # a clean-up of the Hub cache: taking the new hyper back needs no file

    def broken(self, model, klast_config):
        raise RuntimeError("the enhancer broke")

    # img2img_denoise comes after hyper (and after the earlier klast's helpers, built again).
    monkeypatch.setattr(type(algorithm("img2img_denoise")), "_apply", broken)
    with pytest.raises(RuntimeError, match="the enhancer broke"):
        klasted(pipe, AGRESSIVE_HYPER, DENOISE)
    assert len(spy_hyper) == (2 if HYPER in earlier else 1)
    assert lora_layers(pipe) == layers
    assert pipe.get_list_adapters() == ({"transformer": ["hyper"]} if HYPER in earlier else {})
    if cleaned:
        assert "skip_hook" in vars(pipe)
        earlier_file.write_bytes(kept)  # loading the saved model and a fresh klast fetch it again
    assert_as_before(model, pipe, earlier, expected, klasted, load_from_disk, tmp_path)


def test_a_failure_while_taking_back_leaves_the_klasts_error_and_the_live_helpers(algorithm, hub, klasted,
                                                                                  load_from_disk, monkeypatch, caplog):
    from velta_zil.algorithms.hyper import Hyper

    pipe = load_from_disk("flux")
    klasted(pipe, COARSE, PERIODIC)
    helpers = {name: vars(pipe)[name] for name in ("skip_hook", "resampling_helper")}

    def broken(self, model, klast_config):
        raise RuntimeError("the enhancer broke")

    def stuck(self, model):
        raise OSError("cannot take hyper off")

    monkeypatch.setattr(type(algorithm("img2img_denoise")), "_apply", broken)
    monkeypatch.setattr(Hyper, "take_off", stuck)
    with pytest.raises(RuntimeError, match="the enhancer broke"):
        klasted(pipe, HYPER, DENOISE)
    assert "cannot take hyper off" in caplog.text
    # The earlier klast's helpers are back on, as they were (hyper, stuck, stays).
    assert {name: vars(pipe).get(name) for name in helpers} == helpers
    assert all(helper.enabled for helper in helpers.values())


@pytest.mark.parametrize("choice, refusal", [
    (("cacher", "auto", {"speed_factor": 0.0}), "`speed_factor` must be between 0.0 and 1.0"),
    (("resampler", "coarse_first", {"sampling_mode": "trilinear"}), "Invalid sampling mode: trilinear"),
    (("resampler", "bottleneck", {"sampling_mode": "trilinear"}), "Invalid sampling mode: trilinear"),
])
def test_settings_refused_when_applied_are_refused_before_any_algorithm_applies(hub, klasted, load_from_disk,
                                                                                 spy_hyper, choice, refusal):
    pipe = load_from_disk("flux")
    expected = images(pipe, pipe)
    with pytest.raises(ValueError, match=refusal):
        klasted(pipe, HYPER, choice)
    assert spy_hyper == []
    assert_as_before(None, pipe, [], expected, klasted, load_from_disk, None)


def test_ring_attn_outside_a_process_group_is_refused_before_any_algorithm_applies(algorithm):
    import torch.distributed as dist

    assert not dist.is_initialized()
    with pytest.raises(RuntimeError, match="ring_attn needs an initialised default process group"):
        algorithm("ring_attn").pre_klast_hook(None, None)
