"""Reading and writing large mesh files, with trimesh and Open3D timed side by side.

Builds a large mesh itself: the largest meshes of the shared corpus are midpoint-subdivided until they
have one to two million triangles (armadillo: 1.38 M, turbine blade: 0.8 M). Each is written by ombrix
in every format (OBJ, OFF, ASCII and binary PLY, ASCII and binary STL) into a temporary folder; then
every file is read and written again by ombrix, by trimesh and by Open3D in this process, one thread
each, best of --repeat runs. The readers of the three libraries do the same job: an indexed format
keeps its vertex list, STL is welded into shared vertices (trimesh merges vertices while loading STL,
Open3D is followed by remove_duplicated_vertices). Printed per format and direction: our MB/s and
million triangles per second, the peers' times and the ratios peer time / our time (above 1: we are
faster).

Usage: .venv/bin/python bench/bench_io.py [--mesh NAME ...] [--repeat N] [--no-peers]
       .venv/bin/python bench/bench_io.py --footprint [--repeat N]
Peers: pip install -r bench/requirements.txt

--footprint reads every format of the subdivided armadillo (1.38 M and 5.5 M triangles) and turbine
blade (0.8 M) in a fresh process each and prints ombrix's read time (least CPU time of the runs) and
its peak memory above the process before the read, beside the size of the mesh it returns.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix  # noqa: E402
from bench_common import subdivide, write_binary_ply  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
SHARED = ROOT.parent / "shared" / "meshes"
# name -> rounds of subdivision (x4 triangles each)
MESHES = {"armadillo_86k.obj": 2, "turbineblade_200k.ply": 1}
FORMATS = [  # (label, extension, binary_mode)
    ("OBJ", "obj", False), ("OFF", "off", False), ("PLY ascii", "ply", False), ("PLY binary", "ply", True),
    ("STL ascii", "stl", False), ("STL binary", "stl", True),
]
GOALS = {  # read goals of the library, MB/s or triangles/s
    "OBJ": ("MB/s", 300), "OFF": ("MB/s", 300), "PLY ascii": ("MB/s", 300), "STL ascii": ("MB/s", 300),
    "PLY binary": ("MB/s", 1000), "STL binary": ("Mtri/s", 10),
}


def best_time(action, repeat):
    """Least CPU time of the process over the runs: on a machine shared with other work the wall
    clock mostly measures the neighbours. Every library runs on one thread here."""
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None  # the previous result is freed outside the timed region
        start = time.process_time()
        result = action()
        best = min(best, time.process_time() - start)
    return best, result


def peers():
    found = {}
    try:
        import trimesh
        found["trimesh"] = trimesh
    except ImportError:
        pass
    try:
        import open3d
        open3d.utility.set_verbosity_level(open3d.utility.VerbosityLevel.Error)
        found["open3d"] = open3d
    except ImportError:
        pass
    return found


def trimesh_read(trimesh, path, ext):
    # process=True merges vertices, which only STL needs; the indexed formats keep their vertex list.
    mesh = trimesh.load(path, force="mesh", process=(ext == "stl"))
    return len(mesh.faces)


def trimesh_write(trimesh, mesh, path, ext, binary):
    mesh._cache.clear()  # face normals are computed by every write, as ours are
    if ext == "ply":
        data = trimesh.exchange.ply.export_ply(mesh, encoding="binary" if binary else "ascii", include_attributes=False)
    elif ext == "stl":
        data = trimesh.exchange.stl.export_stl(mesh) if binary else trimesh.exchange.stl.export_stl_ascii(mesh)
    elif ext == "obj":
        data = trimesh.exchange.obj.export_obj(mesh, include_normals=False, include_color=False,
                                               include_texture=False, digits=10)
    else:
        data = trimesh.exchange.off.export_off(mesh, digits=10)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def open3d_read(o3d, path, ext):
    mesh = o3d.io.read_triangle_mesh(path)
    if ext == "stl":
        mesh = mesh.remove_duplicated_vertices()
    return len(mesh.triangles)


def open3d_write(o3d, mesh, path, binary):
    if path.endswith(".stl"):
        mesh.compute_triangle_normals()  # its STL writer needs them; ours computes them too
    ok = o3d.io.write_triangle_mesh(path, mesh, write_ascii=not binary, compressed=False,
                                    write_vertex_normals=False, write_vertex_colors=False,
                                    write_triangle_uvs=False)
    assert ok, path


# Run in a child process per file, so that each read's memory peak is its own.
FOOTPRINT_CHILD = """
import hashlib, json, sys, time
import ombrix

