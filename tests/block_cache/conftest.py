"""Fixtures for the Flux block cacher: a tiny Flux pipeline without text
encoders, a helper on it, direct transformer calls and a block log."""
import pytest

from block_helpers import BlockLog, TransformerDriver, interval_factory


@pytest.fixture
def pipe():
    """Tiny FluxPipeline without text encoders (prompt embeddings are passed)."""
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(text_encoders=False)


@pytest.fixture
def helper(pipe):
    """A FluxCacheHelper on ``pipe``, not enabled, cache_interval 2, start_step 2."""
    from velta_zil.algorithms.block_reuse import FluxCacheHelper

    return FluxCacheHelper(pipe, interval_factory())


@pytest.fixture
def driver(pipe):
    return TransformerDriver(pipe)


@pytest.fixture
def block_log(pipe):
    """BlockLog over ``pipe``; reads the helper from ``pipe.flux_skip_hook`` or ``pipe._test_helper``."""
    return BlockLog(pipe, lambda: getattr(pipe, "flux_skip_hook", None) or pipe._test_helper)
