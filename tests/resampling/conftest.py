"""Fixtures for the resampling tests: the zil package, tiny Flux runs with a token counter."""

import pytest


@pytest.fixture(scope="session")
def zil():
    """The ``velta_zil`` package, imported once (registers the resamplers)."""
    import velta_zil

    return velta_zil


@pytest.fixture
def make_config(zil):
    """``make_config(resampler=("coarse_first", {...}), cacher=("periodic", {...}))``:
    a ``KlastConfig`` choosing one algorithm per group, hyperparameters by bare name."""
    from velta.config.klast_config import KlastConfig

    def make(**groups):
        cfg = KlastConfig()
        for group, (name, hp) in groups.items():
            cfg[group] = name
            for key, value in hp.items():
                cfg[f"{name}_{key}"] = value
        return cfg

    return make


class TokenCounter:
    """Image tokens entering the Flux transformer's input projection, one entry
    per real backbone run (a pre-hook on the transformer itself would see the
    keywords before the resampler rewrites them)."""

    def __init__(self, pipe):
        self.tokens = []
        pipe.transformer.x_embedder.register_forward_pre_hook(lambda mod, args: self.tokens.append(args[0].shape[1]))


@pytest.fixture
def count_tokens():
    return TokenCounter
