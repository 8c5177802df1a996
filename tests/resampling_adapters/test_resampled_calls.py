"""Resampled generations through `klast` on a tiny pipeline of every family:
the early (coarse_first) or middle (bottleneck) steps reach the transformer at
the reduced size, the output has the full size, a cacher applied first
computes the step after every change, the result survives disable, save,
load and destroy, and a stage too small for the family is refused."""

import math

import pytest
import torch

FAMILIES = ["kontext", "qwen", "hidream", "wan", "wan_i2v", "hunyuan"]
# The transformer's first layer, which sees only the calls that really run,
# with the latent the resampler's rewriting produced.
INPUT_LAYER = {"kontext": "x_embedder", "qwen": "img_in", "hidream": "x_embedder", "wan": "patch_embedding",
               "wan_i2v": "patch_embedding", "hunyuan": "x_embedder"}

STEPS = 4
SIZE = 64


def latent_cells(family, shape):
    """Spatial size of a backbone input: packed tokens, or latent frames x rows x columns."""
    if family in ("kontext", "qwen", "hidream"):
        return shape[1]
    return math.prod(shape[2:])


class InputSizes:
    def __init__(self, pipe, family):
        self.sizes = []
        layer = getattr(pipe.transformer, INPUT_LAYER[family])
        layer.register_forward_pre_hook(lambda m, args: self.sizes.append(latent_cells(family, args[0].shape)))


def plain_run(family_pipe, family, steps=STEPS):
    """Input sizes and output of an ordinary call of a fresh pipeline."""
    pipe, call, output = family_pipe(family)
    seen = InputSizes(pipe, family)
    out = getattr(pipe(**call(steps, SIZE, SIZE)), output)
    return seen.sizes, out


# Which steps run at the reduced size: coarse_first gives the first half of 4
# steps; bottleneck with a fraction of 0.5 on 10 steps keeps one full-size
# step before the five reduced ones.
PLANS = {
    "coarse_first": ({"scale_factor": 0.5, "downsampling_fraction": 0.5}, [True, True, False, False]),
    "bottleneck": ({"scale_factor": 0.5, "downsampling_fraction": 0.5}, [False] + [True] * 5 + [False] * 4),
}


