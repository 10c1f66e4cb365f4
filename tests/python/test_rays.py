"""Rays against Distance.Tree: first hits, every hit and hit counts, watertight at shared edges and corners."""

import math

import numpy as np
import pytest

import ombrix
from conftest import grid, mesh_from, torus_data

Tree = ombrix.Distance.Tree
MISS = 0xFFFFFFFF


# ---- meshes and a reference ---------------------------------------------------------------------------


def grid_box(n=3):
    """Closed, outward-oriented surface of the cube [0, n]^3, each side an n x n grid of unit quads
    split along alternating diagonals: every corner has integer coordinates, every edge midpoint is exact."""
    index, points, faces = {}, [], []

    def vertex(p):
        key = tuple(p)
        if key not in index:
            index[key] = len(points)
            points.append(key)
        return index[key]

    for axis in range(3):
        b, c = (axis + 1) % 3, (axis + 2) % 3
        for side, level in ((1, n), (-1, 0)):
            for i in range(n):
                for j in range(n):
                    quad = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        p = [0, 0, 0]
                        p[axis], p[b], p[c] = level, i + di, j + dj
                        quad.append(vertex(p))
                    if side < 0:
                        quad.reverse()
                    q0, q1, q2, q3 = quad
                    if (i + j) % 2:
                        faces += [(q0, q1, q2), (q0, q2, q3)]
                    else:
                        faces += [(q1, q2, q3), (q1, q3, q0)]
    return ombrix.Trimesh.FromArrays(np.array(points, dtype=float), np.array(faces))


def octahedron(scale=1.0):
    points = scale * np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], dtype=float)
    faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    return ombrix.Trimesh.FromArrays(points, np.array(faces))


def torus():
    return mesh_from(*torus_data(16, 10))


def brute_force(mesh, origins, directions, t_max=math.inf):
    """Every (ray, t, face) of a double-precision Moller-Trumbore test against every face, bounds closed."""
    v, f = mesh.VertexArray(), mesh.FaceArray().astype(np.int64)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    e1, e2 = b - a, c - a
    hits = []
    for r, (o, d) in enumerate(zip(origins, directions)):
        p = np.cross(d, e2)
        det = np.einsum("ij,ij->i", e1, p)
        with np.errstate(divide="ignore", invalid="ignore"):
            inv = 1.0 / det
            s = o - a
            u = np.einsum("ij,ij->i", s, p) * inv
            q = np.cross(s, e1)
            w = (q @ d) * inv
            t = np.einsum("ij,ij->i", e2, q) * inv
        ok = (det != 0) & (u >= 0) & (w >= 0) & (u + w <= 1) & (t >= 0) & (t <= t_max)
        hits += [(r, t[k], k) for k in np.flatnonzero(ok)]
    return hits


def random_rays(mesh, n, seed):
    """Origins scattered around the mesh's box, directions toward random points of the box."""
    rng = np.random.default_rng(seed)
    lo, hi = mesh.VertexArray().min(0), mesh.VertexArray().max(0)
    centre, size = (lo + hi) / 2, (hi - lo).max()
    origins = centre + rng.uniform(-1.5, 1.5, (n, 3)) * size
    targets = rng.uniform(lo, hi, (n, 3))
    return origins, targets - origins


# ---- against the reference ----------------------------------------------------------------------------


@pytest.mark.parametrize("make", [torus, lambda: grid_box(4), lambda: octahedron(2.5)], ids=["torus", "box", "octa"])
def test_first_and_all_hits_match_brute_force(make):
    mesh = make()
    origins, directions = random_rays(mesh, 300, seed=1)
    reference = brute_force(mesh, origins, directions)
    tree = Tree(mesh)

    ray_ids, t, faces = tree.RayIntersectionsAll(origins, directions)
    assert sorted(zip(ray_ids.tolist(), faces.tolist())) == sorted((r, k) for r, _, k in reference)
    expected_t = {(r, k): tr for r, tr, k in reference}
    np.testing.assert_allclose(t, [expected_t[r, k] for r, k in zip(ray_ids.tolist(), faces.tolist())], rtol=1e-9)
    order = np.lexsort((faces, t, ray_ids))
    assert (order == np.arange(len(t))).all()

    first_t, first_face, weights = tree.RayIntersections(origins, directions)
    counts = tree.RayHitCounts(origins, directions)
    assert counts.tolist() == np.bincount(ray_ids, minlength=len(origins)).tolist()
    v, f = mesh.VertexArray(), mesh.FaceArray()
    for r in range(len(origins)):
        mine = [(tr, k) for rr, tr, k in reference if rr == r]
        if not mine:
            assert first_t[r] == math.inf and first_face[r] == MISS and np.isnan(weights[r]).all()
            continue
        best_t, best_face = min(mine)
        assert first_t[r] == pytest.approx(best_t, rel=1e-9)
        assert first_face[r] == best_face
        # The weights place the hit point on the face.
        assert weights[r].min() >= 0 and weights[r].sum() == pytest.approx(1.0)
        np.testing.assert_allclose(weights[r] @ v[f[best_face]], origins[r] + first_t[r] * directions[r], atol=1e-9)


