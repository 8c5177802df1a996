"""Fake CUDA machine for the CPU-only tests of the distributed code.

A substitute, not a GPU: ``install(n)`` makes this process report ``n`` CUDA
devices and quietly runs everything the distributed code sends to "cuda" on
the CPU instead:

- ``torch.cuda.device_count`` answers ``n``; ``set_device`` only records the
  index that ``current_device`` then answers;
- ``init_process_group`` with the NCCL backend joins over gloo, and
  ``init_device_mesh("cuda", ...)`` builds a "cpu" mesh (real process groups,
  real collectives);
- ``torch.randint``, ``torch.Generator`` and ``DiffusionPipeline.to`` map a
  CUDA device to the CPU;
- torch's ring flash attention, whose kernel is CUDA-only, becomes torch's own
  ring template (``_templated_ring_attention``) around the CPU flash-attention
  kernel, with the same call shape.

Spawned worker processes are fresh interpreters: they get the substitute from
``sitecustomize.py`` beside this file, which installs it when the environment
variable ``VELTA_ZIL_TEST_FAKE_CUDA_DEVICES`` holds a device count and this
folder is on ``PYTHONPATH``. Nothing outside the tests sets either.
"""

from __future__ import annotations

import functools

ENV_VAR = "VELTA_ZIL_TEST_FAKE_CUDA_DEVICES"

_installed = False


def cpu_ring_flash_attention(
    mesh, query, key, value, dropout_p=0.0, is_causal=False, return_debug_mask=False, *, scale=None
):
    """torch's ring flash attention, with the CPU flash-attention kernel."""
    import torch
    from torch.distributed.tensor.experimental._context_parallel import _attention

    if return_debug_mask:
        raise NotImplementedError("return_debug_mask is not supported yet")
    return _attention._templated_ring_attention(
        mesh.get_group(),
        2,
        torch.ops.aten._scaled_dot_product_flash_attention_for_cpu,
        query=query,
        key=key,
        value=value,
        is_causal=is_causal,
        dropout_p=dropout_p,
        scale=scale,
    )


def _cpu(device):
    text = str(device) if device is not None else None
    return "cpu" if text is not None and text.startswith("cuda") else device


def install(device_count: int = 2) -> None:
    """Turn this process into the fake CUDA machine (once; never undone)."""
    global _installed
    if _installed:
        return
    _installed = True

    # Worker processes start before the tests' folder is on their path; the
    # torchvision workaround must run before diffusers is imported there too.
    import sys
    from pathlib import Path

    tests_dir = str(Path(__file__).resolve().parents[2])
    if tests_dir not in sys.path:
        sys.path.append(tests_dir)
    from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas

    define_missing_torchvision_schemas()

    import torch
    import torch.distributed as dist
    from diffusers import DiffusionPipeline
    from torch.distributed.tensor.experimental._context_parallel import _attention

    current = {"device": 0}
    torch.cuda.device_count = lambda: device_count
    torch.cuda.set_device = lambda device: current.__setitem__("device", int(str(device).split(":")[-1]))
    torch.cuda.current_device = lambda: current["device"]

    init_process_group = dist.init_process_group

    @functools.wraps(init_process_group)
    def gloo_process_group(*args, **kwargs):
        if kwargs.get("backend") == "nccl":
            kwargs["backend"] = "gloo"
        return init_process_group(*args, **kwargs)

    dist.init_process_group = gloo_process_group

    init_device_mesh = dist.init_device_mesh

    @functools.wraps(init_device_mesh)
    def cpu_device_mesh(device_type, *args, **kwargs):
        return init_device_mesh("cpu" if device_type == "cuda" else device_type, *args, **kwargs)

    dist.init_device_mesh = cpu_device_mesh

    randint = torch.randint

    @functools.wraps(randint)
    def cpu_randint(*args, **kwargs):
        if "device" in kwargs:
            kwargs["device"] = _cpu(kwargs["device"])
        return randint(*args, **kwargs)

    torch.randint = cpu_randint

    class CpuGenerator(torch.Generator):
        def __new__(cls, device="cpu"):
            return super().__new__(cls, device=_cpu(device))

    torch.Generator = CpuGenerator

    pipeline_to = DiffusionPipeline.to

    @functools.wraps(pipeline_to)
    def cpu_pipeline_to(self, *args, **kwargs):
        return pipeline_to(self, *(_cpu(a) if isinstance(a, str) else a for a in args), **kwargs)

    DiffusionPipeline.to = cpu_pipeline_to

    _attention._scaled_dot_product_ring_flash_attention = cpu_ring_flash_attention
