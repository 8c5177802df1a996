"""The worker pool on the fake two-GPU machine: real spawned workers in a gloo
process group (see fake_cuda_site/fake_cuda.py)."""

import concurrent.futures
import ipaddress
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
import torch
import torch.distributed as dist

import ring_bodies


def in_thread(fn, *args, **kwargs):
    """The future of fn(*args, **kwargs) run on a daemon thread, which a hung
    call cannot keep alive at exit."""
    outcome = concurrent.futures.Future()

    def run():
        try:
            outcome.set_result(fn(*args, **kwargs))
        except BaseException as err:
            outcome.set_exception(err)

    threading.Thread(target=run, daemon=True).start()
    return outcome


# These tests spawn worker interpreters that import torch, which takes a loaded
# machine minutes: they run in one xdist group, so that no two spawn at once,
# and their bounds catch only hangs. START bounds a wait that includes starting
# the workers, BOUND any other wait.
pytestmark = pytest.mark.xdist_group("spawned_workers")
START = 600
BOUND = 300

# What ran out when a bound of `within` ran out in this process. A hang in one
# test would most likely recur in each of the others: after one, the tests that
# follow fail at once, so that the file still fails within CI's time limit.
_hung: list = []


def within(seconds, fn, *args, **kwargs):
    """fn(*args, **kwargs), failing the test instead of hanging past ``seconds``."""
    outcome = in_thread(fn, *args, **kwargs)
    try:
        return outcome.result(timeout=seconds)
    except TimeoutError:
        if not outcome.done():
            name = getattr(fn, "__qualname__", None) or f"a call of a {type(fn).__name__}"
            _hung.append(f"{name} did not return within {seconds} s")
        raise


@pytest.fixture(autouse=True)
def no_earlier_hang():
    if _hung:
        pytest.fail(f"An earlier test of this file hung ({_hung[0]}); not starting more workers.")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def running(pid):
    """The process runs: /proc lists it, and not as a zombie that its (new)
    parent has yet to reap."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.fixture
def server_cls(two_fake_gpus):
    import velta_zil  # noqa: F401
    from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

    return DistributedServer


@pytest.fixture
def echo_server(server_cls):
    from velta.config.klast_config import KlastConfig

    server = server_cls(ring_bodies.RankEcho(), KlastConfig())
    yield server
    within(BOUND, server.destroy)


def test_pool_serves_calls_from_rank_zero_and_restarts_after_destroy(echo_server):
    echo_server.start()
    first_pool = echo_server.pool
    echo_server.start()  # started already: nothing changes
    assert echo_server.pool is first_pool and echo_server.device == "cuda"

    answers = [within(START, echo_server, "prompt", steps=i) for i in range(3)]
    for i, answer in enumerate(answers):
        assert (answer["rank"], answer["group_rank"]) == (0, 0)
        assert answer["args"] == ("prompt",) and answer["kwargs"] == {"steps": i}
    assert len({a["pid"] for a in answers}) == 1
    assert echo_server.label == "echo"  # forwarded to the main process's pipeline

    with pytest.raises(TypeError, match="multiple values for keyword argument 'rank'"):
        within(BOUND, echo_server, rank=1)

    workers = [proc.pid for proc in echo_server._workers]
    folder = echo_server._rendezvous_dir
    within(BOUND, echo_server.destroy)
    assert echo_server.pool is None and echo_server.device == "cpu"
    assert not any(alive(pid) for pid in workers)
    assert not os.path.exists(folder) and not dist.is_initialized()
    with pytest.raises(RuntimeError, match="Runner not started"):
        echo_server()

    echo_server.start()  # a new pool numbers its ranks from 0 again
    answer = within(START, echo_server, "again")
    assert (answer["rank"], answer["group_rank"]) == (0, 0) and answer["pid"] not in workers


@pytest.fixture
def private_tmp(monkeypatch, tmp_path):
    """The temporary folder of this process and of the workers it spawns: the
    test's own, so what the test leaves there is counted exactly."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def probe_server(server_cls, private_tmp):
    from velta.config.klast_config import KlastConfig

    server = server_cls(ring_bodies.RankProbe(), KlastConfig())
    yield server
    within(BOUND, server.destroy)


