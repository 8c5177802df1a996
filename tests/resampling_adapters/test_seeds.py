"""Resampled calls follow the seed: the noise added at every change of size
comes from the call's own generator (one per item for a list, the global one
for none), so equal seeds give equal samples and different seeds samples as
far apart as at full size. Flux draws that noise through the adapter base,
Wan image-to-video through the pipeline's own latent preparation."""

import warnings

import pytest
import torch

import tiny_models
import tiny_pipelines

FAMILIES = ["flux", "wan_i2v"]
BATCH_KEYWORD = {"flux": "num_images_per_prompt", "wan_i2v": "num_videos_per_prompt"}
SIZE = 64
# 10 steps: bottleneck keeps one full-size step, then five at half size, so
# its first change of size comes at a high noise level.
STEPS = 10
PLAN = {"scale_factor": 0.5, "downsampling_fraction": 0.5}


def seeded(seed):
    return torch.Generator().manual_seed(seed)


def rel(a, b):
    return ((a - b).norm() / a.norm()).item()


def build(family, resampler=None):
    """A fresh tiny pipeline (resampled through klast when asked) and
    ``sample(**extra)``: the latent output of one call with the call's
    keywords updated by ``extra``; ``generator=None`` leaves the keyword out."""
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast

    if family == "flux":
        pipe = tiny_models.make_tiny_flux_pipeline(text_encoders=False)
        kwargs = tiny_models.flux_call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="latent")
        output = "images"
    else:
        make, call_kwargs, output = tiny_pipelines.FAMILIES[family]
        pipe = make()
        kwargs = call_kwargs(pipe, STEPS, SIZE, SIZE, output_type="latent")
    model = pipe
    if resampler:
        cfg = KlastConfig()
        cfg["resampler"] = resampler
        for key, value in PLAN.items():
            cfg[f"{resampler}_{key}"] = value
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            model = klast(pipe, cfg)

    def sample(**extra):
        call = {**kwargs, **extra}
        if call["generator"] is None:
            del call["generator"]
        return getattr(model(**call), output)

    return sample


# How a call is seeded: its own generator, or the global one.
SEEDINGS = {
    "generator": lambda sample, seed: sample(generator=seeded(seed)),
    "global": lambda sample, seed: (torch.manual_seed(seed), sample(generator=None))[1],
}


@pytest.mark.parametrize("seeding", list(SEEDINGS))
@pytest.mark.parametrize("resampler", ["coarse_first", "bottleneck"])
@pytest.mark.parametrize("family", FAMILIES)
def test_each_seed_gives_its_own_sample(family, resampler, seeding):
    draw = SEEDINGS[seeding]
    full = build(family)
    full_spread = rel(draw(full, 1), draw(full, 2))

    sample = build(family, resampler)
    first = draw(sample, 1)
    assert torch.equal(draw(sample, 1), first)
    other = draw(sample, 2)
    # Noise from a fixed seed at the change of size made the samples of two
    # seeds nearly equal (bottleneck: a few hundredths of the full-size spread).
    assert rel(first, other) > 0.5 * full_spread


@pytest.mark.parametrize("family", FAMILIES)
def test_a_list_of_generators_seeds_each_item(family):
    sample = build(family, "bottleneck")
    batch = sample(generator=[seeded(1), seeded(2)], **{BATCH_KEYWORD[family]: 2})
    assert batch.shape[0] == 2
    for item, seed in zip(batch, (1, 2)):
        torch.testing.assert_close(item, sample(generator=seeded(seed))[0], atol=1e-4, rtol=1e-4)
