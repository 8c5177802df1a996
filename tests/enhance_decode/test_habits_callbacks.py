"""A klasted pipeline's step-end callback that calls something itself: a pipeline made with ``from_pipe`` that shares
the backbone, the backbone, or one of its blocks. Those calls are the caller's: they compute as the plain modules, and
the klasted call's own images are those of the same call without the callback."""

import copy
import functools
import warnings

import numpy as np
import pytest
import torch
from test_habits_from_pipe import CONFIGURATIONS, STEPS, backbone_of, klasted, run  # noqa: F401 (run: fixture)

# (kind, configuration) of test_habits_from_pipe: periodic, block_reuse, coarse_first, midpoint, the stack of a
# cacher, a resampler and an enhancer; SD periodic.
CASES = [("flux", "cacher"), ("flux", "block_reuse"), ("flux", "resampler"), ("flux", "midpoint"),
         ("flux", "stack"), ("sd", "cacher")]


def caught_inputs(run, pipe, module):
    """The arguments of ``module``'s first call in a plain call of ``pipe``."""
    caught = []
    handle = module.register_forward_pre_hook(
        lambda _, args, kwargs: caught.append((args, kwargs)) if not caught else None, with_kwargs=True)
    run.images(pipe, pipe)
    handle.remove()
    return caught[0]


def moved(inputs, shift):
    """The caught arguments with their first tensor (the latent) moved by ``shift``."""
    args, kwargs = inputs
    key = next(k for k in ("hidden_states", "sample") if k in kwargs) if not args else None
    latent = kwargs[key] if key else args[0]
    latent = latent + 0.01 * shift
    return ((latent, *args[1:]), kwargs) if key is None else (args, {**kwargs, key: latent})


def first_tensor(out):
    if isinstance(out, torch.Tensor):
        return out
    return torch.cat([t.flatten() for t in out]) if isinstance(out, tuple) else out.sample


class Callbacks:
    """For ``what`` the callback calls: ``call(step)``, made from inside the klasted call, and ``plain(step)``, the
    same from a freshly loaded plain pipeline."""

    def __init__(self, run, pipe, plain, what):
        self.run, self.pipe, self.plain, self.what = run, pipe, plain, what
        if what == "from_pipe":
            self.derived = self.from_pipe(pipe)
        else:
            self.inputs = caught_inputs(run, plain, self.module(plain))

    @staticmethod
    def from_pipe(source):
        derived = type(source).from_pipe(source, scheduler=copy.deepcopy(source.scheduler))
        derived.set_progress_bar_config(disable=True)
        return derived

    def module(self, pipe):
        backbone = backbone_of(pipe)
        return backbone.transformer_blocks[0] if self.what == "block" else backbone

    def compute(self, pipe, derived, step):
        if self.what == "from_pipe":
            return derived(**self.run.kwargs(derived)).images
        args, kwargs = moved(self.inputs, step)
        with torch.no_grad():
            return first_tensor(self.module(pipe)(*args, **kwargs))

    def call(self, step):
        return self.compute(self.pipe, getattr(self, "derived", None), step)

    def plain_result(self, step):
        derived = self.from_pipe(self.plain) if self.what == "from_pipe" else None
        return self.compute(self.plain, derived, step)


@pytest.mark.parametrize("what", ["from_pipe", "backbone", "block"])
@pytest.mark.parametrize("kind, name", CASES)
def test_what_a_step_end_callback_calls_computes_as_the_plain_modules(request, run, kind, name, what):
    if what == "block" and kind == "sd":
        pytest.skip("the UNet has no transformer blocks list")
    pipe, model = klasted(request, run, kind, name)
    alone = run.images(model, pipe)
    plain = run.fresh(name)
    callbacks = Callbacks(run, pipe, plain, what)
    got = []

    def step_end(pipeline, step, timestep, tensors):
        got.append((step, callbacks.call(step)))
        return tensors

    np.testing.assert_array_equal(run.images(model, pipe, callback_on_step_end=step_end), alone)
    # The stack's enhancer runs a second, shorter pass with the same callback.
    assert [step for step, _ in got[:STEPS]] == list(range(STEPS))
    for step, result in got:
        np.testing.assert_array_equal(np.asarray(result), np.asarray(callbacks.plain_result(step)), err_msg=step)
    np.testing.assert_array_equal(run.images(model, pipe), alone)


class StepEndObject:
    def __init__(self, body):
        self.body = body

    def __call__(self, pipeline, step, timestep, tensors):
        return self.body(step, tensors)

    def method(self, pipeline, step, timestep, tensors):
        return self.body(step, tensors)


def step_end_of(form, body):
    """A step-end callback of the given form that runs ``body(step, tensors)`` and returns what it returns."""
    from diffusers.callbacks import PipelineCallback

    class Recording(PipelineCallback):
        tensor_inputs = []

        def callback_fn(self, pipeline, step, timestep, tensors):
            return body(step, tensors)

    return {
        "partial": lambda: functools.partial(lambda _, pipeline, step, t, tensors: body(step, tensors), "tag"),
        "object": lambda: StepEndObject(body),
        "method": lambda: StepEndObject(body).method,
        "pipeline_callback": lambda: Recording(),
    }[form]()


# The SD pipeline alone also takes the older per-step `callback`.
FORM_CASES = [(kind, name, form) for kind, name in [("flux", "cacher"), ("flux", "block_reuse"),
                                                      ("flux", "resampler"), ("sd", "cacher")]
              for form in ["partial", "object", "method", "pipeline_callback", "legacy"]
              if form != "legacy" or kind == "sd"]


@pytest.mark.parametrize("kind, name, form", FORM_CASES)
def test_a_callback_of_any_form_calls_the_plain_backbone(request, run, kind, name, form):
    pipe, model = klasted(request, run, kind, name)
    alone = run.images(model, pipe)
    callbacks = Callbacks(run, pipe, run.fresh(name), "backbone")
    got = []

    def body(step, tensors):
        got.append((step, callbacks.call(step)))
        return tensors

    if form == "legacy":
        extra = {"callback": lambda step, timestep, latents: body(step, None), "callback_steps": 1}
    else:
        extra = {"callback_on_step_end": step_end_of(form, body)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # the older callback is deprecated
        np.testing.assert_array_equal(run.images(model, pipe, **extra), alone)
    assert [step for step, _ in got] == list(range(STEPS))
    for step, result in got:
        torch.testing.assert_close(result, callbacks.plain_result(step), rtol=0, atol=0)


@pytest.mark.parametrize("kind, name", [("flux", "cacher"), ("flux", "block_reuse"), ("sd", "cacher")])
def test_a_klasted_from_pipe_pipeline_called_from_a_callback_runs_as_its_own(request, run, kind, name):
    """Its helpers act on its call, those of the pipeline whose callback called it do not."""
    pipe, model = klasted(request, run, kind, name)
    alone = run.images(model, pipe)
    derived = Callbacks.from_pipe(pipe)
    derived_model = run.klast(derived, CONFIGURATIONS[name][0])
    derived_alone = run.images(derived_model, derived)
    got = []

    def step_end(pipeline, step, timestep, tensors):
        got.append(run.images(derived_model, derived))
        return tensors

    np.testing.assert_array_equal(run.images(model, pipe, callback_on_step_end=step_end), alone)
    assert len(got) == STEPS
    for images in got:
        np.testing.assert_array_equal(images, derived_alone)
    np.testing.assert_array_equal(run.images(derived_model, derived), derived_alone)
