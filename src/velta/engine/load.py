"""Loading a saved klasted model, from a local directory or the local Hugging Face cache."""

import json
from pathlib import Path

import huggingface_hub
import torch

from velta.algorithms.base.registry import AlgorithmRegistry
from velta.algorithms.base.tags import AlgorithmTag
from velta.config.klast_config import KlastConfig
from velta.engine.save import (
    ADAPTER_DIRNAME,
    CONFIG_FILENAME,
    MODULE_WEIGHTS_FILENAME,
    TOKENIZER_COMPONENT_KEY,
    _is_entry_name,
    recorded_entries,
)

# Loader options that would run code shipped with the model files.
_REFUSED_OPTIONS = ("trust_remote_code", "custom_pipeline")

# The loading keyword that hands the re-applied algorithms a tokenizer that is
# not one of the pipeline's own components. No pipeline component and no
# loader option has this name, so it never reaches from_pretrained.
TOKENIZER_KEYWORD = "klast_tokenizer"

# The loading keyword that hands over the module a saved plain torch module's
# weights load into: its architecture is code, which the saved files never
# name or carry.
MODULE_KEYWORD = "klast_model"

# The loading keyword that gives the loaded configuration a cache folder. The
# saved configuration never names one (a folder of the machine that saved it),
# so without it the re-applied algorithms work in a new temporary folder and
# cannot find what an earlier run left in the caller's (the upscaler's weights).
CACHE_DIR_KEYWORD = "klast_cache_dir"


