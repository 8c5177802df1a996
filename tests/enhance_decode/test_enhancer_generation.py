"""The enhancers end to end through klast on tiny pipelines loaded from disk,
after a cacher: generate, save and load (re-applied), destroy."""

import functools
import inspect
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image

import tiny_models

STEPS = 6
PERIODIC = ("cacher", "periodic", {"cache_interval": 2, "start_step": 1})


class BackboneRuns:
    """Counts real backbone runs by a forward hook on its input layer (a step
    served from the cache never reaches it)."""

    def __init__(self, pipe):
        transformer = getattr(pipe, "transformer", None)
        layer = transformer.x_embedder if transformer is not None else pipe.unet.conv_in
        self.count = 0
        layer.register_forward_hook(self._seen)

    def _seen(self, *_):
        self.count += 1


def call_kwargs(pipe, **extra):
    if hasattr(pipe, "unet"):
        return tiny_models.sd_call_kwargs(pipe, STEPS, 64, 64, output_type="pil", **extra)
    return tiny_models.flux_call_kwargs(pipe, STEPS, 32, 32, output_type="pil", max_sequence_length=16, **extra)


def backbone_of(pipe):
    return getattr(pipe, "transformer", None) or pipe.unet


@pytest.fixture(params=["sd", "flux"])
def pipe_from_disk(request):
    return request.getfixturevalue(f"{request.param}_from_disk")


