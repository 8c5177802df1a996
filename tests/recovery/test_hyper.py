"""The Hyper step distiller: its declarations, what _apply does to a pipeline (on a recording fake), the call
wrapper, and real SD, SDXL and Flux pipelines through klast with LoRA files served from a local Hub cache."""

import gc
import inspect
import logging
import types

import pytest
import torch

import velta_zil  # noqa: F401  (adds the zil tags and registers the algorithms)
from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.engine.save import SAVE_FUNCTIONS
from velta_zil.algorithms import hyper as hyper_module
from velta_zil.algorithms.hyper import Hyper, TqdmPositionContext

STEPS_WARNING = "'num_inference_steps' is set to %d, but we recommend using num_inference_steps=%d with the Hyper distiller."
GUIDANCE_WARNING = "'guidance_scale' is set to %.2f, but we recommend using guidance_scale=%.2f with the Hyper distiller."
SAVING_MESSAGE = (
    "Diffusers does not save adapters by default, make sure to re-attach existing adapters when saving and loading "
    "the model. Velta will only re-attach the hyper adapters when loading the model."
)


def view(agressive=False):
    config = KlastConfig()
    config["distiller"] = "hyper"
    config["hyper_agressive"] = agressive
    return KlastConfigPrefixWrapper(config, "hyper_")


def messages(caplog, level):
    return [(r.msg, r.args) for r in caplog.records if r.name == "velta" and r.levelno == level]


# ---------------------------------------------------------------- a recording fake pipeline


class FakeScheduler:
    def __init__(self):
        from diffusers import EulerDiscreteScheduler

        self.config = EulerDiscreteScheduler(steps_offset=1).config


class FakePipe:
    """Answers the model checks through ``kind``; records what hyper calls on it."""

    def __init__(self, kind, adapters=None):
        self.kind = kind
        self.log = []
        self.scheduler = FakeScheduler()
        if adapters is not None:
            self.get_active_adapters = lambda: list(adapters)

    def load_lora_weights(self, path, **kwargs):
        self.log.append(("load_lora_weights", path, kwargs))

    def set_adapters(self, names, **kwargs):
        self.log.append(("set_adapters", names, kwargs))

    def __call__(self, *args, **kwargs):
        self.log.append(("call", args, kwargs))
        return "images"


@pytest.fixture
def fake_hub(monkeypatch):
    """Replaces the checks with ``FakePipe.kind`` tests and the download with a recorder."""
    downloads = []
    for kind in ("sdxl", "sd", "sd_3", "flux"):
        monkeypatch.setattr(hyper_module, f"is_{kind}_pipeline", lambda model, kind=kind: getattr(model, "kind", None) == kind)

    def download(repo_id, filename):
        downloads.append((repo_id, filename))
        return f"/cache/{filename}"

    monkeypatch.setattr(hyper_module, "hf_hub_download", download)
    return downloads


@pytest.fixture
def progress_bars(monkeypatch):
    """Records the progress-bar switches; ``state[0]`` is whether the bars are on."""
    state = [True]
    monkeypatch.setattr(hyper_module, "disable_progress_bars", lambda: state.__setitem__(0, False))
    monkeypatch.setattr(hyper_module, "enable_progress_bars", lambda: state.__setitem__(0, True))
    return state


def test_declarations():
    algorithm = AlgorithmRegistry._registry["hyper"]
    assert type(algorithm) is Hyper and Hyper.__module__ == "velta_zil.algorithms.hyper"
    assert Hyper.group_tags == [AlgorithmTag.DISTILLER]
    assert Hyper.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert Hyper.references == {"Paper": "https://arxiv.org/abs/2404.13686"}
    assert Hyper.runs_on == ["cpu", "cuda", "accelerate"]
    assert (Hyper.tokenizer_required, Hyper.processor_required, Hyper.dataset_required) == (False, False, False)
    assert Hyper.compatible_before == ["half", "diffusers_int8", "prompt_trim"]
    assert Hyper.compatible_after == [
        AlgorithmTag.CACHER, "torch_compile", "stable_fast", AlgorithmTag.ENHANCER, AlgorithmTag.RESAMPLER
    ]
    assert Hyper.__doc__.startswith("Implement distillation through Hyper LoRA adapters.")
    (agressive,) = algorithm.get_hyperparameters()
    assert (agressive.name, agressive.default_value) == ("agressive", False)
    assert agressive.meta == {"desc": "When this is set to True, the model is distilled to even fewer steps."}
    first, second = algorithm.import_algorithm_packages(), algorithm.import_algorithm_packages()
    assert first == {} and first is not second
    assert list(inspect.signature(Hyper._apply).parameters) == ["self", "model", "klast_config"]


