"""Welding throughput: MergeCoincidentVertices on the largest shared mesh turned into a triangle soup
(every face with its own three corners), exact and with a tolerance (grid hashing).

    .venv/bin/python bench/bench_weld.py [name]
"""

import sys
import time
from pathlib import Path

import numpy as np

import ombrix

SHARED = Path(__file__).resolve().parents[2] / "shared" / "meshes"


def main(name="turbineblade_200k.ply"):
    mesh = ombrix.IO.ReadMeshFile(str(SHARED / name))
    positions = np.asarray(mesh.Positions())
    starts = np.fromiter((mesh.HStart(h) for h in range(mesh.NumHalfedges())), dtype=np.int64)
    soup = [positions[v] for v in starts]
    print(f"{name}: {mesh.NumFaces()} faces, soup of {len(soup)} corners, {mesh.NumVertices()} vertices welded")
    for tolerance in (0.0, 1e-6, 1e-3):
        corners = ombrix.Trimesh(soup)
        start = time.perf_counter()
        merged, dropped = ombrix.Processing.MergeCoincidentVertices(corners, tolerance)
        seconds = time.perf_counter() - start
        print(f"tolerance {tolerance:g}: {merged} merged, {dropped} dropped, {corners.NumVertices()} left, "
              f"{seconds:.2f} s ({len(soup) / seconds / 1e6:.2f} M corners/s)")


if __name__ == "__main__":
    main(*sys.argv[1:2])
