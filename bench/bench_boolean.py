"""Booleans of two offset spheres, side by side with manifold3d.

Two UV spheres of about 8 k, 33 k and 131 k triangles each, the second moved by (0.3, 0.2, 0.1) of the
radius and turned a little, so that their surfaces cross in general position. Per size and operation
(union, difference): CPU seconds of the call (best of --repeat runs; both libraries are measured inside
a fresh process, so the CPU time of every thread they start is counted), the growth of the process's
peak resident memory during the call, the ratio of the CPU times (manifold3d / ombrix, above 1 means
ombrix is faster) and the relative difference of the two results' volumes. The conversion of the
inputs into each library's mesh type is not timed.

Then the 86 k-triangle armadillo minus a copy of itself turned by (0.2, 0.3) rad and moved by a tenth
of its size (same columns), and, with --torture, the torture set: each case's CPU seconds, whether the
result is a valid solid (closed, manifold, oriented, positive volume; crossings are not counted where
the inputs lie a hair apart) and the relative error of the volume algebra where it applies.

Usage: .venv/bin/python bench/bench_boolean.py [--repeat N] [--sizes 0 1 2] [--no-peers] [--torture]
Peer: pip install manifold3d

Measured (loaded two-core machine, load 6-7, CPU s, best of 3; ratio = manifold3d / ombrix):
  spheres 8 k: union 0.040-0.043 (manifold3d 0.017-0.021, 0.43-0.48x), difference 0.040-0.042 (0.41-0.43x)
  spheres 32 k: union 0.12-0.14 (0.056-0.076, 0.46-0.54x), difference 0.12-0.19 (0.052-0.076, 0.39-0.43x)
  spheres 130 k: union 0.44-0.55 (0.19-0.30, 0.43-0.55x), difference 0.50-0.54 (0.18-0.27, 0.37-0.51x)
  armadillo 86 k minus its moved copy: 0.37-0.39 in a C++ driver, 0.47-0.48 here (0.126-0.170, 0.26-0.36x).
  Peak memory growth of the call (ru_maxrss in a fresh process): 8.6 / 27 / 77 MiB on the union of the
  spheres against manifold3d's 3.1 / 10 / 34 MiB (2.3-2.8x), the armadillo 52-58 MiB against 24 MiB (2.2x).
  Before: 0.31-0.48x, armadillo 0.49-0.53 s (0.28-0.30x), peak memory 3.5-4.7x; the crossing check of
  the inputs alone took half the armadillo's time. BooleanMany unites or intersects more than two
  solids in one pass (20 overlapping spheres of 4 k triangles: 0.45 s, round by round 0.38 s).
  Torture set (last run before this change): the box stacks, and every shared closed mesh united with
  itself and against copies moved by 3 %, turned by 0.2 rad and by 1e-9 rad, keep the volume algebra
  to 2e-14 and are closed, manifold and oriented; Health's tolerance still finds crossing or zero-area
  slivers in a few results (the quad knot and the rocker arm against copies turned by 1e-9 rad, the
  platonic shelf turned by 0.2 rad, the screwdriver moved by 3 %, the sphere drilled by 1,000
  cylinders, 3.3 s: closed and manifold, 11 pairs Health calls crossing, one zero-area face).
"""

import argparse
import math
import multiprocessing
import os
import pathlib
import resource
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix  # noqa: E402

SIZES = [(128, 32), (256, 64), (512, 128)]  # slices, stacks: 7,936 / 32,256 / 130,048 triangles
MESHES = pathlib.Path(__file__).resolve().parents[2] / "shared" / "meshes"
ARMADILLO = "armadillo"  # the size name of the armadillo row


def sphere_arrays(slices, stacks, rotation=None, offset=(0.0, 0.0, 0.0)):
    """Vertices and faces of a unit UV sphere, optionally turned and moved."""
    points = [[0.0, 0.0, 1.0], [0.0, 0.0, -1.0]]
    for j in range(1, stacks):
        t = math.pi * j / stacks
        for i in range(slices):
            u = 2 * math.pi * i / slices
            points.append([math.sin(t) * math.cos(u), math.sin(t) * math.sin(u), math.cos(t)])
    vertices = np.asarray(points)
    if rotation is not None:
        vertices = vertices @ np.asarray(rotation).T
    vertices = vertices + np.asarray(offset)

    def ring(j, i):
        return 2 + (j - 1) * slices + i % slices

    faces = [(0, ring(1, i), ring(1, i + 1)) for i in range(slices)]
    for j in range(1, stacks - 1):
        for i in range(slices):
            faces += [(ring(j, i), ring(j + 1, i), ring(j + 1, i + 1)), (ring(j, i), ring(j + 1, i + 1), ring(j, i + 1))]
    faces += [(1, ring(stacks - 1, i + 1), ring(stacks - 1, i)) for i in range(slices)]
    return vertices, np.asarray(faces, dtype=np.int64)


