import copy
import logging
import pickle
from pathlib import Path

import pytest
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    Constant,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from velta.algorithms.base.tags import AlgorithmTag
from velta.config.hyperparameters import Boolean
from velta.config.klast_config import KlastConfig, KlastConfigPrefixWrapper
from velta.config.target_modules import TargetModules, map_targeted_nn_roots
from velta.data.velta_datamodule import VeltaDataModule

HYPERPARAMETERS = [
    UniformFloatHyperparameter("speed", lower=0.0, upper=1.0, default_value=0.5),
    UniformIntegerHyperparameter("interval", lower=1, upper=7, default_value=2),
    CategoricalHyperparameter("mode", choices=["a", "b"], default_value="a"),
    OrdinalHyperparameter("stages", sequence=[2, 3], default_value=2),
    Constant("dropout", 0.05),
    Boolean("flag", default=True, meta={"desc": "A flag."}),
    TargetModules("target_modules", default_value=None),
    # a hyperparameter that shares its name with a run setting
    Boolean("device", default=False),
]


@pytest.fixture
def config(registry, make_algorithm):
    registry.register_algorithm(make_algorithm("algo", [AlgorithmTag.CACHER], hyperparameters=HYPERPARAMETERS))
    registry.register_algorithm(make_algorithm("other", [AlgorithmTag.COMPILER]))
    return KlastConfig()


def test_group_fills_defaults_without_overwriting(config):
    assert config["cacher"] is None
    config["algo_speed"] = 0.9
    config["cacher"] = "algo"
    assert config["cacher"] == "algo"
    assert config["algo_speed"] == 0.9  # set before: kept
    assert (config["algo_interval"], config["algo_stages"], config["algo_flag"], config["algo_target_modules"]) == (2, 2, True, None)
    config["cacher"] = None
    assert config["cacher"] is None and config.get_active_algorithms() == {}


IMPORT_HINT = "Importing velta_zil registers its algorithms: import it before configuring."
TARGET_MODULES_ALLOWED = (
    "Allowed: None, or a dict with the keys 'include' and 'exclude' (either may be left out), each a list of glob "
    "patterns."
)


def refused(key, allowed):
    return f"is not allowed for the hyperparameter '{key}'. {allowed}"


# Each refusal names what would have been accepted. Only fake algorithms are
# registered here, so the group refusals also say how the zil ones get registered.
@pytest.mark.parametrize(
    "key, value, error, message",
    [
        ("cacher", "other", ValueError,
         f"Algorithm 'other' does not belong to the group 'cacher'. The group 'cacher' takes 'algo'. {IMPORT_HINT}"),
        ("cacher", "missing", ValueError,
         f"No algorithm named 'missing' is registered. The group 'cacher' takes 'algo'. {IMPORT_HINT}"),
        ("pruner", "missing", ValueError, f"No algorithm named 'missing' is registered. {IMPORT_HINT}"),
        ("algo_speed", 1.5, ValueError, "Value 1.5 " + refused("algo_speed", "Allowed: a number from 0.0 to 1.0.")),
        ("algo_interval", 8, ValueError, "Value 8 " + refused("algo_interval", "Allowed: an integer from 1 to 7.")),
        ("algo_mode", "c", ValueError, "Value 'c' " + refused("algo_mode", "Allowed values: 'a', 'b'.")),
        ("algo_stages", 4, ValueError, "Value 4 " + refused("algo_stages", "Allowed values: 2, 3.")),
        ("algo_dropout", 0.1, ValueError, "Value 0.1 " + refused("algo_dropout", "Its only allowed value is 0.05.")),
        ("algo_flag", "yes", ValueError, "Value 'yes' " + refused("algo_flag", "Allowed values: True, False.")),
        ("algo_target_modules", {"include": "unet.*"}, ValueError,
         "Value {'include': 'unet.*'} " + refused("algo_target_modules", TARGET_MODULES_ALLOWED)),
        ("algo_target_modules", {"only": ["x"]}, ValueError,
         "Value {'only': ['x']} " + refused("algo_target_modules", TARGET_MODULES_ALLOWED)),
        ("algo_unknown", 1, KeyError,
         "'algo_unknown' is not a hyperparameter of the algorithm 'algo', which has 'algo_speed', 'algo_interval', "
         "'algo_mode', 'algo_stages', 'algo_dropout', 'algo_flag', 'algo_target_modules', 'algo_device'."),
        ("other_speed", 1, KeyError, "'other_speed' is not a hyperparameter: the algorithm 'other' has none."),
    ],
)  # fmt: skip
def test_refusals_name_what_is_allowed(config, key, value, error, message):
    with pytest.raises(error) as raised:
        config[key] = value
    assert raised.value.args == (message,)


