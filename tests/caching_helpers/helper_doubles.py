"""Test doubles for the cache-helper tests: a schedule with a fixed pattern that
records its hooks, and a reuse cache mode that records what it stores and serves."""

import torch

from velta_zil.algorithms.global_utils.caching.mode.last_output_store import ReuseCache
from velta_zil.algorithms.global_utils.caching.schedule.skip_plan import CacheSchedule


class PatternSchedule(CacheSchedule):
    """Entries from ``pattern`` for the first steps, 1 after it; records every
    hook call in ``events`` as (name, step) or ("reset", num_steps)."""

    def __init__(self, pattern=(), length_offset=0):
        super().__init__()
        self.pattern = list(pattern)
        self.length_offset = length_offset
        self.events = []
        self.params = []
        self.latents = []

    def rescale(self, num_steps, **kwargs):
        entries = self.pattern[:num_steps] + [1] * max(0, num_steps - len(self.pattern))
        # A positive offset makes the length differ from the step count.
        self.schedule = entries + [1] * self.length_offset
        self.events.append(("reset", num_steps))

    def adapt_before_step(self, step, latent=None, **kwargs):
        self.events.append(("before", step))
        self.latents.append(latent)

    def adapt_after_step(self, step, noise_pred, latent=None, **kwargs):
        self.events.append(("after", step))

    def set_params(self, **kwargs):
        self.params.append(kwargs)

    def hooks(self):
        return [e for e in self.events if e[0] != "reset"]


class RecordingCache(ReuseCache):
    """``ReuseCache`` that logs ("put"/"get", step) and the latent of every call."""

    def __init__(self):
        super().__init__()
        self.log = []
        self.latents = []

    def put(self, noise_pred, **kwargs):
        self.log.append(("put", kwargs.get("step")))
        self.latents.append(kwargs.get("latent"))
        super().put(noise_pred, **kwargs)

    def get(self, **kwargs):
        self.log.append(("get", kwargs.get("step")))
        self.latents.append(kwargs.get("latent"))
        return super().get(**kwargs)


def snapshot(helper):
    """(step, cache_index, num_backbone_calls_per_step, is_first_step)."""
    return (helper.step, helper.cache_index, helper.num_backbone_calls_per_step, helper.is_first_step)


def latent(seed, shape=(1, 8, 4)):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed))
