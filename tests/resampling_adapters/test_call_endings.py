"""However a resampled call ends (it returns, raises, or the pipeline's
interrupt flag stops it), the pipeline is left as a plain one would be: the
scheduler keeps the shift it was loaded with, and the next call is unaffected."""

import pytest
import torch

STEPS = 4
SIZE = 64
# Steps 0 and 1 at half size, 2 and 3 at full size.
HALF_FIRST = {"scale_factor": 0.5, "downsampling_fraction": 0.5}


class Stop(Exception):
    pass


def interrupt_at(step):
    """A step-end callback that stops the generation after ``step``, as diffusers documents."""

    def callback(pipeline, i, timestep, callback_kwargs):
        if i == step:
            pipeline._interrupt = True
        return callback_kwargs

    return callback


def raise_at(step):
    def callback(pipeline, i, timestep, callback_kwargs):
        if i == step:
            raise Stop
        return callback_kwargs

    return callback


@pytest.fixture
def klast_with(config):
    from velta_zil import klast

    def apply(pipe, resampler="coarse_first", cacher=None, **hp):
        return klast(pipe, config(resampler, cacher=cacher, **(hp or HALF_FIRST)))

    return apply


def scheduler_state(pipe):
    return pipe.scheduler.shift, dict(pipe.scheduler.config)


@pytest.mark.parametrize("family", ["wan", "hunyuan"])
def test_the_scheduler_shift_is_given_back_however_the_call_ends(family_pipe, klast_with, family):
    pipe, call, output = family_pipe(family)
    loaded = scheduler_state(pipe)
    model = klast_with(pipe)

    model(**call(STEPS, SIZE, SIZE))
    assert scheduler_state(pipe) == loaded
    model(**call(STEPS, SIZE, SIZE, callback_on_step_end=interrupt_at(0)))
    assert scheduler_state(pipe) == loaded
    # Raised in the full-size stage, whose shift is 2 higher.
    with pytest.raises(Stop):
        model(**call(STEPS, SIZE, SIZE, callback_on_step_end=raise_at(2)))
    assert scheduler_state(pipe) == loaded

    # The pipeline called plainly afterwards denoises on a fresh one's schedule.
    model.destroy()
    after = getattr(type(pipe).__call__(pipe, **call(STEPS, SIZE, SIZE)), output)
    fresh, fresh_call, _ = family_pipe(family)
    torch.testing.assert_close(after, getattr(fresh(**fresh_call(STEPS, SIZE, SIZE)), output), rtol=0, atol=0)


def as_array(output):
    """An output of any form (tensor, array, PIL images, nested lists of them) as one array."""
    import numpy as np
    from PIL import Image

    if isinstance(output, torch.Tensor):
        return output.numpy()
    if isinstance(output, Image.Image):
        return np.asarray(output)
    if isinstance(output, list):
        return np.stack([as_array(item) for item in output])
    return output


def form(output):
    return type(output).__name__, as_array(output).shape


# family, resampler and its settings, steps, the step after which the run is
# interrupted (its latent then at a reduced size), cacher, further call keywords
PERIODIC = ("periodic", {"cache_interval": 2, "start_step": 1})
INTERRUPTED = {
    "flux": ("coarse_first", HALF_FIRST, 4, 0, None, {"output_type": "latent"}),
    "kontext": ("coarse_first", HALF_FIRST, 4, 0, None, {}),
    # Step 0 at full size, the change of size right after it.
    "qwen": ("bottleneck", HALF_FIRST, 10, 0, None, {}),
    "hidream": ("coarse_first", HALF_FIRST, 4, 0, None, {"output_type": "np"}),
    "wan": ("bottleneck", HALF_FIRST, 10, 3, None, {"return_dict": False}),
    "wan_i2v": ("coarse_first", HALF_FIRST, 4, 0, None, {"output_type": "latent"}),
    "hunyuan": ("coarse_first", HALF_FIRST, 4, 0, None, {"output_type": "pil"}),
    # Stopped in the middle stage (0.625) of three.
    "flux-3-stages-cached": ("coarse_first", {"stages": 3, "scale_factor": 0.25, "downsampling_fraction": 0.6}, 10,
                             4, PERIODIC, {}),
    "flux-bottleneck-cached": ("bottleneck", HALF_FIRST, 10, 2, ("auto", {}), {}),
}


@pytest.mark.parametrize("case", list(INTERRUPTED))
def test_an_interrupted_call_returns_the_asked_size_and_the_next_call_is_unaffected(family_pipe, klast_with, case):
    family = case.split("-")[0]
    resampler, hp, steps, stop_at, cacher, extra = INTERRUPTED[case]

    def run(model, pipe_output, **more):
        out = model(**call(steps, SIZE, SIZE, **extra, **more))
        return out[0] if extra.get("return_dict") is False else getattr(out, pipe_output)

    # What the plain pipeline returns when interrupted there; then the same
    # pipeline klasted gives the reference for a call after an interrupted one.
    fresh, call, output = family_pipe(family)
    plain = run(fresh, output, callback_on_step_end=interrupt_at(stop_at))
    reference = run(klast_with(fresh, resampler, cacher, **hp), output)

    pipe, call, output = family_pipe(family)
    model = klast_with(pipe, resampler, cacher, **hp)
    stopped = run(model, output, callback_on_step_end=interrupt_at(stop_at))
    assert pipe.resampling_helper.stage_plan[stop_at + 1] < 1.0
    assert form(stopped) == form(plain)
    assert torch.isfinite(torch.as_tensor(as_array(stopped), dtype=torch.float32)).all()
    if extra.get("output_type") == "latent":
        # Noised everywhere: no part of the full-size grid left as padding.
        assert (as_array(stopped) != 0).all()
    after = run(model, output)
    torch.testing.assert_close(as_array(after), as_array(reference), rtol=0, atol=0)


def test_a_diffusers_callback_object_keeps_its_tensor_inputs_when_it_interrupts(family_pipe, klast_with):
    from diffusers.callbacks import PipelineCallback

    seen = []

    class StopAtFirstStep(PipelineCallback):
        tensor_inputs = ["prompt_embeds"]

        def callback_fn(self, pipeline, step_index, timestep, callback_kwargs):
            seen.append(sorted(callback_kwargs))
            pipeline._interrupt = True
            return callback_kwargs

    # Wan hands a callback object the inputs it names; the latent the run
    # stopped on then comes from the scheduler step, not from the callback.
    pipe, call, output = family_pipe("wan")
    model = klast_with(pipe)
    frames = getattr(model(**call(STEPS, SIZE, SIZE, callback_on_step_end=StopAtFirstStep())), output)
    assert seen == [["prompt_embeds"]]
    assert frames.shape[-2:] == (SIZE, SIZE) and torch.isfinite(frames).all()