def test_collective_sockets_stay_on_loopback_and_a_long_call_is_waited_for(probe_server, monkeypatch):
    monkeypatch.delenv("GLOO_SOCKET_IFNAME", raising=False)
    monkeypatch.setenv("NCCL_SOCKET_IFNAME", "users-own")
    probe_server.start()
    answer = within(START, probe_server, sleep_on=1)  # rank 1 runs long first: no time limit applies
    assert answer["rank"] == 0
    assert answer["ifnames"] == {"GLOO_SOCKET_IFNAME": "lo", "NCCL_SOCKET_IFNAME": "users-own"}
    assert answer["sockets"]  # the group's own connections
    for (local, _), (remote, _) in answer["sockets"]:
        assert ipaddress.ip_address(local).is_loopback
        assert ipaddress.ip_address(remote).is_loopback or ipaddress.ip_address(remote).is_unspecified


@pytest.mark.parametrize("death", ["exit mid-call", "killed while idle"])
def test_a_dead_worker_fails_the_call_and_destroy_ends_the_rest(probe_server, private_tmp, death):
    probe_server.start()
    assert within(START, probe_server)["rank"] == 0
    workers, folder = [proc.pid for proc in probe_server._workers], probe_server._rendezvous_dir
    if death == "exit mid-call":
        kwargs, code = {"exit_on": 1}, 3
    else:
        os.kill(workers[1], signal.SIGKILL)
        kwargs, code = {}, -9
    with pytest.raises(RuntimeError, match=f"rank 1 .*exit code {code}"):
        within(BOUND, probe_server, **kwargs)
    with pytest.raises(RuntimeError, match=f"rank 1 .*exit code {code}"):  # unusable until restarted
        within(BOUND, probe_server)

    within(BOUND, probe_server.destroy)
    assert probe_server.pool is None and probe_server.device == "cpu"
    assert not any(alive(pid) for pid in workers) and not os.path.exists(folder)
    assert not list(private_tmp.glob("velta_cache_*"))  # the killed workers' klasts leave no cache folder
    probe_server.start()
    answer = within(START, probe_server)
    assert answer["rank"] == 0 and answer["pid"] not in workers


def test_a_ctrl_c_that_reaches_idle_workers_leaves_them_serving(probe_server):
    """A terminal sends Ctrl-C to the whole process group; the program itself
    was not in a call."""
    probe_server.start()
    assert within(START, probe_server)["rank"] == 0
    workers = [proc.pid for proc in probe_server._workers]
    for pid in workers:
        os.kill(pid, signal.SIGINT)
    time.sleep(1)
    answer = within(BOUND, probe_server)
    assert answer["rank"] == 0 and answer["pid"] == workers[0] and all(alive(pid) for pid in workers)


@pytest.fixture
def ctrl_c_after():
    """Stands for the user pressing Ctrl-C: a KeyboardInterrupt in the main
    thread the given number of seconds later."""

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    yield signal.alarm
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("end", ["interrupted", "failed on rank 0"])
def test_a_call_left_running_on_a_rank_stops_the_workers(probe_server, private_tmp, ctrl_c_after, end):
    probe_server.start()
    assert within(START, probe_server)["rank"] == 0
    workers, folder = [proc.pid for proc in probe_server._workers], probe_server._rendezvous_dir
    if end == "interrupted":  # rank 1 sleeps, rank 0 waits for it in the all-reduce
        ctrl_c_after(3)
        with pytest.raises(KeyboardInterrupt):
            probe_server(sleep_on=1, sleep_for=3600)
    else:  # rank 1 waits in the all-reduce for a rank that never joins
        with pytest.raises(ValueError, match="rank 0 refuses"):
            within(BOUND, probe_server, raise_on=0)
    assert not any(alive(pid) for pid in workers)
    with pytest.raises(RuntimeError, match="refuses calls until destroy"):
        within(BOUND, probe_server)

    within(BOUND, probe_server.destroy)
    assert probe_server.pool is None and not os.path.exists(folder)
    assert not list(private_tmp.glob("velta_cache_*"))
    probe_server.start()
    answer = within(START, probe_server)
    assert answer["rank"] == 0 and answer["pid"] not in workers


