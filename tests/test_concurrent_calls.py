"""One pipeline, two threads: while a call runs, a call from another thread is
refused with a clear RuntimeError by every helper that takes a call over, and
the running call returns what it returns alone. Calls that the helpers make
themselves on the same thread (a wrapper calling the next one, the refining
pass) are not concurrent, and nothing stays claimed after a call, also one
that raised."""

import threading
import warnings

import numpy as np
import pytest

from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline

REFUSED = "Another thread is running a call on this FluxPipeline; concurrent calls on one pipeline are not supported."
SIZE = 64
WAIT = 120  # seconds; only reached when something is broken


def klast(pipe, **groups):
    """klast with one algorithm per group: ``cacher=("periodic", {...})``."""
    from velta.config.klast_config import KlastConfig
    from velta_zil import klast as klast_fn

    config = KlastConfig()
    for group, (name, hp) in groups.items():
        config[group] = name
        for key, value in hp.items():
            config[f"{name}_{key}"] = value
    config.tokenizer = pipe.tokenizer_2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        model = klast_fn(pipe, config)
    return lambda *args, **kwargs: model(*args, **kwargs)


class SameImages:
    """An upsampler that hands every image back as it came."""

    def enhance(self, array):
        return array, None


def upscaled(pipe):
    from velta_zil.algorithms.upscale import UpscaleHelper

    UpscaleHelper(pipe, SameImages()).enable()
    return pipe.__call__


def refined(pipe):
    """The denoise helper with an image-to-image pipeline around the pipeline's
    own components: its refining pass runs the shared transformer again."""
    from diffusers import FluxImg2ImgPipeline

    from velta_zil.algorithms.denoise import DenoiseHelper

    DenoiseHelper(pipe, FluxImg2ImgPipeline(**pipe.components), strength=0.5).enable()
    return pipe.__call__


PERIODIC = ("periodic", {"cache_interval": 2, "start_step": 1})
BLOCKS = ("block_reuse", {"cache_interval": 2, "start_step": 1})
COARSE = ("coarse_first", {})
SETUPS = {
    "cacher": lambda pipe: klast(pipe, cacher=PERIODIC),
    "midpoint_cacher": lambda pipe: klast(pipe, cacher=("auto", {"cache_mode": "midpoint", "speed_factor": 0.5})),
    "block_cacher": lambda pipe: klast(pipe, cacher=BLOCKS),
    "resampler": lambda pipe: klast(pipe, resampler=COARSE),
    "resampler_over_cacher": lambda pipe: klast(pipe, cacher=PERIODIC, resampler=COARSE),
    "prompt_trim": lambda pipe: klast(pipe, pruner=("prompt_trim", {"min_sequence_length": 32})),
    "upscale": upscaled,
    "denoise": refined,
    # The refining pass runs the transformer through the block cacher's wrapper
    # again, inside the enhancer's call.
    "stacked": lambda pipe: (
        klast(pipe, cacher=BLOCKS, resampler=COARSE, pruner=("prompt_trim", {"min_sequence_length": 32})),
        refined(pipe),
    )[1],
}


def call_kwargs(pipe):
    # PIL images: the upscaler enlarges only those.
    return flux_call_kwargs(pipe, 4, SIZE, SIZE, output_type="pil", max_sequence_length=64)


def pixels(output):
    return np.stack([np.asarray(image) for image in output.images])


def hold_first_backbone_run(pipe, thread):
    """Holds ``thread`` in its first real backbone run until the returned
    event is set; the other event tells that it got there."""
    entered, go_on = threading.Event(), threading.Event()

    def hold(*_):
        if threading.current_thread() is thread and not entered.is_set():
            entered.set()
            go_on.wait(WAIT)

    handle = pipe.transformer.x_embedder.register_forward_pre_hook(hold)
    return entered, go_on, handle


def beside_a_running_call(pipe, first_call, second_call):
    """Runs ``first_call`` on a thread, held inside the pipeline call, and
    ``second_call`` here meanwhile. Returns the first call's output and what the
    second raised (None when it went through)."""
    outcome = {}

    def first():
        try:
            outcome["output"] = first_call()
        except BaseException as error:  # reported below, on the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=first, daemon=True)
    entered, go_on, handle = hold_first_backbone_run(pipe, thread)
    thread.start()
    refused = None
    try:
        assert entered.wait(WAIT), "the first call never reached the backbone"
        try:
            second_call()
        except RuntimeError as error:
            refused = error
    finally:
        go_on.set()
        thread.join(WAIT)
        handle.remove()
    assert not thread.is_alive()
    if "error" in outcome:
        raise AssertionError(f"the running call failed: {outcome['error']!r}") from outcome["error"]
    return outcome["output"], refused


