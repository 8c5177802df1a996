"""CustomHelper on a hand-written pipeline whose caching is configured by hand."""

import functools
import warnings

import pytest
import torch
from helper_doubles import PatternSchedule, RecordingCache

from velta_zil.algorithms.global_utils.caching.helper.manual_hook import CustomHelper


class Denoiser:
    """``denoise(x, t, cond=...)``; counts its real runs."""

    def __init__(self, tuple_output=False, extra=()):
        self.tuple_output = tuple_output
        # What a tuple output holds beside the prediction.
        self.extra = extra
        self.calls = []

    def denoise(self, x=None, t=0.0, cond=0.0):
        self.calls.append((t, cond))
        base = x if x is not None else torch.zeros(2)
        out = torch.tanh(base * 0.5 + t + cond)
        return (out, *self.extra) if self.tuple_output else out


class CustomPipe:
    """A custom pipeline: ``generate`` runs ``steps`` steps of ``calls_per_step``
    denoiser calls; ``outputs`` keeps what every call returned."""

    def __init__(self, denoiser, calls_per_step=2, by_keyword=False):
        self.denoiser = denoiser
        self.calls_per_step = calls_per_step
        self.by_keyword = by_keyword
        self.outputs = []
        # Set to a list: each step first runs the denoiser with grad on a latent that requires it, and keeps that
        # latent's gradient there (Attend-and-Excite's way).
        self.probe_grads = None
        # True: the latent requires grad from the start, and so every denoiser call needs its graph.
        self.grad_latent = False

    def generate(self, prompt="", *, steps, seed=0):
        x = torch.randn(2, generator=torch.Generator().manual_seed(seed)).requires_grad_(self.grad_latent)
        self.outputs = []
        for i in range(steps):
            if self.probe_grads is not None:
                with torch.enable_grad():
                    probe = x.detach().requires_grad_(True)
                    self.denoiser.denoise(probe, float(i), cond=5.0).sum().backward()
                self.probe_grads.append(probe.grad)
            preds = []
            for k in range(self.calls_per_step):
                if self.by_keyword:
                    out = self.denoiser.denoise(t=float(i), cond=float(k))
                else:
                    out = self.denoiser.denoise(x, float(i), cond=float(k))
                self.outputs.append(out)
                preds.append(out[0] if isinstance(out, tuple) else out)
            x = x - 0.1 * torch.stack(preds).mean(0)
        return x


def configured(pattern, calls_per_step=2, **denoiser_kwargs):
    denoiser = Denoiser(**denoiser_kwargs)
    pipe = CustomPipe(denoiser, calls_per_step)
    helper = CustomHelper(PatternSchedule(pattern), RecordingCache())
    helper.configure(denoiser, "denoise", pipe, "generate", "steps", calls_per_step)
    return helper, pipe, denoiser


def test_fresh_helper_does_nothing():
    pipe = CustomPipe(Denoiser())
    helper = CustomHelper(PatternSchedule(), RecordingCache())
    helper.enable()
    helper.disable()
    assert not helper.enabled and not helper.configured and helper.pipe_num_steps == 1
    assert "generate" not in vars(pipe) and "denoise" not in vars(pipe.denoiser)
    assert not hasattr(helper, "cache_list")


def test_configure_takes_over_both_methods():
    class Pipe:
        def __call__(self, *, num_inference_steps):
            return [model.forward(torch.full((1,), float(i))) for i in range(num_inference_steps)]

    class Model:
        def forward(self, x):
            return x

    pipe, model = Pipe(), Model()
    helper = CustomHelper(PatternSchedule(), RecordingCache())
    helper.configure(model, "forward", pipe, "__call__", "num_inference_steps")
    assert pipe.__call__ == helper._wrapped_pipe_call and model.forward == helper._wrapped_backbone_call
    assert helper.enabled and helper.configured and helper.num_backbone_calls == 1
    # The instance attribute is what a caller reading `__call__` gets (the model wrapper does).
    pipe.__call__(num_inference_steps=28)
    assert helper.schedule.num_steps == 28
    assert [e for e in helper.schedule.events if e[0] == "reset"] == [("reset", 1), ("reset", 28)]


def test_two_calls_per_step_by_position():
    helper, pipe, denoiser = configured([1, 0, 1])
    steps_after = []
    inner = denoiser.denoise

    def traced(*args, **kwargs):
        out = inner(*args, **kwargs)
        steps_after.append((helper.step, helper.cache_index))
        return out

    denoiser.denoise = traced
    pipe.generate(steps=3)
    assert len(denoiser.calls) == 4
    assert steps_after == [(0, 1), (1, 0), (1, 1), (2, 0), (2, 1), (3, 0)]
    assert helper.cache_list[0].log == [("put", 0), ("get", 1), ("put", 2)]
    assert helper.cache_list[1].log == [("put", 0), ("get", 1), ("put", 2)]
    assert pipe.outputs[2] is pipe.outputs[0] and pipe.outputs[3] is pipe.outputs[1]
    assert helper.schedule.hooks() == [("before", 0), ("after", 0), ("before", 1), ("after", 1), ("before", 2), ("after", 2)]


