"""The realesrgan_upscale enhancer: declarations, the upsampler's packages, the
call wrapper (against a recording upsampler), `_apply` with the real
Real-ESRGAN upsampler on weights served without a download, and a klasted
pipeline unpickled in a new interpreter."""

import filecmp
import importlib
import importlib.util
import os
import pickle
import re
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

# BasicSR imports only where the upscale module gives the old torchvision module name it still asks for: look, do not
# import.
if importlib.util.find_spec("realesrgan") is None or importlib.util.find_spec("basicsr") is None:
    pytest.skip("Real-ESRGAN and BasicSR are not installed", allow_module_level=True)

import velta_zil.algorithms.upscale as upscale_module  # noqa: E402
from velta_zil.algorithms.upscale import RealESRGAN, UpscaleHelper  # noqa: E402

WEIGHTS_URL = "https://github.com/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth"
WEIGHTS_NAME = "RealESRGAN_x4plus.pth"


class NearestX4:
    """An upsampler with the real one's call shape: ``enhance(array)`` gives
    ``(array enlarged 4x by repetition, mode)``; records what it was given."""

    def __init__(self):
        self.seen = []

    def enhance(self, img):
        self.seen.append(img.copy())
        return img.repeat(4, axis=0).repeat(4, axis=1), "RGB"


class Pipeline:
    """A pipeline-like object whose class call returns ``images`` as given."""

    def __init__(self, images):
        self.images = images
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return types.SimpleNamespace(images=self.images)


def colour_image(width=4, height=3, mode="RGB"):
    rng = np.random.default_rng(0)
    channels = {"RGB": 3, "RGBA": 4}[mode]
    return Image.fromarray(rng.integers(0, 256, (height, width, channels), dtype=np.uint8), mode)


def test_declarations(algorithm):
    from velta.algorithms.base.tags import AlgorithmTag
    from velta.engine.save import SAVE_FUNCTIONS

    upscale = algorithm("realesrgan_upscale")
    assert isinstance(upscale, RealESRGAN)
    assert upscale.group_tags == [AlgorithmTag.ENHANCER] and upscale.save_fn is SAVE_FUNCTIONS.reapply
    assert list(upscale.references) == ["Paper", "GitHub"]
    assert upscale.runs_on == ["cpu", "cuda", "accelerate"]
    assert type(upscale).compatible_before == [
        AlgorithmTag.CACHER, "hyper", "torch_compile", "stable_fast", "hqq_diffusers", "diffusers_higgs",
        "diffusers_int8", "torchao", "fp8", "qkv_diffusers", "ring_attn", AlgorithmTag.RESAMPLER,
    ]
    constants = [(hp.name, hp.value) for hp in upscale.get_hyperparameters()]
    assert constants == [("outscale", 4), ("tile", 0), ("tile_pad", 10), ("pre_pad", 0), ("face_enhance", False),
                         ("fp32", False), ("netscale", 4)]


def test_import_algorithm_packages_registers_its_functional_tensor_module():
    from torchvision.transforms.functional import rgb_to_grayscale

    packages = RealESRGAN().import_algorithm_packages()
    assert list(packages) == ["RealESRGANer", "RRDBNet", "load_file_from_url"]
    first = sys.modules["torchvision.transforms.functional_tensor"]
    assert first.rgb_to_grayscale is rgb_to_grayscale
    RealESRGAN().import_algorithm_packages()
    second = sys.modules["torchvision.transforms.functional_tensor"]
    assert second is not first and second.rgb_to_grayscale is rgb_to_grayscale


FUNCTIONAL_TENSOR = "torchvision.transforms.functional_tensor"


@pytest.fixture
def functional_tensor_not_imported():
    """No module of that name in ``sys.modules`` during the test; afterwards the one there before, if any."""
    kept = sys.modules.pop(FUNCTIONAL_TENSOR, None)
    yield
    sys.modules.pop(FUNCTIONAL_TENSOR, None)
    if kept is not None:
        sys.modules[FUNCTIONAL_TENSOR] = kept


def test_an_import_of_functional_tensor_gets_the_alias(functional_tensor_not_imported):
    from torchvision.transforms.functional import rgb_to_grayscale

    alias = importlib.import_module(FUNCTIONAL_TENSOR)
    assert alias.rgb_to_grayscale is rgb_to_grayscale
    assert sys.modules[FUNCTIONAL_TENSOR] is alias


