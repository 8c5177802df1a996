"""Fixtures for the distillation tests."""

import pytest

from distill_helpers import FAMILIES, caption_module


@pytest.fixture
def captions():
    return caption_module()


@pytest.fixture(params=sorted(FAMILIES))
def family(request):
    """("sd" | "flux", pipeline builder, teacher keywords)."""
    build, kwargs = FAMILIES[request.param]
    return request.param, build, dict(kwargs)
