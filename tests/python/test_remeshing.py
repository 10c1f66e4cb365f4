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