ZIL_GROUPS = (
    "'cacher', 'compiler', 'pruner', 'quantizer', 'distiller', 'recoverer', 'enhancer', 'distributer', 'decoder', "
    "'resampler'"
)
RUN_SETTINGS = "'cache_dir', 'device', 'tokenizer', 'data', 'torch_dynamic'"


# The refusals a newcomer meets with the real catalogue, before and after importing velta_zil.
@pytest.mark.parametrize(
    "imported, key, value, error, message",
    [
        (True, "prompt_trim_min_sequence_length", 8, ValueError,
         "Value 8 " + refused("prompt_trim_min_sequence_length", "Allowed values: 32, 64, 128, 256.")),
        (True, "cachr", "auto", KeyError,
         f"'cachr' is not a key of the configuration. Its keys are the algorithm groups ({ZIL_GROUPS}), the run "
         f"settings ({RUN_SETTINGS}) and the hyperparameters of the registered algorithms, '<algorithm>_<setting>'."),
        # The longest algorithm name that prefixes the key owns it (taylor_auto, not taylor).
        (True, "taylor_auto_speedfactor", 0.5, KeyError,
         "'taylor_auto_speedfactor' is not a hyperparameter of the algorithm 'taylor_auto', which has "
         "'taylor_auto_speed_factor', 'taylor_auto_max_order'."),
        (True, "cacher", "periodc", ValueError,
         "No algorithm named 'periodc' is registered. The group 'cacher' takes 'deepcache', 'auto', 'periodic', "
         "'adaptive', 'taylor', 'taylor_auto', 'block_reuse'."),
        (False, "cacher", "periodic", ValueError, f"No algorithm named 'periodic' is registered. {IMPORT_HINT}"),
        (False, "periodic_cache_interval", 3, KeyError,
         f"'periodic_cache_interval' is not a key of the configuration. Its keys are the algorithm groups "
         f"({ZIL_GROUPS}), the run settings ({RUN_SETTINGS}) and the hyperparameters of the registered algorithms, "
         f"'<algorithm>_<setting>'. {IMPORT_HINT}"),
    ],
)  # fmt: skip
def test_catalogue_refusals(zil, monkeypatch, imported, key, value, error, message):
    from velta.algorithms.base.registry import AlgorithmRegistry

    if not imported:  # as before `import velta_zil`, which registers every algorithm
        monkeypatch.setattr(AlgorithmRegistry, "_registry", {})
    with pytest.raises(error) as raised:
        KlastConfig()[key] = value
    assert raised.value.args == (message,)


@pytest.mark.parametrize("given, kind", [(None, "NoneType"), ({"cacher": "auto"}, "dict")])
def test_klast_needs_a_klast_config(zil, given, kind):
    with pytest.raises(TypeError) as raised:
        zil.klast(torch.nn.Linear(2, 2), given)
    assert str(raised.value) == f"klast needs a KlastConfig (velta.config.klast_config) as klast_config, not {kind}."


def unchosen(key, name):
    return f"The setting '{key}' has no effect: its algorithm '{name}' is not chosen in the configuration."


# Only what the user assigned warns: the defaults a group fills in stay silent,
# also when the group changes to another algorithm afterwards.
@pytest.mark.parametrize(
    "steps, warned",
    [
        ([("coarse_first_scale_factor", 0.5), ("resampler", "bottleneck")], [("coarse_first_scale_factor", "coarse_first")]),
        ([("resampler", "coarse_first"), ("resampler", "bottleneck")], []),
        ([("coarse_first_scale_factor", 0.5), ("resampler", "coarse_first")], []),
        ([("coarse_first_scale_factor", 0.5), ("resampler", "coarse_first"), ("resampler", None)],
         [("coarse_first_scale_factor", "coarse_first")]),
        # The longest name owns the key: taylor chosen leaves taylor_auto's setting unused.
        ([("cacher", "taylor"), ("taylor_auto_max_order", 2)], [("taylor_auto_max_order", "taylor_auto")]),
        # Chosen under either of its groups.
        ([("text_to_image_teacher_recovery_num_epochs", 2), ("recoverer", "text_to_image_teacher_recovery")], []),
        ([("periodic_start_step", 3), ("cacher", "auto"), ("coarse_first_stages", 3)],
         [("periodic_start_step", "periodic"), ("coarse_first_stages", "coarse_first")]),
    ],
)  # fmt: skip
def test_settings_of_unchosen_algorithms_warn(zil, caplog, steps, warned):
    config = KlastConfig()
    for key, value in steps:
        config[key] = value
    with caplog.at_level(logging.WARNING, logger="velta"):
        config.warn_unchosen_settings()
    assert [r.getMessage() for r in caplog.records] == [unchosen(key, name) for key, name in warned]


