"""What every cache mode owes the cache helpers: the base class, the factory,
deep copies and keyword pass-through."""

import copy
from collections import deque

import pytest
import torch

from velta_zil.algorithms.global_utils.caching.mode.adams_store import MultistepCache
from velta_zil.algorithms.global_utils.caching.mode.cache import Cache
from velta_zil.algorithms.global_utils.caching.mode.factory import create_cache
from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache
from velta_zil.algorithms.global_utils.caching.mode.midpoint import MidpointCache
from velta_zil.algorithms.global_utils.caching.mode.series_store import TaylorCache

NAMES = ["default", "taylor", "ab", "bdf", "midpoint"]
# Every keyword a cache helper may forward to its modes.
HELPER_KEYWORDS = {
    "cache_mode": "taylor",
    "schedule_mode": "auto",
    "speed_factor": 0.4,
    "objective": "speed",
    "cache_interval": 3,
    "start_step": 1,
    "threshold": 0.1,
    "max_skip_steps": 2,
}


def run(mode, steps, schedule):
    """Store one output per step as a helper would; returns what was stored."""
    stored = []
    for step in steps:
        out = torch.full((2, 2), float(step) ** 2)
        mode.put(noise_pred=out, step=step, schedule=schedule, latent=torch.zeros(1))
        stored.append(out)
    return stored


@pytest.mark.parametrize(
    "name, cls, params",
    [
        ("default", ReuseCache, {"cache": None}),
        ("taylor", TaylorCache, {"max_order": 1, "cache": {}, "last_activated_step": 0}),
        ("ab", MultistepCache, {"method_type": "ab", "order": 2}),
        ("bdf", MultistepCache, {"method_type": "bdf", "order": 2}),
        ("midpoint", MidpointCache, {"step": None, "cache": None, "step_prev": None, "cache_prev": None}),
    ],
)
def test_factory_builds_fresh_modes(name, cls, params):
    first, second = create_cache(name), create_cache(name)
    assert type(first) is cls and isinstance(first, Cache) and first is not second
    for key, value in params.items():
        assert getattr(first, key) == value
    run(first, [1, 2], [1] * 4)
    # the second mode shares nothing with the first
    with pytest.raises(ValueError):
        second.get(step=3, schedule=[1] * 4)


def test_factory_refuses_unknown_names():
    with pytest.raises(ValueError, match="fastest"):
        create_cache("fastest")


def test_cache_base_ignores_every_keyword():
    assert Cache().set_params(**HELPER_KEYWORDS) is None
    assert vars(Cache()) == {}


def held(mode):
    """The containers and tensors a mode holds in its attributes."""
    objects = []
    for value in vars(mode).values():
        if isinstance(value, torch.Tensor):
            objects.append(value)
        elif isinstance(value, (dict, deque)):
            objects.append(value)
            objects.extend(value.values() if isinstance(value, dict) else value)
    return objects


def snapshot(mode):
    return {k: (v, list(v) if isinstance(v, (dict, deque)) else None) for k, v in vars(mode).items()}


@pytest.mark.parametrize("name", NAMES)
def test_helper_keywords_change_nothing(name):
    mode = create_cache(name)
    run(mode, [0, 1, 2], [1] * 6)
    before = snapshot(mode)
    assert mode.set_params(**HELPER_KEYWORDS) is None
    after = snapshot(mode)
    assert after.keys() == before.keys()
    for key, (value, contents) in after.items():
        assert value is before[key][0] and contents == before[key][1]


@pytest.mark.parametrize("name", NAMES)
def test_hundred_deep_copies_share_no_state(name):
    proto = create_cache(name)
    schedule = [1, 0, 1, 0, 1, 0]
    run(proto, [0, 2], schedule)
    expected = proto.get(step=3, schedule=schedule, latent=None)
    copies = [copy.deepcopy(proto) for _ in range(100)]

    objects = [obj for mode in [proto, *copies] for obj in held(mode)]
    assert len(objects) == 101 * len(held(proto)) > 0
    assert len({id(obj) for obj in objects}) == len(objects)
    storages = [obj.data_ptr() for obj in objects if isinstance(obj, torch.Tensor)]
    assert len(set(storages)) == len(storages)
    for mode in copies:
        assert type(mode) is type(proto)
        assert torch.equal(mode.get(step=3, schedule=schedule, latent=None), expected)

    # changing one copy touches neither the prototype nor the other copies
    run(copies[0], [4], schedule)
    copies[1].reset()
    assert not torch.equal(copies[0].get(step=5, schedule=schedule, latent=None), expected)
    with pytest.raises(ValueError):
        copies[1].get(step=3, schedule=schedule, latent=None)
    for mode in [proto, *copies[2:]]:
        assert torch.equal(mode.get(step=3, schedule=schedule, latent=None), expected)


@pytest.mark.parametrize("name", NAMES)
def test_copy_of_an_empty_mode_is_empty(name):
    clone = copy.deepcopy(create_cache(name))
    with pytest.raises(ValueError):
        clone.get(step=1, schedule=[1, 1], latent=None)
