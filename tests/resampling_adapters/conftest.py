"""Fixtures for the pipeline-adapter tests: a tiny pipeline of each family, its
adapter from the adapter factory, and resampling configurations."""

import sys
from pathlib import Path

import pytest

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)


@pytest.fixture
def family_pipe():
    """``family_pipe("wan")``: a fresh tiny pipeline of that family with its
    call-keyword helper and output attribute."""
    import tiny_pipelines

    def make(family, **builder_kwargs):
        build, call_kwargs, output = tiny_pipelines.FAMILIES[family]
        pipe = build(**builder_kwargs)
        return pipe, (lambda *a, **k: call_kwargs(pipe, *a, **k)), output

    return make


@pytest.fixture
def adapter_for():
    """``adapter_for(pipe, mode="default")``: the factory's adapter for the pipeline."""
    from velta_zil.algorithms.global_utils.resampling.geometry_base import get_geometry_base

    return lambda pipe, mode="default": get_geometry_base(pipe, sampling_mode=mode)


class _Stop(Exception):
    pass


@pytest.fixture
def first_backbone_kwargs():
    """``first_backbone_kwargs(pipe, call_kwargs)``: the keywords of the first
    backbone call a pipeline call makes (the call is stopped there)."""

    def capture(pipe, call_kwargs):
        seen = {}

        def forward(*args, **kwargs):
            seen.update(kwargs)
            raise _Stop

        pipe.transformer.forward = forward
        try:
            pipe(**call_kwargs)
        except _Stop:
            pass
        finally:
            del pipe.transformer.forward
        return seen

    return capture


@pytest.fixture
def config(zil):
    """``config("coarse_first", cacher=("periodic", {...}), scale_factor=0.5)``:
    a ``KlastConfig`` with the resampler (and a cacher), settings by bare name."""
    from velta.config.klast_config import KlastConfig

    def make(resampler, cacher=None, **hp):
        cfg = KlastConfig()
        cfg["resampler"] = resampler
        for key, value in hp.items():
            cfg[f"{resampler}_{key}"] = value
        if cacher:
            name, cacher_hp = cacher
            cfg["cacher"] = name
            for key, value in cacher_hp.items():
                cfg[f"{name}_{key}"] = value
        return cfg

    return make
