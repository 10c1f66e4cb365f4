"""Rays, inside tests, signed-distance grids, sampling, curvature and remeshing, with Open3D and trimesh
side by side in one run. Every library runs on one thread and is timed in CPU seconds of this process, so
the rates are per CPU second; the last lines time ours on every core against one.

Usage: .venv/bin/python bench/bench_queries.py [--rays N] [--mesh PATH]
(Open3D and trimesh are optional: pip install -r bench/requirements.txt into the venv for the comparison;
Open3D needs libusb-1.0-0 from Debian, trimesh's rays need rtree.)

Last run here (armadillo 86k, one thread, OMBRIX_THREADS=1, a 2-core machine shared with other work, load
about 7; the ray lines from separate runs of rays only, as the full run shared the cores with a build and
gave 0.36x / 0.66x):
  incoherent rays         1.3-2.1 M/s  Open3D 2.5-3.5 M/s (0.50-0.61x; 0.50-0.56x on nefertiti)
  camera rays 1000x1000   7.3-8.8 M/s  Open3D 11.2-11.3 M/s (0.65-0.78x, same on nefertiti)
Earlier run (same machine, before the eight-wide nodes):
  incoherent rays         1.56 M/s   Open3D 3.15 M/s (0.50x)   trimesh 34/s; hit sets agree 100 %
  camera rays 1000x1000   7.59 M/s   Open3D 8.69 M/s (0.87x; 0.69-0.74x in other runs, Open3D at 10.6-11.6)
  every crossing          0.92 M rays/s, parity wrong for 0 of 200,000 rays (against Contains)
  Contains                11.1 M/s   Open3D 2.93 M/s (3.80x); answers agree 100 % (closed mesh)
  SDF grid 64^3           226 k/s    Open3D 106 k/s (2.14x)
  SampleSurface           19.1 M/s   Open3D 4.01 M/s (4.78x), trimesh 3.12 M/s (6.14x)
  SampleSurfaceEven       53 k/s at 5 k points (Open3D 39 k/s), 38 k/s at 50 k; exactly the count;
                          mean closest spacing 0.781 of ideal (Open3D 0.782), least 0.68
  curvatures              2.0 M vertices/s (values); values and directions together about 1.08 M/s
  IsotropicRemesh         nefertiti 100k to its mean edge, 5 rounds: 1.24 CPU s, smallest angle 31.8 deg,
                          Hausdorff 0.306 % of the diagonal, 89 k faces. The error sits where faces
                          span a crease of the scan (the base's rim, folds of the crown). With
                          feature_angle=30 the creases are kept (split along themselves, never flipped
                          or collapsed across, their vertices sliding along them, corners fixed):
                          0.139 %, 1.59 CPU s, but the scan's many short, noisy creases leave 1,691 faces
                          under 30 deg (smallest 0.0; locking every crease vertex, as before, left
                          10,074 and 0.123 %). A last pass now collapses the short edge facing a sharp
                          corner where the faces around stay within a tenth of an edge of the input, or
                          flips: 1,257 under 30 deg, 0.139 % unchanged, 2.4 CPU s on a loaded machine
                          (allowing a fifth of an edge: 782 and 0.158 %; unlimited: 678 and 0.232 %:
                          most sharp faces sit on a bend that merging their corners cuts off). 45 deg: 0.184 %, 1.40 s. Tried and left out: shortening
                          edges where the input bends (0.112 %, but 16.8 deg and twice the time);
                          freeing the corners of faces still under 30 deg for three more rounds (20.2 deg
                          at 40 deg creases, but 0.275 %, and fandisk's true creases cut: 0.64 %)
  every core vs one       1.04x for rays and Contains (wall): the machine was saturated by other work
                          then; the two-thread runs spent no more CPU time than one thread.
The rays walk a box hierarchy of eight children per node (one 256-bit slab test where the processor has
AVX2, two 128-bit halves otherwise, same answers) built on the first ray query (its build, about
0.04 CPU s here, is in the first call's time as Open3D's scene build is in its own). A leaf's triangles
are first tested four at a time in single precision, with a bound on the rounding, and only the few it
cannot reject (0.5 per ray here, of 5.7 the leaves hold) go to the exact test in doubles; the corner and
leaf records of the four sit in the same pack as their floats, so that test waits on no other load
than the corners' own (incoherent rays 7-15 % faster than with the records apart, same answers). The
ray layout costs 69 bytes per face (boxes 17, packs of four triangles 52: single-precision corners 36,
records 16) beside the closest-point tree's 92. Eight children instead of four: 5.7 nodes per
incoherent ray instead of 8.3 (camera 3.0 instead of 4.1), but the walk waits mostly on the loads of
nodes and packs that miss the 2 MB cache, and the rate moved within the noise. Walking the rays of a
batch in the order of a 6-D Morton key (where each enters the mesh's box, which way it heads) doubled
the walk's rate with the rays copied in that order beforehand, but copying them in and the answers out
across the 1 M-row arrays cost as much again: left out. Walking 4-8 rays side by side per thread, each step
starting the load of the next node, gained 4-7 % on incoherent rays but lost 25 % on camera rays, and
was left out.
"""

