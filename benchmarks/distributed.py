"""Distributed benchmark: the ring distributer and the worker pool on two CPU ranks.

This machine has no GPU, so it runs on the fake two-GPU machine of the tests
(tests/distributed/fake_cuda_site/fake_cuda.py): real spawned processes, a real
gloo process group and real collectives, torch's ring-attention template
around the CPU flash-attention kernel. Absolute numbers are CPU numbers on a
shared machine; the ratios are what to read.

Tables
  pool      per-call round trip through the worker pool against calling the
            pipeline directly in this process: a pipeline that does nothing
            (the pool's own cost: pickling the task to every worker and the
            result back) and a 2-step tiny Flux generation (sharded over the
            two workers with ring attention, against the unsharded pipeline);
            median of --calls calls after one warm-up call
  gather    one `sync_tensor` (functional all-gather of one flat buffer,
            reshaped) against the peer, torch's `all_gather` into a list plus
            `torch.cat`, for 1 KB to 64 MB per rank; median of --repeats
  memory    per-rank peak of live activation bytes (every tensor the
            transformer's ops allocate, followed until it is freed; weights and
            inputs excluded) of one Flux transformer call, sharded over two
            ranks against unsharded, for two sequence lengths

Run from the repository root:  PYTHONPATH=src python benchmarks/distributed.py

Runs without MKL_CBWR, the strict BLAS mode the tests set: times are those of
MKL's default mode, and on some CPUs a copy or reload of a pipeline differs
from it in the last bits (README, "Exactness").
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import weakref
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FAKE_CUDA_SITE = ROOT / "tests" / "distributed" / "fake_cuda_site"
for extra in (ROOT / "tests", ROOT / "tests" / "distributed", FAKE_CUDA_SITE):
    sys.path.insert(0, str(extra))
if str(ROOT / "src") not in sys.path:
    sys.path.append(str(ROOT / "src"))

import torch  # noqa: E402

# torchvision's CUDA build beside the CPU torch: diffusers and transformers import only with its schemas defined.
from torchvision_cpu_ops_workaround import define_missing_torchvision_schemas  # noqa: E402

define_missing_torchvision_schemas()

SIZES = [2**10, 2**14, 2**18, 2**22, 2**26]  # bytes per rank


def _label(nbytes: int) -> str:
    return f"{nbytes // 2**20} MB" if nbytes >= 2**20 else f"{nbytes // 2**10} KB"


# ---------------------------------------------------------------- gather (runs in every rank)


def gather_body(rank, world_size, sizes, repeats):
    import torch.distributed as dist

    from velta_zil.algorithms.ring_attn.ring import sync_tensor

    def peer(tensor):
        parts = [torch.empty_like(tensor) for _ in range(world_size)]
        dist.all_gather(parts, tensor)
        return torch.cat(parts, dim=-2)

    rows = []
    for nbytes in sizes:
        tensor = torch.randn(nbytes // 4 // 64, 64)
        timings = {}
        for name, fn in (("sync_tensor", lambda t: sync_tensor(t, -2, None)), ("peer", peer)):
            fn(tensor)  # warm-up
            samples = []
            for _ in range(repeats):
                dist.barrier()
                start = time.perf_counter()
                fn(tensor)
                samples.append(time.perf_counter() - start)
            timings[name] = statistics.median(samples)
        rows.append((nbytes, timings["sync_tensor"], timings["peer"]))
    return rows


# ---------------------------------------------------------------- memory (runs in every rank)


class PeakLiveBytes(torch.utils._python_dispatch.TorchDispatchMode):
    """Live bytes of the storages that ops allocate, and their peak."""

    def __init__(self, external):
        super().__init__()
        self.external = {t.untyped_storage().data_ptr() for t in external}
        self.refs: dict[int, int] = {}
        self.sizes: dict[int, int] = {}
        self.current = self.peak = 0

    def _release(self, key):
        self.refs[key] -= 1
        if self.refs[key] == 0:
            self.current -= self.sizes.pop(key)
            del self.refs[key]

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        for t in torch.utils._pytree.tree_leaves(out):
            if not isinstance(t, torch.Tensor) or t.device.type != "cpu":
                continue
            try:
                storage = t.untyped_storage()
                key = storage.data_ptr()
            except (RuntimeError, NotImplementedError):
                continue  # a wrapper without storage of its own (collective results in flight)
            if key in self.external or storage.nbytes() == 0:
                continue
            if key not in self.refs:
                self.refs[key] = 0
                self.sizes[key] = storage.nbytes()
                self.current += storage.nbytes()
                self.peak = max(self.peak, self.current)
            self.refs[key] += 1
            weakref.finalize(t, self._release, key)
        return out


@torch.no_grad()
def memory_body(rank, world_size, image_tokens):
    import ring_bodies
    import torch.distributed as dist
    from velta.config.klast_config import KlastConfig

    from velta_zil.algorithms.ring_attn import ring

    transformer = ring_bodies.tiny_flux_transformer()
    inputs = ring_bodies.flux_inputs(image_tokens=image_tokens, text_tokens=64)
    external = [*transformer.parameters(), *transformer.buffers(), *inputs.values()]

    def peak_of_call():
        mode = PeakLiveBytes(external)
        with mode:
            transformer(**inputs)
        return mode.peak

    unsharded = peak_of_call()
    ring.ring_attention._cp_options.enable_load_balance = False
    mesh = dist.init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))
    ring.wrap_flux2d_transformer_forward(transformer, world_size, KlastConfig(), rank, mesh)
    return unsharded, peak_of_call()


# ---------------------------------------------------------------- pool (main process)


def _median_call_time(fn, calls):
    fn()
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def pool_rows(calls):
    import fake_cuda
    import ring_bodies
    from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline
    from velta.config.klast_config import KlastConfig

    import velta_zil
    from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

    # This process reports two devices; the workers start as the fake machine.
    torch.cuda.device_count = lambda: 2
    os.environ["PYTHONPATH"] = os.pathsep.join([str(FAKE_CUDA_SITE), str(ROOT / "src"), str(ROOT / "tests")])
    os.environ[fake_cuda.ENV_VAR] = "2"
    os.environ["OMP_NUM_THREADS"] = "1"

    rows = []
    echo = ring_bodies.RankEcho()
    server = DistributedServer(echo, KlastConfig())
    server.start()
    try:
        direct = _median_call_time(lambda: echo("prompt", rank=0), calls)
        pooled = _median_call_time(lambda: server("prompt"), calls)
    finally:
        server.destroy()
    rows.append(("no-op pipeline", direct, pooled))

    pipe = make_tiny_flux_pipeline(text_encoders=False)
    cfg = KlastConfig()
    cfg["distributer"] = "ring_attn"
    model = velta_zil.klast(pipe, cfg)
    try:
        with torch.no_grad():
            direct = _median_call_time(lambda: pipe(**flux_call_kwargs(pipe, steps=2)), calls)
        pooled = _median_call_time(lambda: model(**flux_call_kwargs(pipe, steps=2)), calls)
    finally:
        model.destroy()
    rows.append(("tiny Flux, 2 steps", direct, pooled))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=10)
    args = parser.parse_args()
    torch.set_num_threads(1)

    from rank_runner import RankSession

    session = RankSession(2)
    try:
        gather = session.run(gather_body, SIZES, args.repeats, timeout=600)[0]
        memory = {tokens: session.run(memory_body, tokens, timeout=600) for tokens in (1024, 4096)}
    finally:
        session.close()
    pool = pool_rows(args.calls)

    print("\npool: per-call round trip (median)")
    print(f"{'pipeline':<20} {'direct':>10} {'pool':>10} {'overhead':>10} {'ratio':>7}")
    for name, direct, pooled in pool:
        print(f"{name:<20} {direct * 1e3:>8.2f}ms {pooled * 1e3:>8.2f}ms {(pooled - direct) * 1e3:>8.2f}ms "
              f"{pooled / direct:>7.2f}")

    print("\ngather: one all-gather over 2 ranks (median, rank 0)")
    print(f"{'per rank':>9} {'sync_tensor':>12} {'peer':>10} {'ratio':>7} {'GB/s':>7}")
    for nbytes, ours, peer in gather:
        print(f"{_label(nbytes):>9} {ours * 1e3:>10.3f}ms {peer * 1e3:>8.3f}ms {ours / peer:>7.2f} "
              f"{nbytes / ours / 1e9:>7.2f}")

    print("\nmemory: peak live activations of one Flux transformer call")
    print(f"{'tokens':>7} {'unsharded':>10} {'rank 0':>10} {'rank 1':>10} {'ratio':>7}")
    for tokens, ranks in memory.items():
        unsharded = ranks[0][0]
        shards = [sharded for _, sharded in ranks]
        print(f"{tokens + 64:>7} {unsharded / 2**20:>8.2f}MB {shards[0] / 2**20:>8.2f}MB "
              f"{shards[1] / 2**20:>8.2f}MB {max(shards) / unsharded:>7.2f}")


if __name__ == "__main__":
    main()
