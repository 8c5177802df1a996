"""The run configuration: chosen algorithms, their hyperparameters and the run settings."""

import atexit
import copy
import shutil
import tempfile
from collections.abc import Mapping
from pathlib import Path

import torch

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.logging.logger import velta_logger

# Unprefixed settings of a run, readable as items and attributes (also through a view).
RUN_SETTINGS = ("cache_dir", "device", "tokenizer", "data", "torch_dynamic")
# What a model's configuration refuses to have set: its run settings and what loading applies again.
_MODEL_RUN_ATTRIBUTES = RUN_SETTINGS + ("reapply_after_load",)

# Cache directories made by this process, removed when it exits.
_made_cache_dirs: list = []


@atexit.register
def _remove_made_cache_dirs() -> None:
    for path in _made_cache_dirs:
        shutil.rmtree(path, ignore_errors=True)


def _new_snapshot_dir() -> Path:
    """A new snapshot folder in a temporary folder of this process's own, removed when it exits."""
    parent = Path(tempfile.mkdtemp(prefix="velta_cache_"))
    _made_cache_dirs.append(parent)
    return Path(tempfile.mkdtemp(prefix="snapshot_", dir=parent))


def _copied_snapshot(snapshot_dir):
    """A copy of the snapshot folder, or None when there is none."""
    if snapshot_dir is None or not Path(snapshot_dir).is_dir():
        return None
    copied = _new_snapshot_dir()
    shutil.copytree(snapshot_dir, copied, dirs_exist_ok=True)
    return copied


class _SnapshotFiles:
    """A pickled configuration's snapshot: its files by relative path, written to a new folder when loaded."""

    def __init__(self, files: dict):
        self.files = files

    def write(self) -> Path:
        folder = _new_snapshot_dir()
        for relative, data in self.files.items():
            target = folder / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        return folder