def high_water_kb():  # this process's own peak (ru_maxrss would carry the parent's over exec)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

path, repeat = sys.argv[1], int(sys.argv[2])
before = high_water_kb()
best = best_wall = float("inf")
for run in range(repeat):
    start, wall_start = time.process_time(), time.perf_counter()
    mesh = ombrix.IO.ReadMeshFile(path)
    best = min(best, time.process_time() - start)
    best_wall = min(best_wall, time.perf_counter() - wall_start)
    if run == 0:
        peak = high_water_kb()
    if run + 1 < repeat:
        del mesh
nv, nf = mesh.NumVertices(), mesh.NumFaces()
digest = hashlib.sha1(mesh.VertexArray().tobytes() + mesh.FaceArray().tobytes()).hexdigest()
print(json.dumps({"seconds": best, "wall": best_wall, "peak_mb": (peak - before) / 1024, "vertices": nv, "faces": nf,
                  "mesh_mb": (24 * nv + 4 * nv + 24 * nf) / 2**20, "digest": digest}))
"""


def footprint(repeat):
    """Read time and memory peak of every format, in a fresh process per file (Linux: reads
    /proc/self/status), on one thread (OMBRIX_THREADS=1) and on every core: wall times of both, their
    ratio, and a check that both read the same mesh."""
    cases = [("armadillo_86k.obj", 2), ("armadillo_86k.obj", 3), ("turbineblade_200k.ply", 1)]
    print(f"{'mesh':<28}{'format':<21}{'MB':>8}{'read s':>9}{'MB/s':>8}{'peak MB':>9}{'mesh MB':>9}{'peak/mesh':>10}"
          f"{'wall 1t':>9}{'wall all':>9}{'x':>6}")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        for name, rounds in cases:
            seed = ombrix.IO.ReadMeshFile(str(SHARED / name))
            v = np.array(seed.Positions())
            f = np.array([seed.FVertices(i) for i in range(seed.NumFaces())], dtype=np.int64)
            for _ in range(rounds):
                v, f = subdivide(v, f)
            write_binary_ply(folder / "seed.ply", v, f, "float")
            mesh = ombrix.IO.ReadMeshFile(str(folder / "seed.ply"))
            del v, f
            label_mesh = f"{name.split('_')[0]} x{4 ** rounds} ({mesh.NumFaces() / 1e6:.2f} M)"
            # Files written by ombrix list their vertices in order of first use; the seed, as another
            # program wrote it, does not, which makes the reader reorder them.
            for label, ext, binary in FORMATS + [("PLY bin, other order", "ply", None)]:
                path = str(folder / f"m.{ext}")
                if binary is None:
                    os.replace(folder / "seed.ply", path)
                else:
                    ombrix.IO.WriteMeshFile(mesh, path, binary)
                size_mb = os.path.getsize(path) / 1e6
                runs = []
                for threads in ("1", ""):  # "": the default, every core
                    env = dict(os.environ, OMBRIX_THREADS=threads)
                    out = subprocess.run([sys.executable, "-c", FOOTPRINT_CHILD, path, str(repeat)], check=True,
                                         capture_output=True, text=True, env=env).stdout
                    runs.append(json.loads(out))
                one, r = runs
                assert r["faces"] == mesh.NumFaces(), (label, r)
                assert r["digest"] == one["digest"], (label, "the thread count changed the mesh")
                print(f"{label_mesh:<28}{label:<21}{size_mb:>8.1f}{r['seconds']:>9.3f}{size_mb / r['seconds']:>8.0f}"
                      f"{r['peak_mb']:>9.0f}{r['mesh_mb']:>9.0f}{r['peak_mb'] / r['mesh_mb']:>10.2f}"
                      f"{one['wall']:>9.3f}{r['wall']:>9.3f}{one['wall'] / r['wall']:>6.2f}", flush=True)
                os.remove(path)
            del mesh


def crowded_stl(repeat):
    """Binary STL of meshes whose vertices all sit on three points: every vertex after the first at
    a point is nudged one float further along the same chain, so the writer must not walk each
    chain from its start again (that made 16,000 faces take 13 s)."""
    with tempfile.TemporaryDirectory() as folder:
        for faces in (4000, 16000, 64000):
            mesh = ombrix.Trimesh([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]] * faces)
            path = str(Path(folder) / "crowd.stl")
            t, _ = best_time(lambda: ombrix.IO.WriteMeshFile(mesh, path), repeat)
            print(f"binary STL write, {faces:,} faces on 3 points: {t:.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", nargs="*", default=list(MESHES), choices=list(MESHES))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--footprint", action="store_true")
    args = parser.parse_args()
    if args.footprint:
        crowded_stl(args.repeat)
        footprint(args.repeat)
        return
    others = {} if args.no_peers else peers()
    print("peers:", ", ".join(f"{k} {getattr(m, '__version__', '?')}" for k, m in others.items()) or "none")
    print(f"least CPU time of {args.repeat} runs, one thread; ratio = peer time / ombrix time\n")

    for name in args.mesh:
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            seed = ombrix.IO.ReadMeshFile(str(SHARED / name))
            v = np.array(seed.Positions())
            f = np.array([seed.FVertices(i) for i in range(seed.NumFaces())], dtype=np.int64)
            for _ in range(MESHES[name]):
                v, f = subdivide(v, f)
            write_binary_ply(folder / "seed.ply", v, f, "float")
            mesh = ombrix.IO.ReadMeshFile(str(folder / "seed.ply"))
            n_tri = mesh.NumFaces()
            print(f"== {name} subdivided: {mesh.NumVertices():,} vertices, {n_tri:,} triangles")

            peer_meshes = {}
            if "trimesh" in others:
                peer_meshes["trimesh"] = others["trimesh"].Trimesh(v, f, process=False)
            if "open3d" in others:
                o3d = others["open3d"]
                peer_meshes["open3d"] = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v),
                                                                  o3d.utility.Vector3iVector(f.astype(np.int32)))

            header = f"{'format':<11}{'dir':<6}{'MB':>8}{'ombrix s':>10}{'MB/s':>9}{'Mtri/s':>8}{'goal':>14}"
            for peer in others:
                header += f"{peer + ' s':>13}{'ratio':>7}"
            print(header)
            notes = []
            for label, ext, binary in FORMATS:
                path = str(folder / f"mesh_{label.replace(' ', '_')}.{ext}")
                # Write (this also produces the file every reader then reads).
                t_write, _ = best_time(lambda: ombrix.IO.WriteMeshFile(mesh, path, binary), args.repeat)
                size_mb = os.path.getsize(path) / 1e6
                t_read, back = best_time(lambda: ombrix.IO.ReadMeshFile(path), args.repeat)
                assert back.NumFaces() == n_tri, (label, back.NumFaces())
                for direction, t in (("read", t_read), ("write", t_write)):
                    unit, goal = GOALS[label]
                    rate = size_mb / t if unit == "MB/s" else n_tri / t / 1e6
                    goal_text = f"{goal} {unit} {'ok' if rate >= goal else 'MISS'}" if direction == "read" else ""
                    line = f"{label:<11}{direction:<6}{size_mb:>8.1f}{t:>10.3f}{size_mb / t:>9.0f}{n_tri / t / 1e6:>8.2f}{goal_text:>14}"
                    for peer, module in others.items():
                        peer_path = str(folder / f"{peer}_{label.replace(' ', '_')}.{ext}")
                        try:
                            if direction == "read":
                                tp, count = best_time(
                                    (lambda: trimesh_read(module, path, ext)) if peer == "trimesh"
                                    else (lambda: open3d_read(module, path, ext)), args.repeat)
                                assert count == n_tri, (peer, label, count)
                            else:
                                tp, _ = best_time(
                                    (lambda: trimesh_write(module, peer_meshes[peer], peer_path, ext, binary))
                                    if peer == "trimesh"
                                    else (lambda: open3d_write(module, peer_meshes[peer], peer_path, binary)),
                                    args.repeat)
                            line += f"{tp:>13.3f}{tp / t:>7.1f}"
                        except Exception as error:  # a peer that cannot do this format
                            line += f"{'n/a':>13}{'':>7}"
                            text = re.sub(r"\x1b\[[0-9;]*m", "", str(error)).strip().splitlines()[-1][-90:]
                            notes.append(f"{peer} {label} {direction}: {text}")
                    print(line, flush=True)
                os.remove(path)
            for note in dict.fromkeys(notes):
                print("  n/a:", note)
            print()


if __name__ == "__main__":
    main()