import argparse
import math
import time
from pathlib import Path

import numpy as np

import ombrix

ROOT = Path(__file__).resolve().parents[1]
MESHES = ROOT.parent / "shared" / "meshes"


def cpu(call, *args, **kwargs):
    """(result, CPU seconds of this process) of one call."""
    start = time.process_time()
    result = call(*args, **kwargs)
    return result, time.process_time() - start


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print(f"({name} not installed: its column is left out)")
        return None


def incoherent_rays(vertices, n, seed):
    """Origins scattered in a box twice the model's size, aimed at random points of its box."""
    rng = np.random.default_rng(seed)
    lo, hi = vertices.min(0), vertices.max(0)
    origins = rng.uniform(lo - (hi - lo) / 2, hi + (hi - lo) / 2, (n, 3))
    return origins, rng.uniform(lo, hi, (n, 3)) - origins


def camera_rays(vertices, side):
    """A pinhole camera in front of the model, one ray per pixel of a side x side image."""
    lo, hi = vertices.min(0), vertices.max(0)
    centre, size = (lo + hi) / 2, np.linalg.norm(hi - lo)
    eye = centre + np.array([0.0, -1.5 * size, 0.2 * size])
    u = np.linspace(-0.35, 0.35, side)
    x, z = np.meshgrid(u, u)
    directions = np.stack([x.ravel() * size, np.full(x.size, 1.5 * size), z.ravel() * size], 1)
    return np.repeat(eye[None], x.size, 0), directions


