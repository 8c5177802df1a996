"""Stage plans for resampling, and the factories the resampler algorithms use.

Both factories cap the reduced share below 1.0, so every plan keeps at least
one final full-size step and the pipeline always decodes a full-size latent.
"""

import importlib

_STAGE_PLAN = "velta_zil.algorithms.global_utils.resampling.schedule.stage_plan"


def _plan(*args):
    return importlib.import_module(_STAGE_PLAN).ResamplingSchedule(*args)


def get_coarse_first_schedule(*, scale_factor, fraction, stages):
    """Coarse steps first, then full size (two stages), or coarse, an
    intermediate size, then full size (three stages)."""
    f = min(fraction, 0.999)
    if stages == 2:
        return _plan(scale_factor, f, 1.0, 0.0)
    if stages == 3:
        return _plan(scale_factor, f / 2, (scale_factor + 1.0) / 2, f / 2)
    raise ValueError(f"Unsupported number of stages: {stages}. Use 2 or 3.")


def get_bottleneck_sampling_schedule(*, scale_factor, fraction):
    """A short full-size start, a reduced-size middle, then full size."""
    f = min(fraction, 0.999)
    a = min(0.1, (1.0 - f) / 2)
    return _plan(1.0, a, scale_factor, f)