@pytest.mark.parametrize("resampler", list(PLANS))
@pytest.mark.parametrize("family", FAMILIES)
def test_reduced_steps_and_full_size_output(family_pipe, config, family, resampler):
    from velta_zil import klast

    hp, reduced_steps = PLANS[resampler]
    steps = len(reduced_steps)
    full_sizes, reference = plain_run(family_pipe, family, steps)
    calls_per_step = len(full_sizes) // steps
    full = full_sizes[0]

    pipe, call, output = family_pipe(family)
    seen = InputSizes(pipe, family)
    model = klast(pipe, config(resampler, **hp))
    out = getattr(model(**call(steps, SIZE, SIZE)), output)

    assert out.shape == reference.shape and torch.isfinite(out).all()
    assert len(seen.sizes) == len(full_sizes)
    per_step = [seen.sizes[i * calls_per_step:(i + 1) * calls_per_step] for i in range(steps)]
    for reduced, sizes in zip(reduced_steps, per_step):
        # Half the height and width: a quarter of the cells (the video latent
        # keeps its frames); Kontext's reference tokens shrink with them.
        assert sizes == [full // 4 if reduced else full] * calls_per_step
    # A second call starts again from the reduced size.
    seen.sizes.clear()
    again = getattr(model(**call(steps, SIZE, SIZE)), output)
    assert torch.equal(again, out) and len(seen.sizes) == len(full_sizes)


@pytest.mark.parametrize("family", FAMILIES)
def test_after_a_cacher_the_step_after_each_change_is_computed(family_pipe, config, family):
    from velta_zil import klast

    full_sizes, reference = plain_run(family_pipe, family)
    calls_per_step = len(full_sizes) // STEPS
    full = full_sizes[0]

    pipe, call, output = family_pipe(family)
    seen = InputSizes(pipe, family)
    # The periodic cacher alone would serve steps 2 and 3 from its cache.
    cfg = config("coarse_first", cacher=("periodic", {"cache_interval": 4, "start_step": 0}),
                 scale_factor=0.5, downsampling_fraction=0.5)
    model = klast(pipe, cfg)
    resets = []
    for cache in pipe.skip_hook.cache_list[:calls_per_step]:
        original = cache.reset
        cache.reset = lambda original=original: (resets.append(pipe.resampling_helper.step), original())[1]
    out = getattr(model(**call(STEPS, SIZE, SIZE)), output)

    assert out.shape == reference.shape and torch.isfinite(out).all()
    assert list(pipe.skip_hook.schedule.schedule) == [1, 0, 1, 0]
    # Step 0 at the reduced size, step 2 (the first at full size) computed
    # although the cacher's own plan skips it; steps 1 and 3 from the cache.
    assert seen.sizes == [full // 4] * calls_per_step + [full] * calls_per_step
    # Every cache in use was emptied once at the change, in the scheduler step
    # of step 1 (besides the cacher's own reset as the run starts).
    assert resets.count(1) == calls_per_step and set(resets) == {0, 1}


@pytest.mark.parametrize("family", FAMILIES)
def test_disable_restores_the_pipeline(family_pipe, config, family):
    from velta_zil import klast

    pipe, call, output = family_pipe(family)
    before = (pipe.__dict__.get("__call__"), pipe.transformer.__dict__.get("forward"),
              pipe.scheduler.__dict__.get("step"))
    model = klast(pipe, config("bottleneck", scale_factor=0.5, downsampling_fraction=0.5))
    model(**call(STEPS, SIZE, SIZE))
    pipe.resampling_helper.disable()

    def installed(owner, name):
        value = owner.__dict__.get(name)
        return getattr(value, "__func__", value)

    after = (installed(pipe, "__call__"), installed(pipe.transformer, "forward"), installed(pipe.scheduler, "step"))
    kept = (pipe.resampling_helper.pipe_call, pipe.resampling_helper.backbone_call,
            pipe.resampling_helper.scheduler_step)
    # Nothing else was installed before: the pipeline's call found at
    # construction is back, and the backbone and scheduler run their classes'
    # own methods again, with no instance entry left behind.
    assert before == (None, None, None)
    assert after == (kept[0].__func__, None, None)
    assert kept[1].__func__ is type(pipe.transformer).forward and kept[2].__func__ is type(pipe.scheduler).step
    seen = InputSizes(pipe, family)
    out = getattr(pipe(**call(STEPS, SIZE, SIZE)), output)
    assert torch.isfinite(out).all() and len(set(seen.sizes)) == 1


@pytest.mark.parametrize("resampler, cacher, steps", [
    ("coarse_first", ("periodic", {"cache_interval": 2, "start_step": 1}), 4),
    ("bottleneck", ("auto", {}), 10),
])
@pytest.mark.parametrize("family", FAMILIES)
def test_save_load_and_destroy(family_pipe, config, family, resampler, cacher, steps, tmp_path):
    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe, call, output = family_pipe(family)
    model = klast(pipe, config(resampler, cacher=cacher, scale_factor=0.5, downsampling_fraction=0.5))
    out = getattr(model(**call(steps, SIZE, SIZE)), output)
    assert torch.isfinite(out).all()
    model.save_pretrained(str(tmp_path))
    # The tiny pipelines have no text encoders; loading is told so.
    absent = {name: None for name, component in pipe.components.items() if component is None}
    loaded = VeltaZilModel.from_pretrained(str(tmp_path), **absent)
    loaded.set_progress_bar_config(disable=True)
    assert hasattr(loaded, "resampling_helper") and hasattr(loaded, "skip_hook")
    if family == "hidream":
        # Not part of the saved configuration: the pipeline's rescaling area.
        loaded.resampling_helper.pipe.default_sample_size = pipe.default_sample_size
    again = getattr(loaded(**call(steps, SIZE, SIZE)), output)
    assert torch.allclose(again, out, atol=1e-5)
    loaded.destroy()
    model.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        model(**call(steps, SIZE, SIZE))


def test_hidream_stages_follow_the_size_the_pipeline_generates(family_pipe, config):
    from velta_zil import klast

    # HiDream fits a 64x96 call into its 64x64 pixel area: it generates 48x64.
    pipe, call, output = family_pipe("hidream")
    reference = pipe(**call(STEPS, 64, 96)).images
    assert reference.shape[-2:] == (48, 64)

    pipe, call, output = family_pipe("hidream")
    # The latents the scheduler steps on (the transformer pads non-square
    # inputs, so its own input layer does not show the size).
    seen, step = [], pipe.scheduler.step
    pipe.scheduler.step = lambda *args, **kwargs: (seen.append(tuple(args[2].shape)), step(*args, **kwargs))[1]
    model = klast(pipe, config("coarse_first", scale_factor=0.5, downsampling_fraction=0.5))
    out = model(**call(STEPS, 64, 96)).images
    assert out.shape == reference.shape and torch.isfinite(out).all()
    # Step 0 at 24x32 pixels; the change to 48x64 hands the scheduler the re-noised full-size latent.
    assert seen == [(1, 4, 2, 4)] + [(1, 4, 6, 8)] * 3


# A 32-pixel call at a quarter, or a 64-pixel one at a fifth, leaves the first
# stage less than one 16-pixel token wide; Kontext's 32-pixel reference at a
# quarter does so beside a one-token output. HiDream generates 64 x 64 whatever
# the call asks.
@pytest.mark.parametrize("family, size, scale_factor, part", [
    ("kontext", 64, 0.25, "reference image"),
    ("kontext", 32, 0.25, "output"),
    ("qwen", 32, 0.25, "output"),
    ("hidream", 32, 0.2, "output"),
    ("wan", 32, 0.25, "output"),
    ("wan_i2v", 32, 0.25, "output"),
    ("hunyuan", 64, 0.2, "output"),
])
def test_a_stage_below_one_token_is_refused(family_pipe, config, family, size, scale_factor, part):
    from velta_zil import klast

    pipe, call, output = family_pipe(family)
    seen = InputSizes(pipe, family)
    model = klast(pipe, config("coarse_first", scale_factor=scale_factor, downsampling_fraction=0.5))
    message = (rf"^Resampling stage 1 \(steps 0 to 1, scale factor {scale_factor}\) would leave the {part} at "
               rf"0 x 0 tokens; {type(pipe).__name__} needs at least 1 x 1 tokens in every stage")
    with pytest.raises(ValueError, match=message):
        model(**call(STEPS, size, size))
    assert seen.sizes == []
    # The refused call left nothing behind: with a larger first stage the same call runs.
    pipe.resampling_helper.set_params(stage_1_scale_factor=0.5)
    out = getattr(model(**call(STEPS, size, size)), output)
    assert torch.isfinite(out).all()
