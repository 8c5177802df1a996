"""Stacks of a cacher, a resampler and an enhancer (or `prompt_trim`) through klast, on tiny pipelines loaded
from disk: three calls with the same seed give the same images, so does the saved and loaded model, and after
destroy the pipeline computes as one never klasted."""

import warnings

import numpy as np
import pytest
import torch

import tiny_models

STEPS = 6

# Every cacher, and the cache modes that keep outputs of several steps (the
# Taylor cachers use the Taylor mode).
FLUX_CACHERS = [
    ("auto", {}),
    ("periodic", {"cache_interval": 2, "start_step": 1}),
    ("adaptive", {}),
    ("taylor", {}),
    ("taylor_auto", {}),
    ("block_reuse", {"cache_interval": 2, "start_step": 1}),
    ("auto", {"cache_mode": "ab"}),
    ("periodic", {"cache_mode": "midpoint", "cache_interval": 2, "start_step": 1}),
]
SD_CACHERS = FLUX_CACHERS[:5]  # `block_reuse` is Flux's; the midpoint mode needs sigmas, which DDIM lacks
RESAMPLERS = [("coarse_first", {"scale_factor": 0.5}), ("bottleneck", {"scale_factor": 0.5})]
PRUNE = ("pruner", "prompt_trim", {"min_sequence_length": 32})
DENOISE = ("enhancer", "img2img_denoise", {"strength": 0.5})
# The upscaler only enlarges the images a call returns and touches no cache
# helper, so its stacks take one cacher of each kind (the step cachers' helper,
# the block cacher's); its full-size network is slow on the CPU, so they run at
# the smallest size.
UPSCALE = ("enhancer", "realesrgan_upscale", {})
UPSCALE_CACHERS = [FLUX_CACHERS[0], FLUX_CACHERS[5]]
SIZES = {"flux": 64, "sd": 64}
UPSCALED_SIZES = {"flux": 32, "sd": 32}


def case_id(cacher):
    name, hp = cacher
    return name + ("-" + hp["cache_mode"] if "cache_mode" in hp else "")


def case(kind, cacher, resampler, extra):
    parts = [kind, case_id(cacher)] + ([resampler[0]] if resampler else []) + [extra[1] if extra else "alone"]
    return pytest.param(kind, cacher, resampler, extra, id="-".join(parts))


CASES = (
    [case("flux", c, r, e) for c in FLUX_CACHERS for r in RESAMPLERS for e in (None, PRUNE, DENOISE)]
    + [case("flux", c, r, UPSCALE) for c in UPSCALE_CACHERS for r in RESAMPLERS]
    + [case("sd", c, None, DENOISE) for c in SD_CACHERS]
    + [case("sd", SD_CACHERS[0], None, UPSCALE)]
)


def call_kwargs(kind, pipe, size):
    if kind == "sd":
        return tiny_models.sd_call_kwargs(pipe, STEPS, size, size, output_type="pil")
    return tiny_models.flux_call_kwargs(pipe, STEPS, size, size, output_type="pil", max_sequence_length=128)


def images(output):
    return [np.asarray(image) for image in output.images]


def assert_same(first, second):
    assert len(first) == len(second)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def plain_images():
    """The images of a never-klasted pipeline, by kind and size: made once, by the first case."""
    return {}


