"""Make a mesh printable with the Python API: weld it, read its health report, repair it safely (the
input stays as it was when the repair cannot succeed), write the result and a before/after picture.

    python examples/demo.py [mesh file] [--out result.stl] [--iterations N] [--seed S]

The same job from the shell is `ombrix repair IN OUT --png PICTURE` (see tools/demo.sh).

Without a file the demo builds a defective mesh itself: a noisy torus with holes, a few interlocked
triangles and a stray component.
"""

import argparse
import math
import time
from pathlib import Path

import numpy as np

import ombrix


def defective_torus(n=96, m=48, seed=7):
    """A torus with noise, three holes, two triangles crossing its surface and a stray tetrahedron."""
    # The demo stands alone, so it builds its torus here rather than borrowing the tests' helper.
    rng = np.random.default_rng(seed)
    big, small = 2.0, 0.7
    points = []
    for i in range(n):
        for j in range(m):
            u, v = 2 * math.pi * i / n, 2 * math.pi * j / m
            r = small * (1 + 0.03 * rng.standard_normal())
            points.append(((big + r * math.cos(v)) * math.cos(u), (big + r * math.cos(v)) * math.sin(u),
                           r * math.sin(v)))
    holes = {(10, 5), (10, 6), (11, 5), (40, 20), (70, 30), (70, 31), (71, 30), (71, 31)}
    faces = []
    for i in range(n):
        for j in range(m):
            if (i, j) in holes:
                continue
            a, b = i * m + j, ((i + 1) % n) * m + j
            c, d = ((i + 1) % n) * m + (j + 1) % m, i * m + (j + 1) % m
            faces += [(a, b, c), (a, c, d)]
    entries: list[int | np.ndarray] = []
    ids: dict[int, int] = {}
    for face in faces:
        for v in face:
            if v in ids:
                entries.append(ids[v])
            else:
                ids[v] = len(ids)
                entries.append(np.asarray(points[v]))
    mesh = ombrix.Trimesh(entries)
    # Two triangles stabbing through the tube...
    for triangle in (((2.0, 0.0, -1.2), (2.2, 0.1, 1.2), (1.8, -0.1, 1.2)),
                     ((0.0, 2.0, -1.2), (0.1, 2.2, 1.2), (-0.1, 1.8, 1.2))):
        mesh.AddFace([np.asarray(p, dtype=float) for p in triangle])
    # ...and a small tetrahedron floating beside the torus.
    t = mesh.NumVertices()
    mesh.AddFace([np.array([4.0, 4.0, 0.0]), np.array([4.0, 4.3, 0.0]), np.array([4.3, 4.0, 0.0])])
    mesh.AddFace([t, np.array([4.0, 4.0, 0.3]), t + 1])
    mesh.AddFace([t + 1, t + 3, t + 2])
    mesh.AddFace([t + 2, t + 3, t])
    return mesh


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mesh", nargs="?", help="OBJ, OFF, PLY or STL file (default: a built-in defective torus)")
    parser.add_argument("--out", default="build/demo/printable.stl", help="where to write the result")
    parser.add_argument("--iterations", type=int, default=10, help="repair iterations (default 10)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the repair's jitter (default 1)")
    parser.add_argument("--write-defective", metavar="PATH",
                        help="only write the built-in defective torus to PATH (for the ombrix command) and stop")
    args = parser.parse_args()

    if args.write_defective:
        path = Path(args.write_defective)
        path.parent.mkdir(parents=True, exist_ok=True)
        ombrix.IO.WriteMeshFile(defective_torus(), str(path), True)
        print(f"wrote the built-in defective torus to {path}")
        return 0

    if args.mesh:
        mesh = ombrix.IO.ReadMeshFile(args.mesh)
        print(f"read {args.mesh}")
    else:
        mesh = defective_torus()
        print("built a noisy torus with holes, crossing triangles and a stray component")
    original = ombrix.Trimesh(mesh)

    start = time.perf_counter()
    report = ombrix.Processing.RepairForPrinting(mesh, args.iterations, None, args.seed)
    elapsed = time.perf_counter() - start

    keys = ["faces", "components", "holes", "boundary_edges", "nonmanifold_edges", "nonmanifold_vertices",
            "self_intersecting_pairs", "closed", "printable"]
    print(f"{'':26}{'before':>10}{'after':>10}")
    for key in keys:
        print(f"{key.replace('_', ' '):26}{report['before'][key]!s:>10}{report['after'][key]!s:>10}")
    print(report["reason"])
    print(f"RepairForPrinting took {elapsed:.2f} s; the surface moved {report['mean_distance']:.3g} on average, "
          f"{report['max_distance']:.3g} at most")
    if not report["repaired"]:
        return 3

    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    ombrix.IO.WriteMeshFile(mesh, str(out), True)
    print(f"wrote {out} ({out.stat().st_size} bytes)")
    try:
        from ombrix_cli.render import render_meshes
    except ImportError:
        return 0
    picture = render_meshes([(original, "before"), (mesh, "after")], out.with_suffix(".png"))
    print(f"drew {picture}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