@pytest.mark.parametrize(
    "kind, expected_type, expected_checks",
    [
        ("flux", "flux", ["flux"]),
        ("sdxl", "sdxl", ["flux", "sdxl"]),
        ("sd", "sd", ["flux", "sdxl", "sd"]),
        ("sd_3", "sd3", ["flux", "sdxl", "sd", "sd_3"]),
        ("other", "flux", ["flux", "sdxl", "sd", "sd_3"]),
    ],
)
def test_model_type_and_check(monkeypatch, kind, expected_type, expected_checks):
    asked = []
    for name in ("flux", "sdxl", "sd", "sd_3"):

        def check(model, name=name):
            asked.append(name)
            return 1 if model.kind == name else 0

        monkeypatch.setattr(hyper_module, f"is_{name}_pipeline", check)
    algorithm = Hyper()
    pipe = FakePipe(kind)
    result = algorithm.model_check_fn(pipe)
    assert asked == expected_checks
    # The first true answer, or the last answer given.
    assert result == (0 if kind == "other" else 1)
    assert algorithm.get_model_type(pipe) == expected_type


@pytest.mark.parametrize(
    "kind, agressive, lora_path, lora_scale, steps, guidance, scheduler",
    [
        ("sdxl", False, "Hyper-SDXL-8steps-lora.safetensors", 1.0, 8, 0, "TCDScheduler"),
        ("sdxl", True, "Hyper-SDXL-4steps-lora.safetensors", 1.0, 4, 0, "TCDScheduler"),
        ("sd", False, "Hyper-SD15-8steps-lora.safetensors", 1.0, 8, 0, "DDIMScheduler"),
        ("sd", True, "Hyper-SD15-4steps-lora.safetensors", 1.0, 4, 0, "DDIMScheduler"),
        ("sd_3", False, "Hyper-SD3-8steps-CFG-lora.safetensors", 0.125, 8, 5.0, None),
        ("sd_3", True, "Hyper-SD3-4steps-CFG-lora.safetensors", 0.125, 4, 5.0, None),
        ("flux", False, "Hyper-FLUX.1-dev-16steps-lora.safetensors", 0.125, 16, 3.5, None),
        ("flux", True, "Hyper-FLUX.1-dev-8steps-lora.safetensors", 0.125, 8, 3.5, None),
    ],
)
def test_apply_per_model_type(fake_hub, progress_bars, caplog, kind, agressive, lora_path, lora_scale, steps, guidance, scheduler):
    pipe = FakePipe(kind, adapters=[])
    old_scheduler = pipe.scheduler
    with caplog.at_level(logging.INFO, logger="velta"):
        assert Hyper()._apply(pipe, view(agressive)) is pipe
    assert fake_hub == [("ByteDance/Hyper-SD", lora_path)]
    assert pipe.log == [
        ("load_lora_weights", f"/cache/{lora_path}", {"adapter_name": "hyper", "lora_scale": lora_scale}),
        ("set_adapters", "hyper", {"adapter_weights": [lora_scale]}),
    ]
    if scheduler is None:
        assert pipe.scheduler is old_scheduler
    else:
        assert type(pipe.scheduler).__name__ == scheduler
        if scheduler == "DDIMScheduler":
            assert pipe.scheduler.config.timestep_spacing == "trailing"
        assert pipe.scheduler.config.steps_offset == 1  # built from the old scheduler's configuration
    assert progress_bars == [True]

    pipe.log.clear()
    assert pipe.__call__(prompt="a cat") == "images"  # the object's attribute, as VeltaZilModel calls it
    (call,) = pipe.log
    assert call == ("call", (), {"prompt": "a cat", "num_inference_steps": steps, "guidance_scale": guidance})
    assert type(call[2]["guidance_scale"]) is type(guidance)
    assert messages(caplog, logging.WARNING) == [] and messages(caplog, logging.INFO) == []


def test_existing_adapters_are_kept_active_beside_hyper(fake_hub, progress_bars, caplog):
    pipe = FakePipe("sd_3", adapters=["style"])
    with caplog.at_level(logging.INFO, logger="velta"):
        Hyper()._apply(pipe, view())
    assert pipe.log[1] == ("set_adapters", ["hyper", "style"], {"adapter_weights": [0.125, 1.0]})
    assert messages(caplog, logging.INFO) == [
        ("Found existing adapters: ['style']. They stay active with the weights they were set to, and the adapter "
         "'hyper' joins them with the weight 0.125.", ()),
        (SAVING_MESSAGE, ()),
    ]


def test_pipeline_without_adapter_listing(fake_hub, progress_bars, caplog):
    pipe = FakePipe("sdxl")
    assert not hasattr(pipe, "get_active_adapters")
    with caplog.at_level(logging.INFO, logger="velta"):
        Hyper()._apply(pipe, view())
    assert pipe.log[1] == ("set_adapters", "hyper", {"adapter_weights": [1.0]})
    assert messages(caplog, logging.INFO) == []


