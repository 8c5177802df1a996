"""ComfyHelper on a small stand-in for a node-graph model object (ComfyUI is not installed)."""

import pytest
import torch
from helper_doubles import PatternSchedule, RecordingCache

from velta_zil.algorithms.global_utils.caching.helper.node_graph_hook import ComfyHelper
from velta_zil.algorithms.global_utils.caching.schedule.interval_plan import PeriodicSchedule


class StandInComfyModel:
    """What the helper relies on of a node-graph model: `forward(x, sigma,
    transformer_options=...)` returning a tensor."""

    _velta_comfy_model = True

    def __init__(self):
        self.calls = 0

    def forward(self, x, sigma, transformer_options=None, **kwargs):
        self.calls += 1
        return torch.tanh(x * sigma)


def sample(model, num_sigmas, seed=0):
    """A sampler loop: one model call per step, the sigma list in every call."""
    sigmas = torch.linspace(1.0, 0.0, num_sigmas)
    x = torch.randn(1, 4, generator=torch.Generator().manual_seed(seed))
    for i in range(num_sigmas - 1):
        out = model.forward(x, sigmas[i], transformer_options={"sample_sigmas": sigmas, "cond_or_uncond": [0]})
        x = x + out * (sigmas[i + 1] - sigmas[i])
    return x


def test_step_count_from_the_sigma_list_and_scheduled_skips():
    model = StandInComfyModel()
    schedule = PeriodicSchedule()
    helper = ComfyHelper(schedule, RecordingCache(), model)
    assert helper.model is model and helper.backbone is model and helper.call_method == "forward"
    helper.enable()
    sample(model, 21)
    assert schedule.num_steps == 20 and model.calls == sum(schedule.schedule) < 20
    # A run with another sigma list starts over at its first call.
    sample(model, 11, seed=1)
    assert schedule.num_steps == 10 and helper.step == 10
    helper.disable()
    assert model.forward.__func__ is StandInComfyModel.forward


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({}, ValueError, "Expected 'transformer_options' in kwargs"),
        ({"transformer_options": None}, ValueError, "Expected 'transformer_options' in kwargs"),
        ({"transformer_options": {}}, KeyError, "sample_sigmas"),
    ],
)
def test_calls_without_sigmas_fail_before_anything_changes(kwargs, error, message):
    model = StandInComfyModel()
    helper = ComfyHelper(PatternSchedule([1, 0, 0]), RecordingCache(), model)
    helper.enable()
    sigmas = torch.linspace(1.0, 0.0, 4)
    x = torch.ones(1, 4)
    model.forward(x, sigmas[0], transformer_options={"sample_sigmas": sigmas})
    model.forward(x + 1, sigmas[1], transformer_options={"sample_sigmas": sigmas})
    state = (helper.step, helper.cache_index, helper.previous_latent)
    # The next step would be served from the cache; the call still fails.
    with pytest.raises(error) as info:
        model.forward(x + 2, sigmas[2], **kwargs)
    assert message in str(info.value)
    assert (helper.step, helper.cache_index, helper.previous_latent) == state
    assert model.calls == 1