def test_a_real_functional_tensor_is_imported_where_torchvision_has_one(functional_tensor_not_imported, monkeypatch,
                                                                        tmp_path):
    import torchvision.transforms

    (tmp_path / "functional_tensor.py").write_text("REAL = True\n")
    monkeypatch.setattr(torchvision.transforms, "__path__", [*torchvision.transforms.__path__, str(tmp_path)])
    assert importlib.import_module(FUNCTIONAL_TENSOR).REAL is True


@pytest.mark.parametrize("name, without_rgb_to_grayscale", [(FUNCTIONAL_TENSOR, True), (FUNCTIONAL_TENSOR + "s", False)],
                         ids=["functional without rgb_to_grayscale", "another name"])
def test_no_alias_without_the_function_or_for_another_name(functional_tensor_not_imported, monkeypatch, name,
                                                              without_rgb_to_grayscale):
    import torchvision.transforms.functional as functional

    if without_rgb_to_grayscale:
        monkeypatch.delattr(functional, "rgb_to_grayscale")
    with pytest.raises(ModuleNotFoundError, match=re.escape(f"No module named '{name}'")):
        importlib.import_module(name)


def test_the_finder_is_installed_once_per_interpreter(monkeypatch):
    import velta_zil.algorithms

    def finders():
        return [f for f in sys.meta_path if type(f).__module__ == upscale_module.__name__]

    assert len(finders()) == 1
    monkeypatch.setattr(sys, "meta_path", list(sys.meta_path))
    monkeypatch.delitem(sys.modules, upscale_module.__name__)
    monkeypatch.setattr(velta_zil.algorithms, "upscale", upscale_module)
    # The module initialised again has classes of its own.
    again = importlib.import_module(upscale_module.__name__)
    assert again.FunctionalTensorFinder is not upscale_module.FunctionalTensorFinder
    assert len(finders()) == 1


def test_missing_packages_name_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "realesrgan", None)
    with pytest.raises(ImportError, match=r"velta_zil\[upscale\]"):
        RealESRGAN().import_algorithm_packages()


def test_model_check(algorithm, sd_pipe):
    from diffusers import DiffusionPipeline

    class TinyVideoPipeline(DiffusionPipeline):
        pass

    check = algorithm("realesrgan_upscale").model_check_fn
    assert check(sd_pipe) is True
    assert check(TinyVideoPipeline()) is False
    assert check(sd_pipe.unet) is False


# ---------------------------------------------------------------- the wrapper


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_images_are_enlarged_in_the_upsamplers_channel_order(mode):
    image = colour_image(mode=mode)
    pipe, upsampler = Pipeline((image,)), NearestX4()
    helper = UpscaleHelper(pipe, upsampler)
    helper.enable()
    out = pipe.__call__("a prompt", steps=2)

    assert pipe.calls == [(("a prompt",), {"steps": 2})]
    rgb = np.asarray(image)
    order = [2, 1, 0] if mode == "RGB" else [2, 1, 0, 3]
    # the upsampler gets BGR(A), and its BGR(A) result comes back as RGB(A): red stays red
    np.testing.assert_array_equal(upsampler.seen[0], rgb[:, :, order])
    assert type(out.images) is list and len(out.images) == 1
    assert out.images[0].size == (16, 12) and out.images[0].mode == mode
    np.testing.assert_array_equal(np.asarray(out.images[0]), rgb.repeat(4, axis=0).repeat(4, axis=1))


def test_empty_images_give_a_new_empty_list():
    pipe, upsampler = Pipeline(()), NearestX4()
    UpscaleHelper(pipe, upsampler).enable()
    assert pipe.__call__().images == [] and upsampler.seen == []


@pytest.mark.parametrize("bad", [np.zeros((3, 4, 3), dtype=np.uint8), "not an image"])
def test_an_element_that_is_not_an_image_is_refused(bad):
    images = [colour_image(), bad]
    pipe, upsampler = Pipeline(images), NearestX4()
    helper = UpscaleHelper(pipe, upsampler)
    helper.enable()
    with pytest.raises(TypeError, match="PIL images"):
        pipe.__call__()
    assert len(upsampler.seen) == 1  # the first image was enhanced, the bad one was not
    assert pipe.images is images and pipe.images[1] is bad


def test_output_without_images_fails():
    class NoImages:
        def __call__(self):
            return None

    pipe = NoImages()
    UpscaleHelper(pipe, NearestX4()).enable()
    with pytest.raises(AttributeError):
        pipe.__call__()


