"""Closest-point tree and mesh-to-mesh distance timings, with Open3D and trimesh side by side.

Builds a non-convex mesh of about 1.4 million triangles (the armadillo of the shared corpus after two
rounds of midpoint subdivision), writes it with two query sets (points near the surface, points spread
through the bounding box) into a temporary folder and runs the C++ benchmark on them, so the timings of
the tree are free of Python call overhead. Open3D's RaycastingScene.compute_closest_points and
trimesh.proximity.closest_point answer the same queries in this process, one thread each, and the
ratios are printed. Hausdorff and MeanEuclidean are timed between the armadillo and a smoothed copy.

Usage: .venv/bin/python bench/bench_distance.py [--bench PATH] [--points N]
(PATH defaults to build-bench/ob_bench_distance, built on demand with -DOB_BUILD_BENCH=ON.)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_common import read_obj, subdivide

ROOT = Path(__file__).resolve().parents[1]
MESH = ROOT.parent / "shared" / "meshes" / "armadillo_86k.obj"


def smoothed(vertices, faces, rounds=10, weight=0.5):
    """Umbrella smoothing: each vertex moves halfway to the mean of its neighbours, ten times."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    edges = np.concatenate([edges, edges[:, ::-1]])
    degree = np.bincount(edges[:, 0], minlength=len(vertices))[:, None]
    v = vertices.copy()
    for _ in range(rounds):
        total = np.zeros_like(v)
        np.add.at(total, edges[:, 0], v[edges[:, 1]])
        v += weight * (total / np.maximum(degree, 1) - v)
    return v


def face_normals(vertices, faces):
    n = np.cross(vertices[faces[:, 1]] - vertices[faces[:, 0]], vertices[faces[:, 2]] - vertices[faces[:, 0]])
    return n / np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-300)


