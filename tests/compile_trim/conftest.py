"""Fixtures for the compiler and prompt-trimming tests."""

import pytest
import torch


@pytest.fixture(autouse=True)
def one_torch_thread():
    # The tiny models gain nothing from threads; the machine is shared.
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture(scope="session")
def zil():
    """The ``velta_zil`` package, imported once: its import registers the algorithms."""
    import velta_zil

    return velta_zil


@pytest.fixture
def algorithm(zil):
    """The registered instance of an algorithm, by name."""
    from velta.algorithms.base.registry import AlgorithmRegistry

    return lambda name: AlgorithmRegistry._registry[name]
