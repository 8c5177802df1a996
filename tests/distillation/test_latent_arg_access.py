"""Finding, reading and replacing the latent argument of a denoiser call."""

import logging
from functools import partial
from types import SimpleNamespace

import pytest
import torch

import tiny_models

MODULE = "velta_zil.algorithms.global_utils.recovery.finetuners.diffusers.latent_arg_access"


@pytest.fixture(scope="module")
def laa():
    import importlib

    return importlib.import_module(MODULE)


@pytest.mark.parametrize(
    "build, expected",
    [(tiny_models.make_tiny_sd_pipeline, ("sample", 0)), (tiny_models.make_tiny_flux_pipeline, ("hidden_states", 0))],
)
def test_real_pipelines_and_partials(laa, build, expected):
    pipe = build()
    assert laa._get_expected_arg_name_and_idx(pipe) == expected
    extractor, replacer = laa.get_latent_extractor_fn(pipe), laa.get_latent_replacement_fn(pipe)
    # Partials holding the index and the name only.
    assert isinstance(extractor, partial) and extractor.func is laa._extract_latent
    assert extractor.args == (0,) and extractor.keywords == {"arg_name": expected[0]}
    assert replacer.func is laa._replace_latent and replacer.args == (0,)


def test_positional_latent(laa):
    pipe = tiny_models.make_tiny_sd_pipeline()
    extractor, replacer = laa.get_latent_extractor_fn(pipe), laa.get_latent_replacement_fn(pipe)
    latent, new, timestep = torch.zeros(1), torch.ones(1), torch.tensor(5)
    kwargs = {"encoder_hidden_states": torch.zeros(2)}
    assert extractor((latent, timestep), kwargs) is latent
    args, out_kwargs = replacer(new, (latent, timestep), kwargs)
    assert args[0] is new and args[1] is timestep and out_kwargs is kwargs


def test_keyword_wins_over_a_long_enough_tuple(laa):
    pipe = tiny_models.make_tiny_flux_pipeline()
    extractor, replacer = laa.get_latent_extractor_fn(pipe), laa.get_latent_replacement_fn(pipe)
    latent, other, new = torch.zeros(1), torch.ones(1), torch.full((1,), 2.0)
    args = (other, other)
    kwargs = {"hidden_states": latent}
    assert extractor(args, kwargs) is latent
    out_args, out_kwargs = replacer(new, args, kwargs)
    assert out_args is args and out_kwargs is kwargs and kwargs["hidden_states"] is new
    # A keyword holding None: the extractor refuses, the replacer overwrites.
    with pytest.raises(ValueError, match="^Expected a tensor, got <class 'NoneType'>$"):
        extractor((), {"hidden_states": None})
    assert replacer(new, (), {"hidden_states": None})[1]["hidden_states"] is new


class Recorder(torch.nn.Module):
    def forward(self, timestep, sample):
        return sample


def test_peft_wrapped_denoiser_reads_the_wrapped_signature(laa):
    from peft import LoraConfig, PeftModel

    inner = torch.nn.Module()
    inner.forward = Recorder().forward  # forward(timestep, sample)
    inner.lin = torch.nn.Linear(2, 2)
    wrapped = PeftModel(inner, LoraConfig(target_modules=["lin"], r=1))
    assert laa._get_expected_arg_name_and_idx(SimpleNamespace(unet=wrapped)) == ("sample", 1)


def test_plain_function_forward_taking_self(laa):
    denoiser = SimpleNamespace()
    denoiser.forward = lambda self, hidden_states, timestep: hidden_states
    assert laa._get_expected_arg_name_and_idx(SimpleNamespace(transformer=denoiser)) == ("hidden_states", 0)


def test_building_errors(laa, monkeypatch, caplog):
    with pytest.raises(ValueError, match="^No denoiser attribute found in pipeline$"):
        laa.get_latent_extractor_fn(SimpleNamespace())
    monkeypatch.setattr(laa, "get_denoiser_attr", lambda pipeline: (torch.nn.Identity(), "vae"))
    with pytest.raises(ValueError, match="^Unknown denoiser attribute: vae$"):
        laa.get_latent_replacement_fn(object())
    monkeypatch.undo()
    wrapper = SimpleNamespace(forward=lambda *args, **kwargs: None)
    with caplog.at_level(logging.ERROR, logger="velta"):
        with pytest.raises(ValueError, match="^Argument 'sample' not found in the denoiser's signature$"):
            laa.get_latent_extractor_fn(SimpleNamespace(unet=wrapper))
    assert caplog.messages == ["Argument 'sample' not found in the denoiser's signature."]


@pytest.mark.parametrize(
    "fn, verb",
    [("_extract_latent", "extracting denoiser arguments: attempted to extract"),
     ("_replace_latent", "replacing denoiser arguments: attempted to replace")],
)
@pytest.mark.parametrize("name", ["sample", None])
def test_mismatch_messages(laa, fn, verb, name):
    call = getattr(laa, fn)
    lead = () if fn == "_extract_latent" else (torch.zeros(1),)
    with pytest.raises(ValueError) as err:
        call(2, *lead, (1, 2), {"a": 1, "b": 2}, arg_name=name)
    assert str(err.value) == (
        f"Argument mismatch when {verb} {name} at position 2, but found 2 positional arguments, "
        "and keyword arguments ['a', 'b']"
    )


class DictChild(dict):
    pass


@pytest.mark.parametrize(
    "args, param",
    [(("1", (torch.zeros(1),), {}), "arg_idx"), ((0, [torch.zeros(1)], {}), "args"),
     ((0, (torch.zeros(1),), DictChild()), "kwargs"), ((0, (torch.zeros(1),), {}, 3), "arg_name")],
)
def test_typed_parameters(laa, args, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        laa._extract_latent(*args)
    with pytest.raises(TypeError, match=f"'{param}'"):
        laa._replace_latent(args[0], torch.ones(1), *args[1:])


@pytest.mark.parametrize("index", [1.0, True, 1.9])
def test_numeric_index_is_truncated(laa, index):
    latent = torch.ones(1)
    assert laa._extract_latent(index, (torch.zeros(1), latent), {}) is latent