def turn(a, b):
    ca, sa, cb, sb = math.cos(a), math.sin(a), math.cos(b), math.sin(b)
    return np.array([[1, 0, 0], [0, ca, -sa], [0, sa, ca]]) @ np.array([[cb, 0, sb], [0, 1, 0], [-sb, 0, cb]])


def armadillo_arrays(moved):
    """The armadillo's vertices and faces; moved: turned about its centre and shifted by a tenth of its size."""
    mesh = ombrix.IO.ReadMeshFile(str(MESHES / "armadillo_86k.obj"))
    vertices = np.asarray(mesh.Positions())
    faces = np.asarray([mesh.FVertices(f) for f in range(mesh.NumFaces())], dtype=np.int64)
    if moved:
        lo, hi = vertices.min(axis=0), vertices.max(axis=0)
        centre = (lo + hi) / 2
        vertices = (vertices - centre) @ turn(0.2, 0.3).T + centre + 0.1 * (hi - lo)
    return vertices, faces


def inputs(size):
    if size == ARMADILLO:
        return armadillo_arrays(False), armadillo_arrays(True)
    return sphere_arrays(*SIZES[size]), sphere_arrays(*SIZES[size], rotation=turn(0.05, 0.03), offset=(0.3, 0.2, 0.1))


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_ombrix(size, operation, repeat, queue):
    first, second = inputs(size)
    a, b = ombrix.Trimesh.FromArrays(*first), ombrix.Trimesh.FromArrays(*second)
    before = peak_kib()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        result = ombrix.Processing.Boolean(a, b, operation)
        times.append(time.process_time() - start)
    health = ombrix.Processing.Health(result)
    queue.put((min(times), peak_kib() - before, health["volume"], result.NumFaces(),
               health["closed"] and health["nonmanifold_edges"] == 0))


def run_manifold(size, operation, repeat, queue):
    import manifold3d

    def make(vertices, faces):
        mesh = manifold3d.Mesh(vert_properties=vertices.astype(np.float32), tri_verts=faces.astype(np.uint32))
        return manifold3d.Manifold(mesh)

    first, second = inputs(size)
    a, b = make(*first), make(*second)
    before = peak_kib()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        result = a + b if operation == "union" else a - b
        count = result.num_tri()  # the operation is lazy: asking for the triangles runs it
        times.append(time.process_time() - start)
    queue.put((min(times), peak_kib() - before, result.volume(), count, True))


def solid_ok(mesh, crossings=True):
    if mesh.NumFaces() == 0:
        return True
    h = ombrix.Processing.Health(mesh)
    return (h["closed"] and h["oriented"] and h["nonmanifold_edges"] == 0 and h["nonmanifold_vertices"] == 0
            and h["volume"] > 0 and (not crossings or h["self_intersecting_pairs"] == 0))


def volume_of(mesh):
    return 0.0 if mesh.NumFaces() == 0 else ombrix.Processing.Health(mesh)["volume"]


