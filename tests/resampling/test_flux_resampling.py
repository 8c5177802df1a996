"""The resamplers end to end on a tiny Flux pipeline through klast: alone and
after a cacher, batched, saved and loaded, disabled and destroyed, called
past the wrapper, with a stage too small to run, and under the denoise
enhancer."""

import warnings

import numpy as np
import pytest
import torch

from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline

SIZE = 64  # a 4 x 4 token grid at full size

RESAMPLERS = [
    ("coarse_first", {}),
    ("coarse_first", {"stages": 3, "scale_factor": 0.25, "downsampling_fraction": 0.6}),
    ("bottleneck", {}),
    ("bottleneck", {"scale_factor": 0.5, "downsampling_fraction": 1.0}),
]
IDS = ["coarse_first", "coarse_first-3", "bottleneck", "bottleneck-all"]


def tokens_at(scale_factor):
    return (int(SIZE * scale_factor) // 16) ** 2


def call(pipe, steps, **extra):
    return flux_call_kwargs(pipe, steps=steps, height=SIZE, width=SIZE, **extra)


@pytest.fixture
def pipe():
    return make_tiny_flux_pipeline(text_encoders=False)


def klast(zil, pipe, cfg):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return zil.klast(pipe, cfg)


@pytest.mark.parametrize("name, hp", RESAMPLERS, ids=IDS)
@pytest.mark.parametrize("steps", [4, 10])
def test_steps_run_at_the_plan_sizes_and_decode_full_size(zil, make_config, count_tokens, pipe, name, hp, steps):
    model = klast(zil, pipe, make_config(resampler=(name, hp)))
    helper = pipe.resampling_helper
    assert helper.enabled and pipe.transformer.forward == helper._wrapped_backbone_call
    counter = count_tokens(pipe)
    images = model(**call(pipe, steps)).images
    assert images.shape == (1, 3, SIZE, SIZE) and torch.isfinite(images).all()
    plan = helper.stage_plan.schedule
    assert len(plan) == steps and plan[-1] == 1.0 and min(plan) < 1.0
    assert counter.tokens == [tokens_at(s) for s in plan]


def test_several_images_per_call(zil, make_config, pipe):
    model = klast(zil, pipe, make_config(resampler=("coarse_first", {})))
    images = model(**call(pipe, 4, num_images_per_prompt=2)).images
    assert images.shape == (2, 3, SIZE, SIZE)
    assert not torch.equal(images[0], images[1])


@pytest.mark.parametrize("cacher", [("periodic", {"cache_interval": 3, "start_step": 1}), ("auto", {"speed_factor": 0.4})])
@pytest.mark.parametrize("name, hp", RESAMPLERS[:3], ids=IDS[:3])
def test_after_a_cacher_the_step_after_every_change_is_computed(zil, make_config, count_tokens, pipe, cacher, name, hp):
    model = klast(zil, pipe, make_config(cacher=cacher, resampler=(name, hp)))
    helper, cache = pipe.resampling_helper, pipe.skip_hook
    assert helper.use_caching and helper.backbone_call == cache._wrapped_backbone_call
    resets = []
    original = helper._reset_caching
    helper._reset_caching = lambda: (resets.append(helper.step), original())
    counter = count_tokens(pipe)
    steps = 10
    images = model(**call(pipe, steps)).images
    assert images.shape == (1, 3, SIZE, SIZE) and torch.isfinite(images).all()
    plan, schedule = helper.stage_plan, cache.schedule.schedule
    changes = [s for s in range(steps) if plan.is_stage_change(s)]
    assert changes and resets == changes
    assert all(schedule[s + 1] == 1 for s in changes)
    assert counter.tokens == [tokens_at(plan[s]) for s in range(steps) if schedule[s]]
    assert len(counter.tokens) < steps


@pytest.mark.parametrize("cacher", [("adaptive", {}), ("auto", {"cache_mode": "midpoint", "speed_factor": 0.4}),
                                    ("periodic", {"cache_mode": "midpoint", "cache_interval": 2, "start_step": 1})],
                         ids=["adaptive", "auto-midpoint", "periodic-midpoint"])
# (a one-token stage would broadcast against any size and hide a mix of sizes)
@pytest.mark.parametrize("name, hp", RESAMPLERS[:2] + [("bottleneck", {"scale_factor": 0.5})], ids=IDS[:3])
def test_what_a_cacher_keeps_across_steps_starts_again_at_every_change(zil, make_config, count_tokens, pipe, cacher,
                                                                       name, hp):
    # The change-driven schedule's latent history and the midpoint helper's
    # record of the scheduler's inputs compare or extrapolate across steps.
    model = klast(zil, pipe, make_config(cacher=cacher, resampler=(name, hp)))
    helper, cache = pipe.resampling_helper, pipe.skip_hook
    counter = count_tokens(pipe)
    steps = 10
    for _ in range(2):
        counter.tokens.clear()
        images = model(**call(pipe, steps)).images
        assert images.shape == (1, 3, SIZE, SIZE) and torch.isfinite(images).all()
        plan, schedule = helper.stage_plan, cache.schedule.schedule
        changes = [s for s in range(steps) if plan.is_stage_change(s)]
        assert changes and all(schedule[s + 1] == 1 for s in changes)
        assert counter.tokens == [tokens_at(plan[s]) for s in range(steps) if schedule[s]]
        if cacher[0] == "adaptive":  # the history holds the last stage's latents only
            history = cache.schedule.prev_latents
            assert len(history) == steps - changes[-1] - 1
            assert {latent.shape[1] for latent in history} == {tokens_at(1.0)}
        else:
            assert cache.scheduler_cache.cache.shape[1] == tokens_at(1.0)


def test_block_cacher_recomputes_blocks_after_a_change_of_size(zil, make_config, count_tokens, pipe):
    cfg = make_config(cacher=("block_reuse", {"cache_interval": 2, "start_step": 1}), resampler=("coarse_first", {}))
    model = klast(zil, pipe, cfg)
    block = pipe.transformer.single_transformer_blocks[0]
    runs = []
    block.norm.register_forward_pre_hook(lambda mod, args: runs.append(args[0].shape[1]))
    images = model(**call(pipe, 6)).images
    assert images.shape == (1, 3, SIZE, SIZE) and torch.isfinite(images).all()
    # 6 steps, 2 of them at half size; the schedule skips steps 2 and 4, but the
    # outputs stored at step 1 are of the half size, so at step 2 the block runs
    assert len(runs) == 5
    assert [pipe.flux_skip_hook.schedule[s] for s in range(6)] == [1, 1, 0, 1, 0, 1]


def test_save_and_load_apply_the_resampler_again(zil, make_config, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = make_tiny_flux_pipeline()  # with its text encoders, so it loads back whole
    cfg = make_config(cacher=("periodic", {}), resampler=("bottleneck", {"scale_factor": 0.5}))
    model = klast(zil, pipe, cfg)
    reference = model(**call(pipe, 6)).images
    model.save_pretrained(str(tmp_path))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path))
    helper = loaded.resampling_helper
    assert helper.enabled and helper.stage_plan.stage_2_scale_factor == 0.5 and helper.use_caching
    torch.testing.assert_close(loaded(**call(pipe, 6)).images, reference)


