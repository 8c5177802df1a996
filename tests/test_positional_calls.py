"""Every call wrapper that reads the pipeline call's arguments reads them by
position as well as by keyword: a call that gives them positionally, as
diffusers allows, generates what the same call by keywords generates."""

import inspect

import pytest
import torch

from test_concurrent_calls import klast
from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline

SIZE = 64


def klasted(**groups):
    return lambda pipe: klast(pipe, **groups)


def flux(text_encoders):
    return lambda: make_tiny_flux_pipeline(text_encoders=text_encoders)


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
    ],
    ids=["resampler"],
)
def test_a_positional_call_generates_what_the_keyword_call_does(wrap, build, extra, last):
    pipe = build()
    model = wrap(pipe)
    call = lambda: flux_call_kwargs(pipe, steps=2, height=SIZE, width=SIZE, **extra)  # noqa: E731
    by_keyword = model(**call())
    args, rest = by_position(pipe, call(), last)
    positional = model(*args, **rest)
    assert positional.images.shape == by_keyword.images.shape
    assert torch.equal(positional.images, by_keyword.images)
