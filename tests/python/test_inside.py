"""Inside tests and signed-distance grids of Distance.Tree."""

import math

import numpy as np
import pytest

import ombrix
from conftest import mesh_from, torus_data
from test_rays import grid_box

Tree = ombrix.Distance.Tree


def torus(missing=()):
    return mesh_from(*torus_data(16, 10, missing=missing))


def away_from_surface(tree, points, gap):
    return points[tree.Distances(points) > gap]


def box_points(mesh, n, seed):
    rng = np.random.default_rng(seed)
    v = mesh.VertexArray()
    lo, hi = v.min(0), v.max(0)
    return rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (n, 3))


def two_crossing_boxes():
    """Two closed boxes that overlap: inside their common part the winding number is 2."""
    a, b = grid_box(2), grid_box(2)
    va, fa = a.VertexArray(), a.FaceArray().astype(np.int64)
    vb = b.VertexArray() + 1.0
    return ombrix.Trimesh.FromArrays(np.vstack([va, vb]), np.vstack([fa, fa + len(va)]))


@pytest.mark.parametrize(
    "make", [torus, lambda: grid_box(3), two_crossing_boxes, lambda: torus(missing={(0, 0), (3, 4)})],
    ids=["torus", "box", "crossing boxes", "torus with holes"],
)
def test_contains_agrees_with_the_winding_number(make):
    mesh = make()
    tree = Tree(mesh)
    points = away_from_surface(tree, box_points(mesh, 4000, seed=1), 1e-3)
    winding = tree.WindingNumbers(points)
    # Off the holes the approximate sum is far from 1/2; near them both must still agree.
    clear = np.abs(winding - 0.5) > 1e-3
    inside = tree.Contains(points)
    assert inside.dtype == np.bool_
    np.testing.assert_array_equal(inside[clear], winding[clear] > 0.5)
    assert 0 < inside.sum() < len(points)


def test_overlap_of_two_closed_parts_is_inside_where_parity_would_say_outside():
    tree = Tree(two_crossing_boxes())
    points = np.array([[1.5, 1.5, 1.5], [0.5, 0.5, 0.5], [2.5, 2.5, 2.5], [2.5, 0.5, 0.5], [-1.0, 0.0, 0.0]])
    assert tree.Contains(points).tolist() == [True, True, True, False, False]


def test_exact_on_grid_points_of_a_box():
    n = 3
    tree = Tree(grid_box(n))
    coords = np.arange(-1, 2 * n + 2) / 2.0
    points = np.array([[x, y, z] for x in coords for y in coords for z in coords])
    strictly_inside = ((points > 0) & (points < n)).all(1)
    # Points on the sides are on the surface (winding 1/2), so not inside.
    np.testing.assert_array_equal(tree.Contains(points), strictly_inside)


def test_inverted_and_open_meshes():
    v, f = grid_box(2).VertexArray(), grid_box(2).FaceArray()
    inverted = Tree(ombrix.Trimesh.FromArrays(v, f[:, ::-1]))
    assert not inverted.Contains([[1.0, 1.0, 1.0], [0.5, 1.5, 0.3]]).any()
    # A box with one side missing is inside where more than half of the turn is covered.
    open_box = Tree(ombrix.Trimesh.FromArrays(v, f[np.abs(v[f].mean(1)[:, 2] - 2.0) > 1e-9]))
    assert open_box.Contains([[1.0, 1.0, 0.2], [1.0, 1.0, 2.3], [1.0, 1.0, -0.5]]).tolist() == [True, False, False]


def test_non_finite_points_are_not_inside_and_threads_do_not_matter():
    mesh = torus()
    tree = Tree(mesh)
    points = box_points(mesh, 5000, seed=2)
    points[7] = [math.nan, 0.0, 0.0]
    points[8] = [0.0, math.inf, 0.0]
    one = tree.Contains(points, threads=1)
    assert not one[7] and not one[8]
    for threads in (2, 0):
        np.testing.assert_array_equal(tree.Contains(points, threads=threads), one)
    with pytest.raises(ValueError):
        tree.Contains(points, threads=-1)