def test_disable_restores_the_pipeline(zil, make_config, pipe):
    reference = pipe(**call(pipe, 4)).images
    found = (pipe.transformer.forward, pipe.scheduler.step)
    model = klast(zil, pipe, make_config(resampler=("coarse_first", {})))
    assert not torch.equal(model(**call(pipe, 4)).images, reference)
    pipe.resampling_helper.disable()
    assert (pipe.transformer.forward, pipe.scheduler.step) == found
    torch.testing.assert_close(model(**call(pipe, 4)).images, reference)


def test_destroy_with_a_cacher_and_a_resampler(zil, make_config, pipe):
    model = klast(zil, pipe, make_config(cacher=("periodic", {}), resampler=("coarse_first", {})))
    model(**call(pipe, 6))
    cache = pipe.skip_hook
    model.destroy()
    assert not hasattr(pipe, "skip_hook") and not cache.enabled
    assert len(cache.schedule.schedule) == 42


@pytest.mark.parametrize("cacher", [None, ("periodic", {"cache_interval": 3, "start_step": 1}),
                                    ("auto", {"cache_mode": "midpoint"}), ("block_reuse", {})],
                         ids=["alone", "periodic", "auto-midpoint", "block_reuse"])
@pytest.mark.parametrize("name", ["coarse_first", "bottleneck"])
@pytest.mark.parametrize("destroy", [True, False], ids=["destroyed", "kept"])
def test_a_second_klast_replaces_the_resampler(zil, make_config, pipe, name, cacher, destroy):
    groups = {"resampler": (name, {"scale_factor": 0.5})}
    if cacher:
        groups["cacher"] = cacher
    fresh = make_tiny_flux_pipeline(text_encoders=False)
    expected = klast(zil, fresh, make_config(**groups))(**call(fresh, 6)).images

    first = klast(zil, pipe, make_config(**groups))
    torch.testing.assert_close(first(**call(pipe, 6)).images, expected, rtol=0, atol=0)
    earlier = pipe.resampling_helper
    if destroy:
        first.destroy()
    second = klast(zil, pipe, make_config(**groups))
    helper = pipe.resampling_helper
    assert helper is not earlier and helper.enabled and not earlier.enabled
    assert pipe.__call__ == helper._wrapped_pipe_call and pipe.scheduler.step == helper._wrapped_scheduler_step
    assert pipe.progress_bar == helper._wrapped_progress_bar
    beneath, bar_beneath = helper.pipe_call, helper._pipe_progress_bar
    if cacher:  # the cacher's call and bar wrappers, which claim the pipeline at entry and for the loop
        hook = getattr(pipe, "flux_skip_hook" if cacher[0] == "block_reuse" else "skip_hook")
        assert beneath == hook._wrapped_pipe_call and bar_beneath == hook._wrapped_progress_bar
        beneath, bar_beneath = hook.pipe_call, hook._pipe_progress_bar
    # The earlier resampler is not beneath it.
    assert beneath.__func__ is type(pipe).__call__ and bar_beneath.__func__ is type(pipe).progress_bar
    for _ in range(2):
        torch.testing.assert_close(second(**call(pipe, 6)).images, expected, rtol=0, atol=0)
    second.destroy()
    assert "progress_bar" not in vars(pipe)


