"""The worker pool's tests as CI runs them on a small machine that other work keeps busy: ``-n auto`` on 2 CPUs that
two other processes load, in a private temporary folder (``tools/busy_ring_check.py``). The case run here starts a
serving program with its workers and kills it; the whole file takes minutes so, and is left to that tool."""

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.xdist_group("spawned_workers")

ROOT = Path(__file__).resolve().parents[2]
HANG = 1800  # seconds; the case takes one to two minutes on two busy CPUs


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to load")
def test_the_worker_pool_passes_on_two_busy_cpus_and_leaves_nothing_in_the_temp_folder():
    # A group of its own: a hang ends the check, its busy processes and its pytest together.
    check = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "busy_ring_check.py"), "-k", "SIGKILL", "-v"],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
    )
    try:
        out, _ = check.communicate(timeout=HANG)
    finally:
        if check.poll() is None:
            os.killpg(check.pid, signal.SIGKILL)
            check.wait()
    assert check.returncode == 0, out[-4000:]
    assert re.search(r"\bcreated: 2/2 workers\b", out), out[-4000:]  # one per CPU it may use
    assert "1 passed" in out and "project folders left in the temporary folder: 0" in out, out[-4000:]
