"""Timing of the Processing algorithms on large meshes, side by side with peer libraries.

Inputs are the largest OBJ meshes of ../shared/meshes, each split 1 -> 4 at its edge midpoints twice
(16 times the faces, 1.6 to 2 million). Every row times ombrix once per input and then the peers on the
same input, matched to the same amount of work where the call has a target, and prints throughputs and
the ratio ombrix / peer. Single thread, one run per cell: on a shared machine expect some noise.

Rows are plain entries of ROWS; add one by appending a Row.

Usage: .venv/bin/python bench/bench_processing.py [--rows=WORD,...] [mesh names ...]
(--rows keeps the rows whose name contains one of the words, e.g. --rows=Decimate,Simplify.)
Peers: pip install -r bench/requirements.txt; Open3D also needs the system library libusb-1.0
(apt-get install libusb-1.0-0). A peer that is missing is reported and skipped.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "1")  # peers run single-threaded like ombrix

import ombrix
from bench_common import point_list, read_obj, subdivide, write_binary_ply

REPO_ROOT = Path(__file__).resolve().parents[1]
SHARED_MESHES = REPO_ROOT.parent / "shared" / "meshes"
DEFAULT_INPUTS = ["nefertiti_100k.obj", "ogre_124k.obj"]
SUBDIVISIONS = 2


# ---- inputs -----------------------------------------------------------------------------------------

def drop_unused(vertices, faces):
    used = np.unique(faces)
    remap = np.full(len(vertices), -1, dtype=np.int64)
    remap[used] = np.arange(len(used))
    return vertices[used], remap[faces]


def to_ombrix(vertices, faces):
    """Builds the mesh through the PLY reader when the module has one, else from a point list."""
    if hasattr(ombrix, "IO"):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "input.ply")
            write_binary_ply(path, vertices, faces)
            mesh = ombrix.IO.ReadMeshFile(path)
        if mesh.NumFaces() == len(faces):
            return mesh
    return ombrix.Trimesh(point_list(vertices, faces))


@dataclass
class Input:
    name: str
    vertices: np.ndarray
    faces: np.ndarray
    mesh: ombrix.Trimesh

    def fresh(self):
        return ombrix.Trimesh(self.mesh)


def load_input(name):
    vertices, faces = drop_unused(*read_obj(SHARED_MESHES / name))
    for _ in range(SUBDIVISIONS):
        vertices, faces = subdivide(vertices, faces)
    return Input(name, vertices, faces, to_ombrix(vertices, faces))


# ---- rows -------------------------------------------------------------------------------------------

@dataclass
class Cell:
    """One timed call: processor seconds, wall seconds, units of work done (faces removed,
    vertex-iterations) and a note. Rates use processor time, which a busy shared machine disturbs
    less than wall time; every call is single-threaded."""
    seconds: float
    wall: float
    work: float
    note: str = ""

    @property
    def rate(self):
        return self.work / self.seconds if self.seconds > 0 else float("inf")


def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return (time.process_time() - cpu, time.perf_counter() - wall), result


@dataclass
class Row:
    name: str
    unit: str                                    # what `work` counts
    ours: Callable[[Input], Cell]
    # Peers get our cell so that they can be asked for the same face count.
    peers: list[tuple[str, Callable[[Input, Cell], Cell]]] = field(default_factory=list)


def o3d_mesh(inp):
    import open3d as o3d
    return o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(inp.vertices),
                                     o3d.utility.Vector3iVector(inp.faces.astype(np.int32)))


def peer_open3d_quadric(inp, ours):
    mesh = o3d_mesh(inp)
    target = int(ours.note.split("->")[1])
    seconds, out = timed(lambda: mesh.simplify_quadric_decimation(target_number_of_triangles=target))
    return Cell(*seconds, len(inp.faces) - len(out.triangles), f"{len(inp.faces)}->{len(out.triangles)}")


def peer_fast_simplification(inp, ours):
    import fast_simplification
    target = int(ours.note.split("->")[1])
    reduction = 1.0 - target / len(inp.faces)
    points, faces = inp.vertices, inp.faces.astype(np.int64)
    seconds, (_, out_faces) = timed(lambda: fast_simplification.simplify(points, faces, target_reduction=reduction))
    return Cell(*seconds, len(inp.faces) - len(out_faces), f"{len(inp.faces)}->{len(out_faces)}")


def peer_open3d_taubin(inp, ours):
    mesh = o3d_mesh(inp)
    iterations = TAUBIN_ITERATIONS
    seconds, _ = timed(lambda: mesh.filter_smooth_taubin(number_of_iterations=iterations, lambda_filter=0.5, mu=-0.53))
    return Cell(*seconds, len(inp.vertices) * iterations, f"{iterations} iterations")


DECIMATE_KEEP = 0.1     # keep a tenth of the faces
SIMPLIFY_RATIO = 0.05   # the default
TAUBIN_ITERATIONS = 10


def ours_decimate(inp):
    mesh = inp.fresh()
    before = mesh.NumFaces()
    seconds, _ = timed(lambda: ombrix.Processing.Decimate(mesh, int(before * DECIMATE_KEEP)))
    return Cell(*seconds, before - mesh.NumFaces(), f"{before}->{mesh.NumFaces()}")


def ours_simplify(inp):
    mesh = inp.fresh()
    before = mesh.NumFaces()
    seconds, _ = timed(lambda: ombrix.Processing.Simplify(mesh, SIMPLIFY_RATIO))
    return Cell(*seconds, before - mesh.NumFaces(), f"{before}->{mesh.NumFaces()}")


def ours_taubin(inp):
    mesh = inp.fresh()
    seconds, _ = timed(lambda: ombrix.Processing.TaubinSmoothing(mesh, TAUBIN_ITERATIONS))
    return Cell(*seconds, mesh.NumVertices() * TAUBIN_ITERATIONS, f"{TAUBIN_ITERATIONS} iterations")


QUADRIC_PEERS = [("fast-simplification", peer_fast_simplification), ("open3d quadric", peer_open3d_quadric)]

# ---- repair rows: hole filling and self-intersections --------------------------------------------------
# Both rows work on a variant of the input that every contender gets alike: the input with holes punched
# into it, and the input with jittered vertices. Peers that can take minutes run in a forked child with
# a time limit (PEER_TIMEOUT seconds, a timed-out cell shows the limit as a lower bound).

HOLE_COUNT = 400         # punched holes: half single faces (3 edges), half vertex umbrellas (~6 edges)
JITTER = 0.25            # vertex jitter for the self-intersection row, in median edge lengths
PEER_TIMEOUT = float(os.environ.get("OB_BENCH_PEER_TIMEOUT", "120"))
_variants: dict[tuple[str, str], tuple[np.ndarray, np.ndarray]] = {}


def boundary_edge_count(faces):
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return int(np.count_nonzero(counts == 1))


def holed(inp):
    """The input with HOLE_COUNT separate disk-shaped holes; no two holes share a vertex."""
    key = (inp.name, "holed")
    if key not in _variants:
        rng = np.random.default_rng(7)
        faces = inp.faces
        order = np.argsort(faces.ravel(), kind="stable")
        starts = np.searchsorted(faces.ravel()[order], np.arange(len(inp.vertices) + 1))
        faces_of = lambda v: order[starts[v]:starts[v + 1]] // 3  # noqa: E731
        # Holes stay clear of the input's own boundary, so every punched loop is a separate disk.
        blocked = np.zeros(len(inp.vertices), dtype=bool)
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, counts = np.unique(edges, axis=0, return_counts=True)
        blocked[unique[counts != 2].ravel()] = True
        removed, holes = [], 0
        for f in rng.permutation(len(faces)):
            if holes == HOLE_COUNT:
                break
            # A single face, or every face around its first corner (an umbrella, removed with its centre).
            patch = np.array([f]) if holes % 2 == 0 else faces_of(faces[f, 0])
            ring = np.unique(faces[np.concatenate([faces_of(v) for v in np.unique(faces[patch])])])
            if blocked[ring].any():
                continue
            blocked[ring] = True  # keeps the next holes one face away: no pinched loops
            removed.append(patch)
            holes += 1
        keep = np.ones(len(faces), dtype=bool)
        keep[np.concatenate(removed)] = False
        _variants[key] = drop_unused(inp.vertices, faces[keep])
    return _variants[key]


def jittered(inp):
    key = (inp.name, "jittered")
    if key not in _variants:
        v, f = inp.vertices, inp.faces
        median = np.median(np.linalg.norm(v[f[:, 1]] - v[f[:, 0]], axis=1))
        rng = np.random.default_rng(11)
        _variants[key] = (v + rng.uniform(-JITTER, JITTER, v.shape) * median, f)
    return _variants[key]


def in_child(call, work=float("nan")):
    """Runs call(ready) -> Cell in a forked child. The child calls ready() once its input is built;
    from then on it gets PEER_TIMEOUT seconds before it is stopped, and the cell of a stopped call
    counts `work` done in PEER_TIMEOUT seconds, so that its ratio is a lower bound."""
    import multiprocessing
    ctx = multiprocessing.get_context("fork")
    receive, send = ctx.Pipe(duplex=False)

    def child():
        try:
            send.send(call(lambda: send.send("ready")))
        except ImportError as missing:
            send.send(Cell(float("nan"), float("nan"), float("nan"), f"not available ({missing})"))
        except Exception as failure:  # a peer's failure is a result too
            send.send(Cell(float("nan"), float("nan"), float("nan"), f"failed: {failure}"))

    process = ctx.Process(target=child)
    process.start()
    send.close()
    try:
        message = receive.recv()
        if message == "ready" and receive.poll(PEER_TIMEOUT):
            message = receive.recv()
    except EOFError:
        process.join()
        return Cell(float("nan"), float("nan"), float("nan"), f"crashed (exit code {process.exitcode})")
    if message == "ready":
        process.kill()
        process.join()
        return Cell(PEER_TIMEOUT, PEER_TIMEOUT, work, f"stopped after {PEER_TIMEOUT:.0f} s: ratio is a lower bound")
    process.join()
    return message


def ours_fill_holes(inp):
    mesh = to_ombrix(*holed(inp))
    before = len(mesh.BoundaryHalfedges())
    seconds, _ = timed(lambda: ombrix.Processing.FillHoles(mesh))
    closed = before - len(mesh.BoundaryHalfedges())
    return Cell(*seconds, closed, f"{HOLE_COUNT} holes, {closed} of {before} boundary edges closed")


def hole_cell(seconds, faces_after, before, what=""):
    closed = before - boundary_edge_count(faces_after)
    return Cell(*seconds, closed, f"{closed} of {before} boundary edges closed{what}")


def pymeshfix_mesh(vertices, faces):
    import pymeshfix
    tin = pymeshfix.PyTMesh()
    tin.set_quiet(True)
    tin.load_array(vertices, faces.astype(np.int32))
    return tin


def peer_pymeshfix_fill(inp, ours):
    def call(ready):
        v, f = holed(inp)
        tin = pymeshfix_mesh(v, f)
        ready()
        seconds, filled = timed(lambda: tin.fill_small_boundaries(nbe=0, refine=False))
        return hole_cell(seconds, tin.return_faces(), boundary_edge_count(f), f" ({filled} holes)")
    return in_child(call)


def peer_trimesh_fill(inp, ours):
    def call(ready):
        import trimesh
        v, f = holed(inp)
        mesh = trimesh.Trimesh(v, f, process=False)
        ready()
        seconds, _ = timed(lambda: trimesh.repair.fill_holes(mesh))
        return hole_cell(seconds, np.asarray(mesh.faces), boundary_edge_count(f))
    return in_child(call)


def peer_open3d_fill(inp, ours):
    def call(ready):
        import open3d as o3d
        v, f = holed(inp)
        mesh = o3d.t.geometry.TriangleMesh(o3d.core.Tensor(v), o3d.core.Tensor(f.astype(np.int64)))
        ready()
        seconds, out = timed(lambda: mesh.fill_holes(hole_size=1e30))
        return hole_cell(seconds, out.triangle.indices.numpy(), boundary_edge_count(f))
    return in_child(call)


def ours_self_intersections(inp):
    mesh = to_ombrix(*jittered(inp))
    before = mesh.NumFaces()
    seconds, _ = timed(lambda: ombrix.Processing.RemoveSelfIntersections(mesh))
    return Cell(*seconds, before, f"{before - mesh.NumFaces()} faces removed")


def pairs_note(pairs):
    pairs = np.asarray(pairs).reshape(-1, 2)
    return f"{len(pairs)} pairs over {len(np.unique(pairs))} faces"


def peer_cgal_self_intersections(inp, ours):
    def call(ready):
        from CGAL import CGAL_Polygon_mesh_processing as pmp
        from CGAL.CGAL_Kernel import Point_3
        from CGAL.CGAL_Polyhedron_3 import Polyhedron_3
        v, f = jittered(inp)
        mesh = Polyhedron_3()
        pmp.polygon_soup_to_polygon_mesh([Point_3(*p) for p in v.tolist()], f.tolist(), mesh)
        for i, facet in enumerate(mesh.facets()):
            facet.set_id(i)
        pairs = []
        ready()
        seconds, _ = timed(lambda: pmp.self_intersections(mesh, pairs))
        return Cell(*seconds, len(f), pairs_note([(pair[0].id(), pair[1].id()) for pair in pairs]))
    return in_child(call, len(inp.faces))


def peer_open3d_self_intersections(inp, ours):
    def call(ready):
        v, f = jittered(inp)
        mesh = o3d_mesh(Input(inp.name, v, f, inp.mesh))
        ready()
        seconds, pairs = timed(lambda: np.asarray(mesh.get_self_intersecting_triangles()))
        return Cell(*seconds, len(f), pairs_note(pairs))
    return in_child(call, len(inp.faces))


def peer_pymeshfix_self_intersections(inp, ours):
    def call(ready):
        v, f = jittered(inp)
        tin = pymeshfix_mesh(v, f)
        ready()
        seconds, selected = timed(lambda: tin.select_intersecting_triangles())
        return Cell(*seconds, len(f), f"{len(selected)} faces selected")
    return in_child(call, len(inp.faces))


# ---- printability pipeline ---------------------------------------------------------------------------
# Runs on the shared file itself (about 100 000 faces), not the subdivided input: the pipeline is a
# repair, not a throughput kernel. The per-step shares come from ob_bench_printability, which runs the
# same steps in the same order under one clock each.

def closed_and_manifold(faces):
    """Every undirected edge used exactly twice, once each way round."""
    directed = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    undirected = np.sort(directed, axis=1)
    _, edge_counts = np.unique(undirected, axis=0, return_counts=True)
    _, directed_counts = np.unique(directed, axis=0, return_counts=True)
    return bool(np.all(edge_counts == 2) and np.all(directed_counts == 1))


def mesh_arrays(mesh):
    faces = np.array([[mesh.HStart(h) for h in mesh.FHalfedges(f)] for f in mesh.Faces()], dtype=np.int64)
    return np.array(mesh.Positions()), faces.reshape(-1, 3)


def printability_step_shares(path):
    import json
    import subprocess
    build = REPO_ROOT / "build-bench"
    subprocess.run(["cmake", "-S", str(REPO_ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DOB_BUILD_BENCH=ON", "-DOB_BUILD_PYTHON=OFF", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "ob_bench_printability", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run([str(build / "ob_bench_printability"), str(path)], check=True, capture_output=True,
                         text=True).stdout
    steps = json.loads(out)["steps"]
    total = sum(steps.values())
    return ", ".join(f"{name} {100 * t / total:.0f}%" for name, t in sorted(steps.items(), key=lambda kv: -kv[1]))


def ours_printability(inp):
    mesh = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / inp.name))
    faces_before = mesh.NumFaces()
    seconds, _ = timed(lambda: ombrix.Processing.PrintabilityHeuristics(mesh))
    closed = closed_and_manifold(mesh_arrays(mesh)[1])
    try:
        shares = printability_step_shares(SHARED_MESHES / inp.name)
    except (OSError, RuntimeError, ValueError) as error:
        shares = f"step shares unavailable ({error})"
    return Cell(*seconds, faces_before,
                f"{faces_before}->{mesh.NumFaces()} faces, closed and manifold: {closed}; {shares}")


def peer_pymeshfix_repair(inp, ours):
    def call(ready):
        import pymeshfix
        mesh = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / inp.name))
        v, f = mesh_arrays(mesh)
        fixer = pymeshfix.MeshFix(v, f.astype(np.int32))
        ready()
        seconds, _ = timed(lambda: fixer.repair())
        faces = np.asarray(fixer.faces, dtype=np.int64)
        return Cell(*seconds, len(f), f"{len(f)}->{len(faces)} faces, closed and manifold: "
                                       f"{closed_and_manifold(faces)}")
    return in_child(call, ours.work)


ROWS: list[Row] = [
    Row("Decimate (to 10%)", "faces removed/s", ours_decimate, QUADRIC_PEERS),
    Row("Simplify (ratio 0.05)", "faces removed/s", ours_simplify, QUADRIC_PEERS),
    Row("TaubinSmoothing", "vertex-iterations/s", ours_taubin, [("open3d taubin", peer_open3d_taubin)]),
    Row(f"FillHoles ({HOLE_COUNT} holes)", "edges closed/s", ours_fill_holes,
        [("pymeshfix", peer_pymeshfix_fill), ("trimesh fill_holes", peer_trimesh_fill),
         ("open3d fill_holes", peer_open3d_fill)]),
    Row("RemoveSelfIntersections", "faces/s", ours_self_intersections,
        [("CGAL self_intersect.", peer_cgal_self_intersections),
         ("open3d self-isect", peer_open3d_self_intersections),
         ("pymeshfix select", peer_pymeshfix_self_intersections)]),
    Row("PrintabilityHeuristics", "input faces/s", ours_printability,
        [("pymeshfix MeshFix", peer_pymeshfix_repair)]),
]


# ---- driver -----------------------------------------------------------------------------------------

def run_peer(peer, inp, ours):
    try:
        return peer(inp, ours)
    except ImportError as missing:
        return Cell(float("nan"), float("nan"), float("nan"), f"not available ({missing})")


def main(names, row_words=None):
    rows = [row for row in ROWS if not row_words or any(word in row.name for word in row_words)]
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; "
          "one run per cell, single thread, rates per processor second")
    for name in names:
        start = time.perf_counter()
        inp = load_input(name)
        print(f"\n== {name} x{4 ** SUBDIVISIONS}: {len(inp.vertices)} vertices, {len(inp.faces)} faces "
              f"(prepared in {time.perf_counter() - start:.1f} s)")
        for row in rows:
            ours = row.ours(inp)
            print(f"{row.name:<24} {'ombrix':<20} {ours.seconds:7.3f} s cpu {ours.wall:7.3f} s wall "
                  f"{ours.rate / 1e6:7.2f} M {row.unit}  {ours.note}")
            for label, peer in row.peers:
                cell = run_peer(peer, inp, ours)
                ratio = ours.rate / cell.rate if cell.rate == cell.rate and cell.rate > 0 else float("nan")
                print(f"{'':<24} {label:<20} {cell.seconds:7.3f} s cpu {cell.wall:7.3f} s wall "
                      f"{cell.rate / 1e6:7.2f} M   ombrix/peer {ratio:6.2f}x  {cell.note}")


if __name__ == "__main__":
    options = [a for a in sys.argv[1:] if a.startswith("--rows=")]
    names = [a for a in sys.argv[1:] if not a.startswith("--")]
    main(names or DEFAULT_INPUTS, options[-1].split("=", 1)[1].split(",") if options else None)