def test_results_do_not_depend_on_threads_and_directions_need_not_be_unit():
    mesh = torus()
    origins, directions = random_rays(mesh, 2000, seed=2)
    tree = Tree(mesh)
    one = tree.RayIntersections(origins, directions, threads=1)
    for threads in (2, 3, 0):
        for a, b in zip(one, tree.RayIntersections(origins, directions, threads=threads)):
            np.testing.assert_array_equal(a, b)
    scaled = tree.RayIntersections(origins, 4.0 * directions)
    np.testing.assert_allclose(scaled[0] * 4.0, one[0], rtol=1e-12)
    np.testing.assert_array_equal(scaled[1], one[1])


# ---- watertight: rays aimed exactly at shared edges and corners -------------------------------------------


def aimed_rays(n, seed, inside):
    """Rays with integer origins (strictly inside the box, or outside it) aimed exactly at the corners,
    edge midpoints and quad centres of grid_box(n): every such ray passes exactly through an edge or a
    corner shared by several faces, or runs along a face."""
    rng = np.random.default_rng(seed)
    half = np.array([[i, j, k] for i in range(2 * n + 1) for j in range(2 * n + 1) for k in range(2 * n + 1)]) / 2
    on_surface = half[(half == 0).any(1) | (half == n).any(1)]
    if inside:
        origins = rng.integers(1, n, (len(on_surface), 3)).astype(float)
    else:
        origins = rng.integers(-3, n + 4, (4 * len(on_surface), 3)).astype(float)
        outside = (origins < 0).any(1) | (origins > n).any(1)
        origins = origins[outside][: len(on_surface)]
    return origins, on_surface[: len(origins)] - origins


@pytest.mark.parametrize("n", [2, 3, 4])
def test_rays_through_edges_and_corners_of_a_box_cross_it_once_per_side(n):
    tree = Tree(grid_box(n))
    inside = aimed_rays(n, seed=n, inside=True)
    assert (tree.RayHitCounts(*inside) == 1).all()
    outside = aimed_rays(n, seed=n, inside=False)
    counts = tree.RayHitCounts(*outside)
    # A convex surface is entered and left once, or only touched along a side (no hit at all).
    assert set(counts.tolist()) <= {0, 2}
    first_t, faces, _ = tree.RayIntersections(*inside)
    assert (faces != MISS).all() and (first_t > 0).all()


@pytest.mark.parametrize("offset", [2.0**12, 2.0**21, 2.0**27])
def test_rays_through_edges_and_corners_stay_watertight_far_from_the_origin(offset):
    # Box and rays moved by a power of two (exactly, in doubles) to where single precision resolves the
    # box coarsely or not at all: the quick rejection of triangles in floats must leave every hit at a
    # shared edge or corner to the exact test.
    n = 3
    base = grid_box(n)
    tree = Tree(ombrix.Trimesh.FromArrays(base.VertexArray() + offset, base.FaceArray()))
    origins, directions = aimed_rays(n, seed=7, inside=True)
    assert (tree.RayHitCounts(origins + offset, directions) == 1).all()
    origins, directions = aimed_rays(n, seed=7, inside=False)
    assert set(tree.RayHitCounts(origins + offset, directions).tolist()) <= {0, 2}
    first_t, faces, _ = tree.RayIntersections(origins + offset, directions)
    np.testing.assert_array_equal(faces, Tree(base).RayIntersections(origins, directions)[1])


