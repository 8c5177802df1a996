"""FluxCacheHelper: block wrapping, step counting, serving stored block outputs, set_params and the accessors."""
import gc
import weakref

import pytest
import torch

from block_helpers import TransformerDriver, expected_computed, interval_factory
from tiny_models import flux_call_kwargs, within_pipeline_call
from velta_zil.algorithms.block_reuse import FluxCacheHelper


def blocks(pipe):
    t = pipe.transformer
    return list(t.transformer_blocks) + list(t.single_transformer_blocks)


def enabled_helper(pipe, factory=None):
    helper = FluxCacheHelper(model=pipe, scheduler=factory or interval_factory())
    pipe._test_helper = helper
    helper.enable()
    return helper


class CountingFactory:
    """A schedule factory that records the step counts it was called with."""

    def __init__(self, make):
        self.make = make
        self.calls = []

    def __call__(self, n):
        self.calls.append(n)
        return self.make(n)


# ---------------------------------------------------------------- lifecycle


def test_construction_wraps_nothing_and_builds_a_50_step_schedule(pipe):
    factory = CountingFactory(interval_factory())
    forwards = [pipe.transformer.forward] + [b.forward for b in blocks(pipe)]
    helper = FluxCacheHelper(pipe, factory)
    assert factory.calls == [50]
    assert helper.model is pipe and helper.scheduler is factory
    assert (helper.num_steps, helper.cur_timestep, len(helper.schedule)) == (50, 0, 50)
    assert helper.original_transformer_forward is None
    assert helper.function_dicts[0] is helper.original_transformer_blocks_forward
    assert helper.function_dicts[1] is helper.original_single_blocks_forward
    assert helper.function_dicts == [[], []]
    assert helper.cache_transformer == {} and helper.cache_single == {}
    assert [pipe.transformer.forward] + [b.forward for b in blocks(pipe)] == forwards


def test_enable_wraps_with_metadata_and_disable_restores(pipe, helper, driver):
    original = pipe.transformer.forward
    originals = [b.forward for b in blocks(pipe)]
    helper.enable()
    wrapper = pipe.transformer.forward
    assert wrapper != original
    assert wrapper.__wrapped__ == original
    assert wrapper.__name__ == "forward" and wrapper.__qualname__ == "FluxTransformer2DModel.forward"
    assert helper.original_transformer_forward == original
    assert [b.forward.__wrapped__ for b in blocks(pipe)] == originals
    n_double = len(pipe.transformer.transformer_blocks)
    assert helper.original_transformer_blocks_forward == originals[:n_double]
    assert helper.original_single_blocks_forward == originals[n_double:]

    driver.set_timesteps(3)
    driver(2)
    assert helper.cache_transformer and helper.cache_single
    helper.disable()
    assert pipe.transformer.forward == original
    assert [b.forward for b in blocks(pipe)] == originals
    assert (helper.num_steps, helper.cur_timestep, len(helper.schedule)) == (50, 0, 50)
    assert helper.cache_transformer == {} and helper.cache_single == {}


def test_disable_of_a_never_enabled_helper_only_resets(pipe, helper):
    helper.cur_timestep = 7
    helper.cache_single[0] = "kept?"
    instance_attrs = [vars(m).get("forward") for m in [pipe.transformer] + blocks(pipe)]
    helper.disable()
    assert [vars(m).get("forward") for m in [pipe.transformer] + blocks(pipe)] == instance_attrs
    assert (helper.cur_timestep, helper.cache_single) == (0, {})


def test_second_enable_does_nothing(pipe, driver):
    original = pipe.transformer.forward
    originals = [b.forward for b in blocks(pipe)]
    helper = enabled_helper(pipe)
    wrappers = [pipe.transformer.forward] + [b.forward for b in blocks(pipe)]
    driver.set_timesteps(4)
    driver(2)
    helper.enable()
    # no re-wrapping, no reset: the run goes on at step 2
    assert [pipe.transformer.forward] + [b.forward for b in blocks(pipe)] == wrappers
    assert len(helper.original_transformer_blocks_forward) == len(pipe.transformer.transformer_blocks)
    assert helper.cur_timestep == 2 and helper.cache_transformer
    driver(1)
    assert helper.cur_timestep == 3  # one step per call, not two
    helper.disable()
    assert pipe.transformer.forward == original
    assert [b.forward for b in blocks(pipe)] == originals


