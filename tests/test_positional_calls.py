"""Every call wrapper that reads the pipeline call's arguments reads them by
position as well as by keyword: a call that gives them positionally, as
diffusers allows, generates what the same call by keywords generates."""

import inspect

import numpy as np
import pytest
import torch
from PIL import Image

from test_concurrent_calls import klast
from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline

SIZE = 64


def klasted(**groups):
    return lambda pipe: klast(pipe, **groups)


class Enlarging:
    """An upsampler that repeats every pixel four times each way."""

    def enhance(self, array):
        return array.repeat(4, axis=0).repeat(4, axis=1), None


def upscaled(pipe):
    from velta_zil.algorithms.upscale import UpscaleHelper

    UpscaleHelper(pipe, Enlarging()).enable()
    return pipe.__call__


def ring_seeded_on_cpu(pipe):
    """The ring distributer's shared-seed call wrapper, in one CPU process: a
    call that brings its own generator needs neither the workers' process group
    nor a CUDA device."""
    from velta_zil.algorithms.ring_attn import ring

    ring.wrap_pipeline_call(pipe, 2)
    return lambda *args, **kwargs: pipe.__call__(*args, rank=0, **kwargs)


def flux(text_encoders):
    return lambda: make_tiny_flux_pipeline(text_encoders=text_encoders)


def kontext():
    from diffusers import FluxKontextPipeline

    pipe = FluxKontextPipeline(**make_tiny_flux_pipeline().components)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def reference_image():
    return Image.fromarray(np.random.default_rng(0).integers(0, 256, (SIZE, SIZE, 3), dtype=np.uint8))


def by_position(pipe, kwargs, last):
    """The same call with every argument up to `last` given by position (the
    pipeline's own defaults for those the call does not give)."""
    parameters = inspect.signature(type(pipe).__call__).parameters
    names = list(parameters)[1:]
    rest = dict(kwargs)
    args = [rest.pop(name, parameters[name].default) for name in names[: names.index(last) + 1]]
    return args, rest


@pytest.mark.parametrize(
    "wrap, build, extra, last",
    [
        # the stage sizes, the step count and the seed of the re-noising
        (klasted(resampler=("coarse_first", {})), flux(False), {"num_inference_steps": 4}, "generator"),
        # the caller's cap, which the trimmed length replaces where it was given
        (klasted(pruner=("prompt_trim", {})), flux(True), {"max_sequence_length": 128}, "max_sequence_length"),
        # a prompt after the reference image
        (klasted(pruner=("prompt_trim", {})), kontext, {"_auto_resize": False}, "prompt"),
        # latents come back as they are
        (upscaled, flux(False), {"output_type": "latent"}, "output_type"),
        # the caller's generator: no seed is drawn on the workers
        (ring_seeded_on_cpu, flux(False), {}, "generator"),
    ],
    ids=["resampler", "prompt_trim", "prompt_trim-kontext", "upscale", "ring_attn-one_cpu_process"],
)
def test_a_positional_call_generates_what_the_keyword_call_does(wrap, build, extra, last):
    pipe = build()
    model = wrap(pipe)
    if "image" in inspect.signature(type(pipe).__call__).parameters:
        extra = {"image": reference_image(), **extra}
    call = lambda: flux_call_kwargs(pipe, steps=2, height=SIZE, width=SIZE, **extra)  # noqa: E731
    by_keyword = model(**call())
    args, rest = by_position(pipe, call(), last)
    positional = model(*args, **rest)
    assert positional.images.shape == by_keyword.images.shape
    assert torch.equal(positional.images, by_keyword.images)
