"""Reading and writing meshes with attributes, beside the same meshes without them and beside trimesh.

Inputs, built here: the shared Nefertiti scan (99,938 triangles) midpoint-subdivided twice (about 1.6 M
triangles), written as binary PLY once with positions only and once with per-vertex uchar RGB colours
and float normals (what a scanner writes). Times are CPU seconds of this process, best of --repeat runs.

Printed:
- ReadMeshFile of the coloured PLY against the positions-only PLY (goal: at most 1.3 times), and the
  same two reads by trimesh (which also keeps the colours and normals);
- WriteMeshFile of the coloured mesh, binary PLY, beside its read;
- GLB and 3MF of the shared turbine blade (199,034 triangles): read and write, beside trimesh's read;
- SimplifyToFaceCount of Spot (textured) to a quarter with and without its UVs: the mean and Hausdorff
  distances to the original (goal: no more than 10 % worse with UVs) and the UV area kept.

Last run (2 shared cores, loaded): PLY 1.6 M triangles read 0.058 s positions only, 0.065 s with colours
and normals (1.11x; trimesh 0.400 s); write 0.038 s. Blade GLB read 0.016 s (0.023 s before accessors were
converted in one loop per component type, 0.093 s before the reader welded glTF vertices instead of
corners; goal 0.015 s; trimesh 0.015 s, which builds no connectivity), write 0.014 s; 3MF read 0.090 s with
python-isal installed (goal 0.1 s met; 0.154 s before, 0.146 s without isal: zlib takes 0.08 s to unpack the
29 MB model part and 0.014 s to checksum it, isal 0.038 s and 0.002 s; the XML takes 0.05 s), write 0.093 s
(0.265 s before: the part is now written in one reserved buffer with a flat colour table, and packed by
isal at its fastest level). Spot with UVs against
without: mean distance 1.06x / 1.08x / 1.22x at 1/2, 1/4, 1/10 of the faces (1.25x at 1/10 before
edges along a seam went to their cheapest point instead of an end or the midpoint), UV area kept
0.998 / 0.985 / 0.935 (the same collapse passes with and without attributes). attribute_weights={"uv": w}
at 1/10: 1.20x (w 0.01), 1.15x (w 0.1), 1.20x (w 1): the seams, where a vertex may only slide along its
seam, cost the accuracy, not the UVs' weight.

Usage: .venv/bin/python bench/bench_attributes.py [--repeat N] [--no-peers]
Peers: pip install trimesh
"""

import argparse
import os
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix  # noqa: E402
from bench_common import SHARED_MESHES, read_obj, subdivide  # noqa: E402