def test_enable_after_disable_wraps_again(pipe, driver, block_log):
    original = pipe.transformer.forward
    helper = enabled_helper(pipe)
    helper.disable()
    helper.enable()
    driver.set_timesteps(4)
    driver(4)
    assert block_log.steps() == [0, 1, 2]
    helper.disable()
    assert pipe.transformer.forward == original


def test_pipeline_with_helper_installed_is_collectable():
    from tiny_models import make_tiny_flux_pipeline

    pipe = make_tiny_flux_pipeline(text_encoders=False)
    enabled_helper(pipe)
    ref = weakref.ref(pipe)
    del pipe
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- steps and serving


def test_28_step_run_computes_the_periodic_steps_and_serves_the_rest(pipe, block_log):
    helper = enabled_helper(pipe)
    factory_calls = CountingFactory(helper.scheduler)
    helper.scheduler = factory_calls
    images = pipe(**flux_call_kwargs(pipe, steps=28)).images
    assert images.shape == (1, 3, 32, 32) and torch.isfinite(images).all()
    assert factory_calls.calls == [28]  # rebuilt once, inside the first call
    computed = expected_computed(2, 2, 28)
    assert computed[:4] == [0, 1, 2, 4] and computed[-2:] == [26, 27]
    assert block_log.steps() == computed
    assert (helper.num_steps, helper.cur_timestep) == (28, 28)
    # a served step hands back the very object the block returned on the latest computed step
    for key, outputs in block_log.outputs.items():
        assert len(outputs) == 28
        for step in range(28):
            if step not in computed:
                assert outputs[step] is outputs[step - 1]
            else:
                assert outputs[step] is not outputs[step - 1] or step == 0
    last = block_log.outputs[("single", 0)][-1]
    assert helper.cache_single[0] is last


def test_true_cfg_counts_steps_and_serves_each_branch_its_own_blocks(pipe, block_log):
    helper = enabled_helper(pipe)
    pipe(**flux_call_kwargs(pipe, steps=8, true_cfg=True))
    computed = expected_computed(2, 2, 8)
    # conditional and unconditional pass of every computed step, none of a served one
    assert block_log.steps() == [s for s in computed for _ in range(2)]
    assert helper.cur_timestep == 8
    for outputs in block_log.outputs.values():
        cond, uncond = outputs[0::2], outputs[1::2]
        for step in range(1, 8):
            assert (cond[step] is cond[step - 1]) == (uncond[step] is uncond[step - 1]) == (step not in computed)
            assert uncond[step] is not cond[step - 1]


def test_a_repeated_sigma_is_two_steps_where_the_pipeline_keeps_no_current_timestep(pipe, block_log):
    """Flux image-to-image marks its steps by its scheduler's index alone; the repeated sigma leaves the latent as
    it was, so the second step's call is the first's again."""
    from diffusers import FluxImg2ImgPipeline

    img2img = FluxImg2ImgPipeline(**pipe.components)
    img2img.set_progress_bar_config(disable=True)
    helper = pipe._test_helper = enabled_helper(img2img)  # the block log reads it from `pipe`
    sigmas = [1.0, 0.9, 0.8, 0.8, 0.6, 0.5, 0.4, 0.4, 0.2, 0.1]
    image = torch.rand(1, 3, 32, 32, generator=torch.Generator().manual_seed(3))
    img2img(**flux_call_kwargs(img2img, steps=10, image=image, strength=1.0, sigmas=sigmas))
    assert block_log.steps() == expected_computed(2, 2, 10)
    assert helper.cur_timestep == 10


# Steps of direct transformer calls, each a list of the branches it makes; the
# steps whose blocks computed (once per call that computed).
BRANCH_PLANS = {
    "unconditional pass from step 3 on": (
        [["cond"]] * 3 + [["cond", "uncond"]] * 3, [0, 1, 2, 3, 4, 4]),
    "batch of two from step 3 on": ([["cond"]] * 3 + [["cond2"]] * 3, [0, 1, 2, 3, 4]),
    "unconditional pass on every step": ([["cond", "uncond"]] * 6, [0, 0, 1, 1, 2, 2, 4, 4]),
}


