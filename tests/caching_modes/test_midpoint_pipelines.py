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
    ],
    ids=["qwen_edit", "kontext", "wan_i2v"],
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
