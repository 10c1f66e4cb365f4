"""Booleans of two offset spheres, side by side with manifold3d.

Two UV spheres of about 8 k, 33 k and 131 k triangles each, the second moved by (0.3, 0.2, 0.1) of the
radius and turned a little, so that their surfaces cross in general position. Per size and operation
(union, difference): CPU seconds of the call (best of --repeat runs; both libraries are measured inside
a fresh process, so the CPU time of every thread they start is counted), the growth of the process's
peak resident memory during the call, the ratio of the CPU times (manifold3d / ombrix, above 1 means
ombrix is faster) and the relative difference of the two results' volumes. The conversion of the
inputs into each library's mesh type is not timed.

Usage: .venv/bin/python bench/bench_boolean.py [--repeat N] [--sizes 0 1 2] [--no-peers]
Peer: pip install manifold3d
"""

import argparse
import math
import multiprocessing
import os
import resource
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix  # noqa: E402

SIZES = [(128, 32), (256, 64), (512, 128)]  # slices, stacks: 7,936 / 32,256 / 130,048 triangles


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


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_ombrix(size, operation, repeat, queue):
    a = ombrix.Trimesh.FromArrays(*sphere_arrays(*SIZES[size]))
    b = ombrix.Trimesh.FromArrays(*sphere_arrays(*SIZES[size], rotation=turn(0.05, 0.03), offset=(0.3, 0.2, 0.1)))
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

    a = make(*sphere_arrays(*SIZES[size]))
    b = make(*sphere_arrays(*SIZES[size], rotation=turn(0.05, 0.03), offset=(0.3, 0.2, 0.1)))
    before = peak_kib()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        result = a + b if operation == "union" else a - b
        count = result.num_tri()  # the operation is lazy: asking for the triangles runs it
        times.append(time.process_time() - start)
    queue.put((min(times), peak_kib() - before, result.volume(), count, True))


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
    for size in args.sizes:
        triangles = 2 * SIZES[size][0] * (SIZES[size][1] - 1)
        for operation in ["union", "difference"]:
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


if __name__ == "__main__":
    main()
