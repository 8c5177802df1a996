import json
import logging
import os
import pickle

import huggingface_hub
import pytest
import torch

from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig
from velta.engine.load import load_velta_model, load_velta_model_from_pretrained
from velta.engine.save import CONFIG_FILENAME, SAVE_FUNCTIONS, save_velta_model, save_velta_model_to_hub

TOKEN = "hf_SECRETTOKEN123"


def no_reklast(model, config):
    raise AssertionError("nothing to re-apply")


def files_under(path):
    return sorted(os.path.relpath(os.path.join(root, f), path) for root, _, names in os.walk(path) for f in names)


def tiny_causal_lm():
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(0)
    config = LlamaConfig(
        vocab_size=32, hidden_size=8, intermediate_size=16, num_hidden_layers=1, num_attention_heads=2, num_key_value_heads=2
    )
    return LlamaForCausalLM(config)


@pytest.fixture
def reapply_config(registry, make_algorithm):
    """A configuration with one algorithm re-applied after loading and one saved with its effect."""
    from ConfigSpace import UniformFloatHyperparameter

    speed = UniformFloatHyperparameter("speed", 0.0, 1.0, default_value=0.5)
    registry.register_algorithm(
        make_algorithm("rerun", [AlgorithmTag.CACHER], hyperparameters=[speed], save_fn=SAVE_FUNCTIONS.reapply)
    )
    registry.register_algorithm(make_algorithm("kept", [AlgorithmTag.COMPILER]))
    registry.register_algorithm(make_algorithm("before", [AlgorithmTag.QUANTIZER], save_fn=SAVE_FUNCTIONS.save_before_apply))
    config = KlastConfig()
    config["cacher"] = "rerun"
    config["compiler"] = "kept"
    config._hyperparameters["rerun_speed"] = 0.25
    config.device = "cpu"
    config.tokenizer = "TOKENIZER-OBJECT"
    return config


def test_pipeline_round_trip_with_reapply(tiny_pipeline, reapply_config, tmp_path):
    save_velta_model(tiny_pipeline, tmp_path, reapply_config)
    assert "unet/diffusion_pytorch_model.safetensors" in files_under(tmp_path)
    assert not [f for f in files_under(tmp_path) if f.endswith((".bin", ".pt", ".pkl"))]
    saved = json.loads((tmp_path / CONFIG_FILENAME).read_text())
    # Groups are left out; only the reapply algorithm is listed, so loading re-applies exactly it.
    assert saved == {"hyperparameters": {"rerun_speed": 0.25}, "device": "cpu", "reapply_after_load": {"cacher": "rerun"}}

    reklasted = []

    def reklast(model, config):
        reklasted.append((model, config))
        return "wrapped"

    model, config = load_velta_model(str(tmp_path), reklast_fn=reklast)
    assert model == "wrapped"
    loaded, loaded_config = reklasted[0]
    assert loaded_config is config
    assert type(loaded) is type(tiny_pipeline)
    assert torch.equal(loaded.unet.conv_in.weight, tiny_pipeline.unet.conv_in.weight)
    assert config.reapply_after_load == {"cacher": "rerun"}
    assert config.get_active_algorithms() == {} and config["rerun_speed"] == 0.25 and config.tokenizer is None

    # Saving the loaded configuration again keeps what must be re-applied.
    tiny_pipeline.save_pretrained(tmp_path / "again")
    save_velta_model(tiny_pipeline, tmp_path / "again", config)
    assert json.loads((tmp_path / "again" / CONFIG_FILENAME).read_text())["reapply_after_load"] == {"cacher": "rerun"}


def test_causal_lm_round_trip_without_reapply(tmp_path):
    model = tiny_causal_lm()
    save_velta_model(model, tmp_path, KlastConfig())
    loaded, config = load_velta_model(tmp_path, reklast_fn=no_reklast)
    assert type(loaded).__name__ == "LlamaForCausalLM"
    assert torch.equal(loaded.lm_head.weight, model.lm_head.weight)
    assert config.reapply_after_load == {}


class TiedHead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(4, 3)
        self.head = torch.nn.Linear(3, 4, bias=False)
        self.head.weight = self.embed.weight  # shared: saved once
        self.register_buffer("scale", torch.ones(3))


def test_plain_module_round_trip_loads_into_the_given_module(tmp_path):
    torch.manual_seed(0)
    module = TiedHead()
    module.scale.mul_(3)
    save_velta_model(module, tmp_path / "saved", KlastConfig())
    assert "module.safetensors" in files_under(tmp_path / "saved")

    fresh = TiedHead()
    loaded, config = load_velta_model(tmp_path / "saved", reklast_fn=no_reklast, klast_model=fresh)
    assert loaded is fresh and config.reapply_after_load == {}
    assert loaded.head.weight is loaded.embed.weight
    for key, value in module.state_dict().items():
        assert torch.equal(loaded.state_dict()[key], value), key


