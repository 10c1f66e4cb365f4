"""Vertex curvatures of Trimesh: known values on planes, spheres and cylinders, and convergence."""

import math

import numpy as np
import pytest

import ombrix
from conftest import grid, torus_data


def icosphere(level, radius=1.0):
    """Icosahedron subdivided `level` times, every vertex on the sphere, faces outward."""
    t = (1 + 5**0.5) / 2
    corners = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t],
               [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
             [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11],
             [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    points = [np.array(p, float) / np.linalg.norm(p) for p in corners]
    for _ in range(level):
        middle, finer = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                p = points[a] + points[b]
                points.append(p / np.linalg.norm(p))
                middle[key] = len(points) - 1
            return middle[key]

        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            finer += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = finer
    return ombrix.Trimesh.FromArrays(radius * np.array(points), np.array(faces))


def cylinder(n, rings, radius=1.0):
    """Open tube of n quads around and `rings` quads high, quads about square, faces outward."""
    height = 2 * math.pi * radius / n
    points = [[radius * math.cos(2 * math.pi * i / n), radius * math.sin(2 * math.pi * i / n), height * j]
              for j in range(rings + 1) for i in range(n)]
    faces = []
    for j in range(rings):
        for i in range(n):
            a, b = j * n + i, j * n + (i + 1) % n
            faces += [[a, b, b + n], [a, b + n, a + n]]
    return ombrix.Trimesh.FromArrays(np.array(points), np.array(faces))


def boundary(mesh):
    return np.array([mesh.VIsBoundary(v) for v in range(mesh.NumVertices())])


def test_a_plane_is_flat_everywhere_boundary_included():
    mesh = grid(5, 4)
    v = mesh.VertexArray()
    rng = np.random.default_rng(1)
    v[:, :2] += rng.uniform(-0.3, 0.3, (len(v), 2))  # uneven, still flat
    mesh.SetVertexArray(v)
    np.testing.assert_allclose(mesh.VertexMeanCurvatures(), 0.0, atol=1e-12)
    inner = ~boundary(mesh)
    np.testing.assert_allclose(mesh.VertexGaussianCurvatures()[inner], 0.0, atol=1e-12)
    np.testing.assert_allclose(mesh.VertexPrincipalCurvatures()[inner], 0.0, atol=1e-6)
    # Where the rim turns, the angle defect against a half turn is that turn, not a bend of the surface.
    assert np.abs(mesh.VertexGaussianCurvatures()[~inner]).max() > 0.1


@pytest.mark.parametrize("radius", [0.5, 3.0])
def test_sphere_values_converge_under_refinement(radius):
    errors = []
    for level in (2, 3, 4):
        mesh = icosphere(level, radius)
        mean, gaussian = mesh.VertexMeanCurvatures(), mesh.VertexGaussianCurvatures()
        errors.append((np.abs(mean * radius - 1).max(), np.abs(gaussian * radius**2 - 1).max()))
        principal = mesh.VertexPrincipalCurvatures()
        assert principal.shape == (mesh.NumVertices(), 2) and (principal[:, 0] >= principal[:, 1]).all()
    assert errors[-1][0] < 1e-4 and errors[-1][1] < 2e-3
    for coarse, fine in zip(errors, errors[1:]):
        assert fine[0] < coarse[0] / 3 and fine[1] < coarse[1] / 3


def test_turning_the_faces_over_flips_the_mean_curvature_only():
    mesh = icosphere(2)
    flipped = ombrix.Trimesh.FromArrays(mesh.VertexArray(), mesh.FaceArray()[:, ::-1])
    np.testing.assert_allclose(flipped.VertexMeanCurvatures(), -mesh.VertexMeanCurvatures(), rtol=1e-12)
    np.testing.assert_allclose(flipped.VertexGaussianCurvatures(), mesh.VertexGaussianCurvatures(), rtol=1e-12)


@pytest.mark.parametrize("n", [24, 64])
def test_cylinder_is_curved_one_way(n):
    radius = 2.0
    mesh = cylinder(n, 6, radius)
    edge = boundary(mesh)
    mean, gaussian = mesh.VertexMeanCurvatures(), mesh.VertexGaussianCurvatures()
    np.testing.assert_allclose(mean[~edge], 1 / (2 * radius), rtol=1e-9)
    # At the rims half the fan is missing; the curvature across the tube is still seen.
    np.testing.assert_allclose(mean[edge], 1 / (2 * radius), rtol=0.05 * (24 / n) ** 2)
    np.testing.assert_allclose(gaussian, 0.0, atol=1e-9)
    principal = mesh.VertexPrincipalCurvatures()
    np.testing.assert_allclose(principal[~edge], [[1 / radius, 0.0]] * int((~edge).sum()), atol=1e-6)


def test_vertices_without_area_are_nan():
    mesh = grid(1)
    mesh.AddFace([[5.0, 0.0, 0.0], [6.0, 0.0, 0.0], [7.0, 0.0, 0.0]])
    for values in (mesh.VertexMeanCurvatures(), mesh.VertexGaussianCurvatures()):
        assert np.isnan(values[-3:]).all() and np.isfinite(values[:-3]).all()
    assert len(ombrix.Trimesh().VertexMeanCurvatures()) == 0


# ---- principal directions ---------------------------------------------------------------------------


def assert_tangent_frames(mesh, first, second):
    """Unit directions, orthogonal to each other and to the vertex normal (second = normal x first)."""
    normals = np.cross(first, second)
    np.testing.assert_allclose(np.linalg.norm(first, axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(second, axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose((first * second).sum(1), 0.0, atol=1e-12)
    return normals


@pytest.mark.parametrize("n", [24, 64])
def test_cylinder_directions_run_around_and_along_the_axis(n):
    mesh = cylinder(n, 6, radius=2.0)
    first, second = mesh.VertexPrincipalDirections()
    assert first.shape == second.shape == (mesh.NumVertices(), 3)
    normals = assert_tangent_frames(mesh, first, second)
    points = mesh.VertexArray()
    radial = points * [1, 1, 0] / np.linalg.norm(points[:, :2], axis=1)[:, None]
    # The rims included: the tube bends the same way there.
    np.testing.assert_allclose(np.abs((normals * radial).sum(1)), 1.0, atol=1e-9)
    np.testing.assert_allclose(np.abs(second[:, 2]), 1.0, atol=1e-9)  # k2 = 0 along the axis
    np.testing.assert_allclose(first[:, 2], 0.0, atol=1e-9)  # k1 = 1 / r around it


def test_torus_directions_follow_the_tube_and_the_ring():
    mesh = ombrix.Trimesh.FromArrays(*map(np.array, torus_data(48, 24, big=2.0, small=0.6)))
    first, second = mesh.VertexPrincipalDirections()
    normals = assert_tangent_frames(mesh, first, second)
    points = mesh.VertexArray()
    # Around the ring (the larger circle) the surface bends less than around the tube (1 / 0.6), on the
    # outside and even more so on the inside, where it bends the other way.
    ring = np.stack([-points[:, 1], points[:, 0], 0 * points[:, 0]], 1)
    ring /= np.linalg.norm(ring, axis=1)[:, None]
    assert np.abs((second * ring).sum(1)).min() > 0.999
    assert np.abs((first * ring).sum(1)).max() < 0.05
    centre = points * [1, 1, 0] * (2.0 / np.linalg.norm(points[:, :2], axis=1))[:, None]
    outward = (points - centre) / np.linalg.norm(points - centre, axis=1)[:, None]
    assert np.abs((normals * outward).sum(1)).min() > 0.999


def test_sphere_directions_are_any_tangent_pair():
    mesh = icosphere(3, radius=1.5)
    first, second = mesh.VertexPrincipalDirections()
    normals = assert_tangent_frames(mesh, first, second)
    points = mesh.VertexArray() / 1.5
    # The vertex normals lean off the radius by what the uneven fans around the vertices make of them.
    np.testing.assert_allclose((normals * points).sum(1), 1.0, atol=1e-4)


def test_plane_and_undetermined_directions():
    mesh = grid(3)
    first, second = mesh.VertexPrincipalDirections()
    assert_tangent_frames(mesh, first, second)
    np.testing.assert_allclose(np.abs(np.cross(first, second)[:, 2]), 1.0)
    # A face without area gives its corners no normal; a lone vertex none either.
    mesh.AddFace([[5.0, 0.0, 0.0], [6.0, 0.0, 0.0], [7.0, 0.0, 0.0]])
    first, second = mesh.VertexPrincipalDirections()
    assert np.isnan(first[-3:]).all() and np.isnan(second[-3:]).all()
    assert np.isfinite(first[:-3]).all() and np.isfinite(second[:-3]).all()
    empty = ombrix.Trimesh().VertexPrincipalDirections()
    assert empty[0].shape == (0, 3) and empty[1].shape == (0, 3)
