"""Repair for printing on every defective shared mesh, next to pymeshfix's MeshFix.repair().

    .venv/bin/python bench/bench_repair.py [names...]

For each file: faces before and after, whether the result is closed and manifold, wall time, and how
far the result's surface lies from the input (mean and max over the result's vertices and face
centroids, measured with Distance.Tree against the input). ombrix runs RepairForPrinting with a fixed
seed; when it reports "not repaired" the input is left as it was and the row says why.
"""

import os
import sys
import time
from pathlib import Path

import numpy as np

import ombrix

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import point_list  # noqa: E402

SHARED = Path(__file__).resolve().parents[2] / "shared" / "meshes"

DEFECTIVE = [
    "nonmanifold_vertex_hourglass.obj", "nonmanifold_edges_triple_vierbein.obj", "degenerated_duplicate_faces.obj",
    "nonmanifold_test_nm.obj", "non_manifold_hole.ply", "many_small_holes.ply", "teapot_newell.obj",
    "teapot_blender.stl", "suzanne_quads_normals.obj", "moebius_nonorientable.obj", "self_intersecting.obj",
    "plane_with_holes.obj", "camelhead_crlf_open.off", "bunny_zipper_res2_ascii.ply", "cycloidal_vertex_face_rgba.ply",
    "two_boxes_double_list_int.ply", "halftunnel_open_quads.off", "beast_polygons_uv.obj", "shared_edge_nonmanifold.stl",
    "soup_100_triangles.stl", "sphere_with_hole_ascii.stl", "idler_riser_binary_solid_header.stl", "cow.obj",
    "bunny_stanford.obj", "greek_helmet_quads_crlf.obj", "trumpet_ngons.obj", "stratocaster_ascii_crlf.ply",
    "ogre_124k.obj",
]


def arrays(mesh):
    faces = np.fromiter((mesh.HStart(h) for h in range(mesh.NumHalfedges())), dtype=np.int64,
                        count=mesh.NumHalfedges()).reshape(-1, 3)
    return np.asarray(mesh.Positions(), dtype=float).reshape(-1, 3), faces


def movement(result, tree):
    """Mean and max distance from the result's vertices and face centroids to the input surface."""
    v, f = result
    if len(f) == 0:
        return float("nan"), float("nan")
    samples = np.concatenate([v, v[f].mean(axis=1)])
    d = np.array([tree.Distance(p) for p in samples])
    return float(d.mean()), float(d.max())


def ours(name):
    mesh = ombrix.IO.ReadMeshFile(str(SHARED / name))
    start = time.perf_counter()
    report = ombrix.Processing.RepairForPrinting(mesh, 10, 0.0, 1)
    seconds = time.perf_counter() - start
    after = report["after"]
    kept = "repaired" if report["repaired"] else "NOT repaired (input kept)"
    return (f"{report['before']['faces']:>7} -> {after['faces']:>7}  closed+manifold "
            f"{after['closed'] and after['nonmanifold_edges'] == 0 and after['nonmanifold_vertices'] == 0!s:5}  "
            f"{seconds:7.2f} s  moved {report['mean_distance']:.3g}/{report['max_distance']:.3g}  {kept}")


def peer(name):
    try:
        import pymeshfix
    except ImportError as missing:
        return f"pymeshfix not available ({missing})"
    mesh = ombrix.IO.ReadMeshFile(str(SHARED / name))
    v, f = arrays(mesh)
    fixer = pymeshfix.MeshFix(v, f.astype(np.int32))
    start = time.perf_counter()
    fixer.repair()
    seconds = time.perf_counter() - start
    rv, rf = np.asarray(fixer.points, dtype=float), np.asarray(fixer.faces, dtype=np.int64)
    closed = False
    if len(rf):
        repaired = ombrix.Trimesh(point_list(rv, rf))
        health = ombrix.Processing.Health(repaired)
        closed = health["closed"] and health["nonmanifold_edges"] == 0 and health["nonmanifold_vertices"] == 0
    mean, largest = movement((rv, rf), ombrix.Distance.Tree(mesh)) if mesh.NumFaces() else (float("nan"),) * 2
    return (f"{len(f):>7} -> {len(rf):>7}  closed+manifold {closed!s:5}  {seconds:7.2f} s  "
            f"moved {mean:.3g}/{largest:.3g}")


def main(names):
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; "
          "'moved' is mean/max distance result -> input")
    for name in names:
        print(f"{name}")
        print(f"  ombrix RepairForPrinting  {ours(name)}", flush=True)
        print(f"  pymeshfix MeshFix.repair  {peer(name)}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:] or DEFECTIVE)