def test_destroy_on_another_thread_ends_a_blocked_call_within_its_bound(probe_server, private_tmp, caplog):
    caplog.set_level(logging.WARNING, logger="velta")
    probe_server.start()
    assert within(START, probe_server)["rank"] == 0
    workers, folder = [proc.pid for proc in probe_server._workers], probe_server._rendezvous_dir
    blocked = in_thread(probe_server, sleep_on=1, sleep_for=3600)
    time.sleep(2)
    assert not blocked.done()

    began = time.monotonic()
    within(BOUND, probe_server.destroy)
    # 10 s for the clean-up, then at most 5 s for each of SIGTERM and SIGKILL to end the busy workers
    assert time.monotonic() - began < 30
    assert "clean-up did not finish within 10 seconds" in caplog.text
    with pytest.raises(RuntimeError, match="destroyed during the call"):
        blocked.result(timeout=BOUND)
    assert not any(alive(pid) for pid in workers) and not os.path.exists(folder)
    assert not list(private_tmp.glob("velta_cache_*"))
    probe_server.start()
    answer = within(START, probe_server)
    assert answer["rank"] == 0 and answer["pid"] not in workers


@pytest.fixture
def serving_program(two_fake_gpus, tmp_path):
    """Runs serving_program.py in a process group of its own, with a temporary
    folder of its own in tmp_path; yields the process and its workers' pids.
    However the test ends, the group (the program, its workers and their
    resource tracker) is killed and the folder, with what a killed program
    leaves there, removed."""
    folder = tmp_path / "program_tmp"
    folder.mkdir()
    env = dict(os.environ, TMPDIR=str(folder))
    started = []

    def run(mode):
        program = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("serving_program.py")), mode],
            stdout=subprocess.PIPE, text=True, env=env, start_new_session=True,
        )
        started.append(program)  # before the wait, which may time out
        return program, [int(pid) for pid in within(START, program.stdout.readline).split()]

    yield run
    for program in started:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except ProcessLookupError:  # the program and everything it started have ended
            pass
        program.wait()
        program.stdout.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGKILL"])
