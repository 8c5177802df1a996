import sys
import types
import warnings
from pathlib import Path

import pytest

import velta.telemetry
from velta.config.klast_config import KlastConfig
from velta_zil.engine import velta_zil_model as vzm
from velta_zil.engine.velta_zil_model import VeltaZilModel

NO_SOURCE = (
    "You must provide a value for `pretrained_model_name_or_path`. Received None. "
    "Please specify a valid model path or repository ID."
)
HUB_KEYS = [
    "repo_id", "revision", "cache_dir", "local_dir", "library_name", "library_version", "user_agent",
    "proxies", "etag_timeout", "force_download", "token", "local_files_only", "allow_patterns",
    "ignore_patterns", "max_workers", "tqdm_class", "headers", "endpoint", "local_dir_use_symlinks",
    "resume_download", "reklast_fn",
]


class Recorder:
    def __init__(self, result=None, exc=None):
        self.calls = []
        self.result = result
        self.exc = exc

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.exc:
            raise self.exc
        return self.result


@pytest.fixture
def counters(monkeypatch):
    recorded = Recorder()
    monkeypatch.setattr(vzm, "increment_counter", recorded)
    return recorded


@pytest.fixture
def loaders(monkeypatch):
    config = KlastConfig()
    local, hub = Recorder(("local model", config)), Recorder(("hub model", config))
    monkeypatch.setattr(vzm, "load_velta_model", local)
    monkeypatch.setattr(vzm, "load_velta_model_from_pretrained", hub)
    filt = Recorder()
    monkeypatch.setattr(vzm, "apply_warning_filter", filt)
    return types.SimpleNamespace(local=local, hub=hub, filter=filt, config=config)


def test_save_pretrained_saves_then_counts(monkeypatch, counters):
    saver = Recorder()
    monkeypatch.setattr(vzm, "save_velta_model", saver)
    model, config = object(), KlastConfig()
    VeltaZilModel(model, config).save_pretrained("some/dir")
    assert saver.calls == [((model, "some/dir", config), {})]
    assert counters.calls == [(("velto_save_pretrained",), {"success": True, "klast_config": repr(config)})]


def test_failed_save_is_not_counted(monkeypatch, counters):
    monkeypatch.setattr(vzm, "save_velta_model", Recorder(exc=OSError("disk full")))
    with pytest.raises(OSError):
        VeltaZilModel(object()).save_pretrained("d")
    assert counters.calls == []


def test_push_to_hub_arguments(monkeypatch, counters):
    saver = Recorder()
    monkeypatch.setattr(vzm, "save_velta_model_to_hub", saver)
    model, config = object(), KlastConfig()
    wrapper = VeltaZilModel(model, config)
    wrapper.push_to_hub("org/name", private=1, print_report_every=2.5, hf_token="secret")
    (args, kwargs), = saver.calls
    assert args == ()
    assert list(kwargs) == [
        "instance", "model", "klast_config", "repo_id", "model_path", "revision", "private", "allow_patterns",
        "ignore_patterns", "num_workers", "print_report", "print_report_every", "hf_token",
    ]
    assert kwargs["instance"] is wrapper and kwargs["model"] is model
    assert kwargs["private"] is True and kwargs["print_report"] is False
    assert kwargs["num_workers"] is None and kwargs["print_report_every"] == 2
    assert counters.calls[0][0] == ("velto_push_to_hub",)
    assert "secret" not in repr(counters.calls)


@pytest.mark.parametrize(
    "kwargs",
    [{"repo_id": Path("x")}, {"repo_id": "x", "revision": 3}, {"repo_id": "x", "print_report_every": None},
     {"repo_id": "x", "num_workers": "4"}],
)
def test_push_to_hub_refuses_bad_arguments_before_saving(monkeypatch, counters, kwargs):
    saver = Recorder()
    monkeypatch.setattr(vzm, "save_velta_model_to_hub", saver)
    with pytest.raises(TypeError):
        VeltaZilModel(object()).push_to_hub(**kwargs)
    assert saver.calls == []


def test_from_pretrained_local_path(loaders, tmp_path):
    result = VeltaZilModel.from_pretrained(str(tmp_path), revision="r", hf_token="t", extra=1)
    assert isinstance(result, VeltaZilModel) and result.is_instance(str)
    assert result.klast_config is loaders.config
    assert loaders.local.calls == [((str(tmp_path),), {"extra": 1, "reklast_fn": VeltaZilModel.reklast})]
    assert loaders.hub.calls == [] and len(loaders.filter.calls) == 1


def test_from_pretrained_hub_arguments(loaders):
    VeltaZilModel.from_pretrained("org/surely-not-a-dir", etag_timeout=10, max_workers=4.7, hf_token="tok",
                                  force_download=1, verbose=True, extra="x")
    (args, kwargs), = loaders.hub.calls
    assert args == () and list(kwargs) == HUB_KEYS + ["extra"]
    assert kwargs["repo_id"] == "org/surely-not-a-dir" and kwargs["token"] == "tok"
    assert kwargs["etag_timeout"] == 10.0 and isinstance(kwargs["etag_timeout"], float)
    assert kwargs["max_workers"] == 4 and kwargs["force_download"] is True
    assert kwargs["local_dir_use_symlinks"] == "auto"
    assert loaders.filter.calls == []  # verbose: nothing filtered


