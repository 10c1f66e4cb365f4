"""Remeshing from Python: ClampEdgeLengths, MakeDelaunay, RetainLargestComponent and IsotropicRemesh."""

import math

import numpy as np
import pytest

import ombrix
from conftest import assert_valid, grid, mesh_from, torus_data

P = ombrix.Processing


def edge_lengths(mesh):
    v, f = mesh.VertexArray(), mesh.FaceArray()
    return np.linalg.norm(v[f] - v[np.roll(f, -1, axis=1)], axis=2).ravel()


def stretched_grid():
    """A flat 6 x 3 grid squeezed in y: each quad's stored diagonal is the long one, which is not Delaunay
    for every other quad once the vertices are moved."""
    mesh = grid(6, 3)
    v = mesh.VertexArray()
    v[:, 0] += 0.45 * (np.arange(len(v)) % 2)
    v[:, 1] *= 0.3
    mesh.SetVertexArray(v)
    return mesh


def test_clamp_edge_lengths_brings_every_edge_into_the_band_and_keeps_the_area():
    mesh = grid(4)
    area = mesh.FaceAreas().sum()
    P.ClampEdgeLengths(mesh, 0.3, 0.8, 5)
    assert_valid(mesh)
    lengths = edge_lengths(mesh)
    assert lengths.min() >= 0.3 and lengths.max() <= 0.8
    assert mesh.FaceAreas().sum() == pytest.approx(area)
    assert ombrix.Processing.ClampEdgeLengths.__doc__.count("min_length") >= 1


def test_make_delaunay_flips_toward_empty_circumcircles_and_keeps_positions():
    mesh = stretched_grid()
    before = mesh.VertexArray().copy(), mesh.NumFaces(), mesh.FaceAreas().sum()
    P.MakeDelaunay(mesh)
    assert_valid(mesh)
    np.testing.assert_array_equal(mesh.VertexArray(), before[0])
    assert mesh.NumFaces() == before[1] and mesh.FaceAreas().sum() == pytest.approx(before[2])
    v = mesh.VertexArray()
    for h in range(mesh.NumHalfedges()):
        o = mesh.HOpposite(h)
        if o == 0xFFFFFFFF:
            continue
        a, b = v[mesh.HStart(h)], v[mesh.HEnd(h)]
        c, d = v[mesh.HEnd(mesh.HNext(h))], v[mesh.HEnd(mesh.HNext(o))]
        # The angles facing the edge from both sides add up to at most pi.
        angle = lambda p, q, r: math.acos(np.dot(q - p, r - p) / np.linalg.norm(q - p) / np.linalg.norm(r - p))
        assert angle(c, a, b) + angle(d, a, b) <= math.pi + 1e-9


def test_retain_largest_component_keeps_the_bigger_piece():
    big = grid(3)
    v, f = big.VertexArray(), big.FaceArray().astype(np.int64)
    small = np.array([[10.0, 0, 0], [11.0, 0, 0], [10.0, 1.0, 0]])
    mesh = ombrix.Trimesh.FromArrays(np.vstack([small, v]), np.vstack([[[0, 1, 2]], f + 3]))
    P.RetainLargestComponent(mesh)
    assert_valid(mesh)
    assert mesh.NumFaces() == big.NumFaces() and mesh.VertexArray()[:, 0].max() == 3.0


@pytest.mark.parametrize("call", [lambda m: P.ClampEdgeLengths(m, 0.1, 1.0, 2), P.MakeDelaunay, P.RetainLargestComponent])
def test_non_finite_positions_raise_value_error(call):
    mesh = grid(2)
    v = mesh.VertexArray()
    v[3, 1] = math.inf
    mesh.SetVertexArray(v)
    with pytest.raises(ValueError):
        call(mesh)


# ---- IsotropicRemesh --------------------------------------------------------------------------------


def smallest_angles(mesh):
    v, f = mesh.VertexArray(), mesh.FaceArray()
    e = v[f]
    angles = []
    for k in range(3):
        u, w = e[:, (k + 1) % 3] - e[:, k], e[:, (k + 2) % 3] - e[:, k]
        angles.append(np.degrees(np.arctan2(np.linalg.norm(np.cross(u, w), axis=1), (u * w).sum(1))))
    return np.min(angles, axis=0)


def sphere(level=3):
    from test_curvature import icosphere

    return icosphere(level, 2.0)


@pytest.mark.parametrize("target", [0.25, 0.5])
def test_isotropic_remesh_of_a_closed_surface(target):
    mesh = sphere()
    reference = ombrix.Distance.Tree(mesh)
    P.IsotropicRemesh(mesh, target)
    assert_valid(mesh)
    health = P.Health(mesh)
    assert health["closed"] and health["nonmanifold_edges"] == 0 and health["self_intersecting_pairs"] == 0
    lengths = edge_lengths(mesh)
    assert 0.8 * target < lengths.mean() < 1.25 * target
    assert lengths.max() <= 4 / 3 * target * 1.05
    assert smallest_angles(mesh).min() > 20
    # Every vertex lies on the input surface.
    assert reference.Distances(mesh.VertexArray()).max() < 1e-9