def test_enable_disable_and_stacking():
    pipe = Pipeline([colour_image()])
    original = pipe.__call__
    inner = UpscaleHelper(pipe, NearestX4())
    assert inner.original_pipe_call == original and "__call__" not in vars(pipe)
    inner.enable()
    inner.enable()
    outer = UpscaleHelper(pipe, NearestX4())
    outer.enable()
    assert pipe.__call__().images[0].size == (64, 48)  # two wrappers: sixteen times
    inner.disable()  # beneath the outer wrapper: stays there, passing calls on
    assert pipe.__call__ == outer._wrapped_pipe_call
    assert pipe.__call__().images[0].size == (16, 12)
    outer.disable()
    assert pipe.__call__().images[0].size == (4, 3)
    inner.disable()  # on top again: takes itself off
    assert pipe.__call__ == original


# ---------------------------------------------------------------- _apply with the real upsampler


def test_apply_downloads_the_weights_into_cache_dir_once(algorithm, make_view, served_weights, esrgan_weights):
    import torch

    view = make_view("enhancer", "realesrgan_upscale")
    cache_dir = Path(str(view["cache_dir"]))
    pipe = Pipeline([Image.fromarray(np.full((48, 64, 3), (200, 30, 10), dtype=np.uint8))])
    original = pipe.__call__
    assert algorithm("realesrgan_upscale")._apply(pipe, view) is pipe

    (call,) = served_weights.calls
    assert call["url"] == WEIGHTS_URL and call["progress"] is True
    # fetched into a temporary folder inside cache_dir, then renamed into place
    assert Path(call["model_dir"]).parent == cache_dir
    assert os.listdir(cache_dir) == [WEIGHTS_NAME]
    assert filecmp.cmp(cache_dir / WEIGHTS_NAME, esrgan_weights, shallow=False)

    helper = pipe.upscale_helper
    upsampler = helper.upsampler
    # Half precision is for a GPU: on the CPU the network runs in single precision.
    assert (upsampler.scale, upsampler.tile_size, upsampler.tile_pad, upsampler.pre_pad, upsampler.half) == (
        4, 0, 10, 0, False)
    assert next(upsampler.model.parameters()).dtype == torch.float32
    assert helper.original_pipe_call == original and pipe.__call__ == helper._wrapped_pipe_call
    (image,) = pipe.__call__().images
    assert image.size == (256, 192) and image.mode == "RGB"

    # a later application takes the file from cache_dir
    again = Pipeline([colour_image()])
    algorithm("realesrgan_upscale")._apply(again, view)
    assert len(served_weights.calls) == 1 and again.__call__().images[0].size == (16, 12)


class SettingsView:
    """A configuration view with settings the configuration itself keeps fixed."""

    def __init__(self, cache_dir, **settings):
        self.cache_dir = cache_dir
        self.settings = {"netscale": 4, "tile": 0, "tile_pad": 10, "pre_pad": 0, "fp32": False,
                         "cache_dir": cache_dir, **settings}

    def __getitem__(self, key):
        return self.settings[key]


def test_fp32_runs_the_network_in_full_precision(algorithm, served_weights, tmp_path):
    import torch

    pipe = Pipeline([colour_image(16, 16)])
    algorithm("realesrgan_upscale")._apply(pipe, SettingsView(tmp_path / "cache", fp32=True, tile=8))
    upsampler = pipe.upscale_helper.upsampler
    assert upsampler.half is False and next(upsampler.model.parameters()).dtype == torch.float32
    assert upsampler.tile_size == 8
    assert pipe.__call__().images[0].size == (64, 64)


def test_weights_placed_in_cache_dir_are_used_without_a_download(algorithm, served_weights, esrgan_weights,
                                                                 no_network, tmp_path):
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    shutil.copyfile(esrgan_weights, cache_dir / WEIGHTS_NAME)
    served_weights.offline = True
    pipe = Pipeline([colour_image(16, 16)])
    algorithm("realesrgan_upscale")._apply(pipe, SettingsView(cache_dir))
    assert served_weights.calls == [] and no_network == []
    assert pipe.__call__().images[0].size == (64, 64)


def test_the_pre_klast_step_fetches_the_weights_before_the_model_changes(algorithm, served_weights, tmp_path):
    upscale = algorithm("realesrgan_upscale")
    view = SettingsView(tmp_path / "cache")
    pipe = Pipeline([colour_image(16, 16)])
    assert upscale.pre_klast_hook(pipe, view) is None
    assert len(served_weights.calls) == 1 and (tmp_path / "cache" / WEIGHTS_NAME).is_file()
    assert not hasattr(pipe, "upscale_helper") and "__call__" not in vars(pipe)
    served_weights.offline = True  # applied, it takes them from cache_dir
    upscale._apply(pipe, view)
    assert len(served_weights.calls) == 1 and pipe.__call__().images[0].size == (64, 64)