@pytest.mark.parametrize("cacher, hook_name", [(("periodic", {"cache_interval": 3, "start_step": 1}), "skip_hook"),
                                             (("block_reuse", {}), "flux_skip_hook")], ids=["periodic", "block_reuse"])
def test_a_cacher_switched_off_beneath_the_resampler_leaves_the_resamplers_wrappers_on(
    zil, make_config, pipe, cacher, hook_name
):
    resampler = ("coarse_first", {"scale_factor": 0.5})
    fresh = make_tiny_flux_pipeline(text_encoders=False)
    alone = klast(zil, fresh, make_config(resampler=resampler))(**call(fresh, 6)).images
    model = klast(zil, pipe, make_config(cacher=cacher, resampler=resampler))
    both = model(**call(pipe, 6)).images
    helper, hook = pipe.resampling_helper, getattr(pipe, hook_name)
    hook.disable()
    # The resampler's call and bar wrappers stay on top, and the cacher's beneath them pass calls on.
    assert pipe.__call__ == helper._wrapped_pipe_call and pipe.progress_bar == helper._wrapped_progress_bar
    assert helper._pipe_progress_bar == hook._wrapped_progress_bar
    torch.testing.assert_close(model(**call(pipe, 6)).images, alone, rtol=0, atol=0)
    assert not torch.equal(both, alone)
    model.destroy()
    assert "progress_bar" not in vars(pipe) and "__call__" not in vars(pipe)


@pytest.mark.parametrize("name", ["coarse_first", "bottleneck"])
def test_calls_past_the_wrapper_run_the_plain_pipeline(zil, make_config, pipe, name):
    plain = pipe(**call(pipe, 6)).images
    model = klast(zil, pipe, make_config(resampler=(name, {"scale_factor": 0.5})))
    # The class's own call, before and after a resampled call, and after destroy.
    assert torch.equal(pipe(**call(pipe, 6)).images, plain)
    assert not torch.equal(model(**call(pipe, 6)).images, plain)
    assert torch.equal(pipe(**call(pipe, 6)).images, plain)
    model.destroy()
    assert torch.equal(pipe(**call(pipe, 6)).images, plain)