@pytest.mark.parametrize("extra", [(), ("kv",)])
def test_tuple_outputs_are_stored_bare_and_served_as_tuples(extra):
    helper, pipe, denoiser = configured([1, 0], calls_per_step=1, tuple_output=True, extra=extra)
    pipe.generate(steps=2)
    computed, served = pipe.outputs
    # A computed call gets the whole tuple, what it holds beside the prediction too.
    assert type(computed) is tuple and computed[1:] == extra and served == (computed[0],)
    assert served[0] is computed[0] and helper.cache_list[0].cache is computed[0]


def test_call_without_latent_hands_an_empty_tensor_on():
    helper, pipe, denoiser = configured([1, 0], calls_per_step=1)
    pipe.by_keyword = True
    pipe.generate(steps=2)
    latents = helper.schedule.latents + helper.cache_list[0].latents
    assert len(latents) == 4 and all(isinstance(x, torch.Tensor) and x.numel() == 0 for x in latents)


def test_denoiser_calls_outside_the_pipeline_method_are_plain_and_change_nothing():
    helper, pipe, denoiser = configured([1, 0, 1], calls_per_step=1)
    pipe.generate(steps=3)
    state = (helper.step, helper.cache_index, helper.schedule.events[:], helper.cache_list[0].log[:])
    x = torch.ones(2)
    # A loop of one's own, and a call through the class's method, which the helper did not take over.
    outputs = [denoiser.denoise(x, float(i)) for i in range(200)]
    type(pipe).generate(pipe, steps=3)
    assert len(denoiser.calls) == 2 + 200 + 3  # every call ran the denoiser
    assert all(torch.equal(out, type(denoiser).denoise(denoiser, x, float(i))) for i, out in enumerate(outputs))
    assert (helper.step, helper.cache_index, helper.schedule.events, helper.cache_list[0].log) == state


class CallbackPipe(CustomPipe):
    """``generate`` that runs ``callback_on_step_end(step)`` after each step."""

    def generate(self, prompt="", *, steps, seed=0, callback_on_step_end=None):
        x = torch.randn(2, generator=torch.Generator().manual_seed(seed))
        for i in range(steps):
            x = x - 0.1 * self.denoiser.denoise(x, float(i))
            if callback_on_step_end is not None:
                callback_on_step_end(i)
        return x


def test_a_call_that_needs_its_graph_runs_and_counts_for_nothing():
    plain_helper, plain_pipe, plain_denoiser = configured([1, 0, 1, 0, 0])
    helper, pipe, denoiser = configured([1, 0, 1, 0, 0])
    pipe.probe_grads = []
    assert torch.equal(pipe.generate(steps=5), plain_pipe.generate(steps=5))
    assert all(torch.equal(a, b) for a, b in zip(pipe.outputs, plain_pipe.outputs, strict=True))
    assert len(pipe.probe_grads) == 5 and all(g is not None and g.abs().sum() > 0 for g in pipe.probe_grads)
    assert len(denoiser.calls) == len(plain_denoiser.calls) + 5
    assert helper.schedule.events == plain_helper.schedule.events
    assert [c.log for c in helper.cache_list[:2]] == [c.log for c in plain_helper.cache_list[:2]]


@pytest.mark.parametrize("loop, says", [("grad_latent", True), ("probe_grads", False)])
def test_a_run_whose_calls_all_need_their_graph_computes_them_and_says_so_once(loop, says):
    helper, pipe, denoiser = configured([1, 0, 1, 0, 0])
    plain = CustomPipe(Denoiser())
    for each in (pipe, plain):
        setattr(each, loop, True if loop == "grad_latent" else [])
    expected = plain.generate(steps=5)
    said = []
    for _ in range(2):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            out = pipe.generate(steps=5)
        # Every call computed: the plain pipeline's output (the probing loop's ordinary calls are cached).
        assert torch.equal(out, expected) == says
        said.append([(w.category, w.filename) for w in record if "needed its graph" in str(w.message)])
    assert said == ([[(UserWarning, __file__)], []] if says else [[], []])
    if says:
        assert len(denoiser.calls) == 2 * len(plain.denoiser.calls)


def test_denoiser_calls_from_the_pipeline_calls_callback_are_plain_and_change_nothing():
    denoiser = Denoiser()
    pipe = CallbackPipe(denoiser)
    helper = CustomHelper(PatternSchedule([1, 0, 1]), RecordingCache())
    helper.configure(denoiser, "denoise", pipe, "generate", "steps", 1)
    alone = pipe.generate(steps=3)
    state = (helper.step, helper.schedule.events[:], helper.cache_list[0].log[:])
    x = torch.ones(2)
    got = []
    assert torch.equal(pipe.generate(steps=3, callback_on_step_end=lambda i: got.append(denoiser.denoise(x, 9.0))),
                       alone)
    assert len(got) == 3 and all(torch.equal(out, type(denoiser).denoise(denoiser, x, 9.0)) for out in got)
    # The callback's calls are left out of the run: it went as the one before.
    assert helper.step == state[0]
    assert helper.schedule.events == state[1] * 2 and helper.cache_list[0].log == state[2] * 2