def test_upscale_after_a_cacher(zil, make_config, served_weights, pipe_from_disk, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = pipe_from_disk
    size = 64 if hasattr(pipe, "unet") else 32
    cfg = make_config(PERIODIC, ("enhancer", "realesrgan_upscale"))
    model = zil.klast(pipe, cfg)
    assert pipe.upscale_helper.original_pipe_call == pipe.skip_hook._wrapped_pipe_call
    assert pipe.skip_hook.pipe_call.__func__ is type(pipe).__call__
    runs = BackboneRuns(pipe)
    (image,) = model(**call_kwargs(pipe)).images
    assert isinstance(image, Image.Image) and image.size == (4 * size, 4 * size)
    assert runs.count == sum(pipe.skip_hook.schedule.schedule) < STEPS  # the cacher served some steps

    model.save_pretrained(str(tmp_path / "saved"))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert loaded.klast_config.reapply_after_load == {"cacher": "periodic", "enhancer": "realesrgan_upscale"}
    assert len(served_weights.calls) == 2  # fetched again into the loaded model's own new cache folder
    (image,) = loaded(**call_kwargs(pipe)).images
    assert image.size == (4 * size, 4 * size) and loaded.skip_hook.enabled
    loaded.destroy()

    # given the folder the first download went to, a load takes the weights from there
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"), klast_cache_dir=cfg.cache_dir)
    assert len(served_weights.calls) == 2 and loaded.klast_config.cache_dir == cfg.cache_dir
    (image,) = loaded(**call_kwargs(pipe)).images
    assert image.size == (4 * size, 4 * size)

    loaded.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        loaded(**call_kwargs(pipe))


def test_denoise_after_a_cacher(zil, make_config, pipe_from_disk, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = pipe_from_disk
    cfg = make_config(PERIODIC, ("enhancer", "img2img_denoise", {"strength": 0.5}))
    model = zil.klast(pipe, cfg)
    helper, hook = pipe.denoise_helper, pipe.skip_hook
    backbone = backbone_of(pipe)

    runs = BackboneRuns(pipe)
    unrefined = helper.original_pipe_call(**call_kwargs(pipe)).images[0]  # the cached generation alone
    generation_runs = runs.count
    assert generation_runs == sum(hook.schedule.schedule) < STEPS

    runs.count = 0
    (refined,) = model(**call_kwargs(pipe)).images
    # the refining pass runs half of the steps, every one computed: the cache helper was off
    assert runs.count == generation_runs + STEPS // 2
    assert refined.size == unrefined.size
    assert not np.array_equal(np.asarray(refined), np.asarray(unrefined))

    # the cacher works again afterwards
    assert hook.enabled and backbone.forward == hook._wrapped_backbone_call
    runs.count = 0
    model(**call_kwargs(pipe))
    assert runs.count == generation_runs + STEPS // 2

    model.save_pretrained(str(tmp_path / "saved"))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert loaded.klast_config.reapply_after_load == {"cacher": "periodic", "enhancer": "img2img_denoise"}
    assert loaded.denoise_helper.strength == 0.5 and loaded.denoise_helper is not helper
    (again,) = loaded(**call_kwargs(pipe)).images
    np.testing.assert_array_equal(np.asarray(again), np.asarray(refined))  # same weights, same seed, same run

    loaded.destroy()
    with pytest.raises(ValueError, match="No more model available"):
        loaded.denoise_helper


def test_denoise_gives_one_image_per_prompt(zil, make_config, flux_from_disk):
    pipe = flux_from_disk
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": 0.5})))
    prompts = []
    refiner = pipe.denoise_helper.refiner

    class Recording:
        def set_progress_bar_config(self, **kwargs):
            pass

        def __call__(self, *args, **kwargs):
            prompts.append(kwargs["prompt"])
            return refiner(*args, **kwargs)

    pipe.denoise_helper.refiner = Recording()
    images = model(**call_kwargs(pipe, prompt=["a cat", "a dog"])).images
    assert len(images) == 2 and prompts == ["a cat", "a dog"]


# ---------------------------------------------------------------- every output form, against the plain call


def form_kwargs(pipe, steps, output_type, return_dict):
    """A fresh call (its own seeded generator) with the given output form."""
    if hasattr(pipe, "unet"):
        return tiny_models.sd_call_kwargs(pipe, steps, output_type=output_type, return_dict=return_dict)
    return tiny_models.flux_call_kwargs(pipe, steps, output_type=output_type, return_dict=return_dict,
                                        max_sequence_length=16)


def images_of(output, return_dict):
    return output.images if return_dict else output[0]


def assert_same_form(out, plain, return_dict):
    """Same output class (and tuple length and other elements), and images of the same type, dtype and batch."""
    assert type(out) is type(plain)
    if not return_dict:
        assert len(out) == len(plain) and out[1:] == plain[1:]
    images, plain_images = images_of(out, return_dict), images_of(plain, return_dict)
    assert type(images) is type(plain_images) and len(images) == len(plain_images)
    assert getattr(images, "dtype", None) == getattr(plain_images, "dtype", None)
    return images, plain_images


def pixels(images):
    """The batch as an array, whatever the output type."""
    if isinstance(images, list):
        return np.stack([np.asarray(image) for image in images])
    return images.numpy() if isinstance(images, torch.Tensor) else images


def velta_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velta" and r.levelname == "WARNING"]


# (family, output_type, return_dict, strength, steps, refined, the one warning's start or None). SD's refining
# pass gets int(steps × strength) steps, Flux's steps - int(steps - steps × strength): one at 3 × 0.26 = 0.78.
FLUX_LATENTS = ('img2img_denoise gives the latents back unrefined: FluxImg2ImgPipeline takes latents as its image '
                'only in the shape (batch, 16, height, width), and these have the shape (1, 4, 64). Use output_type '
                '"pil", "np" or "pt" to have the images refined.')
NO_STEP = "img2img_denoise: strength × num_inference_steps = {} is below one step"
DENOISE_CASES = [
    ("sd", "np", True, 0.26, 4, True, None),
    ("flux", "np", True, 0.26, 4, True, None),
    ("sd", "pt", True, 0.26, 4, True, None),
    ("flux", "pt", True, 0.26, 4, True, None),
    ("sd", "latent", True, 0.26, 4, True, None),
    ("flux", "latent", True, 0.26, 4, False, FLUX_LATENTS),
    ("sd", "pil", False, 0.26, 4, True, None),
    ("flux", "pil", False, 0.26, 4, True, None),
    ("sd", "pt", False, 0.26, 4, True, None),
    ("flux", "np", True, 0.26, 3, True, None),
    ("sd", "pil", True, 0.26, 3, False, NO_STEP.format("0.26 × 3 = 0.78")),
    ("sd", "pt", True, 0.26, 3, False, NO_STEP.format("0.26 × 3 = 0.78")),
    ("sd", "np", False, 0.26, 3, False, NO_STEP.format("0.26 × 3 = 0.78")),
    ("sd", "pil", True, 0.0, 4, False, NO_STEP.format("0.0 × 4 = 0.0")),
    ("flux", "pil", True, 0.0, 4, False, NO_STEP.format("0.0 × 4 = 0.0")),
    ("flux", "pt", False, 0.0, 4, False, NO_STEP.format("0.0 × 4 = 0.0")),
]


@pytest.mark.parametrize("family, output_type, return_dict, strength, steps, refined, warning", DENOISE_CASES)
def test_denoise_gives_every_output_form_back_as_the_pipeline_does(zil, make_config, request, caplog, family,
                                                                    output_type, return_dict, strength, steps,
                                                                    refined, warning):
    pipe = request.getfixturevalue(f"{family}_from_disk")
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": strength})))
    plain = pipe.denoise_helper.original_pipe_call(**form_kwargs(pipe, steps, output_type, return_dict))
    caplog.clear()
    out = model(**form_kwargs(pipe, steps, output_type, return_dict))

    images, plain_images = assert_same_form(out, plain, return_dict)
    assert pixels(images).shape == pixels(plain_images).shape
    assert np.array_equal(pixels(images), pixels(plain_images)) is not refined
    messages = velta_warnings(caplog)
    if warning is None:
        assert messages == []
    else:
        (message,) = messages  # one per call
        assert message.startswith(warning)


@pytest.mark.parametrize("output_type, return_dict", [("pil", False), ("np", True), ("np", False), ("pt", True),
                                                      ("pt", False), ("latent", True), ("latent", False)])
def test_upscale_gives_every_output_form_back_as_the_pipeline_does(pipe_from_disk, caplog, output_type, return_dict):
    from velta_zil.algorithms.upscale import UpscaleHelper

    class NearestX4:
        def enhance(self, img):
            return img.repeat(4, axis=0).repeat(4, axis=1), "RGB"

    pipe = pipe_from_disk
    helper = UpscaleHelper(pipe, NearestX4())
    helper.enable()
    plain = helper.original_pipe_call(**form_kwargs(pipe, 2, output_type, return_dict))
    caplog.clear()
    out = pipe.__call__(**form_kwargs(pipe, 2, output_type, return_dict))

    images, plain_images = assert_same_form(out, plain, return_dict)
    messages = velta_warnings(caplog)
    if output_type == "latent":  # nothing to enlarge
        assert torch.equal(images, plain_images)
        assert messages == ['realesrgan_upscale gives the latents back as they are: output_type "latent" holds no '
                            'images to enlarge. Use output_type "pil", "np" or "pt" to have them enlarged.']
        return
    assert messages == []
    if output_type == "pt":  # channels last, as the other two forms
        images, plain_images = images.permute(0, 2, 3, 1), plain_images.permute(0, 2, 3, 1)
    if output_type == "pil":
        expected = pixels(plain_images).repeat(4, axis=1).repeat(4, axis=2)
    else:  # through the network as the 8-bit image a PIL output would be
        eight_bit = (pixels(plain_images) * 255).round().astype(np.uint8)
        expected = eight_bit.repeat(4, axis=1).repeat(4, axis=2).astype(np.float32) / 255
    np.testing.assert_array_equal(pixels(images), expected)


def scheduler_state(scheduler):
    return {name: value.clone() if isinstance(value, torch.Tensor) else value
            for name, value in vars(scheduler).items()}


@pytest.mark.parametrize("family, strength, steps", [("sd", 0.26, 3), ("flux", 0.0, 4)])
def test_counting_the_refining_steps_leaves_the_shared_scheduler_as_it_was(zil, make_config, request, family,
                                                                          strength, steps):
    pipe = request.getfixturevalue(f"{family}_from_disk")
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": strength})))
    refiner = pipe.denoise_helper.refiner
    pipe.denoise_helper.original_pipe_call(**form_kwargs(pipe, steps, "np", True))
    scheduler, config, before = pipe.scheduler, dict(refiner.config), scheduler_state(pipe.scheduler)

    model(**form_kwargs(pipe, steps, "np", True))  # the same generation, its refining steps counted: none
    assert refiner.scheduler is scheduler and dict(refiner.config) == config
    after = scheduler_state(scheduler)
    assert after.keys() == before.keys()
    for name, value in before.items():
        assert torch.equal(value, after[name]) if isinstance(value, torch.Tensor) else value == after[name], name


# ---------------------------------------------------------------- what reaches the refining pass


def scheduled_pipe(request, family):
    """The family's pipeline from disk; SD's with an Euler scheduler, which takes
    a caller's timesteps and sigmas (DDIM takes neither)."""
    pipe = request.getfixturevalue(f"{family}_from_disk")
    if family == "sd":
        from diffusers import EulerDiscreteScheduler

        pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    return pipe


def refined_directly(pipe, image, strength, kwargs):
    """The refiner called by hand on one generated image with the call's keywords that it takes, but `latents`."""
    refiner = pipe.denoise_helper.refiner
    takes = inspect.signature(refiner.__call__).parameters
    kwargs = {k: v for k, v in kwargs.items() if k in takes and k not in ("latents", "return_dict")}
    return refiner(image=image, strength=strength, **kwargs).images


# (family, strength, num_inference_steps, the call's schedule, the one warning's start or None when refined). The
# refining pass counts the steps the call really runs: those of a caller's timesteps or sigmas.
NO_STEP_OF = "img2img_denoise: strength × the steps of the given {} = {} is below one step"
SCHEDULE_CASES = [
    pytest.param("sd", 0.3, 10, {"timesteps": [999, 500]},
                 NO_STEP_OF.format("timesteps", "0.3 × 2 = 0.6") + ", so the refining pass would not denoise and the "
                 "images are given back as the pipeline made them. Give timesteps for at least 4 steps or raise the "
                 "strength (img2img_denoise_strength) to at least 0.5.", id="sd-timesteps-none-left"),
    pytest.param("sd", 0.3, 2, {"timesteps": [999, 750, 500, 250]}, None, id="sd-timesteps-one-left"),
    # Euler's schedule ends at the last sigma: four sigmas make three steps
    pytest.param("sd", 0.3, 10, {"sigmas": [14.6, 6.0, 2.0, 0.5]}, NO_STEP_OF.format("sigmas", "0.3 × 3 = 0.9"),
                 id="sd-sigmas-none-left"),
    pytest.param("sd", 0.3, 2, {"sigmas": [14.6, 6.0, 2.0, 1.0, 0.5]}, None, id="sd-sigmas-one-left"),
    pytest.param("flux", 0.3, 1, {"sigmas": [1.0, 0.75, 0.5, 0.25]}, None, id="flux-sigmas"),
    pytest.param("flux", 0.0, 4, {"sigmas": [1.0, 0.75, 0.5]}, NO_STEP_OF.format("sigmas", "0.0 × 3 = 0.0"),
                 id="flux-sigmas-strength-0"),
]


@pytest.mark.parametrize("family, strength, steps, schedule, warning", SCHEDULE_CASES)
def test_denoise_counts_the_steps_of_the_callers_timesteps_and_sigmas(zil, make_config, request, caplog, family,
                                                                     strength, steps, schedule, warning):
    pipe = scheduled_pipe(request, family)
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": strength})))
    plain_kwargs = form_kwargs(pipe, steps, "np", True) | schedule
    plain = pipe.denoise_helper.original_pipe_call(**plain_kwargs).images
    caplog.clear()
    out = model(**form_kwargs(pipe, steps, "np", True) | schedule).images

    messages = velta_warnings(caplog)
    if warning is not None:  # no refining step: the image as it was made
        (message,) = messages
        assert message.startswith(warning)
        np.testing.assert_array_equal(out, plain)
        return
    assert messages == []
    # refined on the caller's own schedule, from where the generation left the generator
    np.testing.assert_array_equal(out, refined_directly(pipe, plain, strength, plain_kwargs))
    assert not np.array_equal(out, plain)


@pytest.mark.parametrize("family", ["sd", "flux"])
def test_denoise_refines_the_generated_image_not_the_callers_latents(zil, make_config, request, family):
    pipe = request.getfixturevalue(f"{family}_from_disk")
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": 0.5})))
    helper = pipe.denoise_helper
    latents = helper.original_pipe_call(**form_kwargs(pipe, 2, "latent", True)).images
    size = 64 if family == "sd" else 32

    refined = {}
    for color in (0.0, 1.0):  # the generation stands for one that made an all-black or all-white image
        helper.original_pipe_call = lambda *a, **k: types.SimpleNamespace(
            images=np.full((1, size, size, 3), color, dtype=np.float32))
        refined[color] = model(**form_kwargs(pipe, 4, "np", True), latents=latents).images
    assert refined[0.0].shape == refined[1.0].shape == (1, size, size, 3)
    assert not np.allclose(refined[0.0], refined[1.0], atol=1e-2)


# ---------------------------------------------------------------- positional arguments, klast again


@pytest.mark.parametrize("family", ["sd", "flux"])
def test_denoise_passes_positional_arguments_by_name(zil, make_config, request, family):
    # The image-to-image call orders its parameters otherwise: `image` and
    # `strength` follow the prompt.
    pipe = request.getfixturevalue(f"{family}_from_disk")
    model = zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {"strength": 0.5})))
    by_keyword = form_kwargs(pipe, 4, "np", True)
    expected = model(**by_keyword).images

    positional = form_kwargs(pipe, 4, "np", True)
    parameters = inspect.signature(type(pipe).__call__).parameters
    names = list(parameters)[1:]
    names = names[: names.index("num_inference_steps") + 1]
    args = [positional.pop(name, parameters[name].default) for name in names]
    np.testing.assert_array_equal(model(*args, **positional).images, expected)


