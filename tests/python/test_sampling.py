"""Processing.SampleSurface and SampleSurfaceEven: counts, seeds, distribution and spacing."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import ombrix
from conftest import grid, mesh_from, torus_data

P = ombrix.Processing


def torus():
    return mesh_from(*torus_data(16, 10))


def uneven_grid(seed=4):
    """An open 6 x 5 grid with its vertices moved at random in the plane and up: faces of many areas."""
    rng = np.random.default_rng(seed)
    mesh = grid(6, 5)
    v = mesh.VertexArray()
    v[:, :2] += rng.uniform(-0.3, 0.3, (len(v), 2))
    v[:, 2] = rng.uniform(-0.5, 0.5, len(v))
    return ombrix.Trimesh.FromArrays(v, mesh.FaceArray())


def barycentric_on_face(mesh, points, face_ids):
    """Weights of each point on its face, and its distance from the face's plane."""
    v, f = mesh.VertexArray(), mesh.FaceArray()[face_ids]
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    n = np.cross(b - a, c - a)
    area2 = np.einsum("ij,ij->i", n, n)
    wa = np.einsum("ij,ij->i", np.cross(c - b, points - b), n) / area2
    wb = np.einsum("ij,ij->i", np.cross(a - c, points - c), n) / area2
    off = np.abs(np.einsum("ij,ij->i", points - a, n)) / np.sqrt(area2)
    return np.stack([wa, wb, 1 - wa - wb], 1), off


@pytest.mark.parametrize("count", [0, 1, 7, 5000])
def test_uniform_samples_lie_on_their_faces(count):
    mesh = torus()
    points, faces = P.SampleSurface(mesh, count, seed=11)
    assert points.shape == (count, 3) and faces.shape == (count,) and faces.dtype == np.uint32
    if count:
        weights, off = barycentric_on_face(mesh, points, faces)
        assert weights.min() > -1e-12 and off.max() < 1e-12


def test_uniform_samples_follow_face_areas():
    mesh = uneven_grid()
    areas = mesh.FaceAreas()
    n = 200_000
    _, faces = P.SampleSurface(mesh, n, seed=5)
    observed = np.bincount(faces, minlength=len(areas))
    expected = n * areas / areas.sum()
    chi2 = ((observed - expected) ** 2 / expected).sum()
    dof = len(areas) - 1
    # The statistic is near its degrees of freedom; 5 standard deviations out fails.
    assert abs(chi2 - dof) < 5 * math.sqrt(2 * dof)
    # And within one face, uniform: the mean of the weights is the centroid's.
    weights, _ = barycentric_on_face(mesh, *P.SampleSurface(mesh, n, seed=6))
    np.testing.assert_allclose(weights.mean(0), [1 / 3] * 3, atol=5e-3)


def test_seeds_repeat_and_differ():
    mesh = torus()
    a = P.SampleSurface(mesh, 1000, seed=3)
    b = P.SampleSurface(mesh, 1000, seed=3)
    c = P.SampleSurface(mesh, 1000, seed=4)
    np.testing.assert_array_equal(a[0], b[0])
    assert not np.array_equal(a[0], c[0])
    # A longer draw starts with the shorter one.
    np.testing.assert_array_equal(P.SampleSurface(mesh, 3000, seed=3)[0][:1000], a[0])
    assert not np.array_equal(P.SampleSurface(mesh, 50)[0], P.SampleSurface(mesh, 50)[0])
    even = P.SampleSurfaceEven(mesh, 300, seed=3)
    np.testing.assert_array_equal(even[0], P.SampleSurfaceEven(mesh, 300, seed=3)[0])


SCRIPT = """
import sys, numpy as np, ombrix
from pathlib import Path
m = ombrix.IO.ReadMeshFile(sys.argv[1])
p, f = ombrix.Processing.SampleSurface(m, 100000, seed=9)
q, g, d = ombrix.Processing.SampleSurfaceEven(m, 3000, seed=9)
sys.stdout.write(str(hash((p.tobytes(), f.tobytes(), q.tobytes(), g.tobytes(), d))))
"""


def test_the_thread_count_does_not_change_the_samples(shared_meshes):
    path = str(shared_meshes / "spot_triangulated_uv.obj")
    outputs = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMBRIX_THREADS=threads, PYTHONHASHSEED="0")
        run = subprocess.run([sys.executable, "-c", SCRIPT, path], capture_output=True, text=True, env=env,
                             timeout=300)
        assert run.returncode == 0, run.stderr
        outputs.add(run.stdout)
    assert len(outputs) == 1


def test_faces_without_area_get_no_samples_and_nothing_to_sample_raises():
    mesh = grid(2)
    mesh.AddFace([[0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [2.0, 0.0, 1.0]])
    _, faces = P.SampleSurface(mesh, 20000, seed=1)
    assert mesh.NumFaces() - 1 not in faces
    flat = ombrix.Trimesh([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0]])
    for sample in (P.SampleSurface, P.SampleSurfaceEven):
        with pytest.raises(ValueError, match="no face of positive area"):
            sample(flat, 10)
        with pytest.raises(ValueError, match="no face of positive area"):
            sample(ombrix.Trimesh(), 1)
        assert len(sample(ombrix.Trimesh(), 0)[0]) == 0
    broken = grid(1)
    v = broken.VertexArray()
    v[0, 0] = math.nan
    broken.SetVertexArray(v)
    with pytest.raises(ValueError):
        P.SampleSurface(broken, 5)


def closest_pair(points):
    d = np.linalg.norm(points[:, None] - points[None], axis=2)
    np.fill_diagonal(d, np.inf)
    return d.min(1)


@pytest.mark.parametrize("count", [2, 10, 500, 2000])
def test_even_samples_are_exactly_count_well_spread_and_report_their_spacing(count):
    mesh = torus()
    points, faces, min_distance = P.SampleSurfaceEven(mesh, count, seed=2)
    assert points.shape == (count, 3) and faces.shape == (count,)
    weights, off = barycentric_on_face(mesh, points, faces)
    assert weights.min() > -1e-12 and off.max() < 1e-12
    nearest = closest_pair(points)
    assert min_distance == nearest.min()
    if count >= 500:
        # Hexagonal packing is the ideal; uniform samples reach about half of it on average.
        ideal = math.sqrt(2 * mesh.FaceAreas().sum() / (math.sqrt(3) * count))
        assert nearest.mean() > 0.7 * ideal and min_distance > 0.4 * ideal
        uniform = closest_pair(P.SampleSurface(mesh, count, seed=2)[0])
        assert nearest.mean() > 1.3 * uniform.mean()


def test_one_even_sample_has_no_neighbour():
    points, faces, min_distance = P.SampleSurfaceEven(torus(), 1, seed=1)
    assert points.shape == (1, 3) and min_distance == math.inf
    points, faces, min_distance = P.SampleSurfaceEven(torus(), 0)
    assert points.shape == (0, 3) and faces.shape == (0,) and min_distance == math.inf
