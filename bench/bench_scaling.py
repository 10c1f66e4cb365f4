"""ombrix beside its peers at four sizes, one area per command, so that growth with the input is visible.

    .venv/bin/python bench/bench_scaling.py simplify        [--sizes=100k,400k,1.6M,6.4M] [--timeout=S]
    .venv/bin/python bench/bench_scaling.py selfintersect   [--sizes=...]
    .venv/bin/python bench/bench_scaling.py repair          [--sizes=...]
    .venv/bin/python bench/bench_scaling.py mean            [--sizes=...]

Inputs: the Nefertiti scan (about 100 000 triangles, closed and manifold) split 1 -> 4 at its edge
midpoints 0, 1, 2 and 3 times: about 100 k, 400 k, 1.6 M and 6.4 M triangles. The self-intersection
and repair areas jitter every vertex by up to a quarter of the median edge length (thousands of
crossing triangles); repair also punches single-face holes into the surface. The mean area measures
the symmetric mean distance between the scan and its simplification to a tenth of the faces, to a
precision of 1/10000 of the bounding box diagonal (the reference value) and at coarser precisions,
beside PyMeshLab's sampled mean at 1e5, 1e6 and 1e7 samples per surface; the quality column shows how
far each value lies from the reference, so that times can be compared at equal accuracy.

Every cell runs in a forked child, so that peers and ombrix start from the same state and a cell that
runs too long (--timeout, default 600 s wall) is stopped and reported without figures. Columns: processor
seconds of the call (single thread), wall seconds, peak resident memory above what the child held just
before the call, and the ratio peer cpu / ombrix cpu (above 1: ombrix is faster). The quality columns
say how good the result is: the symmetric Hausdorff distance to the input (vertices of each mesh to
the other surface, in thousandths of the bounding box diagonal) for simplification, the faces found
for self-intersections, closed/manifold and the self-intersecting pairs left for repair.

Last simplify run (machine load 5.6 on two cores, cpu s at 100 k / 400 k / 1.6 M): ombrix
SimplifyToFaceCount 0.26 / 1.34 / 5.94, meshoptimizer 0.04 / 0.29 / 1.73 (0.15x / 0.22x / 0.29x of ombrix's
time), fast-simplification 0.16 / 1.04 / 4.46, Open3D 1.22 / 6.51 / 20.5; Hausdorff /1000 diag ombrix
0.84 / 0.37 / 0.001, meshoptimizer 1.63 / 0.64 / 0.46, fast-simplification 1.42 / 0.64 / 0.23.
Tried on the 1.6 M mesh and not kept: quadrics summed at each collapse instead of measured again from
the faces around (1.6x faster, armadillo's error 0.00157 -> 0.00294 of the diagonal); pricing only
the survivor's edges and the others when reached (no faster, 0.00177); passes of half or all of the
collapses still needed instead of a quarter (7 or 5 passes instead of 15, 0.00175 or 0.00279); a
neighbour's quadric updated by swapping the changed face's plane instead of measured again (same
error, no faster: either way the time goes to fetching face planes and quadrics from memory).

Where the time goes (perf, 1.6 M triangles, 5.5 s): vertex quadrics measured again from the face
planes 21 %, pricing edges 15 %, the collapse loop 11 %, the fold-over test 9 %, ranking 8 %, listing
13 %; the hot instructions are loads of face planes, quadrics and corners that miss the cache. At
400 k: 15 passes price 2.2 M edges; the collapse loops look at 1.05 M ranked edges for 180 k collapses
(263 k with a dead end, 233 k locked, 432 k priced again because a neighbour changed, 230 k of those
dearer, 148 k refused by the tests). The same input with its vertices shuffled takes 2.5x as long;
renumbered along a Morton curve, 0.85x (branch simp3-locality: not kept, as it changes the order of
ties and with it Spot's UV ratio at 1/10 from 1.07x to 1.13x). Tried and not kept: skipping instead of
re-pricing the edges next to a collapse of the same pass (slower, since more passes, and Nefertiti's
error 0.00078 -> 0.00172 of the diagonal); dropping refused edges until a neighbour changes (no faster:
almost every refusal is a first one). Ranked edges now hold 16 bytes instead of 40 (the target is
priced again for the edges that reach the tests): same results, less memory, no measurable time.

Peers: pip install -r bench/requirements.txt (meshoptimizer, fast-simplification, open3d, pymeshfix,
pymeshlab); a peer that is missing or fails is reported in its row and skipped.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "1")  # peers run single-threaded like ombrix

import ombrix  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import SHARED_MESHES, read_obj, subdivide, write_binary_ply  # noqa: E402

SCAN = "nefertiti_100k.obj"
SIZES = {"100k": 0, "400k": 1, "1.6M": 2, "6.4M": 3}  # name -> midpoint subdivisions of the scan
KEEP = 0.1          # simplification keeps a tenth of the faces
JITTER = 0.25       # in median edge lengths
HOLE_SHARE = 0.0005  # share of faces removed for the repair input
TIMEOUT = 600.0
OPEN3D_SELF_INTERSECTION_FACES = 200_000


class Skipped(Exception):
    """A contender that does not run at this size; the message says why."""


# ---- inputs and conversions --------------------------------------------------------------------------

_scan_cache: dict[int, tuple[np.ndarray, np.ndarray]] = {}


def scan(subdivisions):
    if subdivisions not in _scan_cache:
        if subdivisions == 0:
            vertices, faces = read_obj(SHARED_MESHES / SCAN)
            used = np.unique(faces)
            remap = np.full(len(vertices), -1, dtype=np.int64)
            remap[used] = np.arange(len(used))
            _scan_cache[0] = (vertices[used], remap[faces])
        else:
            _scan_cache[subdivisions] = subdivide(*scan(subdivisions - 1))
    return _scan_cache[subdivisions]


def jittered(vertices, faces, seed=11):
    median = np.median(np.linalg.norm(vertices[faces[:, 1]] - vertices[faces[:, 0]], axis=1))
    rng = np.random.default_rng(seed)
    return vertices + rng.uniform(-JITTER, JITTER, vertices.shape) * median, faces


def holed(vertices, faces, seed=7):
    keep = np.random.default_rng(seed).random(len(faces)) >= HOLE_SHARE
    return vertices, faces[keep]


def to_ombrix(vertices, faces):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mesh.ply")
        write_binary_ply(path, vertices, faces)
        return ombrix.IO.ReadMeshFile(path)


def ombrix_arrays(mesh):
    faces = np.fromiter((mesh.HStart(h) for h in range(mesh.NumHalfedges())), dtype=np.int64,
                        count=mesh.NumHalfedges()).reshape(-1, 3)
    return np.asarray(mesh.Positions(), dtype=np.float64).reshape(-1, 3), faces


def o3d_legacy(vertices, faces):
    import open3d as o3d
    return o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(vertices),
                                     o3d.utility.Vector3iVector(faces.astype(np.int32)))


# ---- measurement -------------------------------------------------------------------------------------

@dataclass
class Cell:
    cpu: float = float("nan")
    wall: float = float("nan")
    peak_mb: float = float("nan")
    result: object = None  # (vertices, faces) or whatever the area's quality needs
    note: str = ""


def _rss_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def measure(call):
    """Runs call() under processor and wall clocks; the peak is the high-water mark of resident memory
    (reset just before) above the resident size at the start."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    before = _rss_kb("VmRSS:")
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return Cell(cpu, wall, (_rss_kb("VmHWM:") - before) / 1024.0, result)