class KlastConfig:
    """Which algorithm runs for each group, with what hyperparameters, and where.

    ``cfg["cacher"] = "auto"`` chooses an algorithm for a group (None clears it)
    and fills in the defaults of its hyperparameters not set yet;
    ``cfg["auto_speed_factor"] = 0.5`` sets one hyperparameter, checked against
    its declared range or choices. Run settings (``RUN_SETTINGS``) are items and
    attributes alike.
    """

    def __init__(self):
        # On a model's configuration it would empty the groups and settings before a run setting is refused.
        if self.__dict__.get("_runs_model", False):
            raise ValueError(_runs_model_refusal())
        self._groups: dict = {}
        self._hyperparameters: dict = {}
        # hyperparameter key -> its algorithm, for each key set by assignment:
        # the defaults a group fills in are no choice of the user's.
        self._assigned: dict = {}
        self._cache_dir: Path | None = None
        self.device: str = "cuda" if torch.cuda.is_available() else "cpu"
        self.tokenizer = None
        # The pipeline component that a tokenizer given at loading stands in for: saving names it again.
        self._saved_tokenizer_component = None
        self.data = None
        self.torch_dynamic = False
        # group -> algorithm name, re-applied after loading a saved model
        self.reapply_after_load: dict = {}
        # The model as klast saved it just before its first "save before apply"
        # algorithm, and the algorithms applied from then on (velta.engine.save).
        self._snapshot_dir: Path | None = None
        self._applied_since_snapshot: list = []
        # Set on the configuration a klasted model keeps: its groups and settings are then what the model runs and
        # saves, and stay so.
        self._runs_model = False

    def __setattr__(self, name, value) -> None:
        # A run setting is read when the algorithms are applied (prompt_trim's tokenizer, the trainers' data,
        # graph_booster's torch_dynamic) and saved from here: changed on a model's configuration, it would reach only
        # what the model saves. So would the algorithms loading applies again, which name what the model runs.
        if name in _MODEL_RUN_ATTRIBUTES and self.__dict__.get("_runs_model", False):
            raise ValueError(_runs_model_refusal(name))
        if name == "tokenizer" and value is not self.__dict__.get("tokenizer"):
            # The component named for the tokenizer given at loading is no name of another one.
            super().__setattr__("_saved_tokenizer_component", None)
        super().__setattr__(name, value)
        if name == "_runs_model":
            held = self.__dict__.get("reapply_after_load", {})
            # Anything but a mapping stays as it is, for reklast to fail on as it reads its items.
            if isinstance(held, Mapping):
                self._set_reapply_after_load(held)

    def _set_reapply_after_load(self, algorithms) -> None:
        """Sets what loading applies again, past the refusal: klast and loading record there what the model runs.
        A model's configuration holds it as a mapping that refuses changes in place."""
        held = _ReappliedAlgorithms.of(algorithms) if self.__dict__.get("_runs_model", False) else dict(algorithms)
        super().__setattr__("reapply_after_load", held)

    def __delattr__(self, name) -> None:
        # Removed from a model's configuration, a setting would be missing only from what the model saves.
        if self.__dict__.get("_runs_model", False):
            raise ValueError(_runs_model_removal(name))
        super().__delattr__(name)

    def __delitem__(self, key) -> None:
        if self.__dict__.get("_runs_model", False):
            raise ValueError(_runs_model_removal(key))
        raise TypeError(f"'{type(self).__name__}' object does not support item deletion")

    # ---- copies: the snapshot folder (velta.engine.save) belongs to one configuration, whose model's destroy()
    # removes it; a deep copy or an unpickled one gets a folder of its own, holding the same files. A deep copy or
    # an unpickled one is the caller's own and takes changes: a model copied with its configuration marks its copy
    # again (velta_zil.engine.velta_zil_model).

    def __copy__(self):
        clone = type(self).__new__(type(self))
        clone.__dict__.update(self.__dict__)
        return clone

    def __deepcopy__(self, memo):
        clone = type(self).__new__(type(self))
        memo[id(self)] = clone
        state = {key: value for key, value in self.__dict__.items() if key != "_snapshot_dir"}
        clone.__dict__.update(copy.deepcopy(state, memo))
        clone._runs_model = False
        # Configurations that name one folder name one copy of it.
        snapshot_dir = self._snapshot_dir
        if snapshot_dir is None:
            clone._snapshot_dir = None
            return clone
        if id(snapshot_dir) not in memo:
            memo[id(snapshot_dir)] = _copied_snapshot(snapshot_dir)
            memo.setdefault(id(memo), []).append(snapshot_dir)
        clone._snapshot_dir = memo[id(snapshot_dir)]
        return clone

    def __getstate__(self):
        state = dict(self.__dict__)
        snapshot_dir = state.get("_snapshot_dir")
        if snapshot_dir is not None and Path(snapshot_dir).is_dir():
            root = Path(snapshot_dir)
            state["_snapshot_dir"] = _SnapshotFiles(
                {str(path.relative_to(root)): path.read_bytes() for path in root.rglob("*") if path.is_file()}
            )
        return state

    def __setstate__(self, state) -> None:
        # Unpickling sets up a new configuration; on a model's own it would replace what the model runs.
        if self.__dict__.get("_runs_model", False):
            raise ValueError(_runs_model_refusal())
        self.__dict__.update(state)
        self._runs_model = False
        files = state.get("_snapshot_dir")
        if isinstance(files, _SnapshotFiles):
            self._snapshot_dir = files.write()

    @property
    def cache_dir(self) -> Path:
        """A temporary directory made on first use unless one was set."""
        if self._cache_dir is None:
            self._cache_dir = Path(tempfile.mkdtemp(prefix="velta_cache_"))
            _made_cache_dirs.append(self._cache_dir)
        return self._cache_dir

    @cache_dir.setter
    def cache_dir(self, value) -> None:
        self._cache_dir = None if value is None else Path(value)

    @staticmethod
    def _algorithm(name, group):
        algorithm = AlgorithmRegistry._registry.get(name)
        if algorithm is None:
            raise ValueError(f"No algorithm named '{name}' is registered. {_group_members(group)}")
        return algorithm

    @staticmethod
    def _is_group(key) -> bool:
        return key in AlgorithmTag._value2member_map_

    @staticmethod
    def _declaration(key: str):
        """(algorithm name, hyperparameter object) that ``key`` ("<algorithm>_<name>") names, or None."""
        for name, algorithm in AlgorithmRegistry._registry.items():
            if key.startswith(name + "_"):
                bare = key[len(name) + 1 :]
                for hyperparameter in algorithm.get_hyperparameters():
                    if hyperparameter.name == bare:
                        return name, hyperparameter
        return None

    def _declared_hyperparameter(self, key: str):
        """The hyperparameter object that ``key`` ("<algorithm>_<name>") names, or None."""
        declaration = self._declaration(key)
        return None if declaration is None else declaration[1]

    def __getitem__(self, key):
        if key in RUN_SETTINGS:
            return getattr(self, key)
        if self._is_group(key):
            return self._groups.get(key)
        if key in self._hyperparameters:
            return self._hyperparameters[key]
        raise KeyError(key)

    def __setitem__(self, key, value) -> None:
        if key in RUN_SETTINGS:
            setattr(self, key, value)
            return
        if getattr(self, "_runs_model", False):
            raise ValueError(_runs_model_refusal(key))
        if self._is_group(key):
            self._set_group(key, value)
        else:
            declaration = self._declaration(key)
            if declaration is None:
                raise KeyError(_unknown_key(key))
            name, hyperparameter = declaration
            self._check(key, hyperparameter, value)
            self._hyperparameters[key] = value
            self._assigned[key] = name

    def _set_group(self, group: str, name) -> None:
        if name is None:
            self._groups.pop(group, None)
            # Loading would otherwise apply again an algorithm that no longer runs.
            self.reapply_after_load.pop(group, None)
            return
        algorithm = self._algorithm(name, group)
        if AlgorithmTag(group) not in algorithm.group_tags:
            raise ValueError(f"Algorithm '{name}' does not belong to the group '{group}'. {_group_members(group)}")
        self._groups[group] = name
        for hyperparameter in algorithm.get_hyperparameters():
            self._hyperparameters.setdefault(f"{name}_{hyperparameter.name}", hyperparameter.default_value)

    @staticmethod
    def _check(key: str, hyperparameter, value) -> None:
        try:
            legal = hyperparameter.legal_value(value)
        except (TypeError, ValueError):
            legal = False
        if not legal:
            allowed = _allowed_values(hyperparameter)
            raise ValueError(
                f"Value {value!r} is not allowed for the hyperparameter '{key}'." + (f" {allowed}" if allowed else "")
            )

    def warn_unchosen_settings(self) -> None:
        """Warn of each setting assigned here whose algorithm no group chooses: it has no effect."""
        chosen = set(self._groups.values())
        for key, name in self._assigned.items():
            if name not in chosen:
                velta_logger.warning(
                    "The setting '%s' has no effect: its algorithm '%s' is not chosen in the configuration.", key, name
                )

    def copy(self) -> "KlastConfig":
        """A configuration of its own with the same groups and settings, which later changes to this one do not
        reach; the tokenizer and the data are the same objects. The snapshot of a klast run is left out: it belongs
        to the model that run klasted."""
        clone = copy.copy(self)
        # The caller's own: it takes changes, and holds its own dict of what loading applies again.
        clone._runs_model = False
        clone._groups = dict(self._groups)
        clone._hyperparameters = copy.deepcopy(self._hyperparameters)
        clone._assigned = dict(self._assigned)
        clone.reapply_after_load = dict(self.reapply_after_load)
        clone._snapshot_dir = None
        clone._applied_since_snapshot = []
        return clone

    def get_active_algorithms(self) -> dict:
        """group -> algorithm name of every group that is set, in the order they were set."""
        return dict(self._groups)

    def train_dataloader(self, **kwargs):
        return self._data_module().train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs):
        return self._data_module().val_dataloader(**kwargs)

    def _data_module(self):
        if self.data is None:
            raise ValueError("No data module is set in the configuration.")
        return self.data

    def __repr__(self) -> str:
        # Never the tokenizer or the data: this text goes to the telemetry.
        return (
            f"KlastConfig(groups={self._groups!r}, hyperparameters={self._hyperparameters!r}, "
            f"cache_dir={None if self._cache_dir is None else str(self._cache_dir)!r}, device={self.device!r})"
        )