def test_a_call_started_by_a_runner_of_the_callers_is_cached():
    class Job:
        def __call__(self, callback):
            return callback()

    helper, pipe, denoiser = configured([1, 0, 1], calls_per_step=1)
    alone = pipe.generate(steps=3)
    assert len(denoiser.calls) == 2
    assert torch.equal(Job()(functools.partial(pipe.generate, steps=3)), alone)
    assert len(denoiser.calls) == 4


@pytest.mark.parametrize(("steps", "resets"), [(3, [1, 3, 1, 3]), (1, [1, 1])])
def test_every_pipeline_call_starts_a_run(steps, resets):
    helper, pipe, denoiser = configured([1, 0, 1])
    pipe.generate(steps=steps)
    pipe.generate(steps=steps, seed=1)
    assert [n for e, n in helper.schedule.events if e == "reset"] == resets
    assert len(denoiser.calls) == 2 * 2 * (2 if steps == 3 else 1)
    assert helper.step == steps


def test_pipeline_call_without_the_step_keyword():
    helper, pipe, denoiser = configured([1])
    helper.step = 5
    with pytest.raises(ValueError) as info:
        pipe.generate(3)
    assert str(info.value) == "The argument steps was not found in the kwargs of the pipe call."
    assert denoiser.calls == [] and helper.step == 0


def test_disable_then_enable():
    helper, pipe, denoiser = configured([1, 0, 1])
    own_generate, own_denoise = helper.pipe_call, helper.backbone_call
    pipe.generate(steps=2)
    helper.disable()
    assert pipe.generate == own_generate and denoiser.denoise == own_denoise
    assert (helper.step, helper.cache_index, helper.schedule.num_steps) == (0, 0, 42)
    pipe.generate(steps=2)
    assert helper.step == 0 and len(denoiser.calls) == 6
    helper.enable()
    assert pipe.generate == helper._wrapped_pipe_call and denoiser.denoise == helper._wrapped_backbone_call


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"backbone_call_method": 1}, TypeError),
        ({"pipe_call_method": None}, TypeError),
        ({"step_argument": b"steps"}, TypeError),
        ({"num_backbone_calls_per_step": "2"}, TypeError),
        ({"num_backbone_calls_per_step": 0}, ValueError),
        ({"num_backbone_calls_per_step": 101}, ValueError),
    ],
)
def test_configure_refusals_store_nothing(change, error):
    denoiser = Denoiser()
    pipe = CustomPipe(denoiser)
    helper = CustomHelper(PatternSchedule(), RecordingCache())
    arguments = dict(
        backbone=denoiser, backbone_call_method="denoise", pipe=pipe, pipe_call_method="generate",
        step_argument="steps", num_backbone_calls_per_step=2,
    )  # fmt: skip
    arguments.update(change)
    with pytest.raises(error) as info:
        helper.configure(**arguments)
    name = next(iter(change))
    assert name in str(info.value)
    assert not hasattr(helper, "pipe") and not helper.configured


@pytest.mark.parametrize(("count", "stored"), [(2.9, 2), (100, 100)])
def test_configure_accepts_counts_up_to_the_cache_positions(count, stored):
    helper, pipe, denoiser = configured([1], calls_per_step=2)
    helper.configure(denoiser, "denoise", pipe, "generate", "steps", count)
    assert helper.num_backbone_calls == stored and type(helper.num_backbone_calls) is int


def test_configure_again_while_enabled_calls_the_real_methods():
    helper, pipe, denoiser = configured([1, 0])
    own_generate = helper.pipe_call
    helper.configure(denoiser, "denoise", pipe, "generate", "steps", 1)
    assert helper.pipe_call == own_generate and helper.backbone_call.__self__ is denoiser
    pipe.calls_per_step = 1
    pipe.generate(steps=2)
    assert len(denoiser.calls) == 1 and helper.enabled


def test_a_denoiser_put_on_the_pipeline_since_is_followed_and_the_old_one_gets_its_method_back():
    helper, pipe, old = configured([1, 0, 1])
    pipe.generate(steps=3)
    pipe.denoiser = new = Denoiser()
    expected_calls = len(old.calls)
    pipe.generate(steps=3)
    assert len(old.calls) == expected_calls and len(new.calls) == expected_calls  # cached as before, on the new one
    own = lambda denoiser: type(denoiser).denoise.__get__(denoiser)  # noqa: E731
    assert old.denoise == own(old) and new.denoise == helper._wrapped_backbone_call
    helper.disable()
    assert new.denoise == own(new) and old.denoise == own(old)