def in_child(prepare_and_run, timeout):
    """prepare_and_run(ready) -> Cell runs in a forked child; ready() marks the end of its untimed set-up,
    from which the child gets `timeout` seconds."""
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    receive, send = ctx.Pipe(duplex=False)

    def child():
        try:
            send.send(prepare_and_run(lambda: send.send("ready")))
        except ImportError as missing:
            send.send(Cell(note=f"not available ({missing})"))
        except Skipped as why:
            send.send(Cell(note=str(why)))
        except Exception as failure:  # a contender's failure is a result too
            send.send(Cell(note=f"failed: {type(failure).__name__}: {failure}"[:160]))

    process = ctx.Process(target=child)
    process.start()
    send.close()
    try:
        message = receive.recv()
        if message == "ready":
            if not receive.poll(timeout):
                process.kill()
                process.join()
                # Only wall time is known here, and on a busy machine it overstates the processor time.
                return Cell(note=f"stopped after {timeout:.0f} s wall (no result; raise --timeout)")
            message = receive.recv()
    except EOFError:
        process.join()
        return Cell(note=f"crashed (exit code {process.exitcode})")
    process.join()
    return message


# ---- simplification ------------------------------------------------------------------------------------

def simplify_contenders(vertices, faces):
    target = int(KEEP * len(faces))

    def ours(simplify):
        def run(ready):
            mesh = to_ombrix(vertices, faces)
            ready()
            cell = measure(lambda: simplify(mesh, target))
            cell.result = ombrix_arrays(mesh)
            return cell
        return run

    ours_decimate = ours(ombrix.Processing.Decimate)
    ours_to_face_count = ours(ombrix.Processing.SimplifyToFaceCount)

    def meshoptimizer(ready):
        import meshoptimizer as mo
        points = np.ascontiguousarray(vertices, dtype=np.float32)
        indices = np.ascontiguousarray(faces, dtype=np.uint32).ravel()
        destination = np.empty_like(indices)
        ready()
        # A loose error bound: the face count decides where it stops, as for the others.
        cell = measure(lambda: mo.simplify(destination, indices, points, target_index_count=3 * target,
                                           target_error=1.0))
        out = destination[:cell.result].reshape(-1, 3).astype(np.int64)
        cell.result = (vertices, out)
        return cell

    def fast_simplification(ready):
        import fast_simplification as fs
        points, triangles = np.ascontiguousarray(vertices), np.ascontiguousarray(faces, dtype=np.int64)
        ready()
        cell = measure(lambda: fs.simplify(points, triangles, target_reduction=1.0 - target / len(faces)))
        out_points, out_faces = cell.result
        cell.result = (np.asarray(out_points, dtype=np.float64), np.asarray(out_faces, dtype=np.int64))
        return cell

    def open3d(ready):
        mesh = o3d_legacy(vertices, faces)
        ready()
        cell = measure(lambda: mesh.simplify_quadric_decimation(target_number_of_triangles=target))
        out = cell.result
        cell.result = (np.asarray(out.vertices), np.asarray(out.triangles, dtype=np.int64))
        return cell

    return [("ombrix Decimate", ours_decimate), ("ombrix SimplifyToFaceCount", ours_to_face_count),
            ("meshoptimizer simplify", meshoptimizer), ("fast-simplification", fast_simplification),
            ("open3d quadric", open3d)]


