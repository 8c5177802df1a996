"""Saving a klasted model with its configuration."""

import json
import shutil
import tempfile
from enum import Enum
from pathlib import Path

from velta.algorithms.base.registry import AlgorithmRegistry

# The configuration file written beside the model's own files.
CONFIG_FILENAME = "klast_config.json"


# Where the adapter of a model wrapped by PEFT is saved, beside the base model's files.
ADAPTER_DIRNAME = "peft_adapter"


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

    A model without ``save_pretrained`` gets no snapshot: saving it later refuses.
    """
    # A snapshot of an earlier run stays where it is: a copy of this
    # configuration may still name it.
    klast_config._snapshot_dir = None
    klast_config._applied_since_snapshot = []
    save_pretrained = getattr(model, "save_pretrained", None)
    if save_pretrained is None:
        return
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
    """The configuration text and the snapshot to write instead of the model (None: the model itself).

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
    text = json.dumps(
        {
            "hyperparameters": klast_config._hyperparameters,
            "device": klast_config.device,
            "reapply_after_load": reapply,
        },
        indent=2,
    )
    return text, snapshot_dir


def save_velta_model(model, model_path, klast_config) -> None:
    """Write the model (its own ``save_pretrained``, safetensors) and the configuration as JSON.

    With a ``save_before_apply`` algorithm the snapshot klast took before it is
    written instead of the model, and loading applies that algorithm again.
    """
    config_text, snapshot_dir = _save_plan(klast_config)  # refuses before anything is written
    if snapshot_dir is not None:
        shutil.copytree(snapshot_dir, model_path, dirs_exist_ok=True)
    else:
        _write_model(model, Path(model_path))
    (Path(model_path) / CONFIG_FILENAME).write_text(config_text, encoding="utf-8")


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
    save_pretrained = getattr(model, "save_pretrained", None)
    if save_pretrained is None:
        raise NotImplementedError(f"Models of type {type(model)} cannot be saved: they have no save_pretrained.")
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
