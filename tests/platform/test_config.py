import copy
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


@pytest.mark.parametrize(
    "key, value",
    [
        ("cacher", "other"),  # registered, but not a cacher
        ("cacher", "missing"),  # not registered
        ("algo_speed", 1.5),
        ("algo_interval", 8),
        ("algo_mode", "c"),
        ("algo_stages", 4),
        ("algo_dropout", 0.1),
        ("algo_flag", "yes"),
        ("algo_target_modules", {"include": "unet.*"}),
        ("algo_target_modules", {"only": ["x"]}),
    ],
)
def test_refused_values_raise_value_error(config, key, value):
    with pytest.raises(ValueError):
        config[key] = value


def test_accepted_hyperparameter_values(config):
    for key, value in [("algo_speed", 1.0), ("algo_interval", 7), ("algo_mode", "b"), ("algo_stages", 3), ("algo_flag", False)]:
        config[key] = value
        assert config[key] == value
    config["algo_target_modules"] = {"include": ["unet.*"], "exclude": ["*norm*"]}
    with pytest.raises(KeyError):
        config["algo_unknown"] = 1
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
