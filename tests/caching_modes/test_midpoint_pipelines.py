"""The `midpoint` cache mode on real tiny pipelines: refused at klast where the
backbone is handed more than the latent, and run in the dtypes the pipeline
hands its backbone."""

import warnings

import pytest
import torch

import tiny_extra_pipelines as extra
import tiny_models
from resampling_adapters import tiny_pipelines

STEPS = 10


def klast(zil, pipe, cacher, mode):
    from velta.config.klast_config import KlastConfig

    cfg = KlastConfig()
    cfg["cacher"] = cacher
    cfg[f"{cacher}_cache_mode"] = mode
    if cacher == "periodic":
        cfg["periodic_cache_interval"], cfg["periodic_start_step"] = 2, 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the scheduler warning of non-Euler pipelines
        return zil.klast(pipe, cfg)


@pytest.mark.parametrize(
    "make, cacher, reason",
    [
        (extra.make_tiny_qwen_edit_pipeline, "periodic", "QwenImageEditPipeline: its backbone is handed reference"),
        (tiny_pipelines.make_tiny_kontext_pipeline, "auto", "FluxKontextPipeline: its backbone is handed reference"),
        # Conditioning channels beside the latent's: the same fault along the channel axis.
        (tiny_pipelines.make_tiny_wan_i2v_pipeline, "periodic", "takes 36 input channels for a latent of 16"),
        # The first frame's tokens held at timestep 0, the others at the step's.
        (extra.make_tiny_ltx_i2v_pipeline, "periodic", "LTXImageToVideoPipeline: its backbone is given a timestep "
                                                       "per token"),
        (extra.make_tiny_ltx_condition_pipeline, "auto", "LTXConditionPipeline: its backbone is given a timestep per "
                                                         "token"),
        (extra.make_tiny_z_image_pipeline, "periodic", "ZImagePipeline: its backbone is given the timestep as "
                                                       "(1000 - t) / 1000"),
    ],
    ids=["qwen_edit", "kontext", "wan_i2v", "ltx_i2v", "ltx_condition", "z_image"],
)
def test_refused_at_klast_where_the_backbone_is_handed_more_than_the_latent(zil, make, cacher, reason):
    pipe = make()
    with pytest.raises(ValueError, match="The `midpoint` cache_mode cannot run with ") as info:
        klast(zil, pipe, cacher, "midpoint")
    assert reason in str(info.value) and str(info.value).endswith("Use another cache_mode with this pipeline.")
    tiny_models.assert_plain_pipeline(pipe)
    # the other modes still serve it
    klast(zil, pipe, cacher, "default").destroy()
    tiny_models.assert_plain_pipeline(pipe)


def test_a_subclass_of_a_refused_pipeline_is_refused(zil):
    from diffusers import FluxKontextPipeline

    class MyKontext(FluxKontextPipeline):
        pass

    pipe = MyKontext(**tiny_pipelines.make_tiny_kontext_pipeline().components)
    with pytest.raises(ValueError, match="cannot run with MyKontext: .*FluxKontextPipeline passes both"):
        klast(zil, pipe, "periodic", "midpoint")
    tiny_models.assert_plain_pipeline(pipe)


def latent_error(latent, reference):
    latent, reference = latent.float(), reference.float()
    return ((latent - reference).norm() / reference.norm()).item()


# Sana and LTX keep float32 latents and cast what they hand a bfloat16 backbone;
# Chroma keeps bfloat16 latents and makes two backbone calls a step.
@pytest.mark.parametrize("family", ["sana", "ltx", "chroma"])
def test_bfloat16_runs_and_is_as_close_to_the_exact_latent_as_the_other_modes(zil, family):
    make, call = getattr(extra, f"make_tiny_{family}_pipeline"), getattr(extra, f"{family}_call_kwargs")
    # The float32 call is the exact latent each bfloat16 call approximates: the
    # plain bfloat16 call is one approximation of it, with rounding of its own
    # at the timesteps it evaluates, which the midpoint's half-way evaluations
    # do not share.
    reference = make()
    exact = reference(**call(reference, STEPS))[0]
    pipe = make(dtype=torch.bfloat16)
    plain = pipe(**call(pipe, STEPS))[0]
    errors = {}
    for mode in ("default", "taylor", "midpoint"):
        model = klast(zil, pipe, "periodic", mode)
        latent = model(**call(pipe, STEPS))[0]
        model.destroy()
        assert latent.dtype == plain.dtype and torch.isfinite(latent.float()).all()
        errors[mode] = latent_error(latent, exact)
    tiny_models.assert_plain_pipeline(pipe)
    assert errors["midpoint"] <= 1.25 * max(errors["default"], errors["taylor"]), errors
    assert latent_error(plain, exact) < 0.1


