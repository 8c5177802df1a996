#!/usr/bin/env python3
"""Run the worker pool's tests as CI runs them on a small busy machine: with
`-n auto` on 2 CPUs that two other processes keep busy, in a private temporary
folder. Passes when the tests pass and the folder keeps none of the project's
folders (velta_cache_*, velta_zil_ring_*, snapshot_*).

    python3 tools/busy_ring_check.py            against the installed package
    PYTHONPATH=src python3 tools/busy_ring_check.py   against a development build
    python3 tools/busy_ring_check.py -k NAME    further arguments go to pytest

It takes minutes and loads two CPUs, so it is no test of the suite: run it after
changing the worker pool, its tests or the test settings.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TEST_FILE = "tests/distributed/test_ring_worker_pool.py"
PROJECT_FOLDERS = ("velta_cache_*", "velta_zil_ring_*", "snapshot_*")


def main() -> int:
    cpus = set(sorted(os.sched_getaffinity(0))[-2:])
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            for _ in cpus]
    with tempfile.TemporaryDirectory(prefix="busy_ring_check_") as folder:
        began = time.monotonic()
        try:
            run = subprocess.run(
                [sys.executable, "-m", "pytest", "-q", "-n", "auto", "-p", "no:randomly", TEST_FILE, *sys.argv[1:]],
                cwd=ROOT, env=dict(os.environ, TMPDIR=folder), preexec_fn=lambda: os.sched_setaffinity(0, cpus),
            )
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()
        left = sorted(str(path.relative_to(folder)) for pattern in PROJECT_FOLDERS for path in Path(folder).rglob(pattern))
    print(f"CPUs {sorted(cpus)}, 2 busy processes: pytest exit {run.returncode} after {time.monotonic() - began:.0f} s; "
          f"project folders left in the temporary folder: {len(left)}", *left, sep="\n  ")
    return 1 if run.returncode or left else 0


if __name__ == "__main__":
    sys.exit(main())
