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
