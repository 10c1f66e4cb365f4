"""Batch throughput: files per second of `ombrix batch` on a local Dask cluster with one worker and with
one worker per core, over the same set of shared meshes (cluster start-up not counted).

    .venv/bin/python bench/bench_batch.py [OPERATION] [COPIES]

OPERATION defaults to repair; every shared mesh below 400 kB is used, COPIES times each (default 2), so
that the run has enough tasks to keep every worker busy.
"""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from dask.distributed import Client, LocalCluster

from ombrix_cli.batch import collect_inputs, run_batch

SHARED = Path(__file__).resolve().parents[2] / "shared" / "meshes"


def main(operation="repair", copies=2):
    sources = sorted(p for p in SHARED.iterdir()
                     if p.suffix.lower() in (".obj", ".off", ".ply", ".stl") and p.stat().st_size < 400_000)
    with tempfile.TemporaryDirectory() as tmp:
        inputs = Path(tmp) / "in"
        inputs.mkdir()
        for k in range(copies):
            for p in sources:
                shutil.copy(p, inputs / f"{p.stem}_{k}{p.suffix}")
        paths = collect_inputs(inputs)
        print(f"{len(paths)} files ({sum(p.stat().st_size for p in paths) / 1e6:.1f} MB), operation {operation}, "
              f"{os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
        for workers in sorted({1, os.cpu_count() or 1}):
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
            with Client(cluster) as client:
                client.run(lambda: __import__("ombrix"))  # import once per worker, outside the clock
                start = time.perf_counter()
                records = run_batch(paths, Path(tmp) / f"out{workers}", operation, client, {"seed": 1},
                                    progress=False)
                seconds = time.perf_counter() - start
            cluster.close()
            statuses = {}
            for r in records:
                statuses[r["status"]] = statuses.get(r["status"], 0) + 1
            print(f"{workers} worker(s): {len(paths) / seconds:6.2f} files/s ({seconds:.1f} s; {statuses})")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "repair", int(sys.argv[2]) if len(sys.argv) > 2 else 2)
