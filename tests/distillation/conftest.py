"""Fixtures for the distillation tests."""

import pytest
import torch

from distill_helpers import FAMILIES, caption_module


@pytest.fixture(autouse=True)
def one_torch_thread():
    # Tiny models gain nothing from threads; the machine is shared.
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture
def captions():
    return caption_module()


@pytest.fixture(params=sorted(FAMILIES))
def family(request):
    """("sd" | "flux", pipeline builder, teacher keywords)."""
    build, kwargs = FAMILIES[request.param]
    return request.param, build, dict(kwargs)