@pytest.mark.parametrize(
    "make, shape",
    [(lambda: grid_box(3), (7, 8, 9)), (torus, (13, 11, 1)), (lambda: torus(missing={(0, 0)}), (5, 6, 7))],
    ids=["box", "torus flat", "open torus"],
)
def test_signed_distance_grid_is_the_signed_distance_at_its_points(make, shape):
    mesh = make()
    tree = Tree(mesh)
    v = mesh.VertexArray()
    lo, hi = v.min(0) - 0.3, v.max(0) + 0.3
    if shape[2] == 1:
        lo[2] = 0.0  # a single slice through the middle: its one point per row lies at bounds_min
    grid = tree.SignedDistanceGrid(lo, hi, shape)
    assert grid.shape == shape
    axes = [np.linspace(lo[a], hi[a], shape[a]) if shape[a] > 1 else np.array([lo[a]]) for a in range(3)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    flat = grid.reshape(-1)
    np.testing.assert_array_equal(np.abs(flat), tree.Distances(points))
    off = np.abs(flat) > 1e-9
    np.testing.assert_array_equal((flat < 0)[off], tree.Contains(points)[off])
    assert (flat < 0).any() and (flat > 0).any()
    np.testing.assert_array_equal(tree.SignedDistanceGrid(lo, hi, shape, threads=1), grid)


@pytest.mark.parametrize(
    "bounds_min, bounds_max, shape",
    [
        ([0, 0, 0], [1, 1, 1], (0, 2, 2)),
        ([0, 0, 0], [1, 1, 1], (2, -1, 2)),
        ([0, 0, math.nan], [1, 1, 1], (2, 2, 2)),
        ([0, 0, 0], [1, -1, 1], (2, 2, 2)),
    ],
)
def test_bad_grids_raise_value_error(bounds_min, bounds_max, shape):
    with pytest.raises(ValueError):
        Tree(torus()).SignedDistanceGrid(bounds_min, bounds_max, shape)


def near_surface_points(mesh, offset, count, seed):
    """Points just off each side of count faces (at random spots of each face), and the vertices themselves."""
    rng = np.random.default_rng(seed)
    v, f = mesh.VertexArray(), mesh.FaceArray().astype(np.int64)
    f = f[rng.permutation(len(f))[:count]]
    corners = v[f]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    lengths = np.linalg.norm(normals, axis=1)
    keep = lengths > 0
    corners, normals = corners[keep], normals[keep] / lengths[keep, None]
    weights = rng.dirichlet(np.ones(3), len(corners))
    on_faces = np.einsum("fk,fkd->fd", weights, corners)
    return np.vstack([on_faces + offset * normals, on_faces - offset * normals, v])


@pytest.mark.parametrize("name", ["fandisk.obj", "gears_ascii_openscad.stl", "torus_binary_solid_header.STL",
                                  "multibody_two_solids_ascii.stl", "spot_triangulated_uv.obj", "cow.obj"])
def test_closed_meshes_answer_the_winding_number_s_side_everywhere(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    tree = Tree(mesh)
    v = mesh.VertexArray()
    diagonal = float(np.linalg.norm(v.max(0) - v.min(0)))
    points = np.vstack([box_points(mesh, 5000, seed=3), near_surface_points(mesh, 1e-7 * diagonal, 3000, seed=4)])
    winding = tree.WindingNumbers(points)
    distances = tree.Distances(points)
    # Only points on the surface itself may go either way: there the sum is a corner's share of the
    # turn (1/2 on a face), and the side is a matter of rounding.
    clear = (np.abs(winding - 0.5) > 1e-3) & (distances > 0)
    assert clear.sum() > 0.9 * (len(points) - len(v))
    inside = tree.Contains(points)
    np.testing.assert_array_equal(inside[clear], winding[clear] > 0.5)
    signed = tree.SignedDistances(points)
    np.testing.assert_array_equal(np.abs(signed), distances)
    off_surface = signed != 0
    np.testing.assert_array_equal((signed < 0)[off_surface], inside[off_surface])