def test_denoise_refuses_a_pipeline_whose_image_to_image_variant_takes_no_strength(zil, make_config, caplog):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "resampling_adapters"))
    try:
        from tiny_pipelines import make_tiny_kontext_pipeline
    finally:
        del sys.path[0]

    pipe = make_tiny_kontext_pipeline()
    pipe._name_or_path = "kontext"  # stands for a checkpoint it was loaded from
    with pytest.raises(ValueError, match="cannot be applied"):
        zil.klast(pipe, make_config(("enhancer", "img2img_denoise", {})))
    assert velta_warnings(caplog) == ["img2img_denoise cannot refine with this FluxKontextPipeline: its "
                                      "image-to-image pipeline FluxKontextPipeline takes no strength."]
    assert "__call__" not in vars(pipe) and not hasattr(pipe, "denoise_helper")


def one_denoise(zil, make_config, pipe, with_resampler):
    choices = [("enhancer", "img2img_denoise", {"strength": 0.5})]
    if with_resampler:
        choices += [("resampler", "coarse_first", {"scale_factor": 0.5}), PERIODIC]
    return zil.klast(pipe, make_config(*choices))


@pytest.mark.parametrize("with_resampler", [False, True], ids=["alone", "resampler-cacher"])
@pytest.mark.parametrize("destroy", [False, True], ids=["kept", "destroyed"])
def test_an_enhancer_klasted_again_takes_the_earlier_ones_place(zil, make_config, flux_checkpoint, flux_from_disk,
                                                               monkeypatch, with_resampler, destroy):
    from diffusers import DiffusionPipeline

    fresh = DiffusionPipeline.from_pretrained(flux_checkpoint, local_files_only=True)
    fresh.set_progress_bar_config(disable=True)
    expected = one_denoise(zil, make_config, fresh, with_resampler)(**call_kwargs(fresh)).images

    pipe = flux_from_disk
    first = one_denoise(zil, make_config, pipe, with_resampler)
    earlier = pipe.denoise_helper
    if destroy:
        first.destroy()
    second = one_denoise(zil, make_config, pipe, with_resampler)
    assert pipe.denoise_helper is not earlier
    # A pipeline is called through its class: the refiners' calls are seen there.
    refiners = []
    refiner_call = type(earlier.refiner).__call__

    @functools.wraps(refiner_call)
    def recorded(refiner, *args, **kwargs):
        refiners.append(refiner)
        return refiner_call(refiner, *args, **kwargs)

    monkeypatch.setattr(type(earlier.refiner), "__call__", recorded)
    calls = [second(**call_kwargs(pipe)).images for _ in range(2)]
    # one refining pass per image, call after call, by the new enhancer alone
    assert [r is pipe.denoise_helper.refiner for r in refiners] == [True, True]
    for images in calls:
        np.testing.assert_array_equal(np.asarray(images[0]), np.asarray(expected[0]))


def test_upscale_klasted_again_enlarges_once(zil, make_config, served_weights, flux_from_disk):
    pipe = flux_from_disk
    zil.klast(pipe, make_config(("enhancer", "realesrgan_upscale"))).destroy()
    model = zil.klast(pipe, make_config(("enhancer", "realesrgan_upscale")))
    (image,) = model(**tiny_models.flux_call_kwargs(pipe, 2, 16, 16, output_type="pil",
                                                    max_sequence_length=16)).images
    assert image.size == (64, 64)
