"""Runs one test body on several CPU ranks: spawned processes joined in a gloo
process group (a file rendezvous in a private temporary folder), each on the
fake CUDA machine of ``fake_cuda_site/fake_cuda.py``.

``run_ranks(body, *args)`` calls ``body(rank, world_size, *args)`` in every
rank and returns the results in rank order; an error in any rank fails the
caller with that rank's traceback, and nothing waits longer than ``timeout``.
"""

from __future__ import annotations

import multiprocessing
import pickle
import queue as queue_module
import tempfile
import traceback
from pathlib import Path


def _rank_main(body, rank, world_size, store_path, results, args):
    import torch
    import torch.distributed as dist

    import fake_cuda

    torch.set_num_threads(1)
    fake_cuda.install(world_size)
    try:
        dist.init_process_group(
            "gloo", store=dist.FileStore(store_path, world_size), rank=rank, world_size=world_size
        )
        try:
            # Plain pickling: torch's own sharing of tensors through the queue would
            # hand over memory that ends with this process.
            results.put((rank, True, pickle.dumps(body(rank, world_size, *args))))
        finally:
            dist.destroy_process_group()
    except BaseException:
        results.put((rank, False, traceback.format_exc()))


def run_ranks(body, *args, world_size: int = 2, timeout: float = 120.0) -> list:
    ctx = multiprocessing.get_context("spawn")
    results = ctx.Queue()
    with tempfile.TemporaryDirectory() as folder:
        store_path = str(Path(folder) / "rendezvous")
        procs = [
            ctx.Process(target=_rank_main, args=(body, rank, world_size, store_path, results, args), daemon=True)
            for rank in range(world_size)
        ]
        for proc in procs:
            proc.start()
        gathered: dict = {}
        try:
            for _ in procs:
                rank, ok, value = results.get(timeout=timeout)
                if not ok:
                    raise AssertionError(f"rank {rank} failed:\n{value}")
                gathered[rank] = pickle.loads(value)
        except queue_module.Empty:
            raise AssertionError(f"ranks did not finish within {timeout} s") from None
        finally:
            for proc in procs:
                proc.join(timeout=10)
                if proc.is_alive():
                    proc.terminate()
                    proc.join(timeout=10)
    return [gathered[rank] for rank in range(world_size)]
