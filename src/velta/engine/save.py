"""Saving a klasted model with its configuration."""

import contextlib
import fnmatch
import functools
import json
import os
import secrets
import shutil
import tempfile
from enum import Enum
from pathlib import Path

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.logging.logger import velta_logger

# The configuration file written beside the model's own files.
CONFIG_FILENAME = "klast_config.json"

# Written with every save: the top-level entries that save wrote, so that a
# later save into the same folder knows which entries it may replace.
MANIFEST_FILENAME = "velta_saved_entries.json"

# Key of the saved configuration naming the pipeline component that served as
# the run's tokenizer; loading takes that component back as the tokenizer.
TOKENIZER_COMPONENT_KEY = "tokenizer_component"


# Where the adapter of a model wrapped by PEFT is saved, beside the base model's files.
ADAPTER_DIRNAME = "peft_adapter"

# The weights of a plain torch module (one without save_pretrained). Only the
# weights: the module itself is rebuilt by the caller when loading.
MODULE_WEIGHTS_FILENAME = "module.safetensors"


def _is_plain_module(model) -> bool:
    import torch

    return isinstance(model, torch.nn.Module) and not hasattr(model, "save_pretrained")


def _write_module_weights(module, path) -> None:
    """Save a plain torch module's weights (shared tensors once) as safetensors into the folder ``path``."""
    from safetensors.torch import save_model

    save_model(module, str(Path(path) / MODULE_WEIGHTS_FILENAME), metadata={"format": "pt"})


def _is_peft_model(model) -> bool:
    import sys

    peft = sys.modules.get("peft")
    return peft is not None and isinstance(model, peft.PeftModel)


class SAVE_FUNCTIONS(Enum):
    """How an algorithm's effect is saved; an algorithm's ``save_fn`` None means "saved with its effect"."""

    # saved without the algorithm's effect, applied again after loading
    reapply = "reapply"
    # saved as the model was before the algorithm
    save_before_apply = "save_before_apply"


