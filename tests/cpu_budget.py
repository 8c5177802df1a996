"""``-n auto`` starts one test process per CPU the run may use: its CPU
affinity, capped by the CPU quota of its cgroup (a container's ``--cpus``).
pytest-xdist's own count is the machine's cores, which on a shared or limited
machine starts more test processes than can run. A pytest plugin: the tests'
conftest takes its hook."""

import math
import os
import sys
from pathlib import Path

import pytest


def _mounts(mountinfo: Path):
    """(cgroup root, mount point, file system type, super options) of each cgroup mount."""
    for line in mountinfo.read_text().splitlines():
        fields, _, tail = line.partition(" - ")
        fields, tail = fields.split(), tail.split()
        if len(fields) >= 5 and len(tail) >= 3 and tail[0] in ("cgroup", "cgroup2"):
            yield fields[3], Path(fields[4]), tail[0], set(tail[2].split(","))


def _own_cgroups(cgroup_file: Path) -> dict:
    """This process's cgroup path for each v1 controller, and for v2 under ""."""
    paths = {}
    for line in cgroup_file.read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        for name in controllers.split(",") if controllers else [""]:
            paths[name] = path
    return paths


def _folders(mount_root: str, mount_point: Path, path: str):
    """The cgroup's folder under its mount point, then each of its parents up to the mount point."""
    relative = os.path.relpath(path, mount_root)
    if relative.startswith(".."):  # a cgroup outside this mount's view of the tree
        relative = "."
    folder = Path(os.path.normpath(mount_point / relative))
    while True:
        yield folder
        if folder == mount_point or mount_point not in folder.parents:
            return
        folder = folder.parent


def _quota(folder: Path, version: str):
    """The CPUs the cgroup folder's quota allows, or None without one."""
    try:
        if version == "cgroup2":
            quota, period = (folder / "cpu.max").read_text().split()[:2]
            if quota == "max":
                return None
        else:
            quota = (folder / "cpu.cfs_quota_us").read_text().strip()
            period = (folder / "cpu.cfs_period_us").read_text().strip()
            if int(quota) < 0:
                return None
        return int(quota) / int(period)
    except (OSError, ValueError):
        return None


def cgroup_cpu_limit(proc: Path = Path("/proc/self")):
    """The smallest CPU quota of this process's cgroups (v2 ``cpu.max``, v1
    ``cpu.cfs_quota_us``), in CPUs, or None where none is set."""
    try:
        own = _own_cgroups(proc / "cgroup")
        mounts = list(_mounts(proc / "mountinfo"))
    except (OSError, ValueError):  # no such files here, or not in the form Linux writes
        return None
    limits = []
    for mount_root, mount_point, fstype, options in mounts:
        key = "" if fstype == "cgroup2" else "cpu" if "cpu" in options else None
        if key is None or key not in own:
            continue
        for folder in _folders(mount_root, mount_point, own[key]):
            limit = _quota(folder, fstype)
            if limit is not None:
                limits.append(limit)
    return min(limits, default=None)


def usable_cpus(proc: Path = Path("/proc/self")) -> int:
    """The CPUs this process may use: its affinity, capped by a cgroup CPU quota; at least 1."""
    count = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    limit = cgroup_cpu_limit(proc)
    if limit is not None:
        count = min(count, math.ceil(limit))
    return max(1, count)


@pytest.hookimpl(tryfirst=True)  # before pytest-xdist's own count
def pytest_xdist_auto_num_workers(config):
    """The worker count of ``-n auto``, unless the user set one
    (PYTEST_XDIST_AUTO_NUM_WORKERS, PYTHON_CPU_COUNT, -X cpu_count), which
    pytest-xdist then takes."""
    if any(os.environ.get(name) for name in ("PYTEST_XDIST_AUTO_NUM_WORKERS", "PYTHON_CPU_COUNT")):
        return None
    if "cpu_count" in sys._xoptions:
        return None
    return usable_cpus()
