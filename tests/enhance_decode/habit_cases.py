"""The configurations that what users do with an ordinary diffusers pipeline (from_pipe, direct backbone calls,
torch.compile, copies, pickle, replacing a component, their own adapters) is tried on, as lists of
``klast_choices`` choices, with the tiny pipelines ("flux", "sd") each runs on."""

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