def test_workers_end_soon_after_their_program_is_killed(serving_program, signame):
    signum = getattr(signal, signame)
    program, workers = serving_program("wait")
    assert len(workers) == 2 and all(running(pid) for pid in workers)
    program.send_signal(signum)
    assert program.wait(timeout=BOUND) == -signum
    deadline = time.monotonic() + 30  # within a second on an idle machine
    while any(running(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(running(pid) for pid in workers)


def test_a_program_that_ends_without_destroy_leaves_no_rendezvous_folder(serving_program, tmp_path):
    program, workers = serving_program("end")
    assert program.wait(timeout=BOUND) == 0
    assert not any(running(pid) for pid in workers)
    assert not list(tmp_path.rglob("velta_zil_ring_*"))


def test_klast_returns_a_working_server_and_destroy_ends_it(two_fake_gpus):
    import velta_zil
    from tiny_models import flux_call_kwargs, make_tiny_flux_pipeline
    from velta.config.klast_config import KlastConfig
    from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

    pipe = make_tiny_flux_pipeline(text_encoders=False)
    with torch.no_grad():
        reference = pipe(**flux_call_kwargs(pipe, steps=2)).images
    cfg = KlastConfig()
    cfg["distributer"] = "ring_attn"
    model = velta_zil.klast(pipe, cfg)
    server = model._VeltaZilModel__internal_model_ref
    assert isinstance(server, DistributedServer)
    try:
        # `model = model.to(...)` keeps the model, whose calls run on the workers.
        moved = model.to("cpu")
        assert moved is model
        out = within(START, moved, **flux_call_kwargs(pipe, steps=2)).images
        torch.testing.assert_close(out, reference, rtol=1e-4, atol=1e-4)
        with pytest.raises(AttributeError, match="^Cannot set 'scheduler' on a distributed model: its worker "):
            model.scheduler = pipe.scheduler
        assert "scheduler" not in vars(server)
        # Without a generator every call draws one fresh seed for all ranks.
        kwargs = flux_call_kwargs(pipe, steps=2)
        del kwargs["generator"]
        first, second = (within(BOUND, model, **kwargs).images for _ in range(2))
        assert not torch.equal(first, second)
        workers = [proc.pid for proc in server._workers]
    finally:
        within(BOUND, model.destroy)
    assert server.pool is None and not any(alive(pid) for pid in workers)
    with pytest.raises(ValueError, match="No more model available"):
        model(prompt="x")


class Scaling(ring_bodies.RankEcho):
    def scaled(self, x, factor=2):
        return x * factor


def test_the_model_keeps_itself_through_pipeline_methods_and_refuses_attributes(server_cls):
    import inspect

    import velta_zil
    from velta.config.klast_config import KlastConfig
    from velta_zil.engine.velta_zil_model import VeltaZilModel

    pipe = Scaling()
    server = server_cls(pipe, None)
    assert server.to("meta") is server and pipe.device == "meta"
    assert server.scaled(3) == 6 and inspect.signature(server.scaled) == inspect.signature(pipe.scaled)
    model = VeltaZilModel(server)
    assert model.to("cpu") is model and pipe.device == "cpu"
    assert model.scaled(3, factor=3) == 9 and model.label == "echo"

    with pytest.raises(AttributeError) as refusal:
        model.label = "other"
    assert str(refusal.value) == (
        "Cannot set 'label' on a distributed model: its worker processes run their own copies of the pipeline, which "
        "would not see it. Set 'label' on the pipeline before klast.")
    assert "label" not in vars(server) and model.label == "echo"
    # Klasting the model again would reach only the main process's copy, which no call runs.
    with pytest.raises(ValueError, match="^A distributed model cannot be klasted again: its worker processes"):
        velta_zil.klast(model, KlastConfig())
    model.klast_config = None  # the wrapper's own attributes stay settable
    assert model.klast_config is None


def test_server_needs_two_gpus(monkeypatch):
    import velta_zil  # noqa: F401
    from velta_zil.algorithms.ring_attn.utils.worker_pool import DistributedServer

    monkeypatch.setattr(torch.cuda, "device_count", lambda: 1)
    with pytest.raises(ValueError, match="Distributers require at least 2 GPUs"):
        DistributedServer(object(), None)


def test_rendezvous_environment(server_cls, monkeypatch, caplog):
    server = server_cls(ring_bodies.RankEcho(), None)
    server.set_env_vars()
    assert os.environ["MASTER_ADDR"] == "127.0.0.1"
    assert 0 < int(os.environ["MASTER_PORT"]) < 65536

    monkeypatch.setenv("MASTER_ADDR", "10.1.2.3")
    monkeypatch.setenv("MASTER_PORT", "29123")
    with caplog.at_level(logging.WARNING, logger="velta"):
        server.set_env_vars()
    assert (os.environ["MASTER_ADDR"], os.environ["MASTER_PORT"]) == ("10.1.2.3", "29123")
    assert "not a loopback address" in caplog.text

    caplog.clear()
    monkeypatch.setenv("MASTER_ADDR", "localhost")
    with caplog.at_level(logging.WARNING, logger="velta"):
        server.set_env_vars()
    assert caplog.text == ""


def test_server_without_workers(server_cls, caplog):
    server = server_cls(ring_bodies.RankEcho(), None)
    with caplog.at_level(logging.INFO, logger="velta"):
        server.destroy()
    assert caplog.text == "" and server.device == "cuda"

    del server.device
    assert server.device == "cpu"
    server.pool = ["running"]
    assert server.device == "cuda"

    with pytest.raises(TypeError):
        server.save_pretrained(b"path")
    with pytest.raises(NotImplementedError, match="Saving a distributed model is not supported"):
        server.save_pretrained("path")

    bare = server_cls.__new__(server_cls)  # as a copy or unpickling sees it: no pipe yet
    with pytest.raises(AttributeError):
        bare.anything


def test_worker_cleanup_reports_and_releases_once(server_cls, monkeypatch, caplog):
    from velta_zil.algorithms.ring_attn.utils import worker_pool

    class Failing(ring_bodies.RankEcho):
        def destroy(self):
            raise OSError("device busy")

    monkeypatch.setattr(torch.cuda, "current_device", lambda: 1)
    monkeypatch.setattr(worker_pool, "global_pipe", Failing())
    caplog.set_level(logging.INFO, logger="velta")
    assert server_cls._static_cleanup_worker(0) is False
    assert "Error during worker cleanup: device busy" in caplog.text
    assert worker_pool.global_pipe is not None

    monkeypatch.setattr(worker_pool, "global_pipe", ring_bodies.RankEcho())
    assert server_cls._static_cleanup_worker(0) is True
    assert "Worker cleanup completed successfully on rank 1" in caplog.text
    caplog.clear()
    assert server_cls._static_cleanup_worker(1) is None and caplog.text == ""