@pytest.mark.parametrize("plan, computed", BRANCH_PLANS.values(), ids=BRANCH_PLANS.keys())
def test_a_call_is_served_only_what_a_call_like_it_computed(pipe, driver, block_log, plan, computed):
    helper = enabled_helper(pipe)
    driver.set_timesteps(8)  # computes steps 0, 1, 2, 4, 6, 7
    inputs = driver.branches()
    calls = []
    for step, names in enumerate(plan):
        results = driver.step(step, [inputs[n] for n in names])
        assert [r.shape[0] for r in results] == [inputs[n]["hidden_states"].shape[0] for n in names]
        calls += [(step, n) for n in names]
    assert block_log.steps() == computed
    assert helper.cur_timestep == len(plan)
    for outputs in block_log.outputs.values():
        for i, (step, name) in enumerate(calls):
            earlier = [j for j in range(i) if calls[j][1] == name]
            served = bool(earlier) and step not in expected_computed(2, 2, 8)
            # a served call gets the outputs of its own branch's latest call, and no other
            assert all((outputs[i] is outputs[j]) == (served and j == earlier[-1]) for j in range(i))


def test_failed_branch_call_leaves_the_step_where_it_was(pipe, driver, block_log):
    helper = enabled_helper(pipe)
    driver.set_timesteps(8)
    inputs = driver.branches()
    driver.step(0, [inputs["cond"], inputs["uncond"]])
    driver.step(1, [inputs["cond"]])
    real = helper.original_single_blocks_forward[0]

    def broken(*args, **kwargs):
        raise ValueError("block failed")

    helper.original_single_blocks_forward[0] = broken
    with pytest.raises(ValueError, match="block failed"):
        driver.step(1, [inputs["uncond"]])
    assert helper.cur_timestep == 2
    helper.original_single_blocks_forward[0] = real
    driver.step(1, [inputs["uncond"]])  # still step 1's second branch
    driver.step(2, [inputs["cond"]])
    assert helper.cur_timestep == 3
    assert block_log.computed[("single", 1)] == [0, 0, 1, 1, 2]


def test_next_run_restarts_the_counter_and_overwrites_stored_outputs(pipe, driver, block_log):
    helper = enabled_helper(pipe)
    driver.set_timesteps(4)
    driver(4)
    first_run = dict(helper.cache_transformer)
    block_log.clear()
    driver(4)
    assert block_log.steps() == [0, 1, 2]
    assert all(helper.cache_transformer[i] is not first_run[i] for i in first_run)
    block_log.clear()
    driver.set_timesteps(7)  # another step count: restart, schedule for 7 steps
    driver(7)
    assert block_log.steps() == expected_computed(2, 2, 7) == [0, 1, 2, 4, 6]
    assert (helper.num_steps, len(helper.schedule)) == (7, 7)


@pytest.mark.parametrize("end", ["raise", "interrupt"])
def test_run_ended_early_is_dropped_when_the_next_run_opens(pipe, block_log, end):
    helper = enabled_helper(pipe, interval_factory(cache_interval=3, start_step=1))

    def stop(pipeline, step, timestep, callback_kwargs):
        if step == 2:
            if end == "raise":
                raise RuntimeError("stopped")
            pipeline._interrupt = True
        return callback_kwargs

    if end == "raise":
        with pytest.raises(RuntimeError, match="stopped"):
            pipe(**flux_call_kwargs(pipe, steps=8, callback_on_step_end=stop))
    else:
        pipe(**flux_call_kwargs(pipe, steps=8, callback_on_step_end=stop))
    assert helper.cur_timestep == 3 and helper.cache_single
    block_log.clear()
    # same step count: the next run starts at entry 0 with nothing stored
    out = pipe(**flux_call_kwargs(pipe, steps=8)).images
    assert block_log.steps() == expected_computed(3, 1, 8) == [0, 1, 4, 7]
    assert helper.cur_timestep == 8
    helper.disable()
    fresh = enabled_helper(pipe, interval_factory(cache_interval=3, start_step=1))
    assert torch.equal(pipe(**flux_call_kwargs(pipe, steps=8)).images, out)
    assert fresh.cur_timestep == 8