def test_axis_rays_through_every_grid_corner_and_edge_of_a_box():
    # Axis-parallel rays along the grid lines of the sides: every one meets a side exactly at corners and
    # edges, or runs along a side.
    n = 4
    tree = Tree(grid_box(n))
    coords = np.arange(2 * n + 1) / 2.0
    origins, directions = [], []
    for axis in range(3):
        b, c = (axis + 1) % 3, (axis + 2) % 3
        for y in coords:
            for z in coords:
                for start, sign in ((-1.0, 1.0), (n + 1.0, -1.0)):
                    o = [0.0] * 3
                    o[axis], o[b], o[c] = start, y, z
                    d = [0.0] * 3
                    d[axis] = sign
                    origins.append(o)
                    directions.append(d)
    origins, directions = np.array(origins), np.array(directions)
    counts = tree.RayHitCounts(origins, directions)
    strictly_inside = ((origins > 0) & (origins < n)).sum(1) == 2
    assert (counts[strictly_inside] == 2).all()
    assert set(counts[~strictly_inside].tolist()) <= {0, 2}


@pytest.mark.parametrize("name", ["armadillo_86k.obj", "spot_triangulated_uv.obj", "fandisk.obj"])
def test_rays_aimed_at_the_corners_and_edges_of_closed_shared_meshes(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(shared_meshes / name)
    assert ombrix.Processing.Health(mesh)["closed"]
    v, f = mesh.VertexArray(), mesh.FaceArray()
    rng = np.random.default_rng(5)
    lo, hi = v.min(0), v.max(0)
    # Far origins on the box's faces, aimed at corners and at edge midpoints; the direction is rounded,
    # so the rays pass within rounding of the shared features, where tests that are not watertight fail.
    picks = rng.integers(0, len(f), 4000)
    targets = np.concatenate([v[f[picks[:2000], 0]], (v[f[picks[2000:], 0]] + v[f[picks[2000:], 1]]) / 2])
    origins = rng.uniform(lo, hi, targets.shape)
    axis = rng.integers(0, 3, len(origins))
    origins[np.arange(len(origins)), axis] = np.where(rng.random(len(origins)) < 0.5, lo[axis] - 1, hi[axis] + 1)
    counts = Tree(mesh).RayHitCounts(origins, targets - origins)
    assert (counts % 2 == 0).all()


# ---- arguments -------------------------------------------------------------------------------------------


def test_t_max_bounds_the_hits():
    tree = Tree(grid_box(2))
    origins = np.array([[1.0, 1.0, -1.0]] * 4)
    directions = np.array([[0.0, 0.0, 1.0]] * 4)
    for t_max, count, first in ((0.5, 0, math.inf), (1.0, 1, 1.0), (2.9, 1, 1.0), (3.0, 2, 1.0), (math.inf, 2, 1.0)):
        assert tree.RayHitCounts(origins, directions, t_max=t_max)[0] == count
        assert tree.RayIntersections(origins, directions, t_max)[0][0] == first
        assert (tree.RayIntersectionsAll(origins, directions, t_max=t_max)[1] <= t_max).all()


def test_rays_starting_on_the_surface_hit_it_at_zero():
    tree = Tree(grid_box(2))
    origins = np.array([[0.5, 0.5, 2.0], [0.5, 0.5, 2.0], [1.0, 1.0, 0.0], [1.5, 0.0, 0.5]])
    directions = np.array([[0.0, 0.0, 1.0], [0.0, 0.0, -1.0], [0.3, -0.2, 1.0], [0.0, 1.0, 0.0]])
    ray_ids, t, _ = tree.RayIntersectionsAll(origins, directions)
    hits = [t[ray_ids == r].tolist() for r in range(4)]
    assert hits[0] == [0.0]
    assert hits[1] == [0.0, 2.0]
    assert hits[2][0] == 0.0 and len(hits[2]) == 2
    assert hits[3] == [0.0, 2.0]


@pytest.mark.parametrize(
    "origins, directions, t_max, message",
    [
        ([[0, 0, 0]], [[0, 0, 0]], math.inf, "zero length"),
        ([[0, 0, math.nan]], [[0, 0, 1]], math.inf, "origin with a non-finite"),
        ([[0, 0, 0]], [[math.inf, 0, 1]], math.inf, "direction with a non-finite"),
        ([[0, 0, 0]], [[0, 0, 1]], math.nan, "t_max"),
        ([[0, 0, 0]], [[0, 0, 1]], -1.0, "t_max"),
        ([[0, 0, 0], [1, 1, 1]], [[0, 0, 1]], math.inf, "same number of rows"),
    ],
)
def test_bad_rays_raise_value_error(origins, directions, t_max, message):
    tree = Tree(grid(2))
    for query in (tree.RayIntersections, tree.RayIntersectionsAll, tree.RayHitCounts):
        with pytest.raises(ValueError, match=message):
            query(np.array(origins, dtype=float), np.array(directions, dtype=float), t_max)


def test_no_rays_and_degenerate_faces():
    tree = Tree(grid(2))
    empty = np.zeros((0, 3))
    assert [len(a) for a in tree.RayIntersections(empty, empty)] == [0, 0, 0]
    assert [len(a) for a in tree.RayIntersectionsAll(empty, empty)] == [0, 0, 0]
    # Faces of zero area are never hit, even by rays through their corners.
    flat = ombrix.Trimesh([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0]])
    origins = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [0.5, 0.0, 1.0], [-1.0, 0.0, 0.0]])
    directions = np.array([[0.0, 0.0, -1.0]] * 3 + [[1.0, 0.0, 0.0]])
    assert Tree(flat).RayHitCounts(origins, directions).tolist() == [0, 0, 0, 0]
    assert (Tree(flat).RayIntersections(origins, directions)[1] == MISS).all()