class _ReappliedAlgorithms(dict):
    """``reapply_after_load`` of a model's configuration: group -> the algorithm loading applies again, as the model
    runs it. A change in place would make a save name an algorithm the model never ran, so it is refused; copies and
    pickles are plain dicts, which a configuration of the caller's own holds."""

    __slots__ = ()

    @classmethod
    def of(cls, algorithms) -> "_ReappliedAlgorithms":
        """One holding ``algorithms``: ``__init__``, which would fill it again, is refused like every change."""
        held = cls.__new__(cls)
        dict.update(held, algorithms)
        return held

    def _refuse(self, *args, **kwargs):
        raise ValueError(_runs_model_refusal("reapply_after_load"))

    __init__ = __setitem__ = __delitem__ = __ior__ = clear = pop = popitem = setdefault = update = _refuse

    def copy(self) -> dict:
        return dict(self)

    def __reduce__(self):
        return (dict, (dict(self),))


def _runs_model_refusal(key=None) -> str:
    """The refusal of a change of ``key``, or (None) of the whole configuration."""
    what = "its algorithms and settings" if key is None else f"'{key}'"
    return (
        f"This configuration is the one a klasted model runs and saves, so {what} cannot change on it. To "
        "change what the model runs, klast it with a configuration that chooses the algorithm with that "
        "setting: model = klast(model, config)."
    )


def _runs_model_removal(key) -> str:
    return (
        f"This configuration is the one a klasted model runs and saves, so '{key}' cannot be removed from it. To "
        "change what the model runs, klast it with a changed configuration: model = klast(model, changed)."
    )


# What the refusals below add, so that a newcomer sees what would have been accepted.

_IMPORT_HINT = "Importing velta_zil registers its algorithms: import it before configuring."


