"""Fixtures for the enhancers and the decoder: the registered algorithms, their
configurations, the Real-ESRGAN weights served without a download, tiny
pipelines saved to disk (so they have a checkpoint path) and a tiny Janus model."""

import importlib.util
import shutil
import types
from pathlib import Path

import pytest
import torch

WEIGHTS_NAME = "RealESRGAN_x4plus.pth"


@pytest.fixture
def make_config(zil):
    """``make_config(("cacher", "periodic"), ("enhancer", "img2img_denoise", {"strength": 0.5}))``."""
    from velta.config.klast_config import KlastConfig

    def make(*choices):
        cfg = KlastConfig()
        for group, name, *hp in choices:
            cfg[group] = name
            for key, value in (hp[0] if hp else {}).items():
                cfg[f"{name}_{key}"] = value
        return cfg

    return make


@pytest.fixture
def make_view(make_config):
    from velta.config.klast_config import KlastConfigPrefixWrapper

    def make(group, name, **hp):
        return KlastConfigPrefixWrapper(make_config((group, name, hp)), name + "_")

    return make


# ---------------------------------------------------------------- Real-ESRGAN


@pytest.fixture(scope="session")
def esrgan_weights(tmp_path_factory):
    """A weights file of the x4 network's shape with random weights, in the
    published file's layout (``params_ema``)."""
    if importlib.util.find_spec("realesrgan") is None or importlib.util.find_spec("basicsr") is None:
        pytest.skip("Real-ESRGAN and BasicSR are not installed")
    # The upscale module gives the old torchvision module name BasicSR still asks for.
    import velta_zil.algorithms.upscale  # noqa: F401
    from basicsr.archs.rrdbnet_arch import RRDBNet

    torch.manual_seed(0)
    net = RRDBNet(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    path = tmp_path_factory.mktemp("esrgan") / WEIGHTS_NAME
    torch.save({"params_ema": net.state_dict()}, path)
    return path


@pytest.fixture
def served_weights(esrgan_weights, monkeypatch):
    """Serves ``esrgan_weights`` through BasicSR's download function: the file
    is copied into ``model_dir`` under the address's file name. ``calls`` records
    each download's address and keywords; ``source`` may be replaced to serve
    another file. With ``offline`` set, a download writes the first bytes of the
    file and then fails as urllib does without a network."""
    import urllib.error

    import basicsr.utils.download_util as download_util

    served = types.SimpleNamespace(calls=[], source=esrgan_weights, offline=False)

    def load_file_from_url(url, model_dir=None, progress=True, file_name=None):
        target = Path(model_dir) / (file_name or url.rsplit("/", 1)[-1])
        served.calls.append({"url": url, "model_dir": model_dir, "progress": progress})
        if served.offline:
            target.write_bytes(Path(served.source).read_bytes()[:1000])
            raise urllib.error.URLError("[Errno -3] Temporary failure in name resolution")
        shutil.copyfile(served.source, target)
        return str(target)

    monkeypatch.setattr(download_util, "load_file_from_url", load_file_from_url)
    return served


# ---------------------------------------------------------------- no network

# huggingface_hub's functions that reach the Hub, patched also where another
# module imported them by name.
_HUB_FUNCTIONS = ("hf_hub_download", "snapshot_download", "model_info", "repo_info", "file_exists",
                  "repo_exists", "list_repo_files", "get_hf_file_metadata")


@pytest.fixture
def no_network(monkeypatch):
    """Every way to the network fails loudly, and every attempt is recorded in the
    returned list (so an attempt that a library swallows is still seen): the
    Hub's download and look-up functions, its HTTP clients and plain sockets."""
    import importlib
    import socket
    import sys

    import huggingface_hub

    attempts = []

    def refuse(name):
        def refused(*args, **kwargs):
            attempts.append((name, args))
            raise RuntimeError(f"network access in a test: {name}{args!r}")

        return refused

    originals = {getattr(huggingface_hub, name): name for name in _HUB_FUNCTIONS if hasattr(huggingface_hub, name)}
    for module in list(sys.modules.values()):
        for attribute, value in list(getattr(module, "__dict__", {}).items()):
            try:
                name = originals.get(value)
            except TypeError:  # an unhashable value
                continue
            if name is not None:
                monkeypatch.setattr(module, attribute, refuse(name))
    monkeypatch.setattr(huggingface_hub.HfApi, "model_info", refuse("HfApi.model_info"))
    monkeypatch.setattr(huggingface_hub.HfApi, "repo_info", refuse("HfApi.repo_info"))
    # The HTTP clients the Hub library may use, where installed.
    for module_name, cls in (("httpx2", "Client"), ("httpx", "Client"), ("requests", "Session")):
        if importlib.util.find_spec(module_name) is not None:
            monkeypatch.setattr(getattr(importlib.import_module(module_name), cls), "send",
                                refuse(f"{module_name}.{cls}.send"))
    monkeypatch.setattr(socket.socket, "connect", refuse("socket.connect"))
    monkeypatch.setattr(socket, "getaddrinfo", refuse("socket.getaddrinfo"))
    return attempts


# ---------------------------------------------------------------- pipelines on disk


def _saved(make, tmp_path_factory, name):
    folder = tmp_path_factory.mktemp(name)
    make().save_pretrained(folder)
    return folder


@pytest.fixture(scope="session")
def flux_checkpoint(tmp_path_factory):
    from tiny_models import make_tiny_flux_pipeline

    return _saved(make_tiny_flux_pipeline, tmp_path_factory, "flux_ckpt")


@pytest.fixture(scope="session")
def sd_checkpoint(tmp_path_factory):
    from tiny_models import make_tiny_sd_pipeline

    return _saved(make_tiny_sd_pipeline, tmp_path_factory, "sd_ckpt")


def load_pipeline(folder):
    from diffusers import DiffusionPipeline

    pipe = DiffusionPipeline.from_pretrained(folder, local_files_only=True)
    pipe.set_progress_bar_config(disable=True)
    return pipe


@pytest.fixture
def flux_from_disk(flux_checkpoint):
    return load_pipeline(flux_checkpoint)


@pytest.fixture
def sd_from_disk(sd_checkpoint):
    return load_pipeline(sd_checkpoint)


@pytest.fixture
def load_from_disk(request):
    """``load_from_disk("flux")``: a pipeline of its own, loaded from the folder ``flux_from_disk`` comes from."""
    return lambda kind: load_pipeline(request.getfixturevalue(f"{kind}_checkpoint"))


HYPER_LORAS = {"flux": "Hyper-FLUX.1-dev-16steps-lora.safetensors", "sd": "Hyper-SD15-8steps-lora.safetensors"}


@pytest.fixture
def hub(tmp_path, monkeypatch, load_from_disk):
    """An offline Hub cache serving the Hyper-SD LoRA files for the tiny Flux and SD pipelines."""
    import huggingface_hub.constants as constants
    from recovery.hub_fakes import LocalHub

    monkeypatch.setattr(constants, "HF_HUB_CACHE", str(tmp_path / "hf_cache"))
    monkeypatch.setattr(constants, "HF_HUB_OFFLINE", True)
    local = LocalHub(tmp_path / "hf_cache")
    for kind, lora in HYPER_LORAS.items():
        local.publish(load_from_disk(kind), lora)
    return local


# ---------------------------------------------------------------- Janus


@pytest.fixture
def janus():
    from tiny_models import make_tiny_janus

    return make_tiny_janus()