@pytest.mark.parametrize("kind, cacher, resampler, extra", CASES)
def test_stack_works_call_after_call(zil, make_config, plain_images, request, tmp_path, kind, cacher, resampler,
                                     extra):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = request.getfixturevalue(f"{kind}_from_disk")
    choices = [("cacher", *cacher)]
    if resampler:
        choices.append(("resampler", *resampler))
    if extra:
        choices.append(extra)
    cfg = make_config(*choices)
    if extra and extra[1] == "prompt_trim":
        cfg.tokenizer = pipe.tokenizer_2
    upscaled = extra and extra[1] == "realesrgan_upscale"
    if upscaled:
        request.getfixturevalue("served_weights")
    size = (UPSCALED_SIZES if upscaled else SIZES)[kind]
    if (kind, size) not in plain_images:
        plain_images[kind, size] = images(pipe(**call_kwargs(kind, pipe, size)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the Taylor cachers and block_reuse
        model = zil.klast(pipe, cfg)
        first, second, third = (images(model(**call_kwargs(kind, pipe, size))) for _ in range(3))
        assert_same(first, second)
        assert_same(first, third)
        assert any(a.shape != b.shape or (a != b).any() for a, b in zip(first, plain_images[kind, size]))

        model.save_pretrained(str(tmp_path))
        loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    assert_same(images(loaded(**call_kwargs(kind, pipe, size))), first)

    model.destroy()
    assert_same(images(pipe(**call_kwargs(kind, pipe, size))), plain_images[kind, size])


@pytest.mark.parametrize("cacher", [("periodic", {"cache_interval": 2, "start_step": 1}),
                                    ("auto", {"cache_mode": "midpoint"})], ids=["periodic", "auto-midpoint"])
@pytest.mark.parametrize("resampler", RESAMPLERS, ids=[name for name, _ in RESAMPLERS])
def test_the_refining_pass_leaves_the_resampler_over_the_cache_helper(zil, make_config, flux_from_disk, cacher,
                                                                      resampler):
    # The refiner switches the cache helper off and on, which puts the helper's
    # own wrappers straight back on the transformer (and, in the midpoint mode,
    # on the scheduler): over the resampler's, which sit on top of them.
    pipe = flux_from_disk
    model = zil.klast(pipe, make_config(("cacher", *cacher), ("resampler", *resampler), DENOISE))
    helper, cache = pipe.resampling_helper, pipe.skip_hook
    installed = (pipe.transformer.forward, pipe.scheduler.step)
    assert installed == (helper._wrapped_backbone_call, helper._wrapped_scheduler_step)
    first = images(model(**call_kwargs("flux", pipe, 64)))
    assert (pipe.transformer.forward, pipe.scheduler.step) == installed and cache.enabled
    assert helper.backbone_call == cache._wrapped_backbone_call
    assert_same(images(model(**call_kwargs("flux", pipe, 64))), first)


MIDPOINT = ("periodic", {"cache_mode": "midpoint", "cache_interval": 2, "start_step": 1})
# At STEPS steps Flux's image-to-image pipeline refines for one step, steps × strength for none: a count that
# fell back from the pipeline's own would leave the images unrefined, with a warning.
LIGHT_DENOISE = ("enhancer", "img2img_denoise", {"strength": 0.1})
COPY_CASES = (
    [pytest.param(None, r, e, id=f"{r[0]}-{e[1]}") for r in RESAMPLERS for e in (LIGHT_DENOISE, UPSCALE)]
    + [pytest.param(MIDPOINT, r, LIGHT_DENOISE, id=f"midpoint-{r[0] if r else 'alone'}-{LIGHT_DENOISE[1]}")
       for r in RESAMPLERS + [None]]
)


@pytest.mark.parametrize("cacher, resampler, enhancer", COPY_CASES)
def test_a_call_copies_no_parameters(zil, make_config, flux_from_disk, request, caplog, monkeypatch, cacher,
                                     resampler, enhancer):
    # Under a resampler or the midpoint cacher the scheduler's `step` is a wrapper bound to a helper that holds the
    # whole pipeline, and the refining pass counts its steps on a copy of that scheduler.
    pipe = flux_from_disk
    choices = ([("cacher", *cacher)] if cacher else []) + ([("resampler", *resampler)] if resampler else [])
    upscaled = enhancer is UPSCALE
    if upscaled:
        request.getfixturevalue("served_weights")
    size = (UPSCALED_SIZES if upscaled else SIZES)["flux"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        model = zil.klast(pipe, make_config(*choices, enhancer))
    refiner_calls = []
    if not upscaled:
        refiner = pipe.denoise_helper.refiner
        refiner_call = type(refiner).__call__
        monkeypatch.setattr(type(refiner), "__call__",
                            lambda self, *a, **kw: refiner_calls.append(1) or refiner_call(self, *a, **kw))
    copied = []
    parameter_copy = torch.nn.Parameter.__deepcopy__
    monkeypatch.setattr(torch.nn.Parameter, "__deepcopy__",
                        lambda self, memo: copied.append(self.numel()) or parameter_copy(self, memo))
    caplog.clear()
    (image,) = images(model(**call_kwargs("flux", pipe, size)))
    assert copied == []
    assert [r.getMessage() for r in caplog.records if r.name == "velta" and r.levelname == "WARNING"] == []
    assert refiner_calls == ([] if upscaled else [1])
    assert image.shape[:2] == ((4 * size,) * 2 if upscaled else (size, size))