def test_finished_run_wraps_around_by_counting(pipe, block_log):
    helper = enabled_helper(pipe, interval_factory(cache_interval=3, start_step=1))
    pipe(**flux_call_kwargs(pipe, steps=8))
    stored = helper.cache_single
    block_log.clear()
    pipe(**flux_call_kwargs(pipe, steps=8))
    assert block_log.steps() == [0, 1, 4, 7] and helper.cache_single is stored
    helper.disable()
    assert "progress_bar" not in vars(pipe)


def test_failing_block_stores_nothing_and_the_call_does_not_count(pipe, driver):
    helper = enabled_helper(pipe)
    driver.set_timesteps(4)
    driver(1)
    stored = helper.cache_single[1]

    def broken(*args, **kwargs):
        raise ValueError("block failed")

    # the wrapper looks its forward up by index at call time
    real = helper.original_single_blocks_forward[1]
    helper.original_single_blocks_forward[1] = broken
    with pytest.raises(ValueError, match="block failed"):
        driver(1)
    assert helper.cur_timestep == 1 and helper.cache_single[1] is stored
    helper.original_single_blocks_forward[1] = real
    driver(1)
    assert helper.cur_timestep == 2 and helper.cache_single[1] is not stored


def test_a_transformer_call_that_needs_its_graph_counts_no_step_and_its_blocks_store_nothing(pipe, driver, block_log):
    from tiny_models import make_tiny_flux_pipeline

    plain_pipe = make_tiny_flux_pipeline(text_encoders=False)
    plain_driver, plain_helper = TransformerDriver(plain_pipe), enabled_helper(plain_pipe)
    helper = enabled_helper(pipe)
    for d in (driver, plain_driver):
        d.set_timesteps(8)
    cond = driver.branches()["cond"]

    def stored():
        return [(key, id(value)) for cache in (helper.cache_transformer, helper.cache_single)
                for key, value in cache.items()]

    def graph_call(step):
        # Attend-and-Excite's way: grad on, a latent that requires it, and the loop differentiates the output.
        before = stored()
        latent = cond["hidden_states"].clone().requires_grad_(True)
        with torch.enable_grad(), within_pipeline_call(pipe):
            out = pipe.transformer(**dict(cond, hidden_states=latent, timestep=torch.tensor([1.0 - step / 100])))[0]
        out.sum().backward()
        assert latent.grad is not None and latent.grad.abs().sum() > 0
        assert stored() == before

    outputs, plain = [], []
    for step in range(8):
        graph_call(step)
        outputs += driver.step(step, [cond])
        graph_call(step)
        plain += plain_driver.step(step, [plain_driver.branches()["cond"]])
    assert all(torch.equal(a, b) for a, b in zip(outputs, plain, strict=True))
    assert helper.cur_timestep == plain_helper.cur_timestep == 8
    # Every block of the 16 graph calls computed, beside those of the planned steps.
    assert len(block_log.steps()) == len(expected_computed(2, 2, 8)) + 16


def test_timestep_count_change_mid_run_restarts_without_emptying(pipe, driver, block_log):
    helper = enabled_helper(pipe)
    driver.set_timesteps(10)
    driver(4)
    kept = dict(helper.cache_single)
    block_log.clear()
    driver.set_timesteps(8)
    driver(1)
    assert (helper.num_steps, len(helper.schedule), helper.cur_timestep) == (8, 8, 1)
    assert block_log.steps() == [0]
    assert set(helper.cache_single) == set(kept)


def test_schedule_of_the_wrong_length_is_rebuilt_at_every_call(pipe, driver):
    factory = CountingFactory(lambda n: [1] * (n + 1))
    helper = enabled_helper(pipe, factory)
    driver.set_timesteps(3)
    driver(3)
    assert factory.calls == [50, 50, 3, 3, 3]


