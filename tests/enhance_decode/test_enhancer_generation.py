"""The enhancers end to end through klast on tiny pipelines loaded from disk,
after a cacher: generate, save and load (re-applied), destroy."""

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
    assert pipe.upscale_helper.original_pipe_call.__func__ is type(pipe).__call__
    runs = BackboneRuns(pipe)
    (image,) = model(**call_kwargs(pipe)).images
    assert isinstance(image, Image.Image) and image.size == (4 * size, 4 * size)
    assert runs.count == sum(pipe.skip_hook.schedule.schedule) < STEPS  # the cacher served some steps

    model.save_pretrained(str(tmp_path / "saved"))
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    assert loaded.klast_config.reapply_after_load == {"cacher": "periodic", "enhancer": "realesrgan_upscale"}
    assert len(served_weights.calls) == 2  # fetched again for the loaded model
    (image,) = loaded(**call_kwargs(pipe)).images
    assert image.size == (4 * size, 4 * size) and loaded.skip_hook.enabled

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