@pytest.mark.parametrize(
    "kind, given, warnings",
    [
        ("sdxl", {"num_inference_steps": 8}, []),
        ("sdxl", {"num_inference_steps": 30}, [(STEPS_WARNING, (30, 8))]),
        ("flux", {"guidance_scale": 7.5}, [(GUIDANCE_WARNING, (7.5, 3.5))]),
        ("flux", {"guidance_scale": 3.5}, []),
        ("flux", {"num_inference_steps": 2, "guidance_scale": 1.0}, [(STEPS_WARNING, (2, 16)), (GUIDANCE_WARNING, (1.0, 3.5))]),
        # Given as None counts as not given: the recommendation applies, silently.
        ("sd", {"num_inference_steps": None, "guidance_scale": None}, []),
    ],
)
def test_call_wrapper_overrides_and_warnings(fake_hub, progress_bars, caplog, kind, given, warnings):
    pipe = FakePipe(kind, adapters=[])
    Hyper()._apply(pipe, view())
    recommended = {"sdxl": (8, 0), "sd": (8, 0), "flux": (16, 3.5)}[kind]
    pipe.log.clear()
    kwargs = {"height": 64, **given}
    caller_copy = dict(kwargs)
    with caplog.at_level(logging.INFO, logger="velta"):
        pipe.__call__("a cat", 3, **kwargs)
    expected = {
        "height": 64,
        "num_inference_steps": recommended[0] if given.get("num_inference_steps") is None else given["num_inference_steps"],
        "guidance_scale": recommended[1] if given.get("guidance_scale") is None else given["guidance_scale"],
    }
    assert pipe.log == [("call", ("a cat", 3), expected)]
    assert kwargs == caller_copy  # the caller's mapping is not changed
    assert messages(caplog, logging.WARNING) == warnings
    # The logger formats the values: %.2f shows 7.50 and 3.50.
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [m % a for m, a in warnings]


def test_call_wrapper_stacks_on_an_instance_wrapper(fake_hub, progress_bars):
    pipe = FakePipe("flux", adapters=[])
    inner_calls = []
    class_call = pipe.__call__

    def earlier_wrapper(*args, **kwargs):
        """Another algorithm's wrapper."""
        inner_calls.append(kwargs)
        return class_call(*args, **kwargs)

    pipe.__call__ = earlier_wrapper
    Hyper()._apply(pipe, view())
    assert "__call__" in vars(pipe) and pipe.__call__ is not earlier_wrapper
    assert pipe.__call__.__wrapped__ is earlier_wrapper
    assert pipe.__call__.__name__ == "earlier_wrapper" and pipe.__call__.__doc__ == "Another algorithm's wrapper."
    pipe.__call__(prompt="x")
    assert inner_calls == [{"prompt": "x", "num_inference_steps": 16, "guidance_scale": 3.5}]
    assert pipe.log[-1][0] == "call"


class TrimmablePipe(FakePipe):
    """A fake whose call takes ``max_sequence_length`` and gives images."""

    def __call__(self, prompt=None, max_sequence_length=512, **kwargs):
        self.log.append(("call", prompt, max_sequence_length, kwargs))
        return types.SimpleNamespace(images=["generated"])


class RecordingRefiner:
    def __init__(self):
        self.calls = []

    def set_progress_bar_config(self, **kwargs):
        pass

    def __call__(self, prompt=None, image=None, strength=None):
        self.calls.append(image)
        return types.SimpleNamespace(images=["refined"])


def enabled_helper(kind, pipe):
    if kind == "prompt_trim":
        from velta_zil.algorithms.prompt_trim import PromptTrimHelper

        helper = PromptTrimHelper(pipe, 4, types.SimpleNamespace(encode=str.split))
    else:
        from velta_zil.algorithms.denoise import DenoiseHelper

        helper = DenoiseHelper(pipe, RecordingRefiner(), strength=0.5)
    helper.enable()
    return helper


@pytest.mark.parametrize("kind", ["prompt_trim", "img2img_denoise"])
def test_a_helper_disabled_beneath_the_call_wrapper_leaves_it_on_top(fake_hub, progress_bars, kind):
    plain = TrimmablePipe("flux", adapters=[])
    Hyper()._apply(plain, view())
    pipe = TrimmablePipe("flux", adapters=[])
    helper = enabled_helper(kind, pipe)
    Hyper()._apply(pipe, view())
    on_top = pipe.__call__
    assert pipe.__call__(prompt="a cat").images == (["refined"] if kind == "img2img_denoise" else ["generated"])

    helper.disable()
    assert pipe.__call__ is on_top
    pipe.log.clear()
    plain.log.clear()
    # Through hyper's wrapper to the helper's, which passes the call on as it is.
    assert pipe.__call__(prompt="a cat").images == plain.__call__(prompt="a cat").images == ["generated"]
    assert pipe.log == plain.log == [("call", "a cat", 512, {"num_inference_steps": 16, "guidance_scale": 3.5})]


@pytest.mark.parametrize("failing", ["download", "load"])
def test_failed_download_or_load_changes_nothing(fake_hub, progress_bars, monkeypatch, failing):
    pipe = FakePipe("sdxl", adapters=[])
    old_scheduler = pipe.scheduler
    error = OSError("offline")
    if failing == "download":
        monkeypatch.setattr(hyper_module, "hf_hub_download", lambda *a: (_ for _ in ()).throw(error))
    else:
        pipe.load_lora_weights = lambda *a, **k: (_ for _ in ()).throw(error)
    with pytest.raises(OSError) as raised:
        Hyper()._apply(pipe, view())
    assert raised.value is error
    assert progress_bars == [True]
    assert pipe.scheduler is old_scheduler and "__call__" not in vars(pipe)
    assert not [entry for entry in pipe.log if entry[0] == "set_adapters"]


