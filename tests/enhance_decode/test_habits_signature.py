"""The signature of a klasted pipeline's call, as UI builders and argument filters read it: ``inspect.signature`` of
the pipeline's ``__call__`` and of the returned model is the plain pipeline's, whatever call wrappers the stack
installs, before and after calls, on copies and after klasting again; destroy leaves the pipeline's own call."""

import copy
import functools
import inspect
import pickle
import warnings

import pytest
import torch

import tiny_models
from klast_choices import BLOCKS, BOTTLENECK, COARSE, DENOISE, HYPER, PERIODIC, PRUNE, UPSCALE
from tiny_models import assert_plain_pipeline

STACKS = [
    ("flux", [PERIODIC]),
    ("flux", [BLOCKS]),
    ("flux", [COARSE]),
    ("flux", [BOTTLENECK]),
    ("flux", [DENOISE]),
    ("flux", [UPSCALE]),
    ("flux", [PRUNE]),
    ("flux", [HYPER]),
    ("flux", [PERIODIC, COARSE]),
    ("flux", [PERIODIC, COARSE, DENOISE]),
    ("flux", [BLOCKS, BOTTLENECK, PRUNE]),
    ("flux", [PERIODIC, COARSE, UPSCALE]),
    ("flux", [PRUNE, HYPER, PERIODIC, COARSE]),
    ("sd", [PERIODIC]),
    ("sd", [PERIODIC, DENOISE]),
    ("sd", [HYPER, PERIODIC]),
]
IDS = [f"{kind}-{'+'.join(name for _, name, _ in choices)}" for kind, choices in STACKS]


def names(choices):
    return {name for _, name, _ in choices}


@pytest.fixture
def klast(zil, make_config, tmp_path, request):
    """``klast(target, pipe, choices)``, with what the choices need served (weights, the Hub) and a call to try."""

    def run(target, pipe, choices):
        if "realesrgan_upscale" in names(choices):
            request.getfixturevalue("served_weights")
        if "hyper" in names(choices):
            request.getfixturevalue("hub")
        cfg = make_config(*choices)
        cfg.cache_dir = tmp_path / "cache"
        if "prompt_trim" in names(choices):
            cfg.tokenizer = pipe.tokenizer_2
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
            return zil.klast(target, cfg)

    return run


def wrapper_chain(call):
    """The call wrappers from ``call`` down, as inspect follows them (``__wrapped__``)."""
    while call is not None:
        yield call
        call = getattr(call, "__wrapped__", None)


def call_kwargs(kind, pipe):
    if kind == "sd":
        return tiny_models.sd_call_kwargs(pipe, 4, 32, 32, output_type="np")
    return tiny_models.flux_call_kwargs(pipe, 4, 32, 32, output_type="np", max_sequence_length=128)


@pytest.mark.parametrize("kind, choices", STACKS, ids=IDS)
def test_the_call_keeps_the_pipelines_signature(load_from_disk, klast, kind, choices):
    pipe = load_from_disk(kind)
    plain = inspect.signature(pipe.__call__)
    doc = pipe.__call__.__doc__

    def assert_plain_signature(model):
        assert inspect.signature(pipe.__call__) == plain
        assert inspect.signature(model) == plain
        assert pipe.__call__.__doc__ == doc

    model = klast(pipe, pipe, choices)
    assert_plain_signature(model)
    # A wrapper takes the names of what it wraps, not its state: hyper's record of the model stays on hyper's own.
    holding = [call for call in wrapper_chain(pipe.__call__) if "_hyper_before" in getattr(call, "__dict__", {})]
    assert len(holding) == ("hyper" in names(choices))
    model(**call_kwargs(kind, pipe))
    assert_plain_signature(model)

    # Copies made the ways users make them read the same.
    for duplicate in (copy.deepcopy(pipe), pickle.loads(pickle.dumps(pipe))):
        assert inspect.signature(duplicate.__call__) == plain

    again = klast(model, pipe, choices)
    assert_plain_signature(again)
    with pytest.raises(ValueError, match="klasted again"):
        inspect.signature(model)
    again(**call_kwargs(kind, pipe))
    assert_plain_signature(again)

    again.destroy()
    assert inspect.signature(pipe.__call__) == plain
    assert_plain_pipeline(pipe)
    # As a destroyed model's calls and attribute reads do: inspect's own error for "no signature".
    with pytest.raises(ValueError, match="destroyed"):
        inspect.signature(again)


def test_a_wrapper_of_the_users_own_beneath_is_what_the_signature_shows(load_from_disk, klast):
    pipe = load_from_disk("flux")
    own = pipe.__call__

    def restricted(prompt, num_inference_steps=4, **kwargs):
        return own(prompt=prompt, num_inference_steps=num_inference_steps, **kwargs)

    pipe.__call__ = restricted
    model = klast(pipe, pipe, [PERIODIC, COARSE, DENOISE])
    assert inspect.signature(pipe.__call__) == inspect.signature(model) == inspect.signature(restricted)
    # Wrapped with functools.wraps: the pipeline's own signature shows through it, as without klast.
    model.destroy()
    pipe.__call__ = functools.wraps(own)(restricted)
    model = klast(pipe, pipe, [PERIODIC, COARSE, DENOISE])
    assert inspect.signature(model) == inspect.signature(type(pipe).__call__.__get__(pipe))


class Doubler(torch.nn.Module):
    def forward(self, x, scale=2):
        return x * scale


def test_the_model_of_a_module_has_the_modules_call_signature_and_the_class_its_constructors():
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    module = Doubler()
    model = VeltaZilModel(module)
    assert inspect.signature(model) == inspect.signature(module.__call__) == inspect.signature(module)
    assert model(torch.ones(2)).tolist() == [2.0, 2.0]
    # An algorithm's call wrapper on the instance is what the model calls, so what its signature shows.
    module.__call__ = lambda x, *, scale=3: Doubler.forward(module, x, scale)
    assert str(inspect.signature(model)) == "(x, *, scale=3)"
    assert model(torch.ones(2)).tolist() == [3.0, 3.0]
    assert str(inspect.signature(VeltaZilModel)) == "(model, klast_config=None)"
    assert not hasattr(VeltaZilModel, "__signature__")
