"""What each rank runs in the two-rank tests (module level, so that spawned
ranks can import it). Every body builds the same seeded tiny model on each
rank, computes the unsharded result on this one process, then the sharded one
with ring attention, and returns both."""

from __future__ import annotations

import torch


def _cpu_mesh(world_size):
    import torch.distributed as dist

    return dist.init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))


def _ring_options(rotate_method="ALL_TO_ALL"):
    from velta_zil.algorithms.ring_attn import ring

    ring.ring_attention._cp_options.enable_load_balance = False
    ring.ring_attention._cp_options.rotate_method = getattr(ring.ring_attention._RotateMethod, rotate_method)


def tiny_flux_transformer():
    from tiny_models import make_tiny_flux_pipeline

    return make_tiny_flux_pipeline(text_encoders=False).transformer


def flux_inputs(image_tokens=16, text_tokens=8):
    g = torch.Generator().manual_seed(1)
    return {
        "hidden_states": torch.randn(1, image_tokens, 64, generator=g),
        "encoder_hidden_states": torch.randn(1, text_tokens, 32, generator=g),
        "pooled_projections": torch.randn(1, 32, generator=g),
        "timestep": torch.tensor([0.5]),
        "img_ids": torch.randn(image_tokens, 3, generator=g),
        "txt_ids": torch.zeros(text_tokens, 3),
        "guidance": torch.tensor([3.5]),
    }


def tiny_wan_transformer(num_layers=2):
    from diffusers import WanTransformer3DModel

    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        return WanTransformer3DModel(
            patch_size=(1, 2, 2),
            num_attention_heads=2,
            attention_head_dim=12,
            in_channels=4,
            out_channels=4,
            text_dim=16,
            freq_dim=32,
            ffn_dim=32,
            num_layers=num_layers,
            cross_attn_norm=True,
            qk_norm="rms_norm_across_heads",
            rope_max_seq_len=32,
        ).eval()


def wan_inputs():
    g = torch.Generator().manual_seed(1)
    # 2 frames of 8x8 latents in 2x2 patches: 32 tokens.
    return {
        "hidden_states": torch.randn(1, 4, 2, 8, 8, generator=g),
        "timestep": torch.tensor([500]),
        "encoder_hidden_states": torch.randn(1, 6, 16, generator=g),
    }


@torch.no_grad()
def flux_transformer_body(rank, world_size, rotate_method):
    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.ring_attn import ring

    transformer = tiny_flux_transformer()
    inputs = flux_inputs()
    reference = transformer(**inputs).sample
    _ring_options(rotate_method)
    ring.wrap_flux2d_transformer_forward(transformer, world_size, KlastConfig(), rank, _cpu_mesh(world_size))
    out = transformer(**inputs)
    return reference, out


@torch.no_grad()
def wan_transformer_body(rank, world_size, num_layers):
    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.ring_attn import ring

    transformer = tiny_wan_transformer(num_layers)
    inputs = wan_inputs()
    reference = transformer(**inputs).sample
    _ring_options()
    ring.wrap_wan3d_transformer_forward(transformer, world_size, KlastConfig(), rank, _cpu_mesh(world_size))
    out = transformer(**inputs).sample
    # A compiled forward set on a block later is run from the next call on.
    block = transformer.blocks[0]
    compiled_calls = []
    block.compiled_forward = lambda *args: compiled_calls.append(len(args)) or block.original_forward(*args)
    again = transformer(**inputs).sample
    return reference, out, again, compiled_calls


def _flux_pipeline_config(*algorithms):
    import velta_zil  # noqa: F401  (registers the algorithms)
    from velta.config.klast_config import KlastConfig

    cfg = KlastConfig()
    for group, name in algorithms:
        cfg[group] = name
    return cfg


@torch.no_grad()
def flux_pipeline_body(rank, world_size, cacher):
    """A whole generation through klast: the unsharded pipeline (cached when
    ``cacher`` names one) against its copy klasted with ring_attn too."""
    import copy

    from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline
    from velta_zil import klast

    pipe = make_tiny_flux_pipeline(text_encoders=False)
    sharded_pipe = copy.deepcopy(pipe)
    base = [("cacher", cacher)] if cacher else []
    reference_model = klast(pipe, _flux_pipeline_config(*base)) if base else pipe
    reference = reference_model(**flux_call_kwargs(pipe, steps=4, height=32, width=32)).images

    sharded_pipe.klasted = True
    model = klast(sharded_pipe, _flux_pipeline_config(*base, ("distributer", "ring_attn")))
    runs = []
    model.transformer.x_embedder.register_forward_hook(lambda *_: runs.append(1))
    out = model(**flux_call_kwargs(sharded_pipe, steps=4, height=32, width=32), rank=rank).images
    return reference, out, len(runs)