def _read_config(path: Path):
    """The saved ``KlastConfig`` and the name of the pipeline component that is its tokenizer (or None)."""
    config_file = path / CONFIG_FILENAME
    if not config_file.is_file():
        raise FileNotFoundError(f"No saved configuration '{CONFIG_FILENAME}' in '{path}'.")
    try:
        saved = json.loads(config_file.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as err:
        raise ValueError(f"The configuration in '{config_file}' is not valid JSON: {err}") from None
    if not isinstance(saved, dict):
        raise ValueError(f"The configuration in '{config_file}' is not a JSON object.")
    # The file may have been edited by hand: every value is checked as
    # assignment to a KlastConfig would check it.
    hyperparameters = _section(saved, "hyperparameters", config_file)
    reapply = _section(saved, "reapply_after_load", config_file)
    config = KlastConfig()
    for key, value in hyperparameters.items():
        declared = config._declared_hyperparameter(key)
        if declared is None:
            raise ValueError(
                f"The configuration in '{config_file}' sets '{key}', a hyperparameter of no registered algorithm."
            )
        try:
            KlastConfig._check(key, declared, value)
        except ValueError as err:
            raise ValueError(f"The configuration in '{config_file}' is refused: {err}") from None
    for group, name in reapply.items():
        if not KlastConfig._is_group(group):
            raise ValueError(f"The configuration in '{config_file}' re-applies '{group}', which is no algorithm group.")
        algorithm = AlgorithmRegistry._registry.get(name) if isinstance(name, str) else None
        if algorithm is None or AlgorithmTag(group) not in algorithm.group_tags:
            raise ValueError(
                f"The configuration in '{config_file}' re-applies {name!r} for '{group}', "
                "which is no registered algorithm of that group."
            )
    device = saved.get("device")
    if device is not None and not isinstance(device, str):
        raise ValueError(f"The configuration in '{config_file}' holds a 'device' that is not a text: {device!r}.")
    # Absent from configurations saved before it was recorded.
    component = saved.get(TOKENIZER_COMPONENT_KEY)
    if component is not None and not (isinstance(component, str) and component.isidentifier()):
        raise ValueError(
            f"The configuration in '{config_file}' holds a '{TOKENIZER_COMPONENT_KEY}' that is not a component "
            f"name: {component!r}."
        )
    config._hyperparameters.update(hyperparameters)
    # A model saved on a GPU machine still loads where there is none.
    if isinstance(device, str) and (not device.startswith("cuda") or torch.cuda.is_available()):
        config.device = device
    config.reapply_after_load = dict(reapply)
    return config, component


def _missing_tokenizer(config: KlastConfig, path: Path, component):
    """The error for re-applied algorithms that need a tokenizer none was found for, or None."""
    needing = [
        name for name in config.reapply_after_load.values() if AlgorithmRegistry._registry[name].tokenizer_required
    ]
    if not needing:
        return None
    where = (
        f"the saved configuration names the pipeline's '{component}', which the loaded model does not have"
        if component is not None
        else "the saved model holds no tokenizer"
    )
    return ValueError(
        f"Algorithm '{needing[0]}' requires a tokenizer to be applied again after loading '{path}', and {where}: "
        f"pass one with the keyword '{TOKENIZER_KEYWORD}'."
    )


def _section(saved: dict, key: str, config_file: Path) -> dict:
    section = saved.get(key, {})
    if not isinstance(section, dict):
        raise ValueError(
            f"The configuration in '{config_file}' holds '{key}' as {type(section).__name__}, not a JSON object."
        )
    return section


def _load_module_weights(path: Path, module):
    """``module`` with the weights of the plain torch module saved in ``path``."""
    if module is None:
        raise ValueError(
            f"'{path}' holds the weights of a plain torch module, which its files cannot rebuild: pass a module of "
            f"the same architecture with the keyword '{MODULE_KEYWORD}'."
        )
    if not isinstance(module, torch.nn.Module):
        raise TypeError(f"'{MODULE_KEYWORD}' must be a torch.nn.Module, not {type(module).__name__}.")
    from safetensors.torch import load_model

    # strict: a module of another architecture is refused, naming the keys.
    load_model(module, str(path / MODULE_WEIGHTS_FILENAME), strict=True, device=_device_of(module))
    return module


def _device_of(module) -> str:
    tensor = next(module.parameters(), None)
    return str(tensor.device) if tensor is not None else "cpu"


def _check_complete(path: Path) -> None:
    """Refuse a saved folder that lacks an entry its save wrote, naming it.

    diffusers and transformers would report a missing component as some
    config.json they did not find. Only a folder whose save listed its entries
    is checked; an older save loads as it always did.
    """
    entries = recorded_entries(path)
    if entries is None:
        return
    expected = dict.fromkeys(entries)
    try:
        index = json.loads((path / "model_index.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        index = None
    if isinstance(index, dict):
        # A component saved as [null, null] (no safety checker) has no folder.
        expected.update(
            (name, None)
            for name, value in index.items()
            if isinstance(value, list) and any(part is not None for part in value) and _is_entry_name(name)
        )
    missing = [name for name in expected if not (path / name).exists()]
    if missing:
        raise FileNotFoundError(
            f"The saved model in '{path}' is incomplete: "
            f"{', '.join(repr(name) for name in missing)} {'is' if len(missing) == 1 else 'are'} missing."
        )


def _load_model(path: Path, kwargs: dict, module=None):
    for option in _REFUSED_OPTIONS:
        if kwargs.get(option):
            raise ValueError(f"'{option}' is not supported: models load without running code from their files.")
    _check_complete(path)
    has_index, has_config = (path / "model_index.json").is_file(), (path / "config.json").is_file()
    if (path / MODULE_WEIGHTS_FILENAME).is_file() and not (has_index or has_config):
        return _load_module_weights(path, module)
    if module is not None:
        raise ValueError(f"'{MODULE_KEYWORD}' is only for a saved plain torch module, and '{path}' holds none.")
    # Weights only through safetensors, from the local files only.
    kwargs = {**kwargs, "use_safetensors": True, "local_files_only": True, "trust_remote_code": False}
    if has_index:
        import diffusers

        return diffusers.DiffusionPipeline.from_pretrained(path, **kwargs)

    import transformers

    model_cls = transformers.AutoModel
    architectures = json.loads((path / "config.json").read_text(encoding="utf-8")).get("architectures") or []
    if architectures:
        candidate = getattr(transformers, architectures[0], None)
        if isinstance(candidate, type) and issubclass(candidate, transformers.PreTrainedModel):
            model_cls = candidate
    return model_cls.from_pretrained(path, **kwargs)


def _attach_adapter(module, adapter_dir: Path):
    from peft import PeftModel

    # Weights only through safetensors, as everywhere here.
    if not (adapter_dir / "adapter_model.safetensors").is_file():
        raise OSError(f"No adapter weights in safetensors format in '{adapter_dir}'.")
    return PeftModel.from_pretrained(module, adapter_dir)


def _attach_adapters(model, adapter_dir: Path):
    """The saved PEFT adapters re-attached: the whole model's, or each pipeline component's by its folder's name."""
    if (adapter_dir / "adapter_config.json").is_file():
        return _attach_adapter(model, adapter_dir)
    components = getattr(model, "components", None)
    if not adapter_dir.is_dir() or not isinstance(components, dict):
        return model
    for folder in sorted(adapter_dir.iterdir()):
        # Only the pipeline's own torch components: a folder name never picks another attribute.
        if (folder / "adapter_config.json").is_file() and isinstance(components.get(folder.name), torch.nn.Module):
            setattr(model, folder.name, _attach_adapter(components[folder.name], folder))
    return model


def load_velta_model(model_path, *, reklast_fn, **kwargs):
    """Load ``(model, KlastConfig)`` from a directory written by ``save_velta_model``.

    The algorithms listed in the configuration's ``reapply_after_load`` are
    applied again through ``reklast_fn(model, config)``. Their tokenizer is the
    ``klast_tokenizer`` keyword when given, else the loaded pipeline's
    component that the saved configuration names. A saved plain torch module
    loads into the module given as ``klast_model``. ``klast_cache_dir`` is the
    loaded configuration's ``cache_dir``.
    """
    path = Path(model_path)
    if not path.is_dir():
        raise FileNotFoundError(f"No saved model directory at '{path}'.")
    tokenizer = given = kwargs.pop(TOKENIZER_KEYWORD, None)
    module = kwargs.pop(MODULE_KEYWORD, None)
    cache_dir = kwargs.pop(CACHE_DIR_KEYWORD, None)
    config, component = _read_config(path)
    if cache_dir is not None:
        config.cache_dir = cache_dir
    if tokenizer is None and component is None and (error := _missing_tokenizer(config, path, None)):
        raise error  # before the weights are read
    model = _attach_adapters(_load_model(path, kwargs, module), path / ADAPTER_DIRNAME)
    if tokenizer is None and component is not None:
        components = getattr(model, "components", None)
        tokenizer = components.get(component) if isinstance(components, dict) else None
        if tokenizer is None and (error := _missing_tokenizer(config, path, component)):
            raise error
    if tokenizer is not None:
        config.tokenizer = tokenizer
    if config.reapply_after_load:
        model = reklast_fn(model, config)
        # The configuration klast ran with names the algorithms the loaded model runs, as a returned model's does,
        # and keeps what this one keeps for loading again (the snapshot of a "save before apply" algorithm too).
        applied_config = getattr(model, "klast_config", None)
        if isinstance(applied_config, KlastConfig) and applied_config is not config:
            applied_config._set_reapply_after_load(
                {**applied_config.reapply_after_load, **config.reapply_after_load}
            )
            config = applied_config
    if given is not None and component is not None:
        config._saved_tokenizer_component = component
    # The loaded model saves this configuration: it describes what was applied, and stays so.
    config._runs_model = True
    return model, config


def load_velta_model_from_pretrained(
    *,
    repo_id,
    revision=None,
    cache_dir=None,
    local_dir=None,
    library_name=None,
    library_version=None,
    user_agent=None,
    proxies=None,
    etag_timeout=None,
    force_download=False,
    token=None,
    local_files_only=False,
    allow_patterns=None,
    ignore_patterns=None,
    max_workers=None,
    tqdm_class=None,
    headers=None,
    endpoint=None,
    local_dir_use_symlinks="auto",
    resume_download=None,
    reklast_fn,
    **kwargs,
):
    """Load ``(model, KlastConfig)`` for a Hub repository from what is already on this machine.

    ``local_dir`` when it holds a saved model, else the Hugging Face cache; the
    Hub itself is never contacted (``force_download`` and ``local_files_only``
    change nothing) and ``token`` is not used.
    """
    if local_dir is not None and (Path(local_dir) / CONFIG_FILENAME).is_file():
        path = local_dir
    else:
        try:
            path = huggingface_hub.snapshot_download(
                repo_id,
                revision=revision,
                cache_dir=cache_dir,
                allow_patterns=allow_patterns,
                ignore_patterns=ignore_patterns,
                local_files_only=True,
            )
        except (OSError, ValueError) as err:  # nothing cached (LocalEntryNotFoundError), or a bad id
            raise RuntimeError(
                f"Cannot load '{repo_id}': it is not available locally and the Hugging Face Hub is not reachable here."
            ) from err
    return load_velta_model(path, reklast_fn=reklast_fn, **kwargs)