def write_mesh(path, vertices, faces):
    with open(path, "wb") as f:
        np.array([len(vertices), len(faces)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(vertices, dtype=np.float64).tofile(f)
        np.ascontiguousarray(faces, dtype=np.int32).tofile(f)


def write_points(path, points):
    with open(path, "wb") as f:
        np.array([len(points)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(points, dtype=np.float64).tofile(f)


def build_bench():
    build = ROOT / "build-bench"
    python = sys.executable
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DOB_BUILD_BENCH=ON",
                    "-DOB_BUILD_PYTHON=OFF", f"-DPython_EXECUTABLE={python}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "ob_bench_distance", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "ob_bench_distance"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, help="the ob_bench_distance executable")
    parser.add_argument("--points", type=int, default=200_000, help="queries per set")
    parser.add_argument("--trimesh-points", type=int, default=2_000, help="queries for trimesh (slow)")
    parser.add_argument("--peer-points", type=int, default=20_000, help="queries for libigl's signed distance")
    args = parser.parse_args()
    bench = args.bench or build_bench()

    base_v, base_f = read_obj(MESH)
    vertices, faces = subdivide(*subdivide(base_v, base_f))
    rng = np.random.default_rng(2024)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    diagonal = np.linalg.norm(hi - lo)
    # Near the surface: a random point of a random triangle, pushed off along the normal by up to 1%
    # of the diagonal to either side.
    tri = rng.integers(0, len(faces), args.points)
    w = rng.dirichlet([1, 1, 1], args.points)
    on_surface = np.einsum("ij,ijk->ik", w, vertices[faces[tri]])
    near = on_surface + face_normals(vertices, faces[tri]) * rng.uniform(-0.01, 0.01, (args.points, 1)) * diagonal
    box = rng.uniform(lo, hi, (args.points, 3))

    smooth_v = smoothed(base_v, base_f)
    edge_lengths = np.linalg.norm(base_v[base_f[:, [1, 2, 0]]] - base_v[base_f], axis=2)
    median_edge = float(np.median(edge_lengths))
    hausdorff_precision = 0.01 * median_edge
    mean_precision = 0.1 * median_edge

    with tempfile.TemporaryDirectory() as folder:
        write_mesh(f"{folder}/mesh.bin", vertices, faces)
        write_mesh(f"{folder}/other.bin", smooth_v, base_f)
        write_points(f"{folder}/near.bin", near)
        write_points(f"{folder}/box.bin", box)
        # The distances run between the armadillo itself and its smoothed copy.
        write_mesh(f"{folder}/base.bin", base_v, base_f)
        run = subprocess.run([str(bench), folder, repr(hausdorff_precision), repr(mean_precision)], check=True,
                             capture_output=True, text=True)
        ours = dict(line.split(" ", 1) for line in run.stdout.splitlines())
        near_out = np.fromfile(f"{folder}/near_out.bin").reshape(-1, 4)
        box_out = np.fromfile(f"{folder}/box_out.bin").reshape(-1, 4)

    print(f"machine: {os.cpu_count()} cores shared with other work; one thread everywhere; processor time, best of 3 runs")
    print(f"mesh: armadillo_86k.obj subdivided twice, {len(faces):,} triangles, {len(vertices):,} vertices")
    print(f"ombrix tree build: {float(ours['build_seconds']):.3f} s, {float(ours['tree_mb']):.0f} MB resident")
    one_wall, all_wall = float(ours["build_wall"]), float(ours["build_wall_all"])
    print(f"ombrix tree build on every core: {all_wall:.3f} s wall ({float(ours['build_seconds_all']):.3f} s "
          f"processor) against {one_wall:.3f} s wall on one thread: {one_wall / all_wall:.2f}x")

    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene(nthreads=1)
    start, before = time.process_time(), resident_mb()
    scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
    scene.compute_closest_points(o3d.core.Tensor(near[:1].astype(np.float32)), nthreads=1)  # commits the BVH
    print(f"Open3D scene build (Embree BVH): {time.process_time() - start:.3f} s, "
          f"{resident_mb() - before:.0f} MB resident")

    import trimesh

    tmesh = trimesh.Trimesh(vertices, faces, process=False)
    start = time.process_time()
    trimesh.proximity.closest_point(tmesh, near[:10])  # builds its triangle r-tree
    print(f"trimesh r-tree build: {time.process_time() - start:.3f} s")

    print(f"\n{'queries':<8} {'ombrix q/s':>12} {'Open3D q/s':>12} {'ratio':>7} {'trimesh q/s':>12} {'ratio':>8}"
          f"  {'max |d - d_Open3D|':>18}")
    for name, points, out in (("near", near, near_out), ("box", box, box_out)):
        query = o3d.core.Tensor(points.astype(np.float32))
        best = np.inf
        for _ in range(3):
            start = time.process_time()
            answer = scene.compute_closest_points(query, nthreads=1)
            best = min(best, time.process_time() - start)
        o3d_qps = len(points) / best
        o3d_d = np.linalg.norm(answer["points"].numpy().astype(np.float64) - points, axis=1)
        subset = points[: args.trimesh_points]
        start = time.process_time()
        trimesh.proximity.closest_point(tmesh, subset)
        tm_qps = len(subset) / (time.process_time() - start)
        our_qps = float(ours[f"{name}_qps"])
        print(f"{name:<8} {our_qps:>12,.0f} {o3d_qps:>12,.0f} {our_qps / o3d_qps:>6.2f}x {tm_qps:>12,.0f}"
              f" {our_qps / tm_qps:>7.0f}x  {np.abs(out[:, 0] - o3d_d).max() / diagonal:>12.1e} diag")

    vectorised_rows(vertices, faces, (("near", near), ("box", box)), np.vstack([near, box]), near[: args.peer_points])

    print(f"\nmesh-to-mesh: armadillo ({len(base_f):,} triangles) against a smoothed copy, median edge {median_edge:.4g}")
    for name, precision in (("hausdorff", hausdorff_precision), ("mean", mean_precision)):
        seconds, samples = float(ours[f"{name}_seconds"]), int(ours[f"{name}_samples"])
        plain = float(ours[f"{name}_plain_seconds"])
        label = "Hausdorff" if name == "hausdorff" else "MeanEuclidean"
        wall = float(ours[f"{name}_wall"])
        print(f"{label:<14} precision {precision:.4g}: {float(ours[name]):.6g} in {seconds:.3f} s processor time"
              f" ({wall:.3f} s wall on all cores), {samples:,} samples"
              f" = {samples / seconds:,.0f} samples/s (one cold query per sample: {plain:.3f} s,"
              f" same value: {ours[f'{name}_matches'] == '1'})")


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def write_stl(path, vertices, faces):
    """Binary STL of the triangles (the reader welds the corners back into shared vertices)."""
    record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", 9), ("attribute", "<u2")])
    data = np.zeros(len(faces), dtype=record)
    data["corners"] = vertices[faces].reshape(-1, 9)
    with open(path, "wb") as f:
        f.write(b"\0" * 80)
        np.array([len(faces)], dtype="<u4").tofile(f)
        data.tofile(f)


def timed(function, repeats=3):
    """Best processor time and best wall time of a few runs, with the last result."""
    best_cpu = best_wall = np.inf
    for _ in range(repeats):
        cpu, wall = time.process_time(), time.perf_counter()
        result = function()
        best_cpu = min(best_cpu, time.process_time() - cpu)
        best_wall = min(best_wall, time.perf_counter() - wall)
    return best_cpu, best_wall, result


def vectorised_rows(vertices, faces, sets, signed_points, peer_points):
    """The NumPy entry points against Open3D, libigl and trimesh, with tree memory and two threads."""
    import ombrix

    print("\nvectorised queries from Python (float32 corners for every library, so that all see one mesh)")
    vertices = vertices.astype(np.float32).astype(np.float64)
    with tempfile.TemporaryDirectory() as folder:
        write_stl(f"{folder}/mesh.stl", vertices, faces)
        mesh = ombrix.IO.ReadMeshFile(f"{folder}/mesh.stl")
    before = resident_mb()
    start = time.perf_counter()
    tree = ombrix.Distance.Tree(mesh)
    build = time.perf_counter() - start
    tree_mb = resident_mb() - before
    print(f"ombrix tree: built in {build:.2f} s, {tree_mb:,.0f} MB resident")

    o3d_mb = float("nan")
    try:
        import open3d as o3d

        before = resident_mb()
        scene = o3d.t.geometry.RaycastingScene(nthreads=1)
        scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
        scene.compute_closest_points(o3d.core.Tensor(sets[0][1][:1].astype(np.float32)), nthreads=1)
        o3d_mb = resident_mb() - before
        print(f"Open3D scene: {o3d_mb:,.0f} MB resident")
    except ImportError:
        scene = None
        print("Open3D: not installed")

    print(f"{'queries':<6} {'ombrix 1 thread':>16} {'Open3D 1 thread':>16} {'ratio':>6} {'ombrix 2 threads':>17}"
          f" {'speed-up':>9} {'same':>5}")
    for name, points in sets:
        cpu1, wall1, one = timed(lambda: tree.ClosestPoints(points, threads=1))
        cpu2, wall2, two = timed(lambda: tree.ClosestPoints(points, threads=2))
        same = all(np.array_equal(a, b) for a, b in zip(one, two))
        if scene is not None:
            query = o3d.core.Tensor(points.astype(np.float32))
            o3d_cpu, _, _ = timed(lambda: scene.compute_closest_points(query, nthreads=1))
        else:
            o3d_cpu = float("nan")
        print(f"{name:<6} {len(points) / cpu1:>12,.0f} q/s {len(points) / o3d_cpu:>12,.0f} q/s"
              f" {o3d_cpu / cpu1:>5.2f}x {len(points) / wall2:>13,.0f} q/s {wall1 / wall2:>8.2f}x {str(same):>5}")

    try:
        import igl

        subset = peer_points[: max(1, len(peer_points))]
        f64 = faces.astype(np.int64)
        cpu, _, (sq, _, _) = timed(lambda: igl.point_mesh_squared_distance(subset, vertices, f64), repeats=1)
        ours = tree.Distances(subset, threads=1)
        print(f"libigl point_mesh_squared_distance (tree built per call): {len(subset) / cpu:,.0f} q/s,"
              f" max |d - ours| {np.abs(np.sqrt(sq) - ours).max():.1e}")
        cpu_ours, _, signed = timed(lambda: tree.SignedDistances(signed_points, threads=1), repeats=1)
        print(f"ombrix SignedDistances, {len(signed_points):,} points, 1 thread: {cpu_ours:.2f} s"
              f" = {len(signed_points) / cpu_ours:,.0f} q/s")
        peer = signed_points[: len(peer_points)]
        for label, kind in (("winding number", igl.SIGNED_DISTANCE_TYPE_WINDING_NUMBER),
                            ("fast winding number", igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER)):
            cpu, _, (s_igl, _, _, _) = timed(lambda: igl.signed_distance(peer, vertices, f64, sign_type=kind), repeats=1)
            agree = np.mean(np.sign(s_igl) == np.sign(signed[: len(peer)]))
            print(f"libigl signed_distance ({label}), {len(peer):,} points: {len(peer) / cpu:,.0f} q/s;"
                  f" ombrix {len(signed_points) / cpu_ours / (len(peer) / cpu):.1f}x; same sign on {agree:.4%}")
    except ImportError:
        print("libigl: not installed")


if __name__ == "__main__":
    main()
