"""The resamplers end to end on a tiny Flux pipeline through klast: alone and
after a cacher, batched, saved and loaded, disabled and destroyed."""

import warnings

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