def box_mesh(lo, hi):
    corners = np.array([[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]]
                        for i in range(8)])
    faces = np.array([(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
                      (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)])
    return ombrix.Trimesh.FromArrays(corners, faces)


def cylinder_mesh(centre, axis, radius, length, sides=12):
    """A closed prism of `sides` sides around the axis through centre."""
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    u = np.cross(axis, [1.0, 0, 0] if abs(axis[0]) < 0.9 else [0, 1.0, 0])
    u /= np.linalg.norm(u)
    v = np.cross(axis, u)
    ring = [radius * (math.cos(2 * math.pi * i / sides) * u + math.sin(2 * math.pi * i / sides) * v)
            for i in range(sides)]
    ends = [np.asarray(centre) - 0.5 * length * axis, np.asarray(centre) + 0.5 * length * axis]
    points = [ends[0] + r for r in ring] + [ends[1] + r for r in ring] + ends
    faces = []
    for i in range(sides):
        j = (i + 1) % sides
        faces += [(i, j, sides + j), (i, sides + j, sides + i), (2 * sides, j, i), (2 * sides + 1, sides + i, sides + j)]
    return ombrix.Trimesh.FromArrays(np.asarray(points), np.asarray(faces))


def moved_mesh(mesh, rotation, offset):
    vertices = np.asarray(mesh.Positions())
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    centre = (lo + hi) / 2
    vertices = (vertices - centre) @ np.asarray(rotation).T + centre + np.asarray(offset) * (hi - lo)
    faces = np.asarray([mesh.FVertices(f) for f in range(mesh.NumFaces())], dtype=np.int64)
    return ombrix.Trimesh.FromArrays(vertices, faces)


def closed_shared_meshes():
    """The meshes of the shared corpus that bound a solid as they are."""
    found = []
    for path in sorted(MESHES.iterdir()):
        if path.suffix.lower() not in {".obj", ".off", ".ply", ".stl"}:
            continue
        try:
            mesh = ombrix.IO.ReadMeshFile(str(path))
        except Exception:  # noqa: BLE001 - unreadable or empty files are not solids
            continue
        if mesh.NumFaces() > 0 and ombrix.Processing.Health(mesh)["printable"]:
            found.append((path.name, mesh))
    return found


def torture():
    print()
    print(f"{'torture case':<48} {'CPU s':>8} {'valid':>5} {'volume error':>12}")
    P = ombrix.Processing

    def report(name, call, crossings=True, expected=None):
        start = time.process_time()
        result = call()
        seconds = time.process_time() - start
        error = "" if expected is None else f"{abs(volume_of(result) - expected) / max(expected, 1e-300):>12.1e}"
        print(f"{name:<48} {seconds:>8.3f} {'yes' if solid_ok(result, crossings) else 'NO':>5} {error}")

    stack = [box_mesh((i, j, k), (i + 1, j + 1, k + 1)) for i in range(6) for j in range(6) for k in range(6)]
    report("union of a 6x6x6 stack of unit boxes", lambda: P.BooleanMany(stack, "union"), expected=216.0)
    shifted = [box_mesh((i * 0.5, 0, 0), (i * 0.5 + 1, 1, 1)) for i in range(40)]
    report("union of 40 boxes overlapping by half", lambda: P.BooleanMany(shifted, "union"), expected=20.5)
    slices, stacks = SIZES[1]
    sphere = ombrix.Trimesh.FromArrays(*sphere_arrays(slices, stacks))
    # Short holes drilled radially all over the surface, a few of them meeting.
    rng = np.random.default_rng(7)
    cylinders = []
    for _ in range(1000):
        direction = rng.normal(size=3)
        direction /= np.linalg.norm(direction)
        cylinders.append(cylinder_mesh(direction, direction + 0.05 * rng.normal(size=3), 0.02, 0.3))
    report("sphere (32 k) minus 1,000 small cylinders", lambda: P.BooleanMany([sphere] + cylinders, "difference"))
    placements = {
        "moved by 3 %": (np.eye(3), (0.03, 0.02, 0.01)),
        "turned by 0.2 rad": (turn(0.2, 0.1), (0, 0, 0)),
        "turned by 1e-9 rad": (turn(1e-9, 0.0), (0, 0, 0)),
    }
    for name, mesh in closed_shared_meshes():
        a_volume = volume_of(mesh)
        report(f"{name} united with itself", lambda: P.Union(mesh, mesh), expected=a_volume)
        for label, (rotation, offset) in placements.items():
            other = moved_mesh(mesh, rotation, offset)
            hair = "1e-9" in label
            results = {}

            def run_all():
                for op in ["union", "intersection", "difference"]:
                    results[op] = P.Boolean(mesh, other, op)
                return results["union"]

            start = time.process_time()
            run_all()
            seconds = time.process_time() - start
            vu, vi, vd = (volume_of(results[op]) for op in ["union", "intersection", "difference"])
            algebra = max(abs(vu + vi - a_volume - volume_of(other)), abs(vd - (a_volume - vi))) / a_volume
            valid = all(solid_ok(r, crossings=not hair) for r in results.values())
            print(f"{name + ' vs ' + label + ' (3 ops)':<48} {seconds:>8.3f} {'yes' if valid else 'NO':>5} "
                  f"{algebra:>12.1e}")


def measure(target, size, operation, repeat):
    """Runs target in a fresh process, so that its peak memory and threads are its own."""
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    process = context.Process(target=target, args=(size, operation, repeat, queue))
    process.start()
    result = queue.get()
    process.join()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="*", default=[0, 1, 2])
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--torture", action="store_true", help="also run the torture set")
    args = parser.parse_args()
    peers = not args.no_peers
    if peers:
        try:
            import manifold3d  # noqa: F401
        except ImportError:
            print("manifold3d is not installed; measuring ombrix alone")
            peers = False
    print(f"{'triangles':>10} {'operation':>12} {'ombrix s':>9} {'MiB':>6} {'manifold s':>10} {'MiB':>6} "
          f"{'ratio':>6} {'volume diff':>11} {'valid':>5}")
    rows = [(size, op) for size in args.sizes for op in ["union", "difference"]] + [(ARMADILLO, "difference")]
    for size, operation in rows:
        triangles = 86482 if size == ARMADILLO else 2 * SIZES[size][0] * (SIZES[size][1] - 1)
        ours = measure(run_ombrix, size, operation, args.repeat)
        row = f"{triangles:>10} {operation:>12} {ours[0]:>9.4f} {ours[1] / 1024:>6.1f}"
        if peers:
            theirs = measure(run_manifold, size, operation, args.repeat)
            ratio = theirs[0] / ours[0] if ours[0] > 0 else float("inf")
            diff = abs(ours[2] - theirs[2]) / theirs[2] if ours[2] else float("nan")
            row += f" {theirs[0]:>10.4f} {theirs[1] / 1024:>6.1f} {ratio:>6.2f} {diff:>11.2e}"
        else:
            row += " " * 37
        print(row + f" {'yes' if ours[4] else 'NO':>5}")
    if args.torture:
        torture()

if __name__ == "__main__":
    main()