def take_snapshot(model, klast_config) -> None:
    """Save ``model`` as it stands into a new snapshot directory under ``cache_dir``; klast calls it
    just before applying the first ``save_before_apply`` algorithm of a run.

    A plain torch module is snapshotted as its weights; any other model without
    ``save_pretrained`` gets no snapshot, and saving it later refuses.
    """
    # A snapshot of an earlier run stays where it is: a copy of this
    # configuration may still name it.
    klast_config._snapshot_dir = None
    klast_config._applied_since_snapshot = []
    save_pretrained = getattr(model, "save_pretrained", None)
    if save_pretrained is None:
        if not _is_plain_module(model):
            return
        save_pretrained = functools.partial(_write_module_weights, model)
    cache_dir = Path(klast_config.cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    snapshot_dir = Path(tempfile.mkdtemp(prefix="snapshot_", dir=cache_dir))
    try:
        save_pretrained(snapshot_dir)
        _strip_adapter_layers(snapshot_dir)
    except BaseException:
        shutil.rmtree(snapshot_dir, ignore_errors=True)
        raise
    klast_config._snapshot_dir = snapshot_dir


def _base_key(key: str):
    """The key of a base weight as the model without adapter layers names it, or None for an adapter weight."""
    parts = key.split(".")
    if any(part.startswith("lora_") for part in parts):
        return None
    return ".".join(part for part in parts if part != "base_layer")


def _strip_adapter_layers(directory: Path) -> None:
    """Rewrite saved weights of modules carrying PEFT adapter layers as the plain module's weights.

    A diffusers model with adapters loaded saves the adapters' layers and its
    own weights under the adapters' names (``to_q.base_layer.weight``), which
    loads back as a broken model. The snapshot keeps the model's own weights,
    unmerged; the adapters themselves are not saved.
    """
    from safetensors.torch import load_file, save_file

    for weights_file in Path(directory).rglob("*.safetensors"):
        tensors = load_file(weights_file)
        if all(_base_key(key) == key for key in tensors):
            continue
        base = {new: tensor for key, tensor in tensors.items() if (new := _base_key(key)) is not None}
        save_file(base, weights_file, metadata={"format": "pt"})
    for index_file in Path(directory).rglob("*.safetensors.index.json"):
        index = json.loads(index_file.read_text(encoding="utf-8"))
        weight_map = index.get("weight_map", {})
        index["weight_map"] = {new: f for key, f in weight_map.items() if (new := _base_key(key)) is not None}
        index_file.write_text(json.dumps(index, indent=2), encoding="utf-8")


def record_applied(klast_config, algorithm_name: str) -> None:
    """Note an algorithm applied after the snapshot (klast calls it once a snapshot exists)."""
    if klast_config._snapshot_dir is not None:
        klast_config._applied_since_snapshot.append(algorithm_name)


def remove_snapshot(klast_config) -> None:
    """Delete the configuration's snapshot, if any, and forget it."""
    snapshot_dir = getattr(klast_config, "_snapshot_dir", None)
    if snapshot_dir is not None:
        shutil.rmtree(snapshot_dir, ignore_errors=True)
    klast_config._snapshot_dir = None
    klast_config._applied_since_snapshot = []


def _save_plan(klast_config):
    """The configuration to save and the snapshot to write instead of the model (None: the model itself).

    Raises ``NotImplementedError`` before anything is written when the saved
    model could not give back what klast gave.
    """
    reapply = dict(klast_config.reapply_after_load)
    listed = {**reapply, **klast_config.get_active_algorithms()}
    snapshot_dir = getattr(klast_config, "_snapshot_dir", None)
    if snapshot_dir is not None and not Path(snapshot_dir).is_dir():
        snapshot_dir = None
    since_snapshot = list(getattr(klast_config, "_applied_since_snapshot", []))
    before_apply = [
        (group, name)
        for group, name in listed.items()
        if AlgorithmRegistry._registry[name].save_fn == SAVE_FUNCTIONS.save_before_apply
    ]
    if not before_apply:
        snapshot_dir = None
    for _, name in before_apply:
        if snapshot_dir is None or name not in since_snapshot:
            raise NotImplementedError(
                f"The algorithm '{name}' needs the model as it was before it was applied, and no snapshot of it "
                "was taken (the model was not built by klast); this model cannot be saved."
            )
    if snapshot_dir is not None:
        for name in since_snapshot:
            if AlgorithmRegistry._registry[name].save_fn is None:
                raise NotImplementedError(
                    f"The algorithm '{name}' was applied after the model was saved for re-application, and its "
                    "effect cannot be saved or applied again; this model cannot be saved."
                )
    for group, name in klast_config.get_active_algorithms().items():
        if AlgorithmRegistry._registry[name].save_fn in (SAVE_FUNCTIONS.reapply, SAVE_FUNCTIONS.save_before_apply):
            reapply[group] = name
    # Groups are left out on purpose: loading re-applies exactly reapply_after_load.
    # Never the tokenizer, the data or a token.
    saved = {
        "hyperparameters": klast_config._hyperparameters,
        "device": klast_config.device,
        "reapply_after_load": reapply,
    }
    return saved, snapshot_dir


def _tokenizer_component(model, klast_config):
    """The name of the pipeline component that is the configuration's tokenizer itself, else of the one that a
    tokenizer given at loading stands in for, while the pipeline has it; or None."""
    tokenizer = klast_config.tokenizer
    if tokenizer is None:
        return None
    components = getattr(model, "components", None)
    if not isinstance(components, dict):
        return None
    found = next((name for name, component in components.items() if component is tokenizer), None)
    if found is None:
        # The saved model loads again with no tokenizer given, as the model it was loaded from did.
        named = getattr(klast_config, "_saved_tokenizer_component", None)
        found = named if components.get(named) is not None else None
    return found


def save_velta_model(model, model_path, klast_config) -> None:
    """Write the model (its own ``save_pretrained``, safetensors) and the configuration as JSON.

    With a ``save_before_apply`` algorithm the snapshot klast took before it is
    written instead of the model, and loading applies that algorithm again.
    Everything is written into a temporary folder first and replaces the
    earlier save only once complete (``_staged_save``).
    """
    saved, snapshot_dir = _save_plan(klast_config)  # refuses before anything is written
    with _staged_save(model_path) as folder:
        if snapshot_dir is not None:
            _copy_entries(Path(snapshot_dir), folder)
        else:
            _write_model(model, folder)
        component = _tokenizer_component(model, klast_config)
        if component is not None:
            saved[TOKENIZER_COMPONENT_KEY] = component
        (folder / CONFIG_FILENAME).write_text(json.dumps(saved, indent=2), encoding="utf-8")


def _copy_entries(source: Path, folder: Path) -> None:
    """Copy what ``source`` holds into ``folder``, which keeps its own permissions.

    A snapshot folder is private to its process (``mkdtemp`` makes it 0700);
    copying the folder itself would give the saved folder that mode too.
    """
    for entry in source.iterdir():
        if entry.is_dir():
            shutil.copytree(entry, folder / entry.name)
        else:
            shutil.copy2(entry, folder / entry.name)


def _write_model(model, path: Path) -> None:
    """Write the model's files into ``path``.

    PEFT saves an adapter alone, and a pipeline saves only components of its
    registered kinds (a PEFT-wrapped denoiser would be left out without a
    word): the base weights go into ``path`` and each adapter (safetensors)
    under ``ADAPTER_DIRNAME``, the whole model's directly, a pipeline
    component's in a folder named after the component.
    """
    if _is_peft_model(model):
        model.get_base_model().save_pretrained(path)
        _strip_adapter_layers(path)
        model.save_pretrained(path / ADAPTER_DIRNAME)
        return
    if _is_plain_module(model):
        _write_module_weights(model, path)
        return
    save_pretrained = getattr(model, "save_pretrained", None)
    if save_pretrained is None:
        raise NotImplementedError(
            f"Models of type {type(model)} cannot be saved: they are neither a torch module nor have save_pretrained."
        )
    components = getattr(model, "components", None)
    wrapped = {n: c for n, c in components.items() if _is_peft_model(c)} if isinstance(components, dict) else {}
    for name, component in wrapped.items():
        setattr(model, name, component.get_base_model())
    try:
        save_pretrained(path)
    finally:
        for name, component in wrapped.items():
            setattr(model, name, component)
    for name, component in wrapped.items():
        _strip_adapter_layers(path / name)
        component.save_pretrained(path / ADAPTER_DIRNAME / name)


# ---------------------------------------------------------------- replacing a saved folder
#
# A save never leaves a folder that loads as a mix of two models: it writes
# into a temporary sibling of the target folder (same parent, so renames stay
# on one file system; inside the target when that is a file system of its
# own), and only once everything is written swaps its entries in. The swap
# replaces the entries the new save wrote and those the earlier save recorded
# as its own, never anything else a user keeps in the folder.
# The configuration file goes out first and in last: the loader refuses a
# folder without it, so a crash part way leaves a folder that does not load.


def _is_entry_name(name) -> bool:
    """Whether ``name`` (read from a file) names an entry directly inside a folder."""
    return (
        isinstance(name, str)
        and name not in ("", ".", "..")
        and os.sep not in name
        and (os.altsep is None or os.altsep not in name)
        and "\0" not in name
    )


def recorded_entries(folder: Path):
    """The top-level entries that the save in ``folder`` wrote, as its manifest lists them; None without one."""
    try:
        recorded = json.loads((Path(folder) / MANIFEST_FILENAME).read_text(encoding="utf-8"))["entries"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if not isinstance(recorded, list):
        return None
    return [name for name in recorded if _is_entry_name(name)]


def _earlier_save_entries(target: Path) -> set:
    """The top-level entries of ``target`` that an earlier save wrote, as its manifest records them."""
    recorded = recorded_entries(target)
    if recorded is not None:
        return set(recorded) | {MANIFEST_FILENAME}
    return _entries_of_a_save_without_manifest(target)


def _entries_of_a_save_without_manifest(target: Path) -> set:
    """What a save made before manifests were written owns, as far as its files show.

    Only a folder holding a saved configuration was saved into. Its
    configuration and adapter are ours, and so are the files the loaders read
    by name: a pipeline's index with the components it lists, or a language
    model's configuration and weights (a left-over single weights file would
    win over a new sharded save). Anything else stays.
    """
    if not (target / CONFIG_FILENAME).is_file():
        return set()
    owned = {CONFIG_FILENAME, ADAPTER_DIRNAME}
    index_file = target / "model_index.json"
    if index_file.is_file():
        owned.add("model_index.json")
        try:
            index = json.loads(index_file.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            index = {}
        if isinstance(index, dict):
            owned.update(name for name, value in index.items() if isinstance(value, list) and _is_entry_name(name))
        return owned
    owned.update(("config.json", "generation_config.json", MODULE_WEIGHTS_FILENAME))
    owned.update(name for name in os.listdir(target) if fnmatch.fnmatch(name, "model*.safetensors*"))
    return owned


def _new_temporary(home: Path, name: str, kind: str) -> Path:
    """A new, empty hidden folder in ``home`` (made with the default permissions)."""
    while True:
        folder = home / f".{name}.{kind}-{secrets.token_hex(4)}"
        try:
            folder.mkdir()
            return folder
        except FileExistsError:
            continue


def _on_its_own_file_system(target: Path) -> bool:
    """Whether the folder ``target`` is a mount point or a link to another file system."""
    return target.is_dir() and os.stat(target).st_dev != os.stat(target.parent).st_dev


def _config_last(names) -> list:
    return sorted(names, key=lambda name: (name == CONFIG_FILENAME, name == MANIFEST_FILENAME, name))


def _move_into_place(staging: Path, target: Path) -> None:
    """Replace ``target``'s entries of the earlier save by the entries of ``staging``."""
    if not os.path.lexists(target):
        os.rename(staging, target)
        return
    new = os.listdir(staging)
    replaced = (_earlier_save_entries(target) | set(new)) & set(os.listdir(target))
    aside = _new_temporary(staging.parent, target.name, "replaced")
    moved_out, moved_in = [], []
    try:
        for name in reversed(_config_last(replaced)):
            os.rename(target / name, aside / name)
            moved_out.append(name)
        for name in _config_last(new):
            os.rename(staging / name, target / name)
            moved_in.append(name)
    except BaseException:
        try:
            for name in reversed(moved_in):
                os.rename(target / name, staging / name)
            for name in reversed(moved_out):
                os.rename(aside / name, target / name)
            aside.rmdir()
        except OSError:
            velta_logger.error(
                "Could not put back the earlier save in '%s'; its files are kept in '%s'.", target, aside
            )
        raise
    shutil.rmtree(aside, ignore_errors=True)
    staging.rmdir()


def _make_parents(folder: Path) -> list:
    """Create the missing parents of ``folder``; the folders made, outermost first."""
    missing = []
    while not os.path.lexists(folder):
        missing.append(folder)
        folder = folder.parent
    for made in reversed(missing):
        made.mkdir(exist_ok=True)
    return list(reversed(missing))


@contextlib.contextmanager
def _staged_save(model_path):
    """A temporary folder beside ``model_path`` (on its file system) to write a whole save into.

    When the block ends without error, the manifest of the save is written and
    its entries replace the earlier save's in ``model_path``; on any error
    ``model_path`` is left as it was and nothing temporary stays behind.
    """
    target = Path(os.path.abspath(model_path))
    if not target.name:
        raise ValueError(f"Cannot save into '{model_path}': a model is saved into a folder of its own.")
    made = _make_parents(target.parent)
    home = target if _on_its_own_file_system(target) else target.parent
    staging = _new_temporary(home, target.name, "saving")
    try:
        yield staging
        entries = sorted(name for name in os.listdir(staging) if name != MANIFEST_FILENAME)
        (staging / MANIFEST_FILENAME).write_text(json.dumps({"entries": entries}, indent=2), encoding="utf-8")
        _move_into_place(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        for folder in reversed(made):
            with contextlib.suppress(OSError):
                folder.rmdir()
        raise


def save_velta_model_to_hub(
    *,
    instance,
    model,
    klast_config,
    repo_id,
    model_path=None,
    revision=None,
    private=False,
    allow_patterns=None,
    ignore_patterns=None,
    num_workers=None,
    print_report=False,
    print_report_every=0,
    hf_token=None,
) -> None:
    """Uploading needs the Hub, which is not reachable here: save locally when asked, then raise."""
    message = f"Cannot push to the Hugging Face Hub repository '{repo_id}': the Hub is not reachable here."
    if model_path is not None:
        save_velta_model(model, model_path, klast_config)
        message += f" The model was saved locally at '{model_path}'."
    raise RuntimeError(message)
