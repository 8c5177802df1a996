"""Two (or more) CPU ranks for the tests: spawned processes joined once in a
gloo process group (a file rendezvous in a private temporary folder, which is
also the ranks' temporary folder), each on the fake CUDA machine of
``fake_cuda_site/fake_cuda.py``.

``RankSession.run(body, *args)`` calls ``body(rank, world_size, *args)`` in
every rank and returns the results in rank order. An error in any rank fails
the caller with that rank's traceback; nothing waits longer than ``timeout``,
and a session that timed out or failed is ended and started afresh by the next
``run``. The ranks live until ``close`` so that each test does not pay for new
interpreters.
"""

from __future__ import annotations

import multiprocessing
import os
import pickle
import queue as queue_module
import tempfile
import traceback
from pathlib import Path


def _rank_main(rank, world_size, store_path, tasks, results):
    # What the rank's klasts make (their cache folders) goes in the session's
    # folder, which `close` removes also after terminating a rank that did not
    # end by itself, and so could not remove its own.
    tempfile.tempdir = os.environ["TMPDIR"] = str(Path(store_path).parent)

    import torch
    import torch.distributed as dist

    import fake_cuda

    torch.set_num_threads(1)
    fake_cuda.install(world_size)
    dist.init_process_group("gloo", store=dist.FileStore(store_path, world_size), rank=rank, world_size=world_size)
    try:
        while True:
            task = tasks.get()
            if task is None:
                return
            body, args = task
            try:
                # Plain pickling: torch's own sharing of tensors through the
                # queue would hand over memory that ends with this process.
                results.put((rank, True, pickle.dumps(body(rank, world_size, *args))))
            except BaseException:
                results.put((rank, False, traceback.format_exc()))
    finally:
        dist.destroy_process_group()


class RankSession:
    def __init__(self, world_size: int = 2):
        self.world_size = world_size
        self._procs: list = []

    def _start(self):
        ctx = multiprocessing.get_context("spawn")
        self._folder = tempfile.TemporaryDirectory()
        store_path = str(Path(self._folder.name) / "rendezvous")
        self._tasks = [ctx.Queue() for _ in range(self.world_size)]
        self._results = ctx.Queue()
        self._procs = [
            ctx.Process(
                target=_rank_main,
                args=(rank, self.world_size, store_path, self._tasks[rank], self._results),
                daemon=True,
            )
            for rank in range(self.world_size)
        ]
        for proc in self._procs:
            proc.start()

    def run(self, body, *args, timeout: float = 180.0) -> list:
        if not self._procs or not all(proc.is_alive() for proc in self._procs):
            self.close()
            self._start()
        for tasks in self._tasks:
            tasks.put((body, args))
        gathered: dict = {}
        failure = None
        try:
            for _ in self._procs:
                rank, ok, value = self._results.get(timeout=timeout)
                if ok:
                    gathered[rank] = pickle.loads(value)
                elif failure is None:
                    failure = f"rank {rank} failed:\n{value}"
        except queue_module.Empty:
            failure = failure or f"ranks did not finish within {timeout} s"
        if failure:
            self.close()  # the other ranks may wait in a collective: start afresh
            raise AssertionError(failure)
        return [gathered[rank] for rank in range(self.world_size)]

    def close(self):
        for proc, tasks in zip(self._procs, getattr(self, "_tasks", [])):
            if proc.is_alive():
                tasks.put(None)
        for proc in self._procs:
            proc.join(timeout=10)
            if proc.is_alive():
                proc.terminate()
                proc.join(timeout=10)
        self._procs = []
        if getattr(self, "_folder", None) is not None:
            self._folder.cleanup()
            self._folder = None