@pytest.fixture
def pipe():
    return make_tiny_flux_pipeline()


@pytest.mark.parametrize("setup", list(SETUPS))
def test_a_call_from_another_thread_is_refused_and_the_running_call_is_undisturbed(zil, pipe, setup):
    call = SETUPS[setup](pipe)
    alone = pixels(call(**call_kwargs(pipe)))

    output, refused = beside_a_running_call(pipe, lambda: call(**call_kwargs(pipe)), lambda: call(**call_kwargs(pipe)))

    assert refused is not None and str(refused) == REFUSED
    np.testing.assert_array_equal(pixels(output), alone)
    assert "_call_owner" not in vars(pipe)
    # Afterwards the pipeline serves calls again, from any thread.
    np.testing.assert_array_equal(pixels(call(**call_kwargs(pipe))), alone)


# A call made through the pipeline's class passes no pipeline-call wrapper: the
# cachers and resamplers, which take over the progress bar, stop it at the
# denoising loop. By then the pipeline has prepared its call as a plain
# pipeline does, resetting its scheduler's timesteps; for the same generation
# those are the running call's own, unless a resampler had set a table for a
# smaller stage.
@pytest.mark.parametrize(
    "setup, undisturbed",
    [("cacher", True), ("midpoint_cacher", True), ("block_cacher", True), ("resampler", False),
     ("resampler_over_cacher", False)],
)
def test_a_call_through_the_class_is_refused_at_the_denoising_loop(zil, pipe, setup, undisturbed):
    call = SETUPS[setup](pipe)
    alone = pixels(call(**call_kwargs(pipe)))
    seen = []
    pipe.transformer.x_embedder.register_forward_pre_hook(lambda *_: seen.append(threading.current_thread()))

    output, refused = beside_a_running_call(
        pipe, lambda: call(**call_kwargs(pipe)), lambda: type(pipe).__call__(pipe, **call_kwargs(pipe))
    )

    assert refused is not None and str(refused) == REFUSED
    assert threading.current_thread() not in seen  # refused before its backbone ran
    if undisturbed:
        np.testing.assert_array_equal(pixels(output), alone)
    assert "_call_owner" not in vars(pipe)


class Failure(Exception):
    pass


@pytest.mark.parametrize("setup", list(SETUPS))
def test_a_call_that_raised_leaves_nothing_claimed(zil, pipe, setup):
    call = SETUPS[setup](pipe)

    def fail(*_):
        raise Failure()

    handle = pipe.transformer.x_embedder.register_forward_pre_hook(fail)
    with pytest.raises(Failure):
        call(**call_kwargs(pipe))
    handle.remove()
    assert "_call_owner" not in vars(pipe)

    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(pixels(call(**call_kwargs(pipe)))))
    thread.start()
    thread.join(WAIT)
    assert len(outcome) == 1 and outcome[0].shape == (1, SIZE, SIZE, 3)


# A callback that calls the pipeline it is a callback of starts a second call
# inside the first, on the same thread: the call wrappers (a cacher's too),
# which would refuse a loop of themselves, say what happened instead.
REENTERED = (
    r"^The FluxPipeline was called again within its own call: '\w+' was reached again while the call it wraps was "
    r"still running, as from a callback such as callback_on_step_end\. .*do not call it from within its own call"
)


@pytest.mark.parametrize("through", ["same", "pipe.__call__"])
@pytest.mark.parametrize("setup", list(SETUPS))
def test_a_callback_that_calls_its_own_pipeline_is_told_not_to(zil, pipe, setup, through):
    call = SETUPS[setup](pipe)
    alone = pixels(call(**call_kwargs(pipe)))
    again = call if through == "same" else pipe.__call__

    def calls_its_pipeline(pipeline, step, timestep, tensors):
        again(**call_kwargs(pipe))
        return tensors

    with pytest.raises(RuntimeError, match=REENTERED):
        call(**call_kwargs(pipe), callback_on_step_end=calls_its_pipeline)
    assert "_call_owner" not in vars(pipe)
    np.testing.assert_array_equal(pixels(call(**call_kwargs(pipe))), alone)
