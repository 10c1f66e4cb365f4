"""Make a mesh printable: keep its largest piece, cut self-intersections, make it manifold, close its
holes, even out its triangles, and write it as binary STL.

    python examples/demo.py [mesh file] [--out result.stl] [--iterations N]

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


def describe(mesh):
    """Faces, components, boundary loops and non-manifold elements of a mesh."""
    nf = mesh.NumFaces()
    parent = list(range(nf))

    def find(f):
        while parent[f] != f:
            parent[f] = parent[parent[f]]
            f = parent[f]
        return f

    for f in range(nf):
        for g in mesh.FNeighbors(f):
            parent[find(f)] = find(g)
    components = len({find(f) for f in range(nf)})

    loops, seen = 0, set()
    for h in mesh.BoundaryHalfedges():
        if h in seen:
            continue
        loops += 1
        try:
            seen.update(mesh.HHalfedgesAroundHole(h))
        except (RuntimeError, ValueError):  # a loop pinched at a vertex: count its halfedge alone
            seen.add(h)
    bad_edges = {tuple(sorted((mesh.HStart(h), mesh.HEnd(h))))
                 for h in range(mesh.NumHalfedges()) if not mesh.EdgeIsManifold(h)}
    bad_vertices = sum(not mesh.VIsManifold(v) for v in range(mesh.NumVertices()))
    return {"faces": nf, "vertices": mesh.NumVertices(), "components": components, "boundary loops": loops,
            "non-manifold edges": len(bad_edges), "non-manifold vertices": bad_vertices}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mesh", nargs="?", help="OBJ, OFF, PLY or STL file (default: a built-in defective torus)")
    parser.add_argument("--out", default="build/demo/printable.stl", help="where to write the binary STL")
    parser.add_argument("--iterations", type=int, default=10, help="repair iterations (default 10)")
    args = parser.parse_args()

    if args.mesh:
        mesh = ombrix.IO.ReadMeshFile(args.mesh)
        print(f"read {args.mesh}")
    else:
        mesh = defective_torus()
        print("built a noisy torus with holes, crossing triangles and a stray component")

    before = describe(mesh)
    start = time.perf_counter()
    ombrix.Processing.PrintabilityHeuristics(mesh, args.iterations)
    elapsed = time.perf_counter() - start
    after = describe(mesh)

    print(f"{'':24}{'before':>10}{'after':>10}")
    for key in before:
        print(f"{key:24}{before[key]:>10}{after[key]:>10}")
    print(f"PrintabilityHeuristics with {args.iterations} iterations took {elapsed:.2f} s")
    closed = after["boundary loops"] == 0 and after["non-manifold edges"] == 0 and after["non-manifold vertices"] == 0
    print("the result is closed and manifold" if closed else "the result is not yet closed and manifold")

    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    ombrix.IO.WriteMeshFile(mesh, str(out), True)
    print(f"wrote {out} ({out.stat().st_size} bytes, binary STL)")


if __name__ == "__main__":
    main()