def test_progress_context_switches_bars_on_whatever_came_before(progress_bars):
    progress_bars[0] = False  # off before
    context = TqdmPositionContext()
    with pytest.raises(KeyError):
        with context as entered:
            assert entered is context and progress_bars == [False]
            raise KeyError("inside")
    assert progress_bars == [True]


# ---------------------------------------------------------------- real pipelines through klast

FAMILIES = {
    "sd": ("Hyper-SD15-8steps-lora.safetensors", "DDIMScheduler", 8, 0),
    "sdxl": ("Hyper-SDXL-8steps-lora.safetensors", "TCDScheduler", 8, 0),
    "flux": ("Hyper-FLUX.1-dev-16steps-lora.safetensors", "FlowMatchEulerDiscreteScheduler", 16, 3.5),
}


def build(family):
    from hub_fakes import tiny_sdxl_pipeline
    from tiny_models import make_tiny_flux_pipeline, make_tiny_sd_pipeline

    return {"sd": make_tiny_sd_pipeline, "sdxl": tiny_sdxl_pipeline, "flux": make_tiny_flux_pipeline}[family]()


def call_kwargs(family, pipe):
    from tiny_models import flux_call_kwargs, sd_call_kwargs

    if family == "flux":
        kwargs = flux_call_kwargs(pipe, steps=2)
    elif family == "sd":
        kwargs = sd_call_kwargs(pipe, steps=2)
    else:
        kwargs = {"prompt": "a cat", "height": 64, "width": 64, "output_type": "pt", "generator": torch.Generator().manual_seed(0)}
    kwargs.pop("num_inference_steps", None)
    kwargs.pop("guidance_scale", None)
    return kwargs


class StopCall(Exception):
    pass


def record_calls(pipe):
    """An instance-level call wrapper, put under hyper's, that records the keywords it receives.

    With ``stop[0]`` set it stops the call after recording instead of generating.
    """
    seen, stop = [], [False]
    underlying = pipe.__call__

    def recording(*args, **kwargs):
        seen.append(kwargs)
        if stop[0]:
            raise StopCall
        return underlying(*args, **kwargs)

    pipe.__call__ = recording
    return seen, stop


@pytest.mark.parametrize("family", ["sd", "sdxl", "flux"])
def test_hyper_through_klast_saves_and_loads(family, local_hub, tmp_path, caplog):
    from hub_fakes import save_lora_file

    from velta_zil import klast
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    lora_file, scheduler, steps, guidance = FAMILIES[family]
    local_hub.publish(build(family), lora_file)
    pipe = build(family)
    pipe.load_lora_weights(str(save_lora_file(build(family), tmp_path / "style", "style.safetensors", seed=7)), adapter_name="style")
    seen, stop = record_calls(pipe)

    config = KlastConfig()
    config.cache_dir = tmp_path / "cache"
    config["distiller"] = "hyper"
    with caplog.at_level(logging.INFO, logger="velta"):
        model = klast(pipe, config)
    assert pipe.get_active_adapters() == ["hyper", "style"]
    assert type(pipe.scheduler).__name__ == scheduler
    assert any(r.getMessage() == SAVING_MESSAGE for r in caplog.records)

    kwargs = call_kwargs(family, pipe)
    caplog.clear()
    stop[0] = True
    with caplog.at_level(logging.INFO, logger="velta"), pytest.raises(StopCall):
        model(**kwargs)  # the recommended defaults, silently
    assert seen[-1]["num_inference_steps"] == steps and seen[-1]["guidance_scale"] == guidance
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]
    stop[0] = False
    with caplog.at_level(logging.INFO, logger="velta"):
        images = model(**kwargs, num_inference_steps=2).images
    assert seen[-1]["num_inference_steps"] == 2 and seen[-1]["guidance_scale"] == guidance
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [STEPS_WARNING % (2, steps)]
    assert torch.isfinite(images).all()

    model.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    # Only the hyper adapter comes back, over the base weights as they were before it.
    assert loaded.get_active_adapters() == ["hyper"]
    assert type(loaded.scheduler).__name__ == scheduler
    fresh_denoiser = build(family).unet if family != "flux" else build(family).transformer
    loaded_denoiser = loaded.unet if family != "flux" else loaded.transformer
    name, weight = next((n, p) for n, p in fresh_denoiser.named_parameters() if "to_q" in n)
    base_name = name.replace("to_q.weight", "to_q.base_layer.weight")
    assert torch.equal(dict(loaded_denoiser.named_parameters())[base_name], weight)
    # The call wrapper is back on the loaded pipeline object.
    loaded_pipe = loaded._VeltaZilModel__internal_model_ref
    assert vars(loaded_pipe)["__call__"].__wrapped__.__self__ is loaded_pipe


# ---------------------------------------------------------------- failures, positional calls, saved folders

