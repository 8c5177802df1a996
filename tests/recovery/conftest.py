"""Fixtures for the recovery tests: a local Hub cache."""

import sys
from pathlib import Path

import pytest

# The tiny causal LM, word tokenizer and teacher-trace helpers of the finetuner tests.
_DISTILLATION_TESTS = str(Path(__file__).resolve().parent.parent / "distillation")
if _DISTILLATION_TESTS not in sys.path:
    sys.path.append(_DISTILLATION_TESTS)


@pytest.fixture
def local_hub(tmp_path, monkeypatch):
    """An offline Hugging Face cache under ``tmp_path`` that the real ``hf_hub_download`` serves from."""
    import huggingface_hub.constants as constants
    from hub_fakes import LocalHub

    monkeypatch.setattr(constants, "HF_HUB_CACHE", str(tmp_path / "hf_cache"))
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    return LocalHub(tmp_path / "hf_cache")

