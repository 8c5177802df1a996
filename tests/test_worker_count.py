"""`-n auto` starts one test process per CPU the run may use (tests/cpu_budget.py)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import cpu_budget

TESTS = Path(__file__).resolve().parent


def test_auto_starts_one_test_process_per_cpu_of_the_affinity(tmp_path, request):
    hook = request.config.hook.pytest_xdist_auto_num_workers
    assert cpu_budget.pytest_xdist_auto_num_workers in [impl.function for impl in hook.get_hookimpls()]
    two = sorted(os.sched_getaffinity(0))[:2]
    limit = cpu_budget.cgroup_cpu_limit()
    if len(two) < 2 or (limit is not None and limit <= 1):
        pytest.skip("this run may use fewer than 2 CPUs")

    (tmp_path / "test_one.py").write_text("def test_one():\n    pass\n")
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("PYTEST_") and name != "PYTHON_CPU_COUNT"}
    env["PYTHONPATH"] = str(TESTS)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-n", "auto", "-p", "no:cacheprovider", "-p", "cpu_budget", "test_one.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
        preexec_fn=lambda: os.sched_setaffinity(0, two),
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert [line for line in done.stdout.splitlines() if line.startswith("created:")] == ["created: 2/2 workers"]


V2 = "30 23 0:26 / {mount} rw,nosuid - cgroup2 cgroup2 rw\n"
V1 = "33 32 0:30 / {mount} rw - cgroup cgroup rw,cpu,cpuacct\n"


@pytest.mark.parametrize("mountinfo, own, files, limit, cpus", [
    (V2, "0::/ci/job", {"ci/job/cpu.max": "max 100000"}, None, None),
    (V2, "0::/ci/job", {"ci/job/cpu.max": "200000 100000"}, 2.0, 2),
    # the quota of a parent cgroup holds for the processes of its children
    (V2, "0::/ci/job", {"ci/job/cpu.max": "max 100000", "ci/cpu.max": "150000 100000"}, 1.5, 2),
    (V1, "4:cpu,cpuacct:/ci/job", {"ci/job/cpu.cfs_quota_us": "-1", "ci/job/cpu.cfs_period_us": "100000"},
     None, None),
    (V1, "4:cpu,cpuacct:/ci/job", {"ci/job/cpu.cfs_quota_us": "50000", "ci/job/cpu.cfs_period_us": "100000"},
     0.5, 1),
    # a v1 mount of other controllers than cpu sets no CPU quota
    (V1.replace("cpu,cpuacct", "memory"), "4:memory:/ci/job", {"ci/job/cpu.cfs_quota_us": "50000",
                                                                 "ci/job/cpu.cfs_period_us": "100000"}, None, None),
])
def test_a_cgroup_cpu_quota_caps_the_count(tmp_path, mountinfo, own, files, limit, cpus):
    mount, proc = tmp_path / "cgroup", tmp_path / "proc"
    for name, text in files.items():
        (mount / name).parent.mkdir(parents=True, exist_ok=True)
        (mount / name).write_text(text + "\n")
    proc.mkdir()
    (proc / "mountinfo").write_text(mountinfo.format(mount=mount))
    (proc / "cgroup").write_text(own + "\n")

    assert cpu_budget.cgroup_cpu_limit(proc) == limit
    affinity = len(os.sched_getaffinity(0))
    assert cpu_budget.usable_cpus(proc) == (affinity if cpus is None else min(affinity, cpus))
