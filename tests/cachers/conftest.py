"""Fixtures for the cacher tests: the registered cachers, configurations, and
counters of real backbone runs."""

import pytest
import torch


@pytest.fixture
def make_config(zil):
    """``make_config("periodic", cache_interval=3)``: a ``KlastConfig`` choosing
    the cacher, with its hyperparameters set by their bare names."""
    from velta.config.klast_config import KlastConfig

    def make(name, **hyperparameters):
        cfg = KlastConfig()
        cfg["cacher"] = name
        for key, value in hyperparameters.items():
            cfg[f"{name}_{key}"] = value
        return cfg

    return make


@pytest.fixture
def make_view(make_config):
    """The view ``_apply`` receives, for a cacher and its hyperparameters."""
    from velta.config.klast_config import KlastConfigPrefixWrapper

    return lambda name, **hp: KlastConfigPrefixWrapper(make_config(name, **hp), name + "_")


class BackboneRuns:
    """Counts real runs of a backbone by a forward hook on its input layer.

    The layer runs once per real backbone forward and never on a step served
    from the cache, and the hook leaves the backbone's own ``forward`` alone.
    """

    def __init__(self, layer: torch.nn.Module):
        self.count = 0
        self.layer = layer
        self._handle = layer.register_forward_hook(self._seen)

    def _seen(self, *_):
        self.count += 1


def backbone_input_layer(pipe) -> torch.nn.Module:
    transformer = getattr(pipe, "transformer", None)
    return transformer.x_embedder if transformer is not None else pipe.unet.conv_in


@pytest.fixture
def count_runs():
    """``count_runs(pipe)`` starts counting the real backbone runs of ``pipe``."""
    return lambda pipe: BackboneRuns(backbone_input_layer(pipe))


@pytest.fixture(params=["flux", "sd"])
def pipe_and_call(request):
    """A tiny Flux or Stable Diffusion pipeline with a function giving the
    keywords of a 32x32 generation of ``steps`` steps."""
    import tiny_models

    if request.param == "flux":
        pipe = tiny_models.make_tiny_flux_pipeline()
        return pipe, lambda steps: tiny_models.flux_call_kwargs(pipe, steps, 32, 32, max_sequence_length=32)
    pipe = tiny_models.make_tiny_sd_pipeline()
    return pipe, lambda steps: tiny_models.sd_call_kwargs(pipe, steps, 32, 32)
