"""Timing of the Processing algorithms on large meshes, side by side with peer libraries.

Inputs are the largest OBJ meshes of ../shared/meshes, each split 1 -> 4 at its edge midpoints twice
(16 times the faces, 1.6 to 2 million). Every row times ombrix once per input and then the peers on the
same input, matched to the same amount of work where the call has a target, and prints throughputs and
the ratio ombrix / peer. Single thread, one run per cell: on a shared machine expect some noise.

Rows are plain entries of ROWS; add one by appending a Row.

Usage: .venv/bin/python bench/bench_processing.py [mesh names ...]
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

REPO_ROOT = Path(__file__).resolve().parents[1]
SHARED_MESHES = REPO_ROOT.parent / "shared" / "meshes"
DEFAULT_INPUTS = ["nefertiti_100k.obj", "ogre_124k.obj"]
SUBDIVISIONS = 2


# ---- inputs -----------------------------------------------------------------------------------------

def read_obj(path):
    """Vertices and triangles of an OBJ file (v and f lines; polygons fan-split)."""
    vertices, faces = [], []
    with open(path) as lines:
        for line in lines:
            if line.startswith("v "):
                vertices.append(line.split()[1:4])
            elif line.startswith("f "):
                ids = [int(t.split("/")[0]) for t in line.split()[1:]]
                ids = [i - 1 if i > 0 else len(vertices) + i for i in ids]
                faces += [(ids[0], ids[k], ids[k + 1]) for k in range(1, len(ids) - 1)]
    return np.array(vertices, dtype=np.float64), np.array(faces, dtype=np.int64)


def drop_unused(vertices, faces):
    used = np.unique(faces)
    remap = np.full(len(vertices), -1, dtype=np.int64)
    remap[used] = np.arange(len(used))
    return vertices[used], remap[faces]


def subdivide(vertices, faces):
    """Splits every triangle into four at its edge midpoints; shared edges share their midpoint."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys = np.sort(edges, axis=1)
    unique, inverse = np.unique(keys, axis=0, return_inverse=True)
    mids = len(vertices) + inverse.reshape(3, -1)  # midpoint ids of edges 01, 12, 20 per face
    vertices = np.vstack([vertices, 0.5 * (vertices[unique[:, 0]] + vertices[unique[:, 1]])])
    a, b, c = faces.T
    m01, m12, m20 = mids
    # The four children of a face stay next to each other, as a mesher would store them.
    children = [np.stack(t, axis=1) for t in ((a, m01, m20), (m01, b, m12), (m20, m12, c), (m01, m12, m20))]
    return vertices, np.stack(children, axis=1).reshape(-1, 3)


def write_binary_ply(path, vertices, faces):
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(vertices)}\nproperty double x\nproperty double y\nproperty double z\n"
              f"element face {len(faces)}\nproperty list uchar int vertex_indices\nend_header\n")
    records = np.empty(len(faces), dtype=[("n", "u1"), ("ids", "<i4", (3,))])
    records["n"], records["ids"] = 3, faces
    with open(path, "wb") as out:
        out.write(header.encode("ascii"))
        out.write(vertices.astype("<f8").tobytes())
        out.write(records.tobytes())


def to_ombrix(vertices, faces):
    """Builds the mesh through the PLY reader when the module has one, else from a point list."""
    if hasattr(ombrix, "IO"):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "input.ply")
            write_binary_ply(path, vertices, faces)
            mesh = ombrix.IO.ReadMeshFile(path)
        if mesh.NumFaces() == len(faces):
            return mesh
    entries, seen = [], {}
    for v in faces.ravel().tolist():
        if v in seen:
            entries.append(seen[v])
        else:
            seen[v] = len(seen)
            entries.append(vertices[v])
    return ombrix.Trimesh(entries)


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

ROWS: list[Row] = [
    Row("Decimate (to 10%)", "faces removed/s", ours_decimate, QUADRIC_PEERS),
    Row("Simplify (ratio 0.05)", "faces removed/s", ours_simplify, QUADRIC_PEERS),
    Row("TaubinSmoothing", "vertex-iterations/s", ours_taubin, [("open3d taubin", peer_open3d_taubin)]),
]


# ---- driver -----------------------------------------------------------------------------------------

def run_peer(peer, inp, ours):
    try:
        return peer(inp, ours)
    except ImportError as missing:
        return Cell(float("nan"), float("nan"), float("nan"), f"not available ({missing})")


def main(names):
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; "
          "one run per cell, single thread, rates per processor second")
    for name in names:
        start = time.perf_counter()
        inp = load_input(name)
        print(f"\n== {name} x{4 ** SUBDIVISIONS}: {len(inp.vertices)} vertices, {len(inp.faces)} faces "
              f"(prepared in {time.perf_counter() - start:.1f} s)")
        for row in ROWS:
            ours = row.ours(inp)
            print(f"{row.name:<24} {'ombrix':<20} {ours.seconds:7.3f} s cpu {ours.wall:7.3f} s wall "
                  f"{ours.rate / 1e6:7.2f} M {row.unit}  {ours.note}")
            for label, peer in row.peers:
                cell = run_peer(peer, inp, ours)
                ratio = ours.rate / cell.rate if cell.rate == cell.rate and cell.rate > 0 else float("nan")
                print(f"{'':<24} {label:<20} {cell.seconds:7.3f} s cpu {cell.wall:7.3f} s wall "
                      f"{cell.rate / 1e6:7.2f} M   ombrix/peer {ratio:6.2f}x  {cell.note}")


if __name__ == "__main__":
    main(sys.argv[1:] or DEFAULT_INPUTS)