def row(name, ours, peers):
    text = f"{name:<34}{ours:>14,.0f}"
    for peer_name, rate in peers:
        if rate:
            text += f"   {peer_name} {rate:>12,.0f} (ours {ours / rate:5.2f}x)"
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--mesh", default=str(MESHES / "armadillo_86k.obj"))
    args = parser.parse_args()
    o3d, trimesh = optional("open3d"), optional("trimesh")

    mesh = ombrix.IO.ReadMeshFile(args.mesh)
    vertices, faces = mesh.VertexArray(), mesh.FaceArray()
    print(f"{Path(args.mesh).name}: {mesh.NumFaces():,} faces; rates per CPU second, one thread")
    tree = ombrix.Distance.Tree(mesh)
    scene = None
    if o3d:
        legacy = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(vertices),
                                           o3d.utility.Vector3iVector(faces.astype(np.int32)))
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(legacy))
    peer_mesh = trimesh.Trimesh(vertices, faces, process=False) if trimesh else None

    # ---- rays
    for label, (origins, directions) in (("incoherent rays", incoherent_rays(vertices, args.rays, 1)),
                                         ("camera rays (1000 x 1000)", camera_rays(vertices, 1000))):
        (t, ids, _), seconds = cpu(tree.RayIntersections, origins, directions, threads=1)
        peers = []
        if scene is not None:
            rays = o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
            hits, peer_seconds = cpu(scene.cast_rays, rays, nthreads=1)
            peers.append(("Open3D", len(origins) / peer_seconds))
            agree = np.mean(np.isfinite(t) == np.isfinite(hits["t_hit"].numpy()))
            label += f" [hit sets agree {100 * agree:.3f}%]"
        if peer_mesh is not None:
            k = 500
            _, peer_seconds = cpu(peer_mesh.ray.intersects_first, origins[:k], directions[:k])
            peers.append(("trimesh", k / peer_seconds))
        row(label, len(origins) / seconds, peers)

    # every crossing: a ray from inside a closed mesh crosses it an odd number of times, from outside an
    # even number (no crossing missed or counted twice)
    origins, directions = incoherent_rays(vertices, min(args.rays, 200_000), 2)
    counts, seconds = cpu(tree.RayHitCounts, origins, directions, threads=1)
    wrong = int(((counts % 2) == 1).astype(bool).__ne__(tree.Contains(origins)).sum())
    print(f"{'hit counts (all crossings)':<34}{len(origins) / seconds:>14,.0f}   parity against Contains wrong for "
          f"{wrong} of {len(origins):,} rays")

    # ---- inside tests
    rng = np.random.default_rng(3)
    lo, hi = vertices.min(0), vertices.max(0)
    points = rng.uniform(lo, hi, (min(args.rays, 1_000_000), 3))
    inside, seconds = cpu(tree.Contains, points, threads=1)
    peers = []
    if scene is not None:
        occupancy, peer_seconds = cpu(scene.compute_occupancy, o3d.core.Tensor(points.astype(np.float32)), nthreads=1)
        peers.append(("Open3D", len(points) / peer_seconds))
        agree = np.mean(occupancy.numpy().astype(bool) == inside)
    row("Contains" + (f" [agree {100 * agree:.3f}%]" if scene is not None else ""), len(points) / seconds, peers)

    # ---- signed-distance grid 64^3
    pad = 0.05 * (hi - lo)
    grid, seconds = cpu(tree.SignedDistanceGrid, lo - pad, hi + pad, (64, 64, 64), threads=1)
    peers = []
    if scene is not None:
        axes = [np.linspace(lo[a] - pad[a], hi[a] + pad[a], 64) for a in range(3)]
        query = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3).astype(np.float32)
        _, peer_seconds = cpu(scene.compute_signed_distance, o3d.core.Tensor(query), nthreads=1)
        peers.append(("Open3D", 64**3 / peer_seconds))
    row("signed-distance grid 64^3", 64**3 / seconds, peers)

    # ---- sampling
    n = 1_000_000
    _, seconds = cpu(ombrix.Processing.SampleSurface, mesh, n, 1)
    peers = []
    if o3d:
        _, peer_seconds = cpu(legacy.sample_points_uniformly, n)
        peers.append(("Open3D", n / peer_seconds))
    if trimesh:
        _, peer_seconds = cpu(trimesh.sample.sample_surface, peer_mesh, n)
        peers.append(("trimesh", n / peer_seconds))
    row("SampleSurface", n / seconds, peers)

    area = mesh.FaceAreas().sum()
    for n in (5_000, 50_000):
        (spread, _, spacing), seconds = cpu(ombrix.Processing.SampleSurfaceEven, mesh, n, 1)
        ideal = math.sqrt(2 * area / (math.sqrt(3) * n))
        # Closest-neighbour distances by brute force, in blocks.
        nn = np.concatenate([np.sort(np.linalg.norm(spread[i:i + 1000, None] - spread[None], axis=2), 1)[:, 1]
                             for i in range(0, n, 1000)]) if n <= 5_000 else None
        text = f"{'SampleSurfaceEven ' + str(n):<34}{n / seconds:>14,.0f}   count {len(spread)}, least spacing " \
               f"{spacing / ideal:.3f} of ideal"
        if nn is not None:
            text += f", mean closest {nn.mean() / ideal:.3f}"
        if o3d and n <= 5_000:
            pcd, peer_seconds = cpu(legacy.sample_points_poisson_disk, n)
            q = np.asarray(pcd.points)
            peer_nn = np.concatenate([np.sort(np.linalg.norm(q[i:i + 1000, None] - q[None], axis=2), 1)[:, 1]
                                      for i in range(0, len(q), 1000)])
            text += (f"   Open3D {n / peer_seconds:,.0f}/s, count {len(q)}, mean closest "
                     f"{peer_nn.mean() / ideal:.3f}")
        print(text)

    # ---- curvature
    _, seconds = cpu(mesh.VertexPrincipalCurvatures)
    row("principal curvatures (vertices)", mesh.NumVertices() / seconds, [])
    _, direction_seconds = cpu(mesh.VertexPrincipalDirections)
    row("values and directions (vertices)", mesh.NumVertices() / (seconds + direction_seconds), [])

    # ---- remeshing the 100k Nefertiti to its mean edge length, 5 rounds, without and with creases
    for feature_angle in (None, 30.0):
        scan = ombrix.IO.ReadMeshFile(str(MESHES / "nefertiti_100k.obj"))
        original = ombrix.Trimesh(scan)
        v, f = scan.VertexArray(), scan.FaceArray()
        target = np.linalg.norm(v[f] - v[np.roll(f, -1, 1)], axis=2).mean()
        _, seconds = cpu(ombrix.Processing.IsotropicRemesh, scan, target, 5, feature_angle=feature_angle)
        v, f = scan.VertexArray(), scan.FaceArray()
        e = v[f]
        angles = [np.degrees(np.arctan2(np.linalg.norm(np.cross(e[:, (k + 1) % 3] - e[:, k],
                                                                e[:, (k + 2) % 3] - e[:, k]), axis=1),
                                        ((e[:, (k + 1) % 3] - e[:, k]) * (e[:, (k + 2) % 3] - e[:, k])).sum(1)))
                  for k in range(3)]
        smallest = np.min(angles, axis=0)
        diagonal = np.linalg.norm(original.VertexArray().max(0) - original.VertexArray().min(0))
        error = ombrix.Distance.Hausdorff(scan, original, diagonal * 1e-5)
        label = "IsotropicRemesh nefertiti" + (f", creases > {feature_angle:g} deg" if feature_angle else "")
        print(f"{label:<34}{seconds:>13.2f}s   smallest angle {smallest.min():.1f} deg "
              f"({(smallest < 30).sum():,} faces under 30), Hausdorff {100 * error / diagonal:.3f}% of the "
              f"diagonal, {scan.NumFaces():,} faces")

    # ---- every core against one
    origins, directions = incoherent_rays(vertices, min(args.rays, 400_000), 4)
    for name, call in (("rays", lambda th: tree.RayIntersections(origins, directions, threads=th)),
                       ("Contains", lambda th: tree.Contains(points, threads=th))):
        start = time.perf_counter()
        call(1)
        one = time.perf_counter() - start
        start = time.perf_counter()
        call(0)
        every = time.perf_counter() - start
        print(f"{name + ': every core vs one (wall)':<34}{one / every:>14.2f}x")


if __name__ == "__main__":
    main()
