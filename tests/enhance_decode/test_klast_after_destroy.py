"""A pipeline klasted, destroyed and klasted again gives what the second configuration gives on a freshly loaded
pipeline, call after call; klasted again without destroy, an algorithm takes the earlier one of its kind's place in
the chain, beneath the helpers attached after it."""

import warnings

import numpy as np
import pytest

import tiny_models
from klast_choices import AUTO, BLOCKS, BOTTLENECK, COARSE, DENOISE, MIDPOINT, PERIODIC, PRUNE, PRUNE_64, UPSCALE
from tiny_models import assert_plain_pipeline

STEPS = 6
SIZE = 64
UPSCALED_SIZE = 32  # the upscaler's full-size network is slow on the CPU


def label(choices):
    return "+".join(name + ("-midpoint" if hp.get("cache_mode") == "midpoint" else "") for _, name, hp in choices)


def row(kind, first, second):
    return pytest.param(kind, first, second, id=f"{kind}-{label(first)}-then-{label(second)}")


def configure(make_config, pipe, choices):
    cfg = make_config(*choices)
    if any(name == "prompt_trim" for _, name, _ in choices):
        cfg.tokenizer = pipe.tokenizer_2
    return cfg


def call(kind, model, pipe, size):
    if kind == "sd":
        kwargs = tiny_models.sd_call_kwargs(pipe, STEPS, size, size, output_type="pil")
    else:
        kwargs = tiny_models.flux_call_kwargs(pipe, STEPS, size, size, output_type="pil", max_sequence_length=128)
    return [np.asarray(image) for image in model(**kwargs).images]


def assert_same(first, second):
    assert len(first) == len(second)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


@pytest.fixture
def klast_quietly(zil):
    def run(pipe, cfg):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # block_reuse
            return zil.klast(pipe, cfg)

    return run


@pytest.fixture
def fresh_images(load_from_disk, make_config, klast_quietly):
    """The images of `choices` klasted on a pipeline freshly loaded from the same folder."""

    def make(kind, choices, size):
        pipe = load_from_disk(kind)
        return call(kind, klast_quietly(pipe, configure(make_config, pipe, choices)), pipe, size)

    return make


PAIRS = [
    row("flux", [AUTO, BOTTLENECK], [PERIODIC]),
    row("flux", [COARSE], [AUTO]),
    row("flux", [DENOISE], [UPSCALE]),
    row("flux", [UPSCALE], [DENOISE]),
    row("flux", [PRUNE, MIDPOINT, COARSE], [BOTTLENECK]),
    row("flux", [BLOCKS, BOTTLENECK, DENOISE], [PRUNE, AUTO, COARSE]),
    row("flux", [PRUNE], [PERIODIC, DENOISE]),
    row("flux", [AUTO, COARSE, DENOISE], [MIDPOINT, BOTTLENECK, DENOISE]),
    row("sd", [AUTO, DENOISE], [PERIODIC]),
]


@pytest.mark.parametrize("kind, first, second", PAIRS)
def test_klast_after_destroy_computes_as_on_a_fresh_pipeline(request, make_config, klast_quietly, fresh_images, kind,
                                                           first, second):
    choices = first + second
    if any(name == "realesrgan_upscale" for _, name, _ in choices):
        request.getfixturevalue("served_weights")
    size = UPSCALED_SIZE if any(name == "realesrgan_upscale" for _, name, _ in choices) else SIZE
    pipe = request.getfixturevalue(f"{kind}_from_disk")
    model = klast_quietly(pipe, configure(make_config, pipe, first))
    call(kind, model, pipe, size)
    model.destroy()
    assert_plain_pipeline(pipe)
    with pytest.raises(ValueError, match="No more model available"):
        call(kind, model, pipe, size)

    model = klast_quietly(pipe, configure(make_config, pipe, second))
    expected = fresh_images(kind, second, size)
    assert_same(call(kind, model, pipe, size), expected)
    assert_same(call(kind, model, pipe, size), expected)


@pytest.mark.parametrize("first, second, together", [
    pytest.param([AUTO, BOTTLENECK], [PERIODIC], [PERIODIC, BOTTLENECK], id="cacher-replaced-under-resampler"),
    pytest.param([MIDPOINT, COARSE, DENOISE], [AUTO], [AUTO, COARSE, DENOISE],
                 id="cacher-replaced-under-resampler-and-enhancer"),
    pytest.param([BOTTLENECK], [PERIODIC], [PERIODIC, BOTTLENECK], id="cacher-put-under-resampler"),
])
def test_a_second_klast_puts_the_cacher_under_the_resampler(make_config, klast_quietly, fresh_images, flux_from_disk,
                                                            first, second, together):
    pipe = flux_from_disk
    model = klast_quietly(pipe, configure(make_config, pipe, first))
    call("flux", model, pipe, SIZE)
    model = klast_quietly(pipe, configure(make_config, pipe, second))
    expected = fresh_images("flux", together, SIZE)
    assert_same(call("flux", model, pipe, SIZE), expected)
    assert_same(call("flux", model, pipe, SIZE), expected)
    # The helpers were put back in their order: destroy takes every one off.
    model.destroy()
    assert_plain_pipeline(pipe)


# An algorithm klasted again, and on a fresh pipeline the one klast that gives the same set. The two enhancers
# share their configuration key: the later one takes the earlier one's place.
@pytest.mark.parametrize("klasts, fresh", [
    pytest.param([[UPSCALE], [DENOISE], [UPSCALE]], [[UPSCALE]], id="upscale-denoise-upscale"),
    pytest.param([[COARSE], [DENOISE], [BOTTLENECK]], [[BOTTLENECK, DENOISE]], id="resampler-denoise-resampler"),
    pytest.param([[PRUNE], [COARSE], [PRUNE_64]], [[PRUNE_64, COARSE]], id="prompt_trim-resampler-prompt_trim"),
    pytest.param([[PERIODIC, COARSE], [DENOISE], [AUTO, BOTTLENECK]], [[AUTO, BOTTLENECK, DENOISE]],
                 id="cacher+resampler-denoise-cacher+resampler"),
])
def test_an_algorithm_klasted_again_takes_the_earlier_ones_place(request, make_config, klast_quietly, load_from_disk,
                                                                 flux_from_disk, klasts, fresh):
    upscaled = any(name == "realesrgan_upscale" for choices in klasts for _, name, _ in choices)
    if upscaled:
        request.getfixturevalue("served_weights")
    size = UPSCALED_SIZE if upscaled else SIZE

    def klast_all(pipe, sequence):
        for choices in sequence:
            model = klast_quietly(pipe, configure(make_config, pipe, choices))
        return model

    pipe = flux_from_disk
    model = klast_all(pipe, klasts)
    other = load_from_disk("flux")
    expected = call("flux", klast_all(other, fresh), other, size)
    assert_same(call("flux", model, pipe, size), expected)
    assert_same(call("flux", model, pipe, size), expected)
    # Nothing of the replaced helpers stays in the chain.
    model.destroy()
    assert_plain_pipeline(pipe)
    plain = load_from_disk("flux")
    assert_same(call("flux", pipe, pipe, size), call("flux", plain, plain, size))