class HausdorffJudge:
    """Symmetric Hausdorff distance, sampled at the vertices of each mesh against the other's surface
    (exact point-triangle distances through Open3D's raycasting scene, single precision)."""

    def __init__(self, vertices, faces):
        import open3d as o3d
        self.o3d = o3d
        self.vertices, self.faces = vertices, faces
        self.diagonal = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
        self.scene = self._scene(vertices, faces)

    def _scene(self, vertices, faces):
        scene = self.o3d.t.geometry.RaycastingScene()
        scene.add_triangles(self.o3d.core.Tensor(vertices.astype(np.float32)),
                            self.o3d.core.Tensor(faces.astype(np.uint32)))
        return scene

    def _distances(self, scene, points):
        query = self.o3d.core.Tensor(points.astype(np.float32))
        return scene.compute_distance(query).numpy()

    def __call__(self, vertices, faces):
        used = vertices[np.unique(faces)]
        to_input = self._distances(self.scene, used).max(initial=0.0)
        from_input = self._distances(self._scene(vertices, faces), self.vertices).max(initial=0.0)
        return 1000.0 * max(to_input, from_input) / self.diagonal


def simplify_quality(vertices, faces):
    try:
        judge = HausdorffJudge(vertices, faces)
    except ImportError:
        return lambda cell: "Hausdorff needs open3d"

    def quality(cell):
        out_vertices, out_faces = cell.result
        if len(out_faces) == 0:
            return "0 faces"
        return f"{len(out_faces):>8} faces  Hausdorff {judge(out_vertices, out_faces):7.3f} /1000 diag"
    return quality


# ---- self-intersections --------------------------------------------------------------------------------

def selfintersect_contenders(vertices, faces):
    def ours(ready):
        mesh = to_ombrix(vertices, faces)
        before = mesh.NumFaces()
        ready()
        cell = measure(lambda: ombrix.Processing.RemoveSelfIntersections(mesh))
        cell.result = f"{before - mesh.NumFaces()} faces removed (search and removal)"
        return cell

    def pymeshlab(ready):
        import pymeshlab as ml
        meshset = ml.MeshSet()
        meshset.add_mesh(ml.Mesh(vertices, faces.astype(np.int32)))
        ready()
        cell = measure(lambda: meshset.compute_selection_by_self_intersections_per_face())
        cell.result = f"{meshset.current_mesh().selected_face_number()} faces selected"
        return cell

    def pymeshfix(ready):
        import pymeshfix as pmf
        tin = pmf.PyTMesh()
        tin.set_quiet(True)
        tin.load_array(vertices, faces.astype(np.int32))
        ready()
        cell = measure(lambda: tin.select_intersecting_triangles())
        cell.result = f"{len(cell.result)} faces selected"
        return cell

    def open3d(ready):
        if len(faces) > OPEN3D_SELF_INTERSECTION_FACES:
            raise Skipped(f"skipped above {OPEN3D_SELF_INTERSECTION_FACES} faces: it tests all pairs "
                          "(40 s cpu at 100 k faces)")
        mesh = o3d_legacy(vertices, faces)
        ready()
        cell = measure(lambda: np.asarray(mesh.get_self_intersecting_triangles()))
        cell.result = f"{len(np.unique(cell.result))} faces in {len(cell.result)} pairs"
        return cell

    return [("ombrix RemoveSelfIntersections", ours), ("pymeshlab select self-isect", pymeshlab),
            ("pymeshfix select_intersecting", pymeshfix), ("open3d self-isect triangles", open3d)]