def test_klast_warns_of_unchosen_settings(zil, caplog):
    config = KlastConfig()
    config["periodic_cache_interval"] = 3
    with caplog.at_level(logging.WARNING, logger="velta"):
        zil.klast(torch.nn.Linear(2, 2), config)
    assert [r.getMessage() for r in caplog.records] == [unchosen("periodic_cache_interval", "periodic")]


def test_accepted_hyperparameter_values(config):
    for key, value in [("algo_speed", 1.0), ("algo_interval", 7), ("algo_mode", "b"), ("algo_stages", 3), ("algo_flag", False)]:
        config[key] = value
        assert config[key] == value
    config["algo_target_modules"] = {"include": ["unet.*"], "exclude": ["*norm*"]}
    with pytest.raises(KeyError):
        config["algo_unknown"]


def test_run_settings_are_items_and_attributes(config):
    assert config.device == ("cuda" if torch.cuda.is_available() else "cpu")
    assert config.tokenizer is None and config.data is None and config.torch_dynamic is False
    assert config.reapply_after_load == {}
    cache_dir = config["cache_dir"]
    assert isinstance(cache_dir, Path) and cache_dir.is_dir() and config.cache_dir == cache_dir
    config["cache_dir"] = str(cache_dir / "sub")
    assert config.cache_dir == cache_dir / "sub"
    config["device"] = "cpu"
    config.torch_dynamic = True
    assert (config.device, config["torch_dynamic"]) == ("cpu", True)


def test_copies_keep_everything_and_repr_hides_run_objects(config):
    config["cacher"] = "algo"
    config["algo_mode"] = "b"
    config.reapply_after_load = {"cacher": "algo"}
    config.tokenizer = "SECRET-TOKENIZER"
    config.data = "SECRET-DATA"
    for clone in (copy.deepcopy(config), pickle.loads(pickle.dumps(config))):
        assert repr(clone) == repr(config)
        assert clone["algo_mode"] == "b" and clone.reapply_after_load == {"cacher": "algo"}
        assert clone.tokenizer == "SECRET-TOKENIZER"
    clone = copy.deepcopy(config)
    clone["cacher"] = None
    clone.reapply_after_load["compiler"] = "other"
    assert config["cacher"] == "algo" and config.reapply_after_load == {"cacher": "algo"}
    text = repr(config)
    assert "SECRET" not in text
    assert "'cacher': 'algo'" in text and "'algo_mode': 'b'" in text and "device=" in text and "cache_dir=" in text
    # klast's own copy: the settings its own, the run objects shared, no snapshot of a klast run.
    config._snapshot_dir, config._applied_since_snapshot = Path("snapshot"), ["algo"]
    config["algo_target_modules"] = {"include": ["unet.*"]}
    own = config.copy()
    assert repr(own) == repr(config) and own.tokenizer is config.tokenizer and own.data is config.data
    assert (own._snapshot_dir, own._applied_since_snapshot) == (None, [])
    config["algo_mode"] = "a"
    config["cacher"] = None
    config.reapply_after_load["compiler"] = "other"
    config["algo_target_modules"]["include"].append("vae.*")  # a value changed in place
    assert own["algo_mode"] == "b" and own["cacher"] == "algo" and own.reapply_after_load == {"cacher": "algo"}
    assert own["algo_target_modules"] == {"include": ["unet.*"]}


