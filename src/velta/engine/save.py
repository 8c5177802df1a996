"""Saving a klasted model with its configuration."""

import json
from enum import Enum
from pathlib import Path

from velta.algorithms.base.registry import AlgorithmRegistry

# The configuration file written beside the model's own files.
CONFIG_FILENAME = "klast_config.json"


class SAVE_FUNCTIONS(Enum):
    """How an algorithm's effect is saved; an algorithm's ``save_fn`` None means "saved with its effect"."""

    # saved without the algorithm's effect, applied again after loading
    reapply = "reapply"
    # saved as the model was before the algorithm
    save_before_apply = "save_before_apply"


def _config_json(klast_config) -> str:
    reapply = dict(klast_config.reapply_after_load)
    for group, name in klast_config.get_active_algorithms().items():
        save_fn = AlgorithmRegistry._registry[name].save_fn
        if save_fn == SAVE_FUNCTIONS.save_before_apply:
            raise NotImplementedError(
                f"The algorithm '{name}' needs the model as it was before it was applied, which is not kept; "
                "this model cannot be saved."
            )
        if save_fn == SAVE_FUNCTIONS.reapply:
            reapply[group] = name
    # Groups are left out on purpose: loading re-applies exactly reapply_after_load.
    # Never the tokenizer, the data or a token.
    return json.dumps(
        {
            "hyperparameters": klast_config._hyperparameters,
            "device": klast_config.device,
            "reapply_after_load": reapply,
        },
        indent=2,
    )


def save_velta_model(model, model_path, klast_config) -> None:
    """Write the model (its own ``save_pretrained``, safetensors) and the configuration as JSON."""
    config_text = _config_json(klast_config)  # refuses before anything is written
    save_pretrained = getattr(model, "save_pretrained", None)
    if save_pretrained is None:
        raise NotImplementedError(f"Models of type {type(model)} cannot be saved: they have no save_pretrained.")
    save_pretrained(model_path)
    (Path(model_path) / CONFIG_FILENAME).write_text(config_text, encoding="utf-8")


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