def test_block_called_after_a_complete_run_raises_the_schedule_index_error_within_a_call(pipe, driver):
    helper = enabled_helper(pipe)
    driver.set_timesteps(3)
    driver(3)
    assert helper.cur_timestep == 3
    block = pipe.transformer.single_transformer_blocks[0]
    inputs = dict(hidden_states=torch.zeros(1, 4, 32), encoder_hidden_states=torch.zeros(1, 8, 32),
                  temb=torch.zeros(1, 32))
    with within_pipeline_call(pipe), pytest.raises(IndexError, match="Index 3 out of bounds for schedule of length 3"):
        block(**inputs)
    # Outside the pipeline's calls the block is the plain one, and nothing is stored.
    stored = dict(helper.cache_single)
    assert torch.equal(block(**inputs)[1], type(block).forward(block, **inputs)[1])
    assert helper.cache_single == stored and helper.cur_timestep == 3


def test_skipped_step_with_nothing_stored_computes_the_block(pipe, driver, block_log):
    # a schedule that skips every step: only the first call finds nothing stored
    helper = enabled_helper(pipe, lambda n: [0] * n)
    driver.set_timesteps(3)
    first, second = driver(2)
    assert block_log.steps() == [0]
    assert torch.equal(first, second)
    for key, outputs in block_log.outputs.items():
        assert outputs[0] is not None and outputs[1] is outputs[0]
    # stored outputs dropped mid-run (reset_states, as enable would do): the next skip computes again
    helper.cache_transformer.clear()
    helper.cache_single.clear()
    driver(1)
    assert block_log.steps() == [0, 2]


# ---------------------------------------------------------------- set_params


@pytest.mark.parametrize(
    "kwargs, error, keywords",
    [
        ({}, "Either cache_interval or start_step must be provided.", {"cache_interval": 2, "start_step": 2}),
        ({"cache_interval": 0}, "cache_interval must be at least 1.", {"cache_interval": 2, "start_step": 2}),
        (
            {"cache_interval": 3, "start_step": -1},
            "start_step must be non-negative.",
            {"cache_interval": 3, "start_step": 2},
        ),
    ],
)
def test_set_params_errors(helper, kwargs, error, keywords):
    schedule = helper.schedule
    with pytest.raises(ValueError) as info:
        helper.set_params(**kwargs)
    assert str(info.value) == error
    assert helper.scheduler.keywords == keywords
    assert helper.schedule is schedule


def test_set_params_rewrites_the_factory_and_rebuilds_for_the_current_step_count(pipe, driver):
    helper = enabled_helper(pipe)
    driver.set_timesteps(12)
    driver(3)
    stored = dict(helper.cache_transformer)
    helper.set_params(start_step=4)
    assert helper.scheduler.keywords == {"cache_interval": 2, "start_step": 4}
    assert list(helper.schedule.schedule) == [1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1]
    assert helper.cur_timestep == 3 and helper.cache_transformer == stored
    helper.set_params(2.9, None)
    assert helper.scheduler.keywords["cache_interval"] == 2 and type(helper.scheduler.keywords["cache_interval"]) is int


@pytest.mark.parametrize("kwargs", [{"cache_interval": "3"}, {"start_step": [1]}, {"cache_interval": 2, "start_step": "x"}])
def test_set_params_refuses_non_numbers_before_any_change(helper, kwargs):
    with pytest.raises(TypeError):
        helper.set_params(**kwargs)
    assert helper.scheduler.keywords == {"cache_interval": 2, "start_step": 2}


# ---------------------------------------------------------------- accessors


def test_cache_accessors(helper):
    assert helper.retrieve_cache_transformer(0) is None and helper.retrieve_cache_single(0) is None
    img, txt = torch.ones(1), torch.zeros(1)
    helper.save_cache_transformer(1.0, img, txt)
    stored = helper.retrieve_cache_transformer(1)
    assert type(stored) is tuple and stored[0] is img and stored[1] is txt
    assert list(helper.cache_transformer) == [1]
    helper.save_cache_single(True, img)
    assert helper.retrieve_cache_single(1) is img
    with pytest.raises(TypeError):
        helper.save_cache_single("1", img)


class Pair(tuple):
    pass


@pytest.mark.parametrize("value", [torch.ones(1), Pair((1, 2)), None])
def test_retrieve_cache_transformer_refuses_a_stored_non_tuple(helper, value):
    helper.cache_transformer[0] = value
    with pytest.raises(TypeError):
        helper.retrieve_cache_transformer(0)