def test_plain_module_load_refusals(tiny_pipeline, tmp_path):
    save_velta_model(torch.nn.Linear(2, 2), tmp_path / "plain", KlastConfig())
    with pytest.raises(ValueError, match="'klast_model'"):
        load_velta_model(tmp_path / "plain", reklast_fn=no_reklast)
    with pytest.raises(TypeError, match="'klast_model' must be a torch.nn.Module"):
        load_velta_model(tmp_path / "plain", reklast_fn=no_reklast, klast_model=object())
    with pytest.raises(RuntimeError, match="weight"):  # another architecture: strict loading names the keys
        load_velta_model(tmp_path / "plain", reklast_fn=no_reklast, klast_model=torch.nn.Linear(2, 3))
    save_velta_model(tiny_pipeline, tmp_path / "pipeline", KlastConfig())
    with pytest.raises(ValueError, match="only for a saved plain torch module"):
        load_velta_model(tmp_path / "pipeline", reklast_fn=no_reklast, klast_model=torch.nn.Linear(2, 2))


def test_save_refusals_write_nothing(reapply_config, tmp_path):
    class NoWeights:  # neither a torch module nor a model with save_pretrained (a node-graph model, say)
        pass

    with pytest.raises(NotImplementedError, match="neither a torch module nor have save_pretrained"):
        save_velta_model(NoWeights(), tmp_path / "new" / "plain", KlastConfig())
    assert not any(tmp_path.iterdir())  # neither the folder, nor its parent, nor a temporary folder
    reapply_config["quantizer"] = "before"

    class Savable:
        def save_pretrained(self, path):
            raise AssertionError("must refuse before writing")

    with pytest.raises(NotImplementedError, match="before"):
        save_velta_model(Savable(), tmp_path / "before", reapply_config)
    assert not (tmp_path / "before").exists()