def shared_seed_body(rank, world_size):
    """The pipeline-call wrapper over a recording stand-in for the pipeline."""
    from velta_zil.algorithms.ring_attn import ring

    class Recorder:
        def __call__(self, *args, **kwargs):
            return args, kwargs

    seen = {}
    pipe = Recorder()
    ring.wrap_pipeline_call(pipe, world_size)
    torch.manual_seed(100 + rank)  # every rank would draw a different value
    _, first = pipe.__call__("prompt", rank=rank)
    _, second = pipe.__call__("prompt")
    seen["first_seed"] = first["generator"].initial_seed()
    seen["second_seed"] = second["generator"].initial_seed()
    seen["keywords"] = sorted(first)
    given = pipe.__call__(generator=None, rank=rank)[1]
    seen["given"] = given
    return seen


def sync_body(rank, world_size):
    import torch.distributed as dist

    from velta_zil.algorithms.ring_attn import ring

    base = torch.arange(6.0).reshape(2, 3) + 100 * rank
    mesh = _cpu_mesh(world_size)
    return {
        "dim1": ring.sync_tensor(base, 1, None),
        "dim-2": ring.sync_tensor(base, -2, None),
        "default_group": ring.sync_tensor(base, 1, dist.distributed_c10d._get_default_group()),
        "mesh": ring.sync_tensor(base, 1, mesh),
    }


def attention_body(rank, world_size, call_kind):
    """Attention inside the ring context, on sequence shards, against full
    attention on the whole sequence."""
    import torch.nn.functional as F
    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.ring_attn.utils.shard_context import RingDistributedContext

    g = torch.Generator().manual_seed(3)
    q, k, v = (torch.randn(1, 2, 8, 16, generator=g) for _ in range(3))
    scale = 0.3
    reference = F.scaled_dot_product_attention(q, k, v, scale=scale)
    shards = [t.chunk(world_size, dim=2)[rank] for t in (q, k, v)]
    _ring_options()
    with RingDistributedContext(_cpu_mesh(world_size), KlastConfig()):
        if call_kind == "keywords":
            out = F.scaled_dot_product_attention(
                query=shards[0], key=shards[1], value=shards[2], attn_mask=None, scale=scale, enable_gqa=False
            )
        else:  # mask, dropout and causal flag by position; scale by keyword
            out = F.scaled_dot_product_attention(*shards, None, 0.0, False, scale=scale)
    return reference.chunk(world_size, dim=2)[rank], out


class RankEcho:
    """A picklable stand-in pipeline for the worker-pool tests: a call answers
    with the rank it was given, the worker's own rank in the process group and
    the worker's process id."""

    klasted = False
    label = "echo"

    def to(self, device):
        self.device = device
        return self

    def __call__(self, *args, rank, **kwargs):
        import os

        import torch.distributed as dist

        return {"rank": rank, "group_rank": dist.get_rank() if dist.is_initialized() else None, "pid": os.getpid(), "args": args, "kwargs": kwargs}

    def destroy(self):
        pass


def own_tcp_sockets():
    """(local address, remote address) of every TCP socket this process holds,
    read from /proc (Linux): the socket inodes among its open files, matched
    against the kernel's TCP tables."""
    import os
    import socket
    import struct

    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])

    def address(field, family):
        host, port = field.split(":")
        raw = bytes.fromhex(host)
        # The kernel prints the address as 32-bit words in host (little-endian) order.
        words = b"".join(struct.pack("<I", w) for w in struct.unpack(f">{len(raw) // 4}I", raw))
        return socket.inet_ntop(family, words), int(port, 16)

    found = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        try:
            with open(f"/proc/self/net/{table}") as rows:
                lines = rows.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[9] in inodes:
                found.append((address(fields[1], family), address(fields[2], family)))
    return found


class RankProbe(RankEcho):
    """RankEcho whose call first meets every rank in an all-reduce, then also
    reports the worker's TCP sockets and socket-interface settings. On the rank
    `exit_on` the worker process ends (code 3) before the all-reduce, leaving the
    other ranks waiting in it, and on the rank `raise_on` the call raises there;
    the rank `sleep_on` sleeps `sleep_for` seconds first."""

    def __call__(self, *args, rank, exit_on=None, raise_on=None, sleep_on=None, sleep_for=3, **kwargs):
        import os
        import time

        import torch
        import torch.distributed as dist

        if rank == exit_on:
            os._exit(3)
        if rank == raise_on:
            raise ValueError(f"rank {rank} refuses")
        if rank == sleep_on:
            time.sleep(sleep_for)
        dist.all_reduce(torch.ones(1))
        answer = super().__call__(*args, rank=rank, **kwargs)
        answer["sockets"] = own_tcp_sockets()
        answer["ifnames"] = {name: os.environ.get(name) for name in ("GLOO_SOCKET_IFNAME", "NCCL_SOCKET_IFNAME")}
        return answer
