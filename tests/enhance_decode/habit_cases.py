"""The configurations that what users do with an ordinary diffusers pipeline (from_pipe, direct backbone calls,
torch.compile, copies, pickle, replacing a component, their own adapters) is tried on, as lists of
``klast_choices`` choices, with the tiny pipelines ("flux", "sd") each runs on; and the new component those
tests put on a pipeline."""

import torch

from klast_choices import BLOCKS, COARSE, DENOISE, HYPER, PERIODIC

HABIT_CONFIGURATIONS = {
    "cacher": ([PERIODIC], ("flux", "sd")),
    "block_reuse": ([BLOCKS], ("flux",)),
    "resampler": ([COARSE], ("flux",)),
    "stack": ([PERIODIC, COARSE, DENOISE], ("flux",)),
    "hyper": ([HYPER], ("flux", "sd")),
}

# (kind, configuration name) pairs, for parametrize.
HABIT_CASES = [(kind, name) for name, (_, kinds) in HABIT_CONFIGURATIONS.items() for kind in kinds]


def replacement(pipe, name):
    """A fresh component of the configuration of ``pipe.<name>``: other weights (seeded, so two calls give equal
    ones); a scheduler of the same configuration."""
    current = getattr(pipe, name)
    if not isinstance(current, torch.nn.Module):
        return type(current).from_config(current.config)
    with torch.random.fork_rng():
        torch.manual_seed(1234)
        return type(current).from_config(current.config).eval()