# ---- repair --------------------------------------------------------------------------------------------

def health_note(vertices, faces):
    if len(faces) == 0:
        return "0 faces"
    health = ombrix.Processing.Health(to_ombrix(vertices, faces))
    manifold = health["nonmanifold_edges"] == 0 and health["nonmanifold_vertices"] == 0
    return (f"{len(faces):>8} faces  closed {health['closed']!s:5}  manifold {manifold!s:5}  "
            f"self-isect pairs {health['self_intersecting_pairs']}")


def repair_contenders(vertices, faces):
    def ours(ready):
        mesh = to_ombrix(vertices, faces)
        ready()
        cell = measure(lambda: ombrix.Processing.PrintabilityHeuristics(mesh))
        cell.result = ombrix_arrays(mesh)
        return cell

    def pymeshfix(ready):
        import pymeshfix as pmf
        fixer = pmf.MeshFix(vertices, faces.astype(np.int32))
        ready()
        cell = measure(lambda: fixer.repair())
        cell.result = (np.asarray(fixer.points, dtype=np.float64), np.asarray(fixer.faces, dtype=np.int64))
        return cell

    def pymeshlab(ready):
        import pymeshlab as ml
        meshset = ml.MeshSet()
        meshset.add_mesh(ml.Mesh(vertices, faces.astype(np.int32)))
        ready()

        def repair():
            # MeshLab's own repair filters in the order a user would chain them for printing.
            meshset.meshing_remove_duplicate_faces()
            meshset.meshing_remove_duplicate_vertices()
            meshset.meshing_repair_non_manifold_edges()
            meshset.meshing_repair_non_manifold_vertices()
            meshset.compute_selection_by_self_intersections_per_face()
            meshset.meshing_remove_selected_faces()
            meshset.meshing_remove_unreferenced_vertices()
            meshset.meshing_repair_non_manifold_edges()
            meshset.meshing_repair_non_manifold_vertices()
            meshset.meshing_close_holes(maxholesize=1000, selfintersection=False)
        cell = measure(repair)
        out = meshset.current_mesh()
        cell.result = (out.vertex_matrix(), out.face_matrix().astype(np.int64))
        return cell

    return [("ombrix PrintabilityHeuristics", ours), ("pymeshfix MeshFix.repair", pymeshfix),
            ("pymeshlab filter chain", pymeshlab)]


# ---- mean distance -----------------------------------------------------------------------------------

MEAN_PRECISION = 1e-4  # of the bounding box diagonal


def sample_count(vertices, faces, precision):
    """How many barycentres the midpoint refinement measures on this surface: a face is split 1 -> 4
    until its longest edge is at most 3.764855876524 precision."""
    corners = vertices[faces]
    longest = np.sqrt(np.max([np.sum((corners[:, a] - corners[:, b]) ** 2, axis=1)
                              for a, b in ((0, 2), (2, 1), (1, 0))], axis=0))
    levels = np.ceil(np.log2(np.maximum(longest / (3.764855876524 * precision), 1.0)))
    return int(np.sum(4.0 ** levels))


