"""A generation that ends early (an exception in the backbone, or the pipeline's
interrupt flag set from a step-end callback) leaves nothing behind: the next
generation of the same length equals one on a freshly klasted pipeline and
computes exactly the steps its schedule asks for."""

import pytest
import torch

from test_cacher_generation import CASES, klast_quietly

STEPS = 8
STOP_AT = 3
CASES = CASES + [("block_reuse", {"cache_interval": 3, "start_step": 1})]


class BackboneFailure(RuntimeError):
    pass


def interrupt_kwargs(how, runs):
    """Keywords (and a hook on the backbone) that end the next generation early."""
    if how == "interrupt":
        def stop(pipeline, step, timestep, callback_kwargs):
            if step == STOP_AT:
                pipeline._interrupt = True
            return callback_kwargs

        return {"callback_on_step_end": stop}, None
    start = runs.count

    def fail(*_):
        if runs.count - start >= STOP_AT:
            raise BackboneFailure("the backbone failed")

    return {}, runs.layer.register_forward_hook(fail)


def generate(model, call, runs):
    runs.count = 0
    images = model(**call(STEPS)).images
    return images, runs.count


@pytest.mark.parametrize("how", ["raise", "interrupt"])
@pytest.mark.parametrize("name, hp", CASES, ids=[case[0] for case in CASES])
def test_next_generation_after_an_interrupted_one_equals_a_fresh_one(
    zil, make_config, count_runs, pipe_and_call, name, hp, how
):
    import tiny_models

    pipe, call = pipe_and_call
    if name == "block_reuse" and not type(pipe).__name__.startswith("Flux"):
        pytest.skip("the block cacher serves Flux pipelines only")
    model = klast_quietly(zil, pipe, make_config(name, **hp))
    runs = count_runs(pipe)

    extra, hook = interrupt_kwargs(how, runs)
    kwargs = {**call(STEPS), **extra}
    if how == "raise":
        with pytest.raises(BackboneFailure):
            model(**kwargs)
        hook.remove()
    else:
        model(**kwargs)
    images, computed = generate(model, call, runs)

    # The same generation on a pipeline built and klasted afresh.
    flux = type(pipe).__name__.startswith("Flux")
    fresh_pipe = tiny_models.make_tiny_flux_pipeline() if flux else tiny_models.make_tiny_sd_pipeline()
    fresh = klast_quietly(zil, fresh_pipe, make_config(name, **hp))
    reference, reference_computed = generate(fresh, lambda steps: call_kwargs(fresh_pipe, steps),
                                             count_runs(fresh_pipe))
    torch.testing.assert_close(images, reference, rtol=0, atol=0)
    assert computed == reference_computed
    helper = getattr(pipe, "skip_hook", None)
    if helper is not None:
        assert computed == sum(helper.schedule.schedule) < STEPS


def call_kwargs(pipe, steps):
    """The keywords of the 32x32 generation ``pipe_and_call`` gives, for ``pipe``."""
    import tiny_models

    if type(pipe).__name__.startswith("Flux"):
        return tiny_models.flux_call_kwargs(pipe, steps, 32, 32, max_sequence_length=32)
    return tiny_models.sd_call_kwargs(pipe, steps, 32, 32)
