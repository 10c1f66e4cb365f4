"""Timing of the manifold repair on the non-manifold meshes of ../shared/meshes, and of single edits
called one by one from Python (binding overhead included).

The per-operation C++ figures, without the binding layer, come from bench/editing_bench.sh.
Single thread, best of three runs per row; on a shared machine expect some noise.

Usage: .venv/bin/python bench/bench_editing.py
"""

from __future__ import annotations

import copy
import time
from pathlib import Path

import numpy as np

import ombrix
from bench_common import point_list

SHARED_MESHES = Path(__file__).resolve().parents[1].parent / "shared" / "meshes"
NON_MANIFOLD = [
    "shared_edge_nonmanifold.stl",
    "non_manifold_hole.ply",
    "many_small_holes.ply",
    "bunny_zipper_res2_ascii.ply",
    "cycloidal_vertex_face_rgba.ply",
    "turbineblade_200k.ply",
]


def best_of(runs, make, work):
    """Best wall time of `work(x)` over fresh inputs `make()`; returns (seconds, last result)."""
    best, result = float("inf"), None
    for _ in range(runs):
        x = make()
        start = time.perf_counter()
        result = work(x)
        best = min(best, time.perf_counter() - start)
    return best, result


def repair_rows():
    print(f"{'DisconnectFacesUntilManifold':<34}{'faces':>9}{'vertices +':>12}{'ms':>10}{'ns/face':>10}")
    for name in NON_MANIFOLD:
        path = SHARED_MESHES / name
        if not path.exists():
            continue
        mesh = ombrix.IO.ReadMeshFile(str(path))

        def work(m):
            m.DisconnectFacesUntilManifold()
            return m

        seconds, repaired = best_of(3, lambda: copy.copy(mesh), work)
        added = repaired.NumVertices() - mesh.NumVertices()
        print(f"{name:<34}{mesh.NumFaces():>9}{added:>12}{seconds * 1e3:>10.2f}{seconds * 1e9 / mesh.NumFaces():>10.1f}")


def torus(n, m):
    u, w = np.meshgrid(np.arange(n) * 2 * np.pi / n, np.arange(m) * 2 * np.pi / m)
    points = np.stack([(3 + np.cos(w)) * np.cos(u), (3 + np.cos(w)) * np.sin(u), np.sin(w)], -1).reshape(-1, 3)
    faces = []
    for j in range(m):
        for i in range(n):
            a, b = j * n + i, j * n + (i + 1) % n
            c, d = ((j + 1) % m) * n + (i + 1) % n, ((j + 1) % m) * n + i
            faces += [(a, b, c), (a, c, d)]
    entries = point_list(points, faces)
    return ombrix.Trimesh(entries)


def edit_rows():
    base = torus(200, 100)
    rng = np.random.default_rng(1)
    print(f"\n{'single edits from Python (torus, 40k faces)':<44}{'ops':>8}{'ms':>10}{'ns/op':>10}")

    def collapse(m):
        count = 0
        for f in rng.permutation(m.NumFaces()).tolist():
            if m.NumFaces() < 4000:
                break
            if f < m.NumFaces():
                m.CollapseEdge(3 * f, m.HCentroid(3 * f))
                count += 1
        return count

    def split(m):
        for h in rng.integers(0, m.NumHalfedges(), 20000).tolist():
            m.SplitEdge(h)
        return 20000

    def flip(m):
        for h in rng.integers(0, m.NumHalfedges(), 20000).tolist():
            try:
                m.FlipHalfedgeWithOpposite(h)
            except ValueError:
                pass
        return 20000

    def remove(m):
        count = m.NumFaces()
        while m.NumFaces():
            m.RemoveFace(0)
        return count

    for label, work in [("CollapseEdge (midpoint)", collapse), ("SplitEdge", split),
                        ("FlipHalfedgeWithOpposite", flip), ("RemoveFace (face 0 until empty)", remove)]:
        seconds, count = best_of(3, lambda: copy.copy(base), work)
        print(f"{label:<44}{count:>8}{seconds * 1e3:>10.2f}{seconds * 1e9 / count:>10.1f}")


if __name__ == "__main__":
    repair_rows()
    edit_rows()