def test_offline_without_the_weights_says_where_to_put_them(algorithm, served_weights, tmp_path):
    cache_dir = tmp_path / "cache"
    served_weights.offline = True  # the download breaks off after its first bytes
    pipe = Pipeline([colour_image()])
    with pytest.raises(OSError) as refused:
        algorithm("realesrgan_upscale")._apply(pipe, SettingsView(cache_dir))
    assert str(refused.value) == (
        f'realesrgan_upscale could not download its weights "{WEIGHTS_NAME}" from {WEIGHTS_URL} '
        f"(<urlopen error [Errno -3] Temporary failure in name resolution>). Without network access, download that "
        f"file elsewhere and put it in {cache_dir} (the configuration's cache_dir): it is used from there without a "
        f"download.")
    assert list(cache_dir.iterdir()) == []  # nothing a later run could take for the file
    assert not hasattr(pipe, "upscale_helper") and "__call__" not in vars(pipe)


class _RunsCode:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (Path.touch, (Path(self.marker),))


# With TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD the upsampler's own torch.load (no
# weights_only argument) would unpickle anything: the refusal must not rely on torch's default.
@pytest.mark.parametrize("source, torch_default", [("downloaded", "weights only"), ("downloaded", "full unpickling"),
                                                   ("placed in cache_dir", "full unpickling")])
def test_a_weights_file_that_would_run_code_is_refused(algorithm, served_weights, tmp_path, monkeypatch, source,
                                                       torch_default):
    if torch_default == "full unpickling":
        monkeypatch.setenv("TORCH_FORCE_NO_WEIGHTS_ONLY_LOAD", "1")
    marker = tmp_path / "code-ran"
    bad = tmp_path / WEIGHTS_NAME
    bad.write_bytes(pickle.dumps({"params_ema": _RunsCode(marker)}))
    cache_dir = tmp_path / "cache"
    if source == "downloaded":
        served_weights.source = bad
    else:
        cache_dir.mkdir()
        shutil.copyfile(bad, cache_dir / WEIGHTS_NAME)
    pipe = Pipeline([colour_image()])
    with pytest.raises(pickle.UnpicklingError):
        algorithm("realesrgan_upscale")._apply(pipe, SettingsView(cache_dir))
    assert not marker.exists()
    assert not hasattr(pipe, "upscale_helper") and "__call__" not in vars(pipe)
    if source == "downloaded":
        assert list(cache_dir.iterdir()) == []  # a refused download is not kept


# ---------------------------------------------------------------- unpickled in a new interpreter

# As the test processes run: one torch thread (tests/conftest.py), torchvision's
# operator schemas defined before anything imports it; MKL_CBWR comes with the
# environment.
UNPICKLE_PROGRAM = textwrap.dedent(
    """
    import pickle
    import torch
    torch.set_num_threads(1)
    from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas
    define_missing_torchvision_schemas()
    {first}
    with open({pickled!r}, "rb") as f:
        loaded = pickle.load(f)
    import numpy as np
    import tiny_models
    pipe = vars(loaded).get("_VeltaZilModel__internal_model_ref", loaded)
    kwargs = tiny_models.flux_call_kwargs(pipe, 2, 16, 16, output_type="np", max_sequence_length=16)
    np.save({images!r}, loaded.__call__(**kwargs).images)
    """
)


@pytest.mark.parametrize("target", ["model", "pipeline"])
@pytest.mark.parametrize("first", ["import velta_zil", "pass"], ids=["velta_zil imported", "nothing imported"])
def test_a_klasted_pipeline_unpickled_in_a_new_interpreter_computes_what_the_original_did(
        zil, make_config, served_weights, flux_from_disk, tmp_path, target, first):
    import tiny_models

    pipe = flux_from_disk
    model = zil.klast(pipe, make_config(("enhancer", "realesrgan_upscale")))
    original = model if target == "model" else pipe
    (tmp_path / "pickled").write_bytes(pickle.dumps(original))
    kwargs = tiny_models.flux_call_kwargs(pipe, 2, 16, 16, output_type="np", max_sequence_length=16)
    before = original.__call__(**kwargs).images
    assert before.shape == (1, 64, 64, 3)

    program = UNPICKLE_PROGRAM.format(first=first, pickled=str(tmp_path / "pickled"),
                                      images=str(tmp_path / "images.npy"))
    # Its temporary folder is the test's: the unpickled configuration's cache folder goes there.
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr[-3000:]
    np.testing.assert_array_equal(np.load(tmp_path / "images.npy"), before)
