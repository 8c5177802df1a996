"""A denoising loop run with grad enabled on a backbone whose parameters require grad (as `from_pretrained` leaves
them): its first output carries a graph and every later latent requires grad, so every call after the first needs its
graph and is computed as the plain pipeline's. Such a run says so once per pipeline, at the caller's line; the same
loop under `torch.no_grad()`, and Attend-and-Excite, whose calls that need their graph sit beside ordinary ones, say
nothing."""

import functools
import warnings

import pytest
import torch

import tiny_models
from test_pipeline_families import CACHERS, ModuleRuns
from test_state_reading_pipelines import attend_and_excite

GRAPH_WARNING = "could be cached: each one after its first step needed its graph"
STEPS = 8


def without_no_grad(cls):
    """`cls` whose call is its library loop without the `torch.no_grad()` it is decorated with: a loop of one's own
    written without it."""
    return type(f"Grad{cls.__name__}", (cls,), {"__call__": cls.__call__.__wrapped__})


# Each builder gives (pipeline, backbone, call keywords, the two ways the test calls it).
def _sd(text_encoder):
    # With a text encoder the prompt's embeddings require grad too, and so every call needs its graph; with
    # embeddings handed in, the first call is an ordinary one and the calls after it need their graph.
    base = tiny_models.make_tiny_sd_pipeline(text_encoder=text_encoder)
    pipe = without_no_grad(type(base))(**base.components)
    pipe.set_progress_bar_config(disable=True)
    return pipe, pipe.unet, lambda: tiny_models.sd_call_kwargs(pipe, STEPS, 32, 32), (pipe, pipe.__call__)


def _flux():
    # `block_reuse` takes a FluxPipeline itself, no subclass: its library loop is called without its decorator.
    pipe = tiny_models.make_tiny_flux_pipeline(text_encoders=False)
    loop = functools.partial(type(pipe).__call__.__wrapped__, pipe)
    return pipe, pipe.transformer, lambda: tiny_models.flux_call_kwargs(pipe, STEPS), (loop, loop)


# name -> (builder, the cachers that run on it)
LOOPS = {
    "sd-every-call": (lambda: _sd(True), ["periodic", "auto"]),
    "sd-after-the-first": (lambda: _sd(False), ["periodic", "adaptive"]),
    "flux-after-the-first": (_flux, ["auto", "block_reuse"]),
}
SETTINGS = dict(CACHERS, block_reuse={"cache_interval": 2, "start_step": 1})
CELLS = [(name, cacher) for name, (_, cachers) in LOOPS.items() for cacher in cachers]


def _image(result):
    return (result[0] if isinstance(result, tuple) else result.images).detach()


def _klast(zil, make_config, pipe, cacher):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return zil.klast(pipe, make_config(cacher, **SETTINGS[cacher]))


def _graph_warnings(call):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in record if GRAPH_WARNING in str(w.message)]


@pytest.mark.parametrize("name, cacher", CELLS)
def test_a_loop_whose_calls_need_their_graph_computes_as_plain_and_says_so_once(zil, make_config, name, cacher):
    pipe, backbone, call, (run, run_again) = LOOPS[name][0]()
    assert torch.is_grad_enabled() and all(p.requires_grad for p in backbone.parameters())
    runs = ModuleRuns(backbone)
    plain = _image(run(**call()))
    plain_runs, runs.count = runs.count, 0
    _klast(zil, make_config, pipe, cacher)
    first, said = _graph_warnings(lambda: _image(run(**call())))
    second, said_again = _graph_warnings(lambda: _image(run_again(**call())))
    runs.remove()
    assert [(w.category, w.filename) for w in said] == [(UserWarning, __file__)]
    message = str(said[0].message)
    assert type(pipe).__name__ in message and "torch.no_grad()" in message and "torch.inference_mode()" in message
    assert said_again == []
    assert torch.equal(first, plain) and torch.equal(second, plain)
    assert runs.count == 2 * plain_runs


@pytest.mark.parametrize("name, cacher", [(name, cachers[0]) for name, (_, cachers) in LOOPS.items()])
def test_the_same_loop_under_no_grad_is_cached_and_says_nothing(zil, make_config, name, cacher):
    pipe, backbone, call, (run, _) = LOOPS[name][0]()
    runs = ModuleRuns(backbone)
    with torch.no_grad():
        run(**call())
    plain_runs, runs.count = runs.count, 0
    _klast(zil, make_config, pipe, cacher)
    for guard in (torch.no_grad, torch.inference_mode):
        with guard():
            _, said = _graph_warnings(lambda: run(**call()))
        assert said == []
    runs.remove()
    assert 0 < runs.count < 2 * plain_runs


@pytest.mark.parametrize("cacher", ["periodic", "auto"])
def test_attend_and_excite_says_nothing(zil, make_config, cacher):
    # Its loop differentiates a loss through UNet calls beside each step's guided one, which is cached.
    pipe, call = attend_and_excite()
    model = _klast(zil, make_config, pipe, cacher)
    for run in (model, pipe, pipe.__call__):
        _, said = _graph_warnings(lambda: run(**call(4)))
        assert said == []