def best(fn, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.process_time()
        result = fn()
        times.append(time.process_time() - start)
    return min(times), result


def coloured_mesh():
    vertices, faces = read_obj(SHARED_MESHES / "nefertiti_100k.obj")
    for _ in range(2):
        vertices, faces = subdivide(vertices, faces)
    mesh = ombrix.Trimesh.FromArrays(vertices, faces)
    lo, hi = mesh.BoundingBox()
    colours = (255 * (mesh.VertexArray() - lo) / (hi - lo)).astype(np.uint8)
    plain = ombrix.Trimesh(mesh)
    mesh.SetVertexAttribute("color", colours)
    mesh.SetVertexAttribute("normal", mesh.VertexNormals().astype(np.float32))
    return plain, mesh


def uv_area(mesh):
    uv = mesh.CornerAttribute("uv").reshape(-1, 3, 2)
    e1, e2 = uv[:, 1] - uv[:, 0], uv[:, 2] - uv[:, 0]
    return float(np.abs(e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]).sum() / 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    trimesh = None
    if not args.no_peers:
        try:
            import trimesh
        except ImportError:
            print("trimesh not installed: peers left out")

    plain, coloured = coloured_mesh()
    print(f"mesh: {coloured.NumVertices():,} vertices, {coloured.NumFaces():,} triangles")
    with tempfile.TemporaryDirectory() as folder:
        plain_path, coloured_path = Path(folder) / "plain.ply", Path(folder) / "coloured.ply"
        ombrix.IO.WriteMeshFile(plain, plain_path)
        write, _ = best(lambda: ombrix.IO.WriteMeshFile(coloured, coloured_path), args.repeat)
        read_plain, _ = best(lambda: ombrix.IO.ReadMeshFile(plain_path), args.repeat)
        read_coloured, back = best(lambda: ombrix.IO.ReadMeshFile(coloured_path), args.repeat)
        # The reader numbers vertices by first use: compare the colours by position.
        def by_position(m):
            rows = np.hstack([m.VertexArray().astype(np.float32), m.VertexAttribute("color")])
            return rows[np.lexsort(rows.T[::-1])]
        assert np.array_equal(by_position(back), by_position(coloured))
        print(f"ombrix read  positions only {read_plain:.3f} s, with colours and normals {read_coloured:.3f} s "
              f"({read_coloured / read_plain:.2f}x; goal <= 1.3x)")
        print(f"ombrix write with colours and normals {write:.3f} s ({write / read_coloured:.2f}x its read)")
        if trimesh:
            t_plain, _ = best(lambda: trimesh.load(plain_path, process=False), args.repeat)
            t_coloured, _ = best(lambda: trimesh.load(coloured_path, process=False), args.repeat)
            print(f"trimesh read positions only {t_plain:.3f} s ({t_plain / read_plain:.1f}x ombrix), "
                  f"with colours and normals {t_coloured:.3f} s ({t_coloured / read_coloured:.1f}x ombrix)")
            t_write, _ = best(lambda: trimesh.load(coloured_path, process=False).export(Path(folder) / "t.ply"), 1)
            print(f"trimesh read + write with colours {t_write:.3f} s")

    # GLB and 3MF of the 199,034-triangle turbine blade (GLB with normals and colours, 3MF with face colours).
    blade = ombrix.IO.ReadMeshFile(SHARED_MESHES / "turbineblade_200k.ply")
    lo, hi = blade.BoundingBox()
    blade.SetVertexAttribute("normal", blade.VertexNormals().astype(np.float32))
    blade.SetVertexAttribute("color", (255 * (blade.VertexArray() - lo) / (hi - lo)).astype(np.uint8))
    blade.SetFaceAttribute("color", (255 * (np.array([blade.FCentroid(f) for f in range(blade.NumFaces())]) - lo)
                                     / (hi - lo)).astype(np.uint8))
    try:
        import isal.isal_zlib  # noqa: F401
        codec = "python-isal"
    except ImportError:
        codec = "zlib (pip install isal for the fast codec)"
    print(f"blade: {blade.NumFaces():,} triangles; 3MF packages deflated by {codec}")
    with tempfile.TemporaryDirectory() as folder:
        for ext, goal in (("glb", 0.015), ("3mf", 0.1)):
            path = Path(folder) / f"blade.{ext}"
            write, _ = best(lambda: ombrix.IO.WriteMeshFile(blade, path), args.repeat)
            read, _ = best(lambda: ombrix.IO.ReadMeshFile(path), args.repeat)
            scale = 200_000 / blade.NumFaces()
            line = (f"{ext}: ombrix read {read:.3f} s ({read * scale:.3f} s per 200 k triangles; goal <= {goal}), "
                    f"write {write:.3f} s ({write / read:.1f}x the read)")
            if trimesh:
                try:
                    peer, _ = best(lambda: trimesh.load(path, process=False), args.repeat)
                    line += f"; trimesh read {peer:.3f} s ({peer / read:.1f}x ombrix)"
                except Exception as exc:  # a peer without its optional dependencies
                    line += f"; trimesh cannot read it here ({type(exc).__name__})"
            print(line)

    spot = ombrix.IO.ReadMeshFile(SHARED_MESHES / "spot_triangulated_uv.obj")
    without = ombrix.Trimesh(spot)
    without.RemoveAttribute("uv", "corner")
    for target in (spot.NumFaces() // 2, spot.NumFaces() // 4, spot.NumFaces() // 10):
        with_uv, no_uv = ombrix.Trimesh(spot), ombrix.Trimesh(without)
        ombrix.Processing.SimplifyToFaceCount(with_uv, target)
        ombrix.Processing.SimplifyToFaceCount(no_uv, target)
        mean = [ombrix.Distance.MeanEuclidean(m, spot, 1e-3) for m in (with_uv, no_uv)]
        hausdorff = [ombrix.Distance.Hausdorff(m, spot, 1e-3) for m in (with_uv, no_uv)]
        print(f"Spot to {target} faces: mean distance with UVs {mean[0] / mean[1]:.3f}x without, Hausdorff "
              f"{hausdorff[0] / hausdorff[1]:.3f}x (goal <= 1.1x); UV area kept {uv_area(with_uv) / uv_area(spot):.3f}")


if __name__ == "__main__":
    main()