def test_a_resampled_call_that_fails_leaves_the_next_direct_call_plain(zil, make_config, pipe):
    plain = pipe(**call(pipe, 6)).images
    model = klast(zil, pipe, make_config(resampler=("coarse_first", {})))

    def stop(pipeline, step, timestep, callback_kwargs):
        if step == 1:
            raise RuntimeError("stopped")
        return callback_kwargs

    with pytest.raises(RuntimeError, match="stopped"):
        model(**call(pipe, 6, callback_on_step_end=stop))
    assert not pipe.resampling_helper.in_call
    assert torch.equal(pipe(**call(pipe, 6)).images, plain)


def test_after_a_cacher_a_direct_call_is_the_cached_pipeline(zil, make_config, pipe):
    cacher = ("periodic", {"cache_interval": 3, "start_step": 1})
    cached_only = make_tiny_flux_pipeline(text_encoders=False)
    klast(zil, cached_only, make_config(cacher=cacher))
    expected = cached_only(**call(cached_only, 6)).images
    model = klast(zil, pipe, make_config(cacher=cacher, resampler=("coarse_first", {})))
    model(**call(pipe, 6))
    forced = list(pipe.skip_hook.schedule.schedule)
    assert torch.equal(pipe(**call(pipe, 6)).images, expected)
    # The cache schedule follows its own rule again: no step is forced for a change of size.
    assert pipe.skip_hook.schedule.schedule == cached_only.skip_hook.schedule.schedule != forced


def test_a_stage_below_one_token_is_refused_before_the_backbone_runs(zil, make_config, count_tokens, pipe):
    model = klast(zil, pipe, make_config(resampler=("coarse_first", {"scale_factor": 0.1})))
    counter = count_tokens(pipe)
    message = (r"^Resampling stage 1 \(steps 0 to 2, scale factor 0\.1\) would leave the output at 0 x 0 tokens; "
               r"FluxPipeline needs at least 1 x 1 tokens in every stage")
    with pytest.raises(ValueError, match=message):
        model(**flux_call_kwargs(pipe, steps=8, height=128, width=128))
    assert counter.tokens == [] and pipe.resampling_helper.geometry_base.latent is None
    # At 160 pixels the first stage has one token.
    images = model(**flux_call_kwargs(pipe, steps=8, height=160, width=160)).images
    assert images.shape == (1, 3, 160, 160) and counter.tokens == [1] * 3 + [100] * 5


@pytest.fixture
def flux_from_disk(tmp_path):
    """A tiny Flux with its text encoders, loaded from a checkpoint folder (the denoise enhancer's refiner
    is built from it)."""
    from diffusers import DiffusionPipeline

    make_tiny_flux_pipeline().save_pretrained(tmp_path / "checkpoint")
    pipe = DiffusionPipeline.from_pretrained(tmp_path / "checkpoint", local_files_only=True)
    pipe.set_progress_bar_config(disable=True)
    return pipe


@pytest.mark.parametrize("name", ["coarse_first", "bottleneck"])
def test_the_denoise_enhancer_refines_a_resampled_image(zil, make_config, flux_from_disk, tmp_path, name):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = flux_from_disk
    cfg = make_config(resampler=(name, {"scale_factor": 0.5}), enhancer=("img2img_denoise", {"strength": 0.5}))
    model = klast(zil, pipe, cfg)
    kwargs = lambda: call(pipe, 6, output_type="pil", max_sequence_length=16)  # noqa: E731
    (refined,) = model(**kwargs()).images

    # The resampled generation, then the refiner's own plain pass over its image.
    helper, same = pipe.denoise_helper, kwargs()
    (generated,) = helper.original_pipe_call(**same).images
    (expected,) = helper.refiner(image=generated, strength=0.5, **same).images
    np.testing.assert_array_equal(np.asarray(refined), np.asarray(expected))

    model.save_pretrained(str(tmp_path / "saved"))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert loaded.klast_config.reapply_after_load == {"resampler": name, "enhancer": "img2img_denoise"}
    (again,) = loaded(**kwargs()).images
    np.testing.assert_array_equal(np.asarray(again), np.asarray(refined))
