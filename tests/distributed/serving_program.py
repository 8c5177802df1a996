"""A program that starts a distributed server on the fake two-GPU machine,
prints its workers' process ids and then, given "wait", waits to be killed, or
else ends without destroy(). Run by the worker-pool tests in a process of its
own, with the tests' environment."""

import sys
import threading
import time


def main(mode):
    import ring_bodies
    import velta_zil  # noqa: F401
    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

    server = DistributedServer(ring_bodies.RankEcho(), KlastConfig())
    # Started on a thread that ends at once: the workers outlive the thread
    # that spawned them, only not the program.
    starter = threading.Thread(target=server.start)
    starter.start()
    starter.join()
    assert server("ready")["rank"] == 0
    print(*(proc.pid for proc in server._workers), flush=True)
    if mode == "wait":
        time.sleep(600)


if __name__ == "__main__":
    main(sys.argv[1])