NOT_CACHED = (
    "The Hyper-SD LoRA file '{file}' of the Hugging Face Hub repository 'ByteDance/Hyper-SD' could not be "
    "downloaded, and it is not in the local Hugging Face cache ('{cache}'). Without access to the Hub the file must "
    "be in the local Hugging Face cache: fetch it there beforehand, for instance with "
    "huggingface_hub.hf_hub_download('ByteDance/Hyper-SD', '{file}')."
)


def klast_hyper(pipe, cache_dir, config=None, agressive=False):
    from velta_zil import klast

    if config is None:
        config = KlastConfig()
        config.cache_dir = cache_dir
        config["distiller"] = "hyper"
    config["hyper_agressive"] = agressive
    return klast(pipe, config), config


def snapshots(cache_dir):
    return sorted(p.name for p in cache_dir.glob("snapshot_*")) if cache_dir.exists() else []


def test_a_file_missing_from_the_offline_cache_is_named(local_hub, progress_bars, monkeypatch):
    from huggingface_hub.errors import LocalEntryNotFoundError

    for kind in ("sdxl", "sd", "sd_3", "flux"):
        monkeypatch.setattr(hyper_module, f"is_{kind}_pipeline", lambda model, kind=kind: model.kind == kind)
    pipe = FakePipe("sd", adapters=[])
    with pytest.raises(FileNotFoundError) as raised:
        Hyper()._apply(pipe, view())
    file = "Hyper-SD15-8steps-lora.safetensors"
    assert str(raised.value) == NOT_CACHED.format(file=file, cache=local_hub.cache_dir)
    assert isinstance(raised.value.__cause__, LocalEntryNotFoundError)
    assert progress_bars == [True] and pipe.log == [] and "__call__" not in vars(pipe)


