"""Replacing a pipeline component through the returned model: it reaches the pipeline as setting it there does, also
where an applied algorithm's helper holds the current one (the helper then follows it, or refuses the next call, as
it does for the pipeline)."""

import copy
import warnings

import pytest
import torch

from tiny_models import make_tiny_flux_pipeline, make_tiny_sd_pipeline, sd_call_kwargs


def klast(zil, pipe, **groups):
    from velta.config.klast_config import KlastConfig

    config = KlastConfig()
    for group, (name, hyperparameters) in groups.items():
        config[group] = name
        for key, value in hyperparameters.items():
            config[f"{name}_{key}"] = value
    if "pruner" in groups:
        config.tokenizer = pipe.tokenizer_2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return zil.klast(pipe, config)


def sd_from_a_checkpoint():
    pipe = make_tiny_sd_pipeline()
    pipe._name_or_path = "tiny-sd"  # img2img_denoise builds its refiner only for a pipeline loaded from one
    return pipe


CASES = [
    # builder, algorithms, attribute, the helper that holds the current one
    (make_tiny_sd_pipeline, {"cacher": ("periodic", {})}, "unet", "skip_hook"),
    (lambda: make_tiny_flux_pipeline(text_encoders=False), {"cacher": ("periodic", {"cache_mode": "midpoint"})},
     "scheduler", "skip_hook"),
    (lambda: make_tiny_flux_pipeline(text_encoders=False), {"resampler": ("coarse_first", {})}, "scheduler",
     "resampling_helper"),
    (lambda: make_tiny_flux_pipeline(text_encoders=False), {"cacher": ("block_reuse", {})}, "transformer",
     "flux_skip_hook"),
    (make_tiny_flux_pipeline, {"pruner": ("prompt_trim", {})}, "tokenizer_2", "prompt_trim_helper"),
    (sd_from_a_checkpoint, {"enhancer": ("img2img_denoise", {})}, "vae", "denoise_helper"),
]


@pytest.mark.parametrize("build, groups, name, helper", CASES, ids=[c[3] + "-" + c[2] for c in CASES])
def test_a_component_an_algorithm_holds_is_set_on_the_pipeline(zil, build, groups, name, helper):
    pipe = build()
    model = klast(zil, pipe, **groups)
    new = copy.deepcopy(getattr(pipe, name))
    setattr(model, name, new)
    assert getattr(pipe, name) is new and getattr(model, name) is new
    assert hasattr(pipe, helper)  # the helper stays on, to follow or refuse at the next call
    model.destroy()


@pytest.mark.parametrize("groups", [{"cacher": ("periodic", {})}, {"pruner": ("prompt_trim", {})}],
                         ids=["cacher", "prompt_trim"])
def test_a_component_no_algorithm_holds_is_replaced_on_the_pipeline(zil, groups):
    from diffusers import DDIMScheduler

    pipe = make_tiny_sd_pipeline() if "cacher" in groups else make_tiny_flux_pipeline()
    model = klast(zil, pipe, **groups)
    scheduler = type(pipe.scheduler).from_config(pipe.scheduler.config)
    model.scheduler = scheduler
    assert pipe.scheduler is scheduler and model.scheduler is scheduler
    if isinstance(scheduler, DDIMScheduler):
        images = model(**sd_call_kwargs(pipe, steps=2, height=32, width=32)).images
        assert torch.isfinite(images).all()
        assert len(scheduler.timesteps) == 2  # the generation ran with the new scheduler
    del model.scheduler
    assert "scheduler" not in vars(pipe)