def test_a_guided_batch_of_several_images_moves_every_copy_of_the_latent(zil):
    # Sana hands the backbone [latents, latents] for guidance: with two images
    # a prompt the backbone's batch is 4 against the scheduler's 2.
    pipe = extra.make_tiny_sana_pipeline()
    kwargs = lambda: extra.sana_call_kwargs(pipe, STEPS, num_images_per_prompt=2)  # noqa: E731
    plain = pipe(**kwargs())[0]
    errors = {}
    for mode in ("default", "midpoint"):
        model = klast(zil, pipe, "periodic", mode)
        errors[mode] = [latent_error(latent, ref) for latent, ref in zip(model(**kwargs())[0], plain)]
        model.destroy()
    assert len(errors["midpoint"]) == 2
    assert max(errors["midpoint"]) <= 1.5 * max(errors["default"]), errors


def _hidream_call(pipe, steps):
    # The embeddings in the dtype of the pipeline, as its text encoders would give them.
    kwargs = tiny_pipelines.hidream_call_kwargs(pipe, steps)
    return {k: v.to(pipe.transformer.dtype) if torch.is_tensor(v) else v for k, v in kwargs.items()}


def _errors_by_mode(zil, pipe, call, exact, resampler=None):
    from velta.config.klast_config import KlastConfig

    errors = {}
    for mode in ("default", "taylor", "midpoint"):
        cfg = KlastConfig()
        cfg["cacher"], cfg["periodic_cache_mode"] = "periodic", mode
        cfg["periodic_cache_interval"], cfg["periodic_start_step"] = 2, 2
        if resampler:
            cfg["resampler"], cfg[f"{resampler}_scale_factor"] = resampler, 0.5
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = zil.klast(pipe, cfg)
        first, second = model(**call(pipe, STEPS))[0], model(**call(pipe, STEPS))[0]
        model.destroy()
        assert torch.equal(first, second) and torch.isfinite(first.float()).all()
        errors[mode] = latent_error(first, exact)
    tiny_models.assert_plain_pipeline(pipe)
    return errors


# HiDream gives its backbone the timestep as `timesteps=` and negates the
# backbone's output before the scheduler steps.
@pytest.mark.parametrize("resampler", [None, "coarse_first", "bottleneck"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16], ids=["float32", "bfloat16"])
def test_hidream_runs_as_close_to_the_exact_result_as_the_other_modes(zil, dtype, resampler):
    reference = tiny_pipelines.make_tiny_hidream_pipeline()
    exact = reference(**_hidream_call(reference, STEPS))[0]
    pipe = tiny_pipelines.make_tiny_hidream_pipeline().to(dtype)
    errors = _errors_by_mode(zil, pipe, _hidream_call, exact, resampler)
    assert errors["midpoint"] <= 1.25 * max(errors["default"], errors["taylor"]), errors


def test_qwen_image_packs_its_latent_into_tokens_and_runs(zil):
    # 64 input channels per token for a 16-channel latent in 2x2 patches: the
    # same latent, nothing beside it.
    reference = tiny_pipelines.make_tiny_qwen_pipeline()
    exact = reference(**tiny_pipelines.qwen_call_kwargs(reference, STEPS))[0]
    errors = _errors_by_mode(zil, tiny_pipelines.make_tiny_qwen_pipeline(), tiny_pipelines.qwen_call_kwargs, exact)
    assert errors["midpoint"] <= 1.25 * max(errors["default"], errors["taylor"]), errors