def mean_contenders(vertices, faces):
    simplified = to_ombrix(vertices, faces)
    ombrix.Processing.SimplifyToFaceCount(simplified, int(KEEP * len(faces)))
    coarse_vertices, coarse_faces = ombrix_arrays(simplified)
    used = np.unique(coarse_faces)
    remap = np.full(len(coarse_vertices), -1, dtype=np.int64)
    remap[used] = np.arange(len(used))
    coarse_vertices, coarse_faces = coarse_vertices[used], remap[coarse_faces]
    precision = MEAN_PRECISION * float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
    print(f"  against {len(coarse_faces)} faces; precision {precision:.4g}", flush=True)

    def ours(factor):
        def run(ready):
            fine, coarse = to_ombrix(vertices, faces), to_ombrix(coarse_vertices, coarse_faces)
            ready()
            cell = measure(lambda: ombrix.Distance.MeanEuclidean(fine, coarse, factor * precision))
            cell.note = f"({sample_count(vertices, faces, factor * precision)} + " \
                        f"{sample_count(coarse_vertices, coarse_faces, factor * precision)} samples)"
            return cell
        return run

    def pymeshlab(per_surface):
        def run(ready):
            import pymeshlab as ml
            meshset = ml.MeshSet()
            meshset.add_mesh(ml.Mesh(vertices, faces.astype(np.int32)))
            meshset.add_mesh(ml.Mesh(coarse_vertices, coarse_faces.astype(np.int32)))
            ready()

            def both_ways():
                there = meshset.get_hausdorff_distance(sampledmesh=0, targetmesh=1, samplevert=False,
                                                       sampleface=True, samplenum=per_surface)
                back = meshset.get_hausdorff_distance(sampledmesh=1, targetmesh=0, samplevert=False,
                                                      sampleface=True, samplenum=per_surface)
                return 0.5 * (there["mean"] + back["mean"])
            return measure(both_ways)
        return run

    # The first row is the reference value; the others show what each costs at the accuracy it reaches.
    return [("ombrix MeanEuclidean", ours(1.0)), ("ombrix at 10x the precision", ours(10.0)),
            ("ombrix at 100x the precision", ours(100.0))] + \
        [(f"pymeshlab {n:.0e} samples/surface", pymeshlab(n)) for n in (10**5, 10**6, 10**7)]


def mean_quality(vertices, faces):
    reference = []

    def quality(cell):
        if not reference:
            reference.append(cell.result)
            return f"mean {cell.result:.6g}"
        return f"mean {cell.result:.6g} ({100 * (cell.result / reference[0] - 1):+.3f} % from the reference)"
    return quality


# ---- driver --------------------------------------------------------------------------------------------

AREAS = {
    "simplify": (lambda v, f: (v, f), simplify_contenders, simplify_quality,
                 f"simplification to {KEEP:.0%} of the faces"),
    "selfintersect": (jittered, selfintersect_contenders, lambda v, f: (lambda cell: str(cell.result)),
                      "self-intersection search on the jittered scan"),
    "repair": (lambda v, f: holed(*jittered(v, f)), repair_contenders,
               lambda v, f: (lambda cell: health_note(*cell.result)),
               "repair of the jittered scan with punched holes"),
    "mean": (lambda v, f: (v, f), mean_contenders, mean_quality,
             "symmetric mean distance between the scan and its simplification to a tenth"),
}


def main(area, sizes, timeout):
    make_input, contenders, quality_of, title = AREAS[area]
    print(f"{title}; python {sys.version.split()[0]}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; "
          "cpu = processor seconds, peak = resident MB above the start of the call, "
          "ratio = peer cpu / ombrix cpu", flush=True)
    for size in sizes:
        vertices, faces = make_input(*scan(SIZES[size]))
        print(f"\n== {size}: {len(faces)} faces, {len(vertices)} vertices", flush=True)
        quality = quality_of(vertices, faces)
        reference = None
        for label, run in contenders(vertices, faces):
            cell = in_child(run, timeout)
            if cell.cpu != cell.cpu:  # not available, failed or crashed
                print(f"  {label:<31} {cell.note}", flush=True)
                continue
            if label.startswith("ombrix") and reference is None:
                reference = cell.cpu
            ratio = cell.cpu / reference if reference else float("nan")
            judged = quality(cell) if cell.result is not None else ""
            print(f"  {label:<31} {cell.cpu:8.2f} s cpu {cell.wall:8.2f} s wall {cell.peak_mb:8.0f} MB peak "
                  f"{ratio:6.2f}x  {judged} {cell.note}", flush=True)


if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    if len(arguments) != 1 or arguments[0] not in AREAS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(AREAS)}}} [--sizes={','.join(SIZES)}] [--timeout=S]")
    chosen = options.get("sizes", ",".join(SIZES)).split(",")
    unknown = [s for s in chosen if s not in SIZES]
    if unknown:
        sys.exit(f"unknown sizes {unknown}; choose from {list(SIZES)}")
    main(arguments[0], chosen, float(options.get("timeout", TIMEOUT)))
