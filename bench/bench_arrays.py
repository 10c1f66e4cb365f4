"""NumPy arrays in and out: building a mesh from vertex and face arrays, and whole-mesh arrays back.

Builds its inputs itself: the shared Nefertiti scan (99,938 triangles) midpoint-subdivided 0 to 3 times
(about 100 k, 400 k, 1.6 M and 6.4 M triangles), plus a 2 M-triangle mesh: the first two million
faces of the largest one with the vertices they use. Times are CPU seconds of this
process, best of --repeat runs, one thread. Printed per size:

- Trimesh.FromArrays with int64 faces (what NumPy gives by default) and with int32 faces, in million
  triangles per second, beside the point-list constructor (the list is built beforehand and not timed;
  two smallest sizes only: the list costs 100 bytes per corner) and beside Open3D's constructor from
  the same arrays (trimesh is left out: it stores the two arrays as they are and builds nothing);
- VertexArray, FaceArray (GB/s of array written) and FaceNormals, FaceAreas, VertexNormals;
- a check that FromArrays and the point list give identical meshes (the faces renumbered by first use,
  which is the numbering the point list gives).

Usage: .venv/bin/python bench/bench_arrays.py [--repeat N] [--sizes 0 1 2 3] [--no-peers]
Peers: pip install -r bench/requirements.txt
"""

import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix  # noqa: E402
from bench_common import SHARED_MESHES, point_list, read_obj, subdivide  # noqa: E402

GOAL_BUILD = 50e6  # triangles per second, single thread


def best(fn, repeat):
    """Minimum CPU time of fn over repeat runs, and its last result."""
    times, result = [], None
    for _ in range(repeat):
        result = None
        start = time.process_time()
        result = fn()
        times.append(time.process_time() - start)
    return min(times), result


def first_use_numbering(vertices, faces):
    """The same mesh with vertex ids in order of first use, as the point-list constructor numbers them."""
    flat = faces.ravel()
    used, first = np.unique(flat, return_index=True)
    order = used[np.argsort(first)]
    new_id = np.empty(len(vertices), dtype=np.int64)
    new_id[order] = np.arange(len(order))
    return vertices[order], new_id[flat].reshape(-1, 3)


def peers(enabled):
    found = {}
    if not enabled:
        return found
    try:
        import open3d as o3d

        found["Open3D"] = lambda v, f: o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v),
                                                                 o3d.utility.Vector3iVector(f))
    except ImportError:
        pass
    return found


def run(label, vertices, faces, repeat, peer_builders, with_point_list):
    n = len(faces)
    faces32 = faces.astype(np.int32)
    t64, mesh = best(lambda: ombrix.Trimesh.FromArrays(vertices, faces), repeat)
    t32, _ = best(lambda: ombrix.Trimesh.FromArrays(vertices, faces32), repeat)
    row = f"{label:>10} {n / 1e6:6.2f} M  FromArrays int64 {n / t64 / 1e6:6.1f} M/s ({t64:.3f} s)" \
          f"  int32 {n / t32 / 1e6:6.1f} M/s ({t32:.3f} s)"
    if with_point_list:
        fv, ff = first_use_numbering(vertices, faces)
        entries = point_list(fv, ff)
        tpl, by_list = best(lambda: ombrix.Trimesh(entries), max(1, repeat // 2))
        del entries
        same = (np.array_equal(ombrix.Trimesh.FromArrays(fv, ff).FaceArray(), by_list.FaceArray())
                and np.array_equal(ombrix.Trimesh.FromArrays(fv, ff).VertexArray(), by_list.VertexArray()))
        row += f"  point list {n / tpl / 1e6:5.1f} M/s (x{tpl / t64:.1f} slower, {'identical' if same else 'DIFFERENT'})"
    print(row)
    for name, build in peer_builders.items():
        tp, _ = best(lambda: build(vertices, faces32 if name == "Open3D" else faces), repeat)
        print(f"{'':>10} {'':>8}  {name:<16} {n / tp / 1e6:6.1f} M/s ({tp:.3f} s)  ours int64 x{tp / t64:.1f} faster")
    tv, v_out = best(mesh.VertexArray, repeat)
    tf, f_out = best(mesh.FaceArray, repeat)
    assert np.array_equal(f_out, np.searchsorted(np.unique(faces), faces))  # unused vertices dropped
    print(f"{'':>10} {'':>8}  VertexArray {v_out.nbytes / tv / 1e9:5.2f} GB/s ({tv * 1e3:.1f} ms)"
          f"  FaceArray {f_out.nbytes / tf / 1e9:5.2f} GB/s ({tf * 1e3:.1f} ms)")
    tn, _ = best(mesh.FaceNormals, repeat)
    ta, _ = best(mesh.FaceAreas, repeat)
    tvn, _ = best(mesh.VertexNormals, repeat)
    print(f"{'':>10} {'':>8}  FaceNormals {tn * 1e3:.1f} ms  FaceAreas {ta * 1e3:.1f} ms  VertexNormals {tvn * 1e3:.1f} ms")
    return n / t64


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="*", default=[0, 1, 2, 3], help="rounds of subdivision")
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    peer_builders = peers(not args.no_peers)
    print("peers:", ", ".join(peer_builders) or "none")
    vertices, faces = read_obj(SHARED_MESHES / "nefertiti_100k.obj")
    rates = {}
    for rounds in range(max(args.sizes) + 1):
        if rounds:
            vertices, faces = subdivide(vertices, faces)
        if rounds in args.sizes:
            rates[rounds] = run(f"x4^{rounds}", vertices, faces, args.repeat, peer_builders, rounds <= 1)
    if len(faces) > 2_000_000:
        # The first two million faces of the largest mesh, its unused vertices removed beforehand.
        piece = faces[:2_000_000]
        used = np.unique(piece)
        rate = run("2M piece", vertices[used], np.searchsorted(used, piece), args.repeat, peer_builders, False)
        print(f"goal: at least {GOAL_BUILD / 1e6:.0f} M triangles/s single thread at 2 M triangles -> "
              f"{rate / 1e6:.1f} M/s ({'met' if rate >= GOAL_BUILD else 'NOT met'})")


if __name__ == "__main__":
    main()