def test_open_grid_hits_from_both_sides():
    tree = Tree(grid(3))
    origins = np.array([[1.5, 1.5, 1.0], [1.5, 1.5, -1.0], [1.0, 1.0, 1.0], [2.0, 1.0, 1.0], [5.0, 5.0, 1.0]])
    directions = np.array([[0, 0, -1.0], [0, 0, 1.0], [0, 0, -1.0], [0, 0, -1.0], [0, 0, -1.0]])
    t, faces, weights = tree.RayIntersections(origins, directions)
    assert t.tolist() == [1.0, 1.0, 1.0, 1.0, math.inf]
    assert (faces[:4] != MISS).all() and faces[4] == MISS
    # Corners (1, 1) and (2, 1) are shared by up to six faces; exactly one of them is hit.
    assert tree.RayHitCounts(origins, directions).tolist() == [1, 1, 1, 1, 0]


@pytest.mark.parametrize("scale, offset", [(1e34, 0.0), (1.0, 3e5), (1e-30, 0.0), (1e-41, 0.0)],
                         ids=["huge", "far", "tiny", "subnormal"])
def test_meshes_and_origins_at_extreme_scales_keep_every_hit(scale, offset):
    # Beyond what single precision holds, far from the origin (where it resolves the mesh coarsely) and
    # far below the sizes it resolves well: the walk must still find every hit the reference finds.
    base = torus()
    points = base.VertexArray() * scale + offset
    mesh = ombrix.Trimesh.FromArrays(points, base.FaceArray())
    origins, directions = random_rays(mesh, 200, seed=5)
    reference = brute_force(mesh, origins, directions)
    tree = Tree(mesh)
    ray_ids, _, faces = tree.RayIntersectionsAll(origins, directions)
    assert sorted(zip(ray_ids.tolist(), faces.tolist())) == sorted((r, k) for r, _, k in reference)
    first_t, first_face, _ = tree.RayIntersections(origins, directions)
    for r in range(len(origins)):
        mine = [(tr, k) for rr, tr, k in reference if rr == r]
        assert first_face[r] == (min(mine)[1] if mine else MISS)


def test_a_ray_from_far_away_still_hits():
    tree = Tree(torus())
    origins = np.array([[1e35, 0.0, 0.0], [-3e30, 2.0, 0.0], [0.0, 2.0, 1e20]])
    directions = np.array([[-1.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, -1.0]])
    t, faces, _ = tree.RayIntersections(origins, directions)
    assert (faces != MISS).all()
    np.testing.assert_allclose(t, [1e35 - 2.6, 3e30 - 0.0, 1e20 - 0.6], rtol=1e-9)


@pytest.mark.parametrize("length", [1e-300, 1e-35, 1e35, 1e300])
def test_any_length_of_direction_finds_the_same_hits(length):
    mesh = torus()
    origins, directions = random_rays(mesh, 300, seed=6)
    tree = Tree(mesh)
    t, faces, _ = tree.RayIntersections(origins, directions)
    scaled_t, scaled_faces, _ = tree.RayIntersections(origins, directions * length)
    np.testing.assert_array_equal(scaled_faces, faces)
    np.testing.assert_allclose(scaled_t * length, t, rtol=1e-9)
    counts = tree.RayHitCounts(origins, directions)
    np.testing.assert_array_equal(tree.RayHitCounts(origins, directions * length), counts)
