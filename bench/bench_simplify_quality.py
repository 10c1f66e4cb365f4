"""Quality of simplification to a face count: symmetric Hausdorff distance to the original at a given
fraction of the faces, for ombrix's SimplifyToFaceCount and, side by side, the PyPI package
fast-simplification (pip install fast-simplification), with the time of each call.

Distances are measured with ombrix.Distance.Hausdorff at a precision of 1/2000 of the bounding-box
diagonal and also printed as a fraction of that diagonal.

Last run: Nefertiti 0.00078 of the diagonal (fast-simplification 0.00141), armadillo 0.00157
(fast-simplification 0.00526, with 8 non-manifold edges); ombrix's output has none. (Refusing a
minimiser beyond half an edge length of the box of the edge's ends had raised armadillo to 0.00185
and the box of the ends' neighbours to 0.00175, Nefertiti 0.00091: targets pulled into the input's box
instead keep the error and every vertex inside it.)

Usage: .venv/bin/python bench/bench_simplify_quality.py [--fraction=0.1] [mesh names ...]
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import ombrix
from bench_common import point_list, read_obj

REPO_ROOT = Path(__file__).resolve().parents[1]
SHARED_MESHES = REPO_ROOT.parent / "shared" / "meshes"
DEFAULT_INPUTS = ["nefertiti_100k.obj", "armadillo_86k.obj"]


def nonmanifold_edges(mesh):
    return sum(1 for h in range(mesh.NumHalfedges()) if not mesh.EdgeIsManifold(h))


def main(argv):
    fraction = 0.1
    names = []
    for arg in argv:
        if arg.startswith("--fraction="):
            fraction = float(arg.split("=", 1)[1])
        else:
            names.append(arg)
    names = names or DEFAULT_INPUTS
    try:
        import fast_simplification
    except ImportError:
        fast_simplification = None
        print("fast-simplification is not installed: its rows are skipped")

    print(f"{'mesh':24} {'method':22} {'faces':>8} {'time s':>7} {'Hausdorff':>10} {'/ diag':>8} {'non-manif.':>10}")
    for name in names:
        vertices, faces = read_obj(SHARED_MESHES / name)
        original = ombrix.Trimesh(point_list(vertices, faces))
        lo, hi = (np.array(c) for c in original.BoundingBox())
        diag = float(np.linalg.norm(hi - lo))
        target = int(original.NumFaces() * fraction)
        results = []

        mesh = ombrix.Trimesh(original)
        start = time.perf_counter()
        ombrix.Processing.SimplifyToFaceCount(mesh, target)
        results.append(("ombrix SimplifyToFaceCount", mesh, time.perf_counter() - start))

        if fast_simplification is not None:
            start = time.perf_counter()
            points, triangles = fast_simplification.simplify(
                vertices.astype(np.float32), faces.astype(np.int32), target_reduction=1.0 - fraction)
            elapsed = time.perf_counter() - start
            results.append(("fast-simplification", ombrix.Trimesh(point_list(points.astype(np.float64), triangles)),
                            elapsed))

        for method, result, elapsed in results:
            distance = ombrix.Distance.Hausdorff(original, result, diag / 2000)
            print(f"{name:24} {method:22} {result.NumFaces():>8} {elapsed:>7.2f} {distance:>10.4g} "
                  f"{distance / diag:>8.5f} {nonmanifold_edges(result):>10}")


if __name__ == "__main__":
    main(sys.argv[1:])