class PickleBomb:
    """Unpickling it creates the directory ``marker``: proof that code from the file ran."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (os.makedirs, (self.marker,))


def test_no_loader_accepts_pickled_weights(tiny_pipeline, tmp_path):
    marker = tmp_path / "unpickled"
    bomb = PickleBomb(marker)
    pickle.loads(pickle.dumps(bomb))  # our own in-memory object: shows the bomb goes off when unpickled
    assert marker.is_dir()
    marker.rmdir()

    # Diffusers: a pipeline saved with pickled weights only.
    tiny_pipeline.save_pretrained(tmp_path / "pipe", safe_serialization=False)
    (tmp_path / "pipe" / CONFIG_FILENAME).write_text(json.dumps({"hyperparameters": {}, "device": "cpu", "reapply_after_load": {}}))
    torch.save({"conv_in.weight": bomb}, tmp_path / "pipe" / "unet" / "diffusion_pytorch_model.bin")
    with pytest.raises(OSError, match="safetensors"):
        load_velta_model(tmp_path / "pipe", reklast_fn=no_reklast)

    # Transformers: a config and a pickled checkpoint, no safetensors.
    model = tiny_causal_lm()
    model.config.save_pretrained(tmp_path / "lm")
    (tmp_path / "lm" / CONFIG_FILENAME).write_text(json.dumps({"hyperparameters": {}, "device": "cpu", "reapply_after_load": {}}))
    torch.save({"lm_head.weight": bomb}, tmp_path / "lm" / "pytorch_model.bin")
    with pytest.raises(OSError, match="safetensors"):
        load_velta_model(tmp_path / "lm", reklast_fn=no_reklast)
    assert not marker.exists()


def test_loader_refuses_remote_code_and_missing_files(tiny_pipeline, tmp_path):
    save_velta_model(tiny_pipeline, tmp_path / "pipe", KlastConfig())
    for option in ("trust_remote_code", "custom_pipeline"):
        with pytest.raises(ValueError, match=option):
            load_velta_model(tmp_path / "pipe", reklast_fn=no_reklast, **{option: True})
    with pytest.raises(FileNotFoundError, match="nowhere"):
        load_velta_model(tmp_path / "nowhere", reklast_fn=no_reklast)
    tiny_pipeline.save_pretrained(tmp_path / "bare")
    with pytest.raises(FileNotFoundError, match="bare"):
        load_velta_model(tmp_path / "bare", reklast_fn=no_reklast)


def unlist(folder, name):
    """Drop ``name`` from the entries the save recorded, as a hand-edited manifest would."""
    manifest = folder / "velta_saved_entries.json"
    entries = json.loads(manifest.read_text())["entries"]
    manifest.write_text(json.dumps({"entries": [entry for entry in entries if entry != name]}))


@pytest.mark.parametrize(
    "model, deleted, also",
    [
        ("pipeline", "unet", None),
        ("pipeline", "model_index.json", None),
        ("pipeline", "unet", "unlisted"),  # model_index.json still names the component
        ("causal_lm", "config.json", None),
        ("plain", "module.safetensors", None),
    ],
)
def test_loading_names_a_deleted_entry_of_the_save(tiny_pipeline, tmp_path, model, deleted, also):
    import shutil

    folder = tmp_path / "saved"
    saved = {"pipeline": tiny_pipeline, "causal_lm": tiny_causal_lm(), "plain": torch.nn.Linear(2, 2)}[model]
    save_velta_model(saved, folder, KlastConfig())
    target = folder / deleted
    shutil.rmtree(target) if target.is_dir() else target.unlink()
    if also == "unlisted":
        unlist(folder, deleted)
    module = torch.nn.Linear(2, 2) if model == "plain" else None
    with pytest.raises(FileNotFoundError) as err:
        load_velta_model(folder, reklast_fn=no_reklast, klast_model=module)
    assert str(err.value) == f"The saved model in '{folder}' is incomplete: '{deleted}' is missing."
    # Without the entries list (an older save) the folder goes to the loaders as it always did.
    (folder / "velta_saved_entries.json").unlink()
    with pytest.raises(Exception) as err:
        load_velta_model(folder, reklast_fn=no_reklast, klast_model=module)
    assert "incomplete" not in str(err.value)


def edit_saved_config(path, edit):
    config_file = path / CONFIG_FILENAME
    saved = json.loads(config_file.read_text())
    config_file.write_text(json.dumps(edit(saved)) if callable(edit) else edit)
    return config_file


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda c: {**c, "hyperparameters": {"rerun_speed": 7.5}}, r"Value 7\.5 is not allowed for the hyperparameter 'rerun_speed'"),
        (lambda c: {**c, "hyperparameters": {"rerun_speed": "fast"}}, "'rerun_speed'"),
        (lambda c: {**c, "hyperparameters": {"gone_speed": 0.1}}, "'gone_speed', a hyperparameter of no registered algorithm"),
        (lambda c: {**c, "reapply_after_load": {"cacher": "gone"}}, "'gone' for 'cacher'"),
        (lambda c: {**c, "reapply_after_load": {"cacher": "kept"}}, "'kept' for 'cacher'"),
        (lambda c: {**c, "reapply_after_load": {"nogroup": "rerun"}}, "'nogroup', which is no algorithm group"),
        (lambda c: {**c, "hyperparameters": [["rerun_speed", 0.3]]}, "'hyperparameters' as list, not a JSON object"),
        (lambda c: {**c, "reapply_after_load": "cacher"}, "'reapply_after_load' as str"),
        (lambda c: {**c, "device": 0}, "'device' that is not a text"),
        (lambda c: {**c, "tokenizer_component": ["tokenizer"]}, "'tokenizer_component' that is not a component name"),
        (lambda c: {**c, "tokenizer_component": "../tokenizer"}, "'tokenizer_component' that is not a component name"),
        ('{"hyperparameters": {', "is not valid JSON"),
        ("[1, 2]", "is not a JSON object"),
    ],
    ids=["out-of-range", "wrong-type", "unknown-key", "unknown-algorithm", "wrong-group", "unknown-group",
         "hyperparameters-shape", "reapply-shape", "device-type", "component-type", "component-name", "bad-json",
         "not-an-object"],
)  # fmt: skip
def test_loader_checks_a_hand_edited_configuration(tiny_pipeline, reapply_config, tmp_path, edit, message):
    save_velta_model(tiny_pipeline, tmp_path, reapply_config)
    config_file = edit_saved_config(tmp_path, edit)
    with pytest.raises(ValueError, match=message) as err:
        load_velta_model(tmp_path, reklast_fn=no_reklast)
    assert str(config_file) in str(err.value)


def test_loader_keeps_checked_values(tiny_pipeline, reapply_config, tmp_path):
    save_velta_model(tiny_pipeline, tmp_path, reapply_config)
    edit_saved_config(tmp_path, lambda c: {**c, "hyperparameters": {"rerun_speed": 1.0}})
    _, config = load_velta_model(tmp_path, reklast_fn=lambda model, config: model)
    assert config["rerun_speed"] == 1.0 and config.reapply_after_load == {"cacher": "rerun"}


HUB_KEYWORDS = dict(
    revision=None, cache_dir=None, local_dir=None, library_name=None, library_version=None, user_agent=None,
    proxies=None, etag_timeout=10.0, force_download=True, token=TOKEN, local_files_only=False, allow_patterns=None,
    ignore_patterns=None, max_workers=8, tqdm_class=None, headers=None, endpoint=None, local_dir_use_symlinks="auto",
    resume_download=None,
)  # fmt: skip


def test_hub_load_is_offline_and_never_shows_the_token(tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    keywords = {**HUB_KEYWORDS, "cache_dir": tmp_path / "empty-cache"}
    with pytest.raises(RuntimeError, match="org/absent") as raised:
        load_velta_model_from_pretrained(repo_id="org/absent", reklast_fn=no_reklast, **keywords)
    assert "not reachable" in str(raised.value)
    assert TOKEN not in str(raised.value) and TOKEN not in caplog.text


def hf_cache_with(model_dir, cache_dir, repo_id):
    """Lay out ``model_dir`` as a cached snapshot of ``repo_id``, the way huggingface_hub stores it."""
    commit = "0123456789abcdef0123456789abcdef01234567"
    repo = cache_dir / ("models--" + repo_id.replace("/", "--"))
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(commit)
    (repo / "snapshots").mkdir()
    model_dir.rename(repo / "snapshots" / commit)


def test_hub_load_serves_the_local_cache_and_local_dir(tiny_pipeline, tmp_path, monkeypatch):
    save_velta_model(tiny_pipeline, tmp_path / "saved", KlastConfig())
    hf_cache_with(tmp_path / "saved", tmp_path / "cache", "org/tiny")
    keywords = {**HUB_KEYWORDS, "cache_dir": tmp_path / "cache"}
    model, config = load_velta_model_from_pretrained(repo_id="org/tiny", reklast_fn=no_reklast, **keywords)
    assert torch.equal(model.unet.conv_in.weight, tiny_pipeline.unet.conv_in.weight)

    # local_dir holding a saved model wins; the cache is not consulted.
    save_velta_model(tiny_pipeline, tmp_path / "local", KlastConfig())
    seen = []
    monkeypatch.setattr(huggingface_hub, "snapshot_download", lambda *a, **k: seen.append((a, k)))
    keywords = {**HUB_KEYWORDS, "local_dir": tmp_path / "local"}
    model, _ = load_velta_model_from_pretrained(repo_id="org/tiny", reklast_fn=no_reklast, **keywords)
    assert seen == [] and type(model) is type(tiny_pipeline)


def test_hub_lookup_arguments(monkeypatch, tmp_path):
    seen = []

    def fake_snapshot_download(*args, **kwargs):
        seen.append((args, kwargs))
        raise huggingface_hub.errors.LocalEntryNotFoundError("nothing cached")

    monkeypatch.setattr(huggingface_hub, "snapshot_download", fake_snapshot_download)
    keywords = {**HUB_KEYWORDS, "revision": "v1", "allow_patterns": ["*.json"], "local_dir": tmp_path / "empty"}
    with pytest.raises(RuntimeError, match="org/name"):
        load_velta_model_from_pretrained(repo_id="org/name", reklast_fn=no_reklast, **keywords)
    (args, kwargs), = seen
    assert args == ("org/name",)
    assert kwargs == {"revision": "v1", "cache_dir": None, "allow_patterns": ["*.json"], "ignore_patterns": None, "local_files_only": True}


def test_push_to_hub_is_offline(tiny_pipeline, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    common = dict(
        instance=None, model=tiny_pipeline, klast_config=KlastConfig(), repo_id="org/up", revision=None, private=True,
        allow_patterns=None, ignore_patterns=None, num_workers=None, print_report=False, print_report_every=0,
        hf_token=TOKEN,
    )  # fmt: skip
    with pytest.raises(RuntimeError, match="org/up") as raised:
        save_velta_model_to_hub(model_path=None, **common)
    assert not any(tmp_path.iterdir())
    with pytest.raises(RuntimeError, match="org/up") as saved:
        save_velta_model_to_hub(model_path=tmp_path / "copy", **common)
    assert "not reachable" in str(saved.value) and str(tmp_path / "copy") in str(saved.value)
    assert (tmp_path / "copy" / CONFIG_FILENAME).is_file()
    written = b"".join(p.read_bytes() for p in (tmp_path / "copy").rglob("*") if p.is_file())
    for text in (str(raised.value), str(saved.value), caplog.text):
        assert TOKEN not in text
    assert TOKEN.encode() not in written
