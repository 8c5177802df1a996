"""Code of the user's around a klasted pipeline's own work: a subclass's ``__call__`` before or after the pipeline's
own, a wrapper of ``pipe.__call__`` set before or after klast, a runner that starts the call. A pipeline sharing the
backbone that this code calls (an image-to-image refiner made with ``from_pipe``, or a ``from_pipe`` pipeline klasted
with helpers of its own) computes as it does without the klast, the klasted call's own images stay as they are, and
a call started by a runner is accelerated."""

import copy
import functools
import warnings

import numpy as np
import pytest
import torch
from test_habits_from_pipe import SIZE, img2img_class
from test_habits_from_pipe import run as from_pipe_run  # noqa: F401 (a fixture)

from klast_choices import BLOCKS, COARSE, DENOISE, PERIODIC, PRUNE

# name: (kind, choices)
STACKS = {
    "periodic": ("flux", [PERIODIC]),
    "block_reuse": ("flux", [BLOCKS]),
    "coarse_first": ("flux", [COARSE]),
    "periodic_coarse_first": ("flux", [PERIODIC, COARSE]),
    "img2img_denoise": ("flux", [DENOISE]),
    "prompt_trim": ("flux", [PRUNE]),
    "sd_periodic": ("sd", [PERIODIC]),
}
START_IMAGE = torch.full((1, 3, SIZE, SIZE), 0.25)


@pytest.fixture
def run(from_pipe_run, zil, make_config, tmp_path):
    """test_habits_from_pipe's runner, whose klast gives prompt_trim the pipeline's tokenizer."""

    def klast(pipe, choices):
        cfg = make_config(*choices)
        cfg.cache_dir = tmp_path / "cache"
        if PRUNE in choices:
            cfg.tokenizer = pipe.tokenizer_2
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
            return zil.klast(pipe, cfg)

    from_pipe_run.klast = klast
    return from_pipe_run


def plain_class(kind):
    from diffusers import FluxPipeline, StableDiffusionPipeline

    return FluxPipeline if kind == "flux" else StableDiffusionPipeline


class Sibling:
    """A pipeline made from ``source`` with ``from_pipe`` on a scheduler of its own, sharing the backbone: an
    image-to-image refiner ("refiner"), or a text-to-image pipeline klasted with ``choices`` ("klasted")."""

    def __init__(self, run, source, how, choices):
        self.run, self.how = run, how
        cls = img2img_class(run.kind) if how == "refiner" else plain_class(run.kind)
        self.pipe = cls.from_pipe(source, scheduler=copy.deepcopy(source.scheduler))
        self.pipe.set_progress_bar_config(disable=True)
        self.model = run.klast(self.pipe, choices) if how == "klasted" else self.pipe

    def images(self, image):
        extra = {"image": image, "strength": 0.75} if self.how == "refiner" else {}
        return self.model.__call__(**self.run.kwargs(self.pipe, **extra)).images


def surround(pipe, place, around):
    """Puts the user's code ``around(output)`` around the pipeline's call (``output`` None before it)."""
    if place.startswith("subclass"):
        before = place == "subclass_before"

        class Refined(type(pipe)):
            @functools.wraps(type(pipe).__call__)  # what it takes, as prompt_trim reads it
            def __call__(self, *args, **kwargs):
                if before:
                    around(None)
                out = super().__call__(*args, **kwargs)
                if not before:
                    around(out)
                return out

        # Named as the class it refines: the algorithms tell the pipelines they take by name.
        Refined.__name__ = Refined.__qualname__ = type(pipe).__name__
        pipe.__class__ = Refined
        return
    inner = pipe.__call__

    @functools.wraps(inner)
    def wrapper(*args, **kwargs):
        out = inner(*args, **kwargs)
        around(out)
        return out

    pipe.__call__ = wrapper


PLACES = ["subclass_after", "subclass_before", "wrapper_before_klast", "wrapper_after_klast"]


@pytest.mark.parametrize("how", ["refiner", "klasted"])
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("stack", STACKS)
def test_a_sibling_called_around_the_pipelines_work_computes_as_without_the_klast(run, stack, place, how):
    run.kind, choices = STACKS[stack]
    fresh = run.fresh("plain")
    alone = run.images(run.klast(fresh, choices), fresh)

    pipe = run.fresh("plain")
    sibling = {}
    got = []

    def around(out):
        # The refiner refines the call's result where there is one.
        image = START_IMAGE if out is None or how == "klasted" else out.images
        got.append((image, sibling["made"].images(image)))

    if place != "wrapper_after_klast":
        surround(pipe, place, around)
    model = run.klast(pipe, choices)
    if place == "wrapper_after_klast":
        surround(pipe, place, around)
    sibling["made"] = Sibling(run, pipe, how, choices)

    np.testing.assert_array_equal(run.images(model, pipe), alone)
    assert len(got) == 1
    image, images = got[0]
    reference = Sibling(run, run.fresh("plain"), how, choices)
    np.testing.assert_array_equal(images, reference.images(image))


class Job:
    """A runner of the user's: it calls what it is given."""

    def __call__(self, callback):
        return callback()


@pytest.mark.parametrize("through", ["pipe_call", "model"])
@pytest.mark.parametrize("stack", ["periodic", "block_reuse", "coarse_first", "periodic_coarse_first", "sd_periodic"])
def test_a_call_started_by_a_runner_is_accelerated(run, stack, through):
    run.kind, choices = STACKS[stack]
    pipe = run.fresh("plain")
    plain = run.images(pipe, pipe)
    model = run.klast(pipe, choices)
    alone = run.images(model, pipe)
    assert not np.array_equal(alone, plain)  # what the klast computes shows

    target = pipe.__call__ if through == "pipe_call" else model
    np.testing.assert_array_equal(Job()(functools.partial(target, **run.kwargs(pipe))).images, alone)