def test_from_pretrained_source_resolution(loaders, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    VeltaZilModel.from_pretrained("./not-there")
    (tmp_path / "org" / "name").mkdir(parents=True)
    VeltaZilModel.from_pretrained("org/name")
    VeltaZilModel.from_pretrained("org/other")
    assert [c[0][0] for c in loaders.local.calls] == ["./not-there", "org/name"]
    assert [c[1]["repo_id"] for c in loaders.hub.calls] == ["org/other"]


class FolderName:
    """A path-like object of the caller's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("make", [Path, lambda p: FolderName(str(p)), lambda p: str(p).encode()],
                         ids=["Path", "PathLike", "bytes"])
@pytest.mark.parametrize("keyword", ["pretrained_model_name_or_path", "model_path"])
def test_from_pretrained_takes_a_path_like_source(loaders, tmp_path, monkeypatch, make, keyword):
    monkeypatch.chdir(tmp_path)
    for where in (tmp_path, Path("org/not-made-yet")):  # a path object names a local folder even when absent
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            result = VeltaZilModel.from_pretrained(**{keyword: make(where)})
        assert isinstance(result, VeltaZilModel)
    assert [c[0] for c in loaders.local.calls] == [(str(tmp_path),), ("org/not-made-yet",)]
    assert loaders.hub.calls == []


def test_from_pretrained_deprecated_model_path(loaders, tmp_path):
    with pytest.warns(DeprecationWarning, match="`model_path` argument is deprecated") as record:
        VeltaZilModel.from_pretrained("ignored", model_path=str(tmp_path))
    # stack level 2: the caller of from_pretrained, here the telemetry wrapper around it
    assert record[0].filename.endswith("telemetry.py")
    assert loaders.local.calls[0][0] == (str(tmp_path),)
    with pytest.warns(DeprecationWarning):
        VeltaZilModel.from_pretrained(model_path=str(tmp_path))


def test_from_pretrained_errors(loaders, tmp_path):
    with pytest.raises(ValueError) as err:
        VeltaZilModel.from_pretrained()
    assert str(err.value) == NO_SOURCE and loaders.filter.calls == []
    for bad in ({"pretrained_model_name_or_path": 3}, {"model_path": ["x"]}, {"max_workers": None},
                {"pretrained_model_name_or_path": "x", "proxies": []}):
        with pytest.raises(TypeError):
            VeltaZilModel.from_pretrained(**bad)
    with pytest.raises(TypeError):
        VeltaZilModel.from_pretrained("a", "b")
    with pytest.raises(TypeError, match="reklast_fn"):
        VeltaZilModel.from_pretrained(str(tmp_path), reklast_fn=None)
    with pytest.raises(TypeError, match="token"):
        VeltaZilModel.from_pretrained("org/x", token="t")
    assert loaders.local.calls == [] and loaders.hub.calls == []
    loaders.local.result = ("only one",)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        VeltaZilModel.from_pretrained(str(tmp_path))


def test_from_pretrained_reuses_a_returned_wrapper(loaders, tmp_path):
    existing = VeltaZilModel("model", KlastConfig())
    handler = existing.inference_handler
    loaders.local.result = (existing, loaders.config)
    assert VeltaZilModel.from_pretrained(str(tmp_path)) is existing
    assert existing.klast_config is loaders.config and existing.inference_handler is handler


@pytest.fixture
def klast_calls(monkeypatch):
    """The keywords of each call of velta_zil.klast, which returns "klasted"."""
    seen = []
    fake = types.ModuleType("velta_zil.klast")
    fake.klast = lambda **kw: seen.append(kw) or "klasted"
    monkeypatch.setitem(sys.modules, "velta_zil.klast", fake)
    return seen


def test_reklast_applies_reapply_groups_on_a_copy(monkeypatch, klast_calls):
    seen = klast_calls
    config = KlastConfig()
    config.reapply_after_load = {"cacher": "periodic"}
    assigned = []
    monkeypatch.setattr(vzm, "deepcopy", lambda c: _Copy(assigned))
    assert VeltaZilModel.reklast("m", config) == "klasted"
    assert assigned == [("cacher", "periodic")]
    assert seen[0]["model"] == "m" and isinstance(seen[0]["klast_config"], _Copy)
    assert config.reapply_after_load == {"cacher": "periodic"}


def test_reklast_takes_the_configuration_a_loaded_model_keeps(klast_calls, zil):  # zil registers "periodic"
    config = KlastConfig()
    config.reapply_after_load = {"cacher": "periodic"}
    config._runs_model = True  # as loading leaves it: it refuses changes
    assert VeltaZilModel.reklast("m", config) == "klasted"
    assert klast_calls[0]["klast_config"]["cacher"] == "periodic" and config["cacher"] is None
    with pytest.raises(ValueError, match="cannot change on it"):
        config["cacher"] = "periodic"


def test_reklast_with_none_to_reapply_raises_attribute_error_and_leaves_the_configuration(klast_calls, zil):
    config = KlastConfig()
    config["cacher"] = "periodic"
    config.reapply_after_load = None
    before = dict(vars(config))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        VeltaZilModel.reklast("m", config)
    assert klast_calls == []
    assert vars(config) == before and config.reapply_after_load is None


class _Copy:
    def __init__(self, log):
        self.log = log

    def __setitem__(self, key, value):
        self.log.append((key, value))


def test_reklast_with_nothing_to_reapply_uses_an_unchanged_copy(monkeypatch):
    seen = []
    fake = types.ModuleType("velta_zil.klast")
    fake.klast = lambda **kw: seen.append(kw) or kw["model"]
    monkeypatch.setitem(sys.modules, "velta_zil.klast", fake)
    config = KlastConfig()
    config.tokenizer = object()
    VeltaZilModel.reklast("m", config)
    assert seen[0]["klast_config"] is not config
    assert repr(seen[0]["klast_config"]) == repr(config)
    # The tokenizer is the loaded pipeline's own component, which saving looks for by identity.
    assert seen[0]["klast_config"].tokenizer is config.tokenizer
