"""Repair for printing on every defective shared mesh, next to pymeshfix's MeshFix.repair().

    .venv/bin/python bench/bench_repair.py [names...] [--scans=100k,400k] [--repeat=N]

For each file: faces before and after, whether the result is closed and manifold, processor and wall
time, and how far the result's surface lies from the input (mean and max over the result's vertices
and face centroids, measured with Distance.Tree against the input). ombrix runs RepairForPrinting with
a fixed seed (its health checks and the distance measurement included); when it reports "not
repaired" the input is left as it was and the row says why. A second ombrix row times
PrintabilityHeuristics alone, the pipeline that does the repairing. The last column is pymeshfix's
processor time over ours (above 1: ombrix is faster).

--repeat=N runs ombrix and pymeshfix N times each and keeps each one's least processor time
(on a loaded machine one run of either can take twice its time).

--scans adds the Nefertiti scan subdivided, jittered and holed as in `bench_scaling.py repair`
(sizes 100k, 400k, 1.6M). --write-scans=DIR only writes those inputs as binary PLY files
(DIR/scan_<size>.ply), for the digest and per-step timing of the C++ `ob_bench_printability`.

Measured (processor seconds, the least of --repeat=3, two-core machine at load 5-7, so only the
ratios count; ratio = pymeshfix / ombrix, above 1 ombrix is faster; "was" is the run before the
crossing search was followed from rung to rung):

    file                               ombrix  pymeshfix  ratio  (was)   ombrix repaired / pymeshfix closed
    bunny_stanford.obj                   0.48     0.77    1.59x  (0.68x) yes / yes
    self_intersecting.obj                0.21     0.33    1.56x  (0.64x) yes / yes
    many_small_holes.ply                 0.21     0.30    1.41x  (0.80x) yes (re-meshed) / yes
    beast_polygons_uv.obj (one run)      4.23     5.25    1.24x  (1.37x) yes (re-meshed) / yes
    ogre_124k.obj                        1.96     1.69    0.86x  (0.64x) yes / yes (largest body only)
                                                          (1.02x in a single run of the whole set)
    greek_helmet_quads_crlf.obj          0.12     0.10    0.82x          yes / yes
    teapot_newell.obj                    0.13     0.09    0.67x  (0.33x) yes / yes
    trumpet_ngons.obj                    0.24     0.07    0.30x  (0.24x) yes / yes
    cycloidal_vertex_face_rgba.ply       2.86     0.11    0.04x  (0.04x) yes / yes (largest body only)
    repaired on the 28 defective files: ombrix 26 (not degenerated_duplicate_faces, soup_100_triangles:
    flat sheets with nothing to print), pymeshfix 25 (not degenerated_duplicate_faces,
    soup_100_triangles, two_boxes_double_list_int).

Where the time goes (the report's `timings`, wall seconds, in shares): the crossing search is done once
and then only for the faces each rung added or moved (it was repeated in full between rungs, two
thirds of bunny's time). What is left: teapot and greek_helmet spend about half their time uniting
overlapping bodies; trumpet's is the health between rungs (about half), OrientFaces (a quarter, its
ray casting builds a tree over the enclosing shell each time) and the measurement; cycloidal's is
closest-point queries (measurement and the attributes of the re-meshed bodies: about half, each
query about 8x slower on its sliver tessellation than on a scan), the health of each of its 112
bodies and the re-meshing of 6 of them.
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


def timed(call):
    """(processor seconds, wall seconds) of call()."""
    cpu, wall = time.process_time(), time.perf_counter()
    call()
    return time.process_time() - cpu, time.perf_counter() - wall


def closed_manifold(health):
    return health["closed"] and health["nonmanifold_edges"] == 0 and health["nonmanifold_vertices"] == 0


def kept(input_mesh, result_vertices, result_faces):
    """(vertices kept, area kept) as RepairForPrinting reports them: the share of input vertices whose
    position is still a result vertex, bit for bit, and of the input area whose faces (corners and
    centroid) lie within 1e-3 of the diagonal of the result."""
    v, f = arrays(input_mesh)
    if len(result_faces) == 0 or len(f) == 0:
        return 0.0, 0.0
    positions = {tuple(p) for p in (np.asarray(result_vertices, dtype=float) + 0.0).tolist()}
    vertices = sum(tuple(p) in positions for p in (v + 0.0).tolist()) / len(v)
    tree = ombrix.Distance.Tree(ombrix.Trimesh.FromArrays(result_vertices, result_faces))
    low, high = v.min(axis=0), v.max(axis=0)
    reach = 1e-3 * float(np.linalg.norm(high - low))
    near = np.ones(len(f), dtype=bool)
    for corner in (v[f[:, 0]], v[f[:, 1]], v[f[:, 2]], v[f].mean(axis=1)):
        near &= tree.Distances(corner) <= reach
    areas = input_mesh.FaceAreas()
    return vertices, float(areas[near].sum() / areas.sum()) if areas.sum() > 0 else 1.0


def ours(load):
    mesh = load()
    report = {}
    cpu, wall = timed(lambda: report.update(ombrix.Processing.RepairForPrinting(mesh, 10, None, 1)))
    after = report["after"]
    done = "repaired" if report["repaired"] else "NOT repaired (input kept)"
    return cpu, (f"{report['before']['faces']:>8} -> {after['faces']:>8}  closed+manifold "
                 f"{closed_manifold(after)!s:5}  {cpu:7.2f} s cpu {wall:7.2f} s wall  "
                 f"moved {report['mean_distance']:.3g}/{report['max_distance']:.3g}  "
                 f"kept {100 * report['vertices_kept']:5.1f}% v {100 * report['area_kept']:5.1f}% a  {done}"
                 f"  [{'; '.join(report['steps'])}]")


def ours_pipeline(load):
    mesh = load()
    before = mesh.NumFaces()
    cpu, wall = timed(lambda: ombrix.Processing.PrintabilityHeuristics(mesh))
    return cpu, (f"{before:>8} -> {mesh.NumFaces():>8}  closed+manifold "
                 f"{closed_manifold(ombrix.Processing.Health(mesh))!s:5}  {cpu:7.2f} s cpu {wall:7.2f} s wall")


def peer(load):
    try:
        import pymeshfix
    except ImportError as missing:
        return float("nan"), f"pymeshfix not available ({missing})"
    mesh = load()
    v, f = arrays(mesh)
    fixer = pymeshfix.MeshFix(v, f.astype(np.int32))
    cpu, wall = timed(fixer.repair)
    rv, rf = np.asarray(fixer.points, dtype=float), np.asarray(fixer.faces, dtype=np.int64)
    closed = False
    if len(rf):
        closed = closed_manifold(ombrix.Processing.Health(ombrix.Trimesh(point_list(rv, rf))))
    mean, largest = movement((rv, rf), ombrix.Distance.Tree(mesh)) if mesh.NumFaces() else (float("nan"),) * 2
    vertices, area = kept(mesh, rv, rf)
    return cpu, (f"{len(f):>8} -> {len(rf):>8}  closed+manifold {closed!s:5}  {cpu:7.2f} s cpu {wall:7.2f} s wall  "
                 f"moved {mean:.3g}/{largest:.3g}  kept {100 * vertices:5.1f}% v {100 * area:5.1f}% a")


def scan_input(size):
    """The input of `bench_scaling.py repair` at one size, as vertex and face arrays."""
    import bench_scaling
    return bench_scaling.holed(*bench_scaling.jittered(*bench_scaling.scan(bench_scaling.SIZES[size])))


def scan_loader(size):
    """The same input as a loader of fresh ombrix meshes."""
    import bench_scaling
    vertices, faces = scan_input(size)
    return lambda: bench_scaling.to_ombrix(vertices, faces)


def write_scans(folder, sizes):
    from bench_common import write_binary_ply
    os.makedirs(folder, exist_ok=True)
    for size in sizes:
        path = os.path.join(folder, f"scan_{size}.ply")
        write_binary_ply(path, *scan_input(size))
        print(path)


def best_of(repeat, run):
    """The run with the least processor time of `repeat` runs of run()."""
    return min((run() for _ in range(repeat)), key=lambda result: result[0])


def main(names, scans, repeat=1):
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; "
          "'moved' is mean/max distance (ombrix: both ways; pymeshfix: result -> input); 'kept' the share of "
          "input vertices unchanged to the bit and of input area within 1e-3 of the diagonal of the result; "
          "ratio = pymeshfix cpu / ombrix cpu")
    inputs = [(name, lambda name=name: ombrix.IO.ReadMeshFile(str(SHARED / name))) for name in names]
    inputs += [(f"Nefertiti scan {size} (jittered, holed)", scan_loader(size)) for size in scans]
    for title, load in inputs:
        print(title)
        repair_cpu, repair_row = best_of(repeat, lambda: ours(load))
        pipeline_cpu, pipeline_row = ours_pipeline(load)
        peer_cpu, peer_row = best_of(repeat, lambda: peer(load))
        print(f"  ombrix RepairForPrinting        {repair_row}  {peer_cpu / repair_cpu:5.2f}x", flush=True)
        print(f"  ombrix PrintabilityHeuristics   {pipeline_row}  {peer_cpu / pipeline_cpu:5.2f}x", flush=True)
        print(f"  pymeshfix MeshFix.repair        {peer_row}", flush=True)


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    chosen_scans = [s for s in options.get("scans", "").split(",") if s]
    if "write-scans" in options:
        write_scans(options["write-scans"], chosen_scans or ["100k", "400k", "1.6M"])
    else:
        main(arguments if arguments or chosen_scans else DEFECTIVE, chosen_scans, int(options.get("repeat", "1")))
