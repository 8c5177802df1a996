"""TaylorCacheHelper on the scripted denoising loop, whose backbone counts its real runs."""

from functools import partial

import pytest
import torch

from velta_zil.algorithms.global_utils.caching.helper.diffusers_helper import DiffusersHelper
from velta_zil.algorithms.global_utils.caching.mode.series_store import TaylorCache
from velta_zil.algorithms.global_utils.caching.utils import TaylorCacheHelper, create_interval_plan


class Factory:
    """A schedule factory that records the step counts it is called with."""

    def __init__(self, **keywords):
        self.plan = partial(create_interval_plan, **keywords)
        self.calls = []

    def __call__(self, n):
        self.calls.append(n)
        return self.plan(n)


def test_construction_builds_one_schedule_and_leaves_the_backbone_alone(scripted_loop):
    backbone = scripted_loop.transformer
    factory = Factory(cache_interval=2, start_step=1)
    helper = TaylorCacheHelper(scripted_loop, backbone, factory, 3)
    assert isinstance(helper, DiffusersHelper)
    assert factory.calls == [50] and helper.schedule.num_steps == 50
    assert helper.schedule_factory is factory
    assert helper.pipe is scripted_loop and helper.backbone is backbone
    assert len(helper.cache_list) == 100
    assert all(type(cache) is TaylorCache and cache.max_order == 3 for cache in helper.cache_list)
    assert not helper.enabled and "forward" not in vars(backbone)


@pytest.mark.parametrize("max_order", [0, 5])
def test_an_order_outside_one_to_four_is_refused_before_the_factory_runs(scripted_loop, max_order):
    factory = Factory(cache_interval=2, start_step=1)
    with pytest.raises(ValueError) as excinfo:
        TaylorCacheHelper(scripted_loop, scripted_loop.transformer, factory, max_order)
    assert str(excinfo.value) == "`max_order` must be an integer between 1 and 4."
    assert factory.calls == []


def test_runs_rebuild_the_same_schedule_object_through_its_rescale(scripted_loop):
    """A component that took over ``rescale`` on the schedule (as the resampler
    does, to force computed steps) stays in charge for every run."""
    backbone = scripted_loop.transformer
    factory = Factory(cache_interval=2, start_step=1)
    helper = TaylorCacheHelper(scripted_loop, backbone, factory, 1)
    schedule = helper.schedule
    own_rescale, seen = schedule.rescale, []

    def rescale(num_steps):
        seen.append(num_steps)
        own_rescale(num_steps)
        schedule.schedule[2] = 1  # force step 2 to be computed

    schedule.rescale = rescale
    helper.enable()
    assert backbone.forward.__self__ is helper

    scripted_loop(num_inference_steps=6)  # plan [1, 1, 0, 1, 0, 1], step 2 forced
    assert backbone.calls == 5
    scripted_loop(num_inference_steps=4)  # plan [1, 1, 0, 1], step 2 forced
    assert backbone.calls == 5 + 4
    assert seen == [6, 4] and helper.schedule is schedule and factory.calls == [50]

    helper.disable()
    assert backbone.forward.__func__ is type(backbone).forward
    assert seen[-1] == 42  # disabling rebuilds the same object too


def test_skipped_steps_are_served_by_the_taylor_series(scripted_loop):
    backbone = scripted_loop.transformer
    helper = TaylorCacheHelper(scripted_loop, backbone, partial(create_interval_plan, cache_interval=2, start_step=2), 1)
    helper.enable()
    scripted_loop(num_inference_steps=5)  # plan [1, 1, 1, 0, 1]
    assert backbone.calls == 4
    out = [record.outputs[0] for record in scripted_loop.history]
    # first order from the computed steps 1 and 2, one step ahead
    torch.testing.assert_close(out[3], out[2] + (out[2] - out[1]))
    assert not torch.equal(out[3], out[2])