def test_a_failed_klast_leaves_no_snapshot_behind(local_hub, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    cache_dir = tmp_path / "cache"
    local_hub.publish(build("sd"), "Hyper-SD15-8steps-lora.safetensors")
    model, config = klast_hyper(build("sd"), cache_dir)
    earlier = snapshots(cache_dir)
    assert len(earlier) == 1
    for _ in range(3):  # the 4-step file is not in the cache
        with pytest.raises(FileNotFoundError, match="Hyper-SD15-4steps-lora.safetensors"):
            klast_hyper(build("sd"), cache_dir, config, agressive=True)
    assert snapshots(cache_dir) == earlier
    # The configuration still names the earlier run's snapshot: that model saves and loads.
    config["hyper_agressive"] = False
    model.save_pretrained(tmp_path / "saved")
    assert VeltaZilModel.from_pretrained(str(tmp_path / "saved")).get_active_adapters() == ["hyper"]


def test_a_lora_of_another_family_does_not_fit(local_hub, tmp_path):
    local_hub.publish(build("sd"), "Hyper-FLUX.1-dev-16steps-lora.safetensors")  # an SD 1.5 LoRA
    pipe = build("flux")
    with pytest.raises(ValueError) as raised:
        klast_hyper(pipe, tmp_path / "cache")
    assert str(raised.value) == (
        "The Hyper-SD LoRA file 'Hyper-FLUX.1-dev-16steps-lora.safetensors' of 'ByteDance/Hyper-SD' does not fit "
        "this pipeline (FluxPipeline): none of its weights belong to the pipeline's models."
    )
    assert snapshots(tmp_path / "cache") == [] and "__call__" not in vars(pipe)


class SignedPipe(FakePipe):
    """A call method with diffusers' positional parameters."""

    def __call__(self, prompt=None, height=None, width=None, num_inference_steps=50, guidance_scale=7.5, **kwargs):
        self.log.append(("call", (prompt, height, width, num_inference_steps, guidance_scale), kwargs))
        return "images"


@pytest.mark.parametrize(
    "args, kwargs, expected, warnings",
    [
        (("a cat", 64, 64, 4), {}, ("a cat", 64, 64, 4, 0), [(STEPS_WARNING, (4, 8))]),
        (("a cat", 64, 64, 8, 5.0), {}, ("a cat", 64, 64, 8, 5.0), [(GUIDANCE_WARNING, (5.0, 0))]),
        # None by position counts as not given, as by keyword.
        (("a cat", 64, 64, None), {"guidance_scale": 0}, ("a cat", 64, 64, 8, 0), []),
        (("a cat",), {"num_inference_steps": 3}, ("a cat", None, None, 3, 0), [(STEPS_WARNING, (3, 8))]),
    ],
)
def test_positional_steps_and_guidance_are_seen(fake_hub, progress_bars, caplog, args, kwargs, expected, warnings):
    pipe = SignedPipe("sd", adapters=[])
    Hyper()._apply(pipe, view())
    with caplog.at_level(logging.INFO, logger="velta"):
        assert pipe.__call__(*args, **kwargs) == "images"
    assert pipe.log[-1] == ("call", expected, {})
    assert messages(caplog, logging.WARNING) == warnings


def test_positional_steps_are_seen_under_an_earlier_klasts_call_wrapper(fake_hub, progress_bars, caplog):
    # An enhancer or resampler of an earlier klast wraps the call in a method
    # taking *args and **kwargs: the pipeline's own call names the positions.
    class Passing:
        def __init__(self, call):
            self.call = call

        def wrapped(self, *args, **kwargs):
            return self.call(*args, **kwargs)

    pipe = SignedPipe("sd", adapters=[])
    pipe.__call__ = Passing(pipe.__call__).wrapped
    Hyper()._apply(pipe, view())
    with caplog.at_level(logging.INFO, logger="velta"):
        pipe.__call__("a cat", 64, 64, 4)
        pipe.__call__(prompt="a cat", height=64, width=64, num_inference_steps=4)
    assert pipe.log[-2] == pipe.log[-1] == ("call", ("a cat", 64, 64, 4, 0), {})
    assert messages(caplog, logging.WARNING) == [(STEPS_WARNING, (4, 8))] * 2


def test_to_keeps_the_wrapper_and_a_positional_step_count_is_used(local_hub, tmp_path, caplog):
    local_hub.publish(build("sd"), "Hyper-SD15-8steps-lora.safetensors")
    pipe = build("sd")
    model, _ = klast_hyper(pipe, tmp_path / "cache")
    moved = model.to("cpu")
    assert moved is model  # calling the bare pipeline would run past the hyper wrapper
    moved("a cat", height=32, width=32, output_type="pt")
    assert len(pipe.scheduler.timesteps) == 8
    with caplog.at_level(logging.INFO, logger="velta"):
        images = moved("a cat", 32, 32, 2, output_type="pt").images
    assert len(pipe.scheduler.timesteps) == 2 and torch.isfinite(images).all()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [STEPS_WARNING % (2, 8)]


def test_a_saved_folder_takes_the_permissions_of_the_umask(local_hub, tmp_path):
    import os
    import stat

    local_hub.publish(build("sd"), "Hyper-SD15-8steps-lora.safetensors")
    previous = os.umask(0o027)
    try:
        model, _ = klast_hyper(build("sd"), tmp_path / "cache")
        model.save_pretrained(tmp_path / "saved")
    finally:
        os.umask(previous)
    for folder in (tmp_path / "saved", tmp_path / "saved" / "unet"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o750


def test_hyper_stays_after_destroy_and_a_later_klast_builds_on_it(local_hub, tmp_path):
    from tiny_models import flux_call_kwargs

    from velta_zil import klast

    local_hub.publish(build("flux"), FAMILIES["flux"][0])

    def klasted(pipe, *choices):
        config = KlastConfig()
        config.cache_dir = tmp_path / "cache"
        for group, name in choices:
            config[group] = name
        return klast(pipe, config)

    def images(model, pipe):
        return model(**flux_call_kwargs(pipe, steps=6, height=64, width=64)).images

    pipe = build("flux")
    model = klasted(pipe, ("distiller", "hyper"), ("cacher", "auto"), ("resampler", "bottleneck"))
    images(model, pipe)
    model.destroy()
    # The adapter and the call wrapper stay; the cacher and the resampler are gone.
    assert pipe.get_active_adapters() == ["hyper"]
    assert vars(pipe)["__call__"].__wrapped__.__self__ is pipe
    assert not hasattr(pipe, "skip_hook") and not hasattr(pipe, "resampling_helper")

    model = klasted(pipe, ("cacher", "periodic"))
    fresh = build("flux")
    expected = images(klasted(fresh, ("distiller", "hyper"), ("cacher", "periodic")), fresh)
    assert torch.equal(images(model, pipe), expected)
    assert torch.equal(images(model, pipe), expected)


def live_tensor_bytes():
    """The bytes of the tensor storages alive in the process, each storage counted once."""
    gc.collect()
    storages = {}
    for obj in gc.get_objects():
        if issubclass(type(obj), torch.Tensor):
            try:
                storage = obj.untyped_storage()
                storages[storage.data_ptr()] = storage.nbytes()
            except RuntimeError:
                # A fake tensor that an earlier compiled graph left behind holds no memory.
                continue
    return sum(storages.values())


# Klasted with the same file, the pipeline holds one adapter's weights; with another file in between, also the
# earlier adapter's, which taking the newest off puts back.
@pytest.mark.parametrize("destroy", [True, False], ids=["destroyed after each round", "klasted on"])
@pytest.mark.parametrize("settings, adapters", [((False, False, False), 1), ((False, True, False), 2)],
                         ids=["one file", "two files"])
def test_repeated_klasts_keep_the_memory_of_one(local_hub, tmp_path, destroy, settings, adapters):
    from tiny_models import flux_call_kwargs

    local_hub.publish(build("flux"), FAMILIES["flux"][0])
    local_hub.publish(build("flux"), "Hyper-FLUX.1-dev-8steps-lora.safetensors", seed=3)
    pipe, config, sizes = build("flux"), None, []
    plain = live_tensor_bytes()
    for _ in range(3):
        for agressive in settings:
            model, config = klast_hyper(pipe, tmp_path / "cache", config, agressive=agressive)
        if destroy:
            model.destroy()
        del model
        sizes.append(live_tensor_bytes() - plain)
    adapter = sum(p.untyped_storage().nbytes() for n, p in pipe.transformer.named_parameters() if ".hyper." in n)
    assert adapter > 0 and sizes == [adapters * adapter] * 3

    def images(pipe):
        return pipe.__call__(**flux_call_kwargs(pipe, steps=2, height=64, width=64)).images

    fresh = build("flux")
    klast_hyper(fresh, tmp_path / "cache")
    assert torch.equal(images(pipe), images(fresh))
    # The newest application still comes off, the one before it back from memory, bit for bit.
    before = images(pipe)
    klast_hyper(pipe, tmp_path / "cache", config, agressive=settings[-1])
    assert Hyper().take_off(pipe) is True
    assert torch.equal(images(pipe), before)


# ---------------------------------------------------------------- the user's own adapters, and taking hyper off

SD_FILE, SD_AGRESSIVE_FILE = "Hyper-SD15-8steps-lora.safetensors", "Hyper-SD15-4steps-lora.safetensors"


def with_user_adapters(folder):
    """A tiny SD pipeline with the user's LoRA "mine" active at 0.5 and "idle" loaded but not active."""
    from hub_fakes import save_lora_file

    pipe = build("sd")
    for name, seed in (("mine", 7), ("idle", 8)):
        lora = save_lora_file(build("sd"), folder / name, f"{name}.safetensors", seed=seed)
        pipe.load_lora_weights(str(lora), adapter_name=name)
    pipe.set_adapters("mine", 0.5)
    return pipe


def lora_layers(pipe):
    """Per LoRA layer of the pipeline's models: its active adapters and their scales."""
    from peft.tuners.tuners_utils import BaseTunerLayer

    return {
        (component, name): (list(layer.active_adapters), dict(layer.scaling))
        for component in ("unet", "text_encoder")
        for name, layer in getattr(pipe, component).named_modules()
        if isinstance(layer, BaseTunerLayer)
    }


def sd_images(model, pipe, **given):
    return model.__call__(**call_kwargs("sd", pipe), **given).images


def test_hyper_leaves_the_users_adapters_as_they_were_set(local_hub, tmp_path):
    from diffusers import DDIMScheduler

    lora = local_hub.publish(build("sd"), SD_FILE)
    local_hub.publish(build("sd"), SD_AGRESSIVE_FILE, seed=3)
    pipe = with_user_adapters(tmp_path)
    before = lora_layers(pipe)
    model, config = klast_hyper(pipe, tmp_path / "cache")

    assert pipe.get_active_adapters() == ["hyper", "mine"]
    after = lora_layers(pipe)
    assert before and after.keys() == before.keys()
    for name, (active, scaling) in before.items():
        assert after[name][0] == ["hyper", "mine"]  # "idle" stays inactive
        assert {k: v for k, v in after[name][1].items() if k != "hyper"} == scaling  # "mine" still at 0.5

    # Bit for bit what the user gets by adding hyper by hand beside "mine".
    by_hand = with_user_adapters(tmp_path)
    by_hand.load_lora_weights(str(lora), adapter_name="hyper")
    by_hand.set_adapters(["hyper", "mine"], adapter_weights=[1.0, 0.5])
    by_hand.scheduler = DDIMScheduler.from_config(by_hand.scheduler.config, timestep_spacing="trailing")
    expected = sd_images(by_hand, by_hand, num_inference_steps=8, guidance_scale=0)
    assert torch.equal(sd_images(model, pipe), expected)

    # Klasted again, hyper takes its own place and leaves the user's adapters alone.
    model, _ = klast_hyper(pipe, tmp_path / "cache", config, agressive=True)
    assert pipe.get_active_adapters() == ["hyper", "mine"] and lora_layers(pipe) == after
    model.destroy()
    assert pipe.get_active_adapters() == ["hyper", "mine"] and lora_layers(pipe) == after

    # A LoRA loaded after hyper is the only active one (diffusers' rule); set_adapters brings the others back.
    late = local_hub.publish(build("sd"), "late.safetensors", seed=9)
    pipe.load_lora_weights(str(late), adapter_name="late")
    assert pipe.get_active_adapters() == ["late"]
    pipe.set_adapters(["hyper", "mine"], adapter_weights=[1.0, 0.5])
    assert {name: (active, {k: v for k, v in scaling.items() if k != "late"})
            for name, (active, scaling) in lora_layers(pipe).items()} == after


def test_hyper_acts_on_a_pipeline_whose_lora_the_user_disabled(local_hub, tmp_path):
    from diffusers import DDIMScheduler

    lora = local_hub.publish(build("sd"), SD_FILE)
    from peft import LoraConfig

    pipe = with_user_adapters(tmp_path)
    # Also on layers hyper's weights do not reach.
    pipe.unet.add_adapter(LoraConfig(r=2, lora_alpha=2, target_modules=["proj_in"], init_lora_weights=False), "wide")
    pipe.disable_lora()
    before = lora_layers(pipe)
    model, _ = klast_hyper(pipe, tmp_path / "cache")

    # Bit for bit hyper alone on the plain pipeline: hyper acts, the user's adapters do not.
    alone = build("sd")
    alone.load_lora_weights(str(lora), adapter_name="hyper")
    alone.scheduler = DDIMScheduler.from_config(alone.scheduler.config, timestep_spacing="trailing")
    assert torch.equal(sd_images(model, pipe), sd_images(alone, alone, num_inference_steps=8, guidance_scale=0))

    # Each layer hyper reaches is on with hyper alone active, the others stay off; the user's adapters keep their
    # weights ("mine" 0.5).
    reached = 0
    for name, (active, scaling) in lora_layers(pipe).items():
        layer = pipe.unet.get_submodule(name[1])
        if "hyper" in layer.lora_A:
            reached += 1
            assert active == ["hyper"] and not layer.disable_adapters
        else:
            assert "proj_in" in name[1] and layer.disable_adapters
        assert {k: v for k, v in scaling.items() if k != "hyper"} == before[name][1]
    assert 0 < reached < len(before)
    # Taking hyper off leaves the layers disabled again, as the user left them.
    model.destroy()
    from velta_zil.algorithms.hyper import Hyper

    assert Hyper().take_off(pipe) is True
    assert lora_layers(pipe) == before
    assert all(layer.disable_adapters for layer in disabled_flags(pipe))


def disabled_flags(pipe):
    from peft.tuners.tuners_utils import BaseTunerLayer

    return [layer for component in ("unet", "text_encoder") for layer in getattr(pipe, component).modules()
            if isinstance(layer, BaseTunerLayer)]


def test_saving_keeps_hyper_alone(local_hub, tmp_path):
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    local_hub.publish(build("sd"), SD_FILE)
    model, _ = klast_hyper(with_user_adapters(tmp_path), tmp_path / "cache")
    model.save_pretrained(tmp_path / "saved")
    loaded = VeltaZilModel.from_pretrained(str(tmp_path / "saved"))
    # The user's adapters are not saved: the loaded pipeline is hyper on the plain one.
    assert loaded.get_list_adapters() == {"unet": ["hyper"]}
    fresh, _ = klast_hyper(build("sd"), tmp_path / "cache")
    assert torch.equal(sd_images(loaded, loaded), sd_images(fresh, fresh))


def pipeline_state(pipe):
    """What hyper may change on a pipeline, and the images it gives."""
    return {
        "layers": lora_layers(pipe),
        "disabled": [layer.disable_adapters for layer in disabled_flags(pipe)],
        "adapters": pipe.get_list_adapters(),
        "scheduler": pipe.scheduler,
        "call": vars(pipe).get("__call__"),
        "keys": {c: sorted(getattr(pipe, c).state_dict()) for c in ("unet", "text_encoder")},
        "peft": {c: sorted(vars(getattr(pipe, c)).get("peft_config", {})) for c in ("unet", "text_encoder")},
        "images": sd_images(pipe, pipe, num_inference_steps=2, guidance_scale=0),
    }


def assert_same_state(state, expected):
    assert state.keys() == expected.keys()
    for key in state:
        if key == "images":
            assert torch.equal(state[key], expected[key])
        elif key in ("scheduler", "call"):
            assert state[key] is expected[key], key
        else:
            assert state[key] == expected[key], key


@pytest.mark.parametrize("start", ["plain", "user adapters", "user adapters disabled", "hyper before",
                                   "hyper before, its file since removed"])
@pytest.mark.parametrize("how", ["take_off", "failing within _apply"])
def test_what_hyper_changed_comes_off_again(local_hub, tmp_path, monkeypatch, start, how):
    from velta_zil.algorithms.hyper import Hyper

    earlier_file = local_hub.publish(build("sd"), SD_FILE)
    local_hub.publish(build("sd"), SD_AGRESSIVE_FILE, seed=3)
    pipe = with_user_adapters(tmp_path) if start.startswith("user adapters") else build("sd")
    if start == "user adapters disabled":
        pipe.disable_lora()
    config = None
    if start.startswith("hyper before"):
        _, config = klast_hyper(pipe, tmp_path / "cache")
    if start.endswith("removed"):
        earlier_file.unlink()  # a clean-up of the Hub cache: the earlier adapter comes back from memory
    before = pipeline_state(pipe)

    if how == "take_off":
        klast_hyper(pipe, tmp_path / "cache", config, agressive=True)
        assert pipe.get_active_adapters()[0] == "hyper"
        assert Hyper().take_off(pipe) is True
    else:
        class Broken:
            @staticmethod
            def from_config(*args, **kwargs):
                raise RuntimeError("no scheduler")

        # The scheduler comes after the adapter is loaded and activated.
        monkeypatch.setattr(hyper_module, "DDIMScheduler", Broken)
        with pytest.raises(RuntimeError, match="no scheduler"):
            Hyper()._apply(pipe, view(agressive=True))
    assert_same_state(pipeline_state(pipe), before)
    # Only the newest application comes off: an earlier klast's hyper stays once a later klast succeeded.
    assert Hyper().take_off(pipe) is (start.startswith("hyper before") and how != "take_off")
