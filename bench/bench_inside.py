"""Sign and inside tests on a closed mesh, side by side with Open3D (one thread each, CPU time).

Signed distance over a 64^3 grid around the armadillo against the unsigned distance of the same points
(goal: signed at most 1.15 times the unsigned cost) and against Open3D's compute_signed_distance;
Contains on 1 M points spread through the padded bounding box against Open3D's compute_occupancy
(goal: at least twice its rate), with the share of answers that agree. A sliver line compares Health's
cost per face on a CAD tessellation of long thin triangles with a scan.

Last run (loaded two-core machine): unsigned 194 k, signed 188 k points/s (1.03x; 112 k before the bulk
queries started each point from the triangle nearest to the point before), Open3D signed 85 k points/s
(2.22x); Contains 9.5-13 M points/s against Open3D's 2.6 M; Health on the gears 1.94x a scan's cost per face (2.36x before pairs of faces
clear of each other's plane were let go early; 2.2 against 2.9 us per face in a C++ loop).

Usage: .venv/bin/python bench/bench_inside.py   (pip install open3d for the peer rows)
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "1")

import ombrix  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import SHARED_MESHES, read_obj  # noqa: E402


def cpu(call, *args, **kwargs):
    start = time.process_time()
    result = call(*args, **kwargs)
    return result, time.process_time() - start


def main():
    try:
        import open3d as o3d
    except ImportError:
        o3d = None
        print("open3d is not installed: its rows are skipped")
    vertices, faces = read_obj(SHARED_MESHES / "armadillo_86k.obj")
    tree = ombrix.Distance.Tree(ombrix.Trimesh.FromArrays(vertices, faces))
    lo, hi = vertices.min(0), vertices.max(0)
    pad = 0.05 * (hi - lo)
    axes = [np.linspace(lo[i] - pad[i], hi[i] + pad[i], 64) for i in range(3)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    spread = lo - pad + np.random.default_rng(1).random((1_000_000, 3)) * (hi - lo + 2 * pad)
    tree.Contains(grid[:8], threads=1)  # the first inside test builds the cell labels: not timed below

    _, unsigned_s = cpu(tree.Distances, grid, threads=1)
    signed, signed_s = cpu(tree.SignedDistances, grid, threads=1)
    inside, contains_s = cpu(tree.Contains, spread, threads=1)
    print(f"armadillo 86k, 64^3 grid: unsigned {len(grid) / unsigned_s:,.0f} points/s, signed "
          f"{len(grid) / signed_s:,.0f} points/s (signed / unsigned time {signed_s / unsigned_s:.2f}x)")
    if o3d is not None:
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
        peer_signed, peer_signed_s = cpu(scene.compute_signed_distance,
                                         o3d.core.Tensor(grid.astype(np.float32)), nthreads=1)
        print(f"  Open3D signed {len(grid) / peer_signed_s:,.0f} points/s (ratio {peer_signed_s / signed_s:.2f}x), "
              f"signs agree {100 * np.mean((peer_signed.numpy() < 0) == (signed < 0)):.3f} %")
    print(f"Contains, 1 M points in the padded box: {len(spread) / contains_s:,.0f} points/s")
    if o3d is not None:
        occupancy, peer_s = cpu(scene.compute_occupancy, o3d.core.Tensor(spread.astype(np.float32)), nthreads=1)
        print(f"  Open3D occupancy {len(spread) / peer_s:,.0f} points/s (ratio {peer_s / contains_s:.2f}x), "
              f"answers agree {100 * np.mean(occupancy.numpy().astype(bool) == inside):.3f} %")

    per_face = {}
    for name in ("gears_ascii_openscad.stl", "nefertiti_100k.obj"):
        mesh = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / name))
        _, seconds = cpu(ombrix.Processing.Health, mesh)
        per_face[name] = seconds / mesh.NumFaces()
        print(f"Health {name}: {1e6 * per_face[name]:.2f} us per face")
    print(f"  sliver CAD part / scan per face: {per_face['gears_ascii_openscad.stl'] / per_face['nefertiti_100k.obj']:.2f}x")


if __name__ == "__main__":
    main()
