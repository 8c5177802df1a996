"""Fixtures for the recovery tests: one torch thread and a local Hub cache."""

import sys
from pathlib import Path

import pytest
import torch

# The tiny causal LM, word tokenizer and teacher-trace helpers of the finetuner tests.
_DISTILLATION_TESTS = str(Path(__file__).resolve().parent.parent / "distillation")
if _DISTILLATION_TESTS not in sys.path:
    sys.path.append(_DISTILLATION_TESTS)


@pytest.fixture(autouse=True)
def one_thread():
    """The machine is shared: torch runs on one thread during each test."""
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(previous)


@pytest.fixture
def local_hub(tmp_path, monkeypatch):
    """An offline Hugging Face cache under ``tmp_path`` that the real ``hf_hub_download`` serves from."""
    import huggingface_hub.constants as constants
    from hub_fakes import LocalHub

    monkeypatch.setattr(constants, "HF_HUB_CACHE", str(tmp_path / "hf_cache"))
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    return LocalHub(tmp_path / "hf_cache")