def _quoted(names) -> str:
    return ", ".join(f"'{name}'" for name in names)


def _shown(value) -> str:
    return repr(value) if isinstance(value, str) else str(value)


def _zil_registered() -> bool:
    return any(type(a).__module__.startswith("velta_zil") for a in AlgorithmRegistry._registry.values())


def _with_import_hint(text: str) -> str:
    return text if _zil_registered() else f"{text} {_IMPORT_HINT}"


def _group_members(group: str) -> str:
    """The registered algorithms of ``group``, and how to register the zil ones when they are not."""
    tag = AlgorithmTag(group)
    names = [name for name, a in AlgorithmRegistry._registry.items() if tag in a.group_tags]
    if names:
        return _with_import_hint(f"The group '{group}' takes {_quoted(names)}.")
    if not _zil_registered():
        return _IMPORT_HINT
    return f"No registered algorithm belongs to the group '{group}'."


def _allowed_values(hyperparameter) -> str:
    """What ``hyperparameter`` accepts, as a sentence; "" for a kind not known here."""
    from ConfigSpace import (
        CategoricalHyperparameter,
        Constant,
        OrdinalHyperparameter,
        UniformFloatHyperparameter,
        UniformIntegerHyperparameter,
    )

    from velta.config.target_modules import TargetModules

    if isinstance(hyperparameter, CategoricalHyperparameter):
        return f"Allowed values: {', '.join(map(_shown, hyperparameter.choices))}."
    if isinstance(hyperparameter, OrdinalHyperparameter):
        return f"Allowed values: {', '.join(map(_shown, hyperparameter.sequence))}."
    if isinstance(hyperparameter, Constant):
        return f"Its only allowed value is {_shown(hyperparameter.value)}."
    if isinstance(hyperparameter, UniformIntegerHyperparameter):
        return f"Allowed: an integer from {hyperparameter.lower} to {hyperparameter.upper}."
    if isinstance(hyperparameter, UniformFloatHyperparameter):
        return f"Allowed: a number from {hyperparameter.lower} to {hyperparameter.upper}."
    if isinstance(hyperparameter, TargetModules):
        return (
            "Allowed: None, or a dict with the keys 'include' and 'exclude' (either may be left out), "
            "each a list of glob patterns."
        )
    return ""


def _unknown_key(key) -> str:
    """The text of the ``KeyError`` for assigning a key that is no group, run setting or declared hyperparameter."""
    registry = AlgorithmRegistry._registry
    # The longest name wins: "taylor_auto_..." belongs to taylor_auto, not to taylor.
    owners = [name for name in registry if isinstance(key, str) and key.startswith(name + "_")]
    if owners:
        name = max(owners, key=len)
        settings = [f"{name}_{h.name}" for h in registry[name].get_hyperparameters()]
        if not settings:
            return f"'{key}' is not a hyperparameter: the algorithm '{name}' has none."
        return f"'{key}' is not a hyperparameter of the algorithm '{name}', which has {_quoted(settings)}."
    groups = [str(tag.value) for tag in AlgorithmTag]
    text = (
        f"{key!r} is not a key of the configuration. Its keys are the algorithm groups ({_quoted(groups)}), "
        f"the run settings ({_quoted(RUN_SETTINGS)}) and the hyperparameters of the registered algorithms, "
        "'<algorithm>_<setting>'."
    )
    return _with_import_hint(text)


class KlastConfigPrefixWrapper:
    """Read-only view of a ``KlastConfig`` for one algorithm: hyperparameters by their bare names.

    ``view[name]`` gives the value under ``prefix + name``, else the run setting
    ``name``, else raises ``KeyError(name)``.
    """

    def __init__(self, base_config: KlastConfig, prefix: str):
        self._base_config = base_config
        self.prefix = prefix

    def __getitem__(self, name):
        key = self.prefix + name
        hyperparameters = self._base_config._hyperparameters
        if key in hyperparameters:
            return hyperparameters[key]
        if name in RUN_SETTINGS:
            return getattr(self._base_config, name)
        raise KeyError(name)

    @property
    def cache_dir(self) -> Path:
        return self._base_config.cache_dir

    @property
    def device(self) -> str:
        return self._base_config.device

    @property
    def tokenizer(self):
        return self._base_config.tokenizer

    @property
    def data(self):
        return self._base_config.data

    def train_dataloader(self, generator=None):
        # Only pass a generator on when given, for data modules whose loaders take none.
        if generator is None:
            return self._base_config.train_dataloader()
        return self._base_config.train_dataloader(generator=generator)

    def val_dataloader(self):
        return self._base_config.val_dataloader()

    def __repr__(self) -> str:
        return f"KlastConfigPrefixWrapper(prefix={self.prefix!r}, base_config={self._base_config!r})"
