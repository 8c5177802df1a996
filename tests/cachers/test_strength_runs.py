"""Every strength-taking pipeline below full strength runs the last steps of its whole schedule: the cacher's plan
is built for the call's ``num_inference_steps``, a run of n steps follows its last n entries, and the run's first
step is computed. Each klasted call is judged against the plain pipeline with a per-position cache following that
plan: the computed backbone calls of each loop iteration, and the output bit for bit."""

import functools
import inspect

import pytest
import torch

from test_cacher_loop_iterations import PerPositionCache
from tiny_strength_pipelines import PIPELINES

STEPS = 12
CACHERS = {"periodic": {"cache_interval": 2, "start_step": 1}, "auto": {"speed_factor": 0.5}}


def backbone_of(pipe) -> torch.nn.Module:
    for name in ("transformer", "unet", "prior"):
        module = getattr(pipe, name, None)
        if isinstance(module, torch.nn.Module):
            return module
    raise AssertionError(type(pipe).__name__)


class IterationLog:
    """The backbone calls computed in each loop iteration: a pre-hook on the backbone sees every call, served or
    computed, hooks on its layers only the computed ones; `end` closes an iteration."""

    def __init__(self, backbone):
        self.calls, self.per_iteration, self._closed = [], [], 0
        backbone.register_forward_pre_hook(lambda *_: self.calls.append(False))
        for layer in backbone.modules():
            if layer is not backbone:
                layer.register_forward_hook(self._computed)

    def _computed(self, *_):
        self.calls[-1] = True

    def end(self):
        self.per_iteration.append(sum(self.calls[self._closed:]))
        self._closed = len(self.calls)


def delimited(pipe, kwargs, end):
    """The call's keywords, with `end` run at each iteration's end: by the step-end callback where the pipeline takes
    one, else after each step of its scheduler (wrapped on the instance)."""
    if "callback_on_step_end" in inspect.signature(type(pipe).__call__).parameters:
        def step_end(pipeline, step, timestep, tensors):
            end()
            return tensors

        return kwargs | {"callback_on_step_end": step_end}
    scheduler = pipe.scheduler
    step = scheduler.step

    @functools.wraps(step)  # the pipeline reads the step's signature
    def stepped(*args, **kw):
        out = step(*args, **kw)
        end()
        return out

    scheduler.step = stepped
    return kwargs


def periodic_plan(steps, start_step, cache_interval):
    """The periodic cacher's plan as its README gives it."""
    return [int(i < start_step or (i - start_step) % cache_interval == 0 or (steps > 6 and i == steps - 1))
            for i in range(steps)]


def run(pipe, kwargs, end):
    with torch.no_grad():
        return pipe(**delimited(pipe, kwargs, end))[0]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("cacher", list(CACHERS))
@pytest.mark.parametrize("strength", [0.3, 0.75])
@pytest.mark.parametrize("name", list(PIPELINES))
def test_a_run_below_full_strength_follows_the_end_of_its_plan(zil, make_config, name, strength, cacher):
    make, call = PIPELINES[name]
    pipe = make()
    assert type(pipe).__name__ == name
    zil.klast(pipe, make_config(cacher, **CACHERS[cacher]))
    log = IterationLog(backbone_of(pipe))
    out = run(pipe, call(pipe, STEPS, strength), log.end)

    if cacher == "periodic":
        plan = periodic_plan(STEPS, **CACHERS[cacher])
    else:
        plan = [int(bool(entry)) for entry in pipe.skip_hook.schedule.schedule]
        assert len(plan) == STEPS
    n = len(log.per_iteration)
    # LCM cuts its training schedule by the strength and runs all its steps.
    assert 0 < n <= STEPS
    planned = [1] + plan[STEPS - n + 1:]

    twin = make()
    cache = PerPositionCache(backbone_of(twin), planned)
    twin_log = IterationLog(backbone_of(twin))

    def twin_end():
        cache.step_end(None, None, None, None)
        twin_log.end()

    expected = run(twin, call(twin, STEPS, strength), twin_end)
    assert len(twin_log.per_iteration) == n
    assert log.per_iteration == twin_log.per_iteration, planned
    assert torch.equal(out, expected)
