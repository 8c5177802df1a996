"""Quiets third-party warning noise."""

import warnings

# Libraries whose FutureWarning and UserWarning chatter is silenced.
_NOISY_MODULES = r"(diffusers|transformers|torch|accelerate|peft|huggingface_hub)(\..*)?$"


def apply_warning_filter() -> None:
    """Install the filters. Repeated calls do not stack up duplicate filters.

    DeprecationWarning stays untouched: this package uses it to announce
    deprecated arguments to its users.
    """
    for category in (FutureWarning, UserWarning):
        warnings.filterwarnings("ignore", category=category, module=_NOISY_MODULES)