def test_isotropic_remesh_keeps_the_boundary_and_flat_stays_flat():
    mesh = grid(6, 4)
    boundary = {tuple(p) for p in mesh.VertexArray()[[mesh.VIsBoundary(v) for v in range(mesh.NumVertices())]]}
    P.IsotropicRemesh(mesh, 0.4, iterations=3)
    assert_valid(mesh)
    v = mesh.VertexArray()
    assert np.abs(v[:, 2]).max() == 0.0
    kept = {tuple(p) for p in v[[mesh.VIsBoundary(i) for i in range(mesh.NumVertices())]]}
    assert boundary <= kept
    # Boundary edges are split but every new boundary vertex lies on the old boundary lines.
    for x, y, _ in kept:
        assert x in (0.0, 6.0) or y in (0.0, 4.0)
    assert mesh.FaceAreas().sum() == pytest.approx(24.0)


def test_isotropic_remesh_keeps_sharp_edges_when_asked():
    from test_rays import grid_box

    mesh = grid_box(3)
    P.IsotropicRemesh(mesh, 0.5, iterations=3, feature_angle=45.0)
    assert_valid(mesh)
    v = mesh.VertexArray()
    # Every vertex still lies on a side of the cube, and the corners are still there.
    on_side = ((np.abs(v) < 1e-9) | (np.abs(v - 3) < 1e-9)).any(1)
    assert on_side.all()
    corners = {(x, y, z) for x in (0.0, 3.0) for y in (0.0, 3.0) for z in (0.0, 3.0)}
    assert corners <= {tuple(p) for p in v}
    assert P.Health(mesh)["closed"]


def test_isotropic_remesh_follows_the_creases():
    from test_rays import grid_box

    mesh = grid_box(3)
    target = 0.45
    P.IsotropicRemesh(mesh, target, iterations=4, feature_angle=45.0)
    assert_valid(mesh)
    v, f = mesh.VertexArray(), mesh.FaceArray()
    on_plane = (np.abs(v[:, :, None] - np.array([0.0, 3.0])) < 1e-9).any(2)  # (vertex, axis)
    # No face spans a crease: its three corners share the plane of one side.
    assert (on_plane[f[:, 0]] & on_plane[f[:, 1]] & on_plane[f[:, 2]]).any(1).all()
    # The creases were resampled to the target length along themselves, not merely kept.
    edges = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    crease = on_plane[edges[:, 0]].sum(1) >= 2
    crease &= (on_plane[edges[:, 0]] & on_plane[edges[:, 1]]).sum(1) >= 2
    lengths = np.linalg.norm(v[edges[:, 0]] - v[edges[:, 1]], axis=1)
    assert crease.any() and lengths[crease].max() <= 4 / 3 * target * 1.05
    assert smallest_angles(mesh).min() > 20
    assert P.Health(mesh)["closed"]


def test_isotropic_remesh_leaves_no_sharp_faces_between_close_creases():
    """A cube of side 6 whose edge x = y = 6 is bevelled into two narrow strips: three creases about 0.07
    apart, which the rounds keep and may not merge, with thin faces between them."""
    from test_rays import grid_box

    mesh = grid_box(6)
    v = mesh.VertexArray()
    v[np.isclose(v[:, 1], 6) & np.isclose(v[:, 0], 5), 0] = 5.9
    v[np.isclose(v[:, 0], 6) & np.isclose(v[:, 1], 5), 1] = 5.9
    v[np.isclose(v[:, 0], 6) & np.isclose(v[:, 1], 6), :2] = 5.95
    mesh.SetVertexArray(v)
    original = ombrix.Trimesh(mesh)
    target = edge_lengths(mesh).mean()
    P.IsotropicRemesh(mesh, target, feature_angle=30.0)
    assert_valid(mesh)
    assert P.Health(mesh)["closed"]
    assert smallest_angles(mesh).min() >= 30
    # The thin faces went by merging the close creases, which moves the surface by far less than an edge.
    assert ombrix.Distance.Hausdorff(mesh, original, 1e-3) < 0.1 * target
    # The cube's other creases and corners stay where they were.
    w = mesh.VertexArray()
    corners = {(x, y, z) for x in (0.0, 6.0) for y in (0.0, 6.0) for z in (0.0, 6.0)} - {(6.0, 6.0, 0.0), (6.0, 6.0, 6.0)}
    assert corners <= {tuple(p) for p in w}


@pytest.mark.parametrize(
    "kwargs",
    [{"target_edge_length": 0.0}, {"target_edge_length": math.nan}, {"target_edge_length": 1.0, "iterations": -1},
     {"target_edge_length": 1.0, "feature_angle": 200.0}],
)
def test_isotropic_remesh_rejects_bad_arguments(kwargs):
    mesh = grid(2)
    with pytest.raises(ValueError):
        P.IsotropicRemesh(mesh, **kwargs)
    assert mesh.NumFaces() == 8