def test_deep_copies_and_pickles_own_a_copy_of_the_snapshot(config, tmp_path):
    import shutil

    snapshot = tmp_path / "snapshot"
    (snapshot / "unet").mkdir(parents=True)
    (snapshot / "unet" / "weights.bin").write_bytes(b"weights")
    config._snapshot_dir = snapshot
    shallow = copy.copy(config)
    assert shallow._snapshot_dir is snapshot
    deep, unpickled = copy.deepcopy(config), pickle.loads(pickle.dumps(config))
    shutil.rmtree(snapshot)  # what the original's destroy() does
    for clone in (deep, unpickled):
        assert clone._snapshot_dir != snapshot
        assert (clone._snapshot_dir / "unet" / "weights.bin").read_bytes() == b"weights"
    # Two configurations naming one folder: one copy of it.
    again = copy.deepcopy([deep, copy.copy(deep)])
    assert again[0]._snapshot_dir == again[1]._snapshot_dir != deep._snapshot_dir


def test_view_lookup_order(config):
    config["cacher"] = "algo"
    config.device = "cpu"
    view = KlastConfigPrefixWrapper(config, "algo_")
    assert view["speed"] == 0.5
    assert view["device"] is False  # the prefixed hyperparameter wins over the run setting
    assert view.device == "cpu"  # the attribute is the run setting
    assert view["torch_dynamic"] is False and view["cache_dir"] == config.cache_dir
    assert isinstance(view.cache_dir, Path) and view.cache_dir == config.cache_dir
    assert view._base_config is config and view.prefix == "algo_"
    other = KlastConfigPrefixWrapper(config, "other_")
    assert other["device"] == "cpu"  # no such hyperparameter: the run setting answers
    # Anything else missing is a KeyError carrying the bare name; groups do not fall back.
    for name in ("speed_missing", "cacher", "lora_r"):
        with pytest.raises(KeyError) as raised:
            other[name]
        assert raised.value.args == (name,)


class Numbers(torch.utils.data.Dataset):
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return torch.tensor(i)


def test_data_module_loaders_and_view_delegation(config):
    with pytest.raises(ValueError):
        config.train_dataloader()
    with pytest.raises(ValueError):
        KlastConfigPrefixWrapper(config, "algo_").val_dataloader()

    # Subclassed through its metaclass, as a compiled data module does.
    Sub = type(VeltaDataModule)("Sub", (VeltaDataModule,), {})
    data = Sub(Numbers(20), Numbers(3), None)
    assert data.dataloader_args == {} and data.test_dataloader() is None
    config.data = data
    view = KlastConfigPrefixWrapper(config, "algo_")
    assert view.data is data

    def order(seed):
        return [int(b) for b in view.train_dataloader(generator=torch.Generator().manual_seed(seed))]

    assert order(1) == order(1) != order(2)  # shuffled, the generator decides
    assert sorted(order(1)) == list(range(20))  # batch size 1
    assert isinstance(view.train_dataloader().dataset, Numbers)
    assert [int(b) for b in view.val_dataloader()] == [0, 1, 2]
    unshuffled = VeltaDataModule(Numbers(5), None, None, collate_fn=torch.stack, dataloader_args={"shuffle": False, "batch_size": 5})
    assert unshuffled.train_dataloader().__iter__().__next__().tolist() == [0, 1, 2, 3, 4]


def test_boolean_hyperparameter():
    flag = Boolean("flag", default=True, meta={"desc": "help"})
    assert (flag.name, flag.default_value, flag.meta["desc"]) == ("flag", True, "help")
    assert set(flag.choices) == {True, False}
    assert Boolean("plain").default_value is False


class Holder:
    """A pipeline-like holder of torch components."""

    def __init__(self):
        self.unet = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.LayerNorm(2))
        self.vae = torch.nn.Sequential(torch.nn.Linear(2, 2))
        self.scheduler = object()


def test_map_targeted_nn_roots():
    calls = []

    def record(attr_name, root, subpaths):
        calls.append((attr_name, subpaths))
        return root

    module = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Sequential(torch.nn.Linear(2, 2)))
    assert map_targeted_nn_roots(record, module, {"include": ["*"], "exclude": ["1"]}) is module
    assert calls == [(None, ["0", "1.0"])]  # never the root's own empty path

    calls.clear()
    holder = Holder()
    replacement = torch.nn.Identity()

    def replace_unet(attr_name, root, subpaths):
        calls.append((attr_name, subpaths))
        return replacement if attr_name == "unet" else root

    assert map_targeted_nn_roots(replace_unet, holder, {"include": ["unet.*"], "exclude": ["*.1"]}) is holder
    assert calls == [("unet", ["0"])]  # vae selects nothing and is skipped
    assert holder.unet is replacement
