"""Distance.Tree closest-point queries and the Hausdorff and mean Euclidean mesh distances."""

import math
import sys

import numpy as np
import pytest

import ombrix
from conftest import INVALID, grid, mesh_from, torus_data

Tree = ombrix.Distance.Tree
D = ombrix.Distance
EMPTY_MESSAGE = "DistanceTriangleMesh error: Empty triangle list."


# ---- the Python face of the module ----------------------------------------------------------------------

SIGNATURES = [
    (D.AsymmetricHausdorff, "mesh, target_mesh", "Compute the asymmetric Hausdorff distance between two meshes"),
    (D.Hausdorff, "mesh1, mesh2", "Compute the Hausdorff distance between two meshes"),
    (
        D.AsymmetricMeanEuclidean,
        "mesh, target_mesh",
        "Compute the asymmetric mean Euclidean distance between two meshes",
    ),
    (D.MeanEuclidean, "mesh1, mesh2", "Compute the mean Euclidean distance between two meshes"),
    (Tree.Distance, "point", "Compute the unsigned Euclidean distance from a point to the nearest point on the mesh"),
    (Tree.ClosestPoint, "point", "Find the closest point on the mesh to a given point"),
]


@pytest.mark.parametrize("function, names, doc", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_names_and_docstrings(function, names, doc):
    assert function.__doc__.rstrip().endswith(doc)
    for name in names.split(", "):
        assert f"{name}: " in function.__doc__


def test_keywords_and_required_precision():
    meshes = {"mesh": square(), "target_mesh": square(2.0)}
    assert D.AsymmetricHausdorff(**meshes, precision=0.5) == 2.0
    assert D.MeanEuclidean(mesh1=square(), mesh2=square(2.0), precision=0.5) == 2.0
    with pytest.raises(TypeError):
        D.Hausdorff(square(), square(2.0))
    with pytest.raises(TypeError, match="No constructor defined"):
        D()
    assert Tree(square()).Distance(point=[0.5, 0.5, 1.0]) == 1.0
    assert hasattr(ombrix.Distance, "Tree") and not hasattr(ombrix, "Tree")


# ---- meshes built in code ----------------------------------------------------------------------------


def torus(n=16, m=10, big=2.0, small=0.6):
    """Closed, non-convex torus of n x m quads."""
    return mesh_from(*torus_data(n, m, big, small))


def bumpy_grid(seed=3):
    """Open 6 x 5 grid whose interior vertices are lifted at random."""
    rng = np.random.default_rng(seed)
    mesh = grid(6, 5)
    points = np.array(mesh.Positions())
    points[:, 2] = rng.uniform(-0.7, 0.7, len(points))
    return mesh_from(points, [mesh.FVertices(f) for f in range(mesh.NumFaces())])


def grid_with_degenerate_faces():
    """A flat grid plus faces of zero area lying on it: collinear corners and coinciding corners."""
    mesh = grid(3)
    mesh.AddFace([[0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [1.0, 0.0, 0.0]])
    mesh.AddFace([[1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [2.0, 1.0, 0.0]])
    mesh.AddFace([[2.0, 2.0, 0.0], [2.0, 2.0, 0.0], [2.0, 2.0, 0.0]])
    mesh.AddFace([[0.0, 3.0, 0.0], [3.0, 0.0, 0.0], [1.5, 1.5, 0.0]])
    return mesh


def lone_collinear_triangle():
    return ombrix.Trimesh([[0.0, 0.0, 0.0], [2.0, 1.0, 0.0], [1.0, 0.5, 0.0]])


def square(z=0.0, size=1.0):
    """Two triangles spanning [0, size]^2 at height z."""
    s = size
    return ombrix.Trimesh([[0, 0, z], [s, 0, z], [s, s, z], 0, 2, [0, s, z]])


def triangles_of(mesh):
    return np.array([mesh.FPositions(f) for f in range(mesh.NumFaces())], dtype=float)


# ---- reference closest point: plane projection or the three edges, over all triangles --------------


def brute_force(points, tris):
    """For each point, the distance to the nearest triangle and that triangle's nearest point."""
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    distances, nearest = [], []
    for p in points:
        candidates = []
        for s, e in ((a, b), (b, c), (c, a)):
            d = e - s
            length_sq = np.einsum("ij,ij->i", d, d)
            t = np.einsum("ij,ij->i", p - s, d) / np.where(length_sq > 0, length_sq, 1.0)
            candidates.append(s + np.clip(t, 0.0, 1.0)[:, None] * d)
        n = np.cross(b - a, c - a)
        n_sq = np.einsum("ij,ij->i", n, n)
        flat = n_sq > 0
        q = p - (np.einsum("ij,ij->i", p - a, n) / np.where(flat, n_sq, 1.0))[:, None] * n
        inside = flat.copy()
        for s, e in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("ij,ij->i", np.cross(e - s, q - s), n) >= 0
        candidates.append(np.where(inside[:, None], q, np.inf))
        stacked = np.stack(candidates)  # (4, T, 3)
        dist = np.linalg.norm(stacked - p, axis=2)
        k, t = np.unravel_index(np.nanargmin(dist), dist.shape)
        distances.append(dist[k, t])
        nearest.append(stacked[k, t])
    return np.array(distances), np.array(nearest)


def random_points(mesh, count, seed, margin=1.0):
    lo, hi = (np.array(x) for x in mesh.BoundingBox())
    rng = np.random.default_rng(seed)
    return rng.uniform(lo - margin, hi + margin, (count, 3))


@pytest.mark.parametrize(
    "build",
    [bumpy_grid, torus, grid_with_degenerate_faces, lone_collinear_triangle],
    ids=["open", "closed", "degenerate", "collinear"],
)
def test_tree_matches_brute_force(build):
    mesh = build()
    tree = Tree(mesh)
    points = random_points(mesh, 250, seed=mesh.NumFaces())
    # Points on the surface too: the nearest point is the point itself.
    tris = triangles_of(mesh)
    rng = np.random.default_rng(7)
    w = rng.dirichlet([1, 1, 1], len(tris))
    points = np.vstack([points, np.einsum("ij,ijk->ik", w, tris)])
    expected_d, expected_p = brute_force(points, tris)
    scale = np.abs(tris).max()
    for p, d, q in zip(points, expected_d, expected_p):
        assert tree.Distance(p) == pytest.approx(d, abs=1e-12 * scale)
        closest = tree.ClosestPoint(p)
        assert np.linalg.norm(closest - p) == pytest.approx(d, abs=1e-12 * scale)
        assert np.allclose(closest, q, atol=1e-9 * scale)


UNIT = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]


@pytest.mark.parametrize(
    "point, nearest",
    [
        ([-1, -1, 2], [0, 0, 0]),  # beyond corner 0
        ([3, -1, 0], [1, 0, 0]),  # beyond corner 1
        ([-1, 3, 1], [0, 1, 0]),  # beyond corner 2
        ([0.5, -1, 0.5], [0.5, 0, 0]),  # beside edge 01
        ([1, 1, -2], [0.5, 0.5, 0]),  # beside edge 12
        ([-2, 0.25, 1], [0, 0.25, 0]),  # beside edge 20
        ([0.25, 0.25, -3], [0.25, 0.25, 0]),  # above the interior
        ([0.2, 0.3, 0], [0.2, 0.3, 0]),  # on the triangle
        ([1, 0, 0], [1, 0, 0]),  # on a corner
    ],
)
def test_point_triangle_regions(point, nearest):
    tree = Tree(ombrix.Trimesh(UNIT))
    expected = math.dist(point, nearest)
    assert tree.Distance(point) == pytest.approx(expected, abs=1e-15)
    assert tree.ClosestPoint(point) == pytest.approx(nearest, abs=1e-15)


def test_tree_keeps_its_own_copy_of_the_mesh():
    mesh = torus()
    tree = Tree(mesh)
    points = random_points(mesh, 40, seed=1)
    before = [(tree.Distance(p), tree.ClosestPoint(p)) for p in points]
    mesh.AddFace([[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.0, 0.1, 0.0]])
    mesh.RemoveFace(0)
    mesh.SplitEdge(5)
    del mesh
    after = [(tree.Distance(p), tree.ClosestPoint(p)) for p in points]
    for (d0, p0), (d1, p1) in zip(before, after):
        assert d0 == d1
        assert np.array_equal(p0, p1)


def test_equidistant_triangles_give_one_of_their_points():
    # Two parallel squares one unit apart; the midpoint plane is equidistant from both.
    mesh = square(0.0)
    for f in range(square(1.0).NumFaces()):
        mesh.AddFace(square(1.0).FPositions(f))
    tree = Tree(mesh)
    closest = tree.ClosestPoint([0.3, 0.6, 0.5])
    assert tree.Distance([0.3, 0.6, 0.5]) == 0.5
    assert any(np.allclose(closest, [0.3, 0.6, z], rtol=0, atol=1e-15) for z in (0.0, 1.0))


def test_query_point_that_is_not_finite_reaches_no_triangle():
    tree = Tree(torus())
    assert tree.Distance([math.nan, 0.0, 0.0]) == sys.float_info.max
    assert np.isnan(tree.ClosestPoint([math.inf, 0.0, 0.0])).all()


# ---- mesh-to-mesh distances --------------------------------------------------------------------------


def lifted(mesh, seed=0, amount=0.05):
    """The mesh with every vertex moved a little along z, connectivity unchanged."""
    points = np.array(mesh.Positions())
    points[:, 2] += np.random.default_rng(seed).uniform(-amount, amount, len(points))
    return mesh_from(points, [mesh.FVertices(f) for f in range(mesh.NumFaces())])


def sq(v):
    return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]


def barycentre(piece):
    return ((piece[0] + piece[1]) + piece[2]) / 3.0


def children(t0, t1, t2):
    a, b, c = (t0 + t1) * 0.5, (t1 + t2) * 0.5, (t2 + t0) * 0.5
    return [(a, b, c), (t0, a, c), (t1, b, a), (t2, c, b)]


def reference_hausdorff(mesh, target, precision):
    """The breadth-first refinement written out with one plain tree query per sample."""
    tree = Tree(target)
    queue = [(tuple(np.array(p) for p in mesh.FPositions(f)), sys.float_info.max) for f in range(mesh.NumFaces())]
    hausdorff_d, head = 0.0, 0
    while head < len(queue):
        piece, cur_max = queue[head]
        head += 1
        if cur_max < hausdorff_d + precision:
            continue
        bary = barycentre(piece)
        bary_dist = tree.Distance(bary)
        hausdorff_d = max(hausdorff_d, bary_dist)
        max_feasible = bary_dist + math.sqrt(max(sq(bary - t) for t in piece))
        if max_feasible > hausdorff_d + precision:
            queue += [(child, max_feasible) for child in children(*piece)]
    return hausdorff_d


def reference_mean(mesh, target, precision):
    """The depth-first subdivision written out with one plain tree query per sample."""
    tree = Tree(target)
    sq_length = (precision * 3.764855876524) ** 2
    distance = sum_area = 0.0

    def process(piece, area):
        nonlocal distance
        t0, t1, t2 = piece
        if sq_length >= max(sq(t0 - t2), sq(t2 - t1), sq(t1 - t0)):
            distance += tree.Distance(barycentre(piece)) * area
            return
        for child in children(*piece):
            process(child, area * 0.25)

    for f in range(mesh.NumFaces()):
        area = mesh.FArea(f)
        process(tuple(np.array(p) for p in mesh.FPositions(f)), area)
        sum_area += area
    return distance / sum_area


PAIRS = {
    "grid vs lifted grid": lambda: (bumpy_grid(1), lifted(bumpy_grid(1), seed=2, amount=0.3)),
    "torus vs lifted torus": lambda: (torus(12, 8), lifted(torus(12, 8), seed=5, amount=0.2)),
    "grid vs torus": lambda: (bumpy_grid(4), torus(10, 6)),
}


@pytest.mark.parametrize("pair", PAIRS.values(), ids=PAIRS.keys())
@pytest.mark.parametrize("precision", [0.5, 0.05, 0.01])
def test_hausdorff_follows_the_refinement_exactly(pair, precision):
    mesh, target = pair()
    assert D.AsymmetricHausdorff(mesh, target, precision) == reference_hausdorff(mesh, target, precision)


@pytest.mark.parametrize("pair", PAIRS.values(), ids=PAIRS.keys())
@pytest.mark.parametrize("precision", [0.5, 0.1, 0.04])
def test_mean_follows_the_subdivision_exactly(pair, precision):
    mesh, target = pair()
    assert D.AsymmetricMeanEuclidean(mesh, target, precision) == reference_mean(mesh, target, precision)


@pytest.mark.parametrize("pair", PAIRS.values(), ids=PAIRS.keys())
def test_symmetric_distances_combine_both_directions(pair):
    m1, m2 = pair()
    h12, h21 = D.AsymmetricHausdorff(m1, m2, 0.02), D.AsymmetricHausdorff(m2, m1, 0.02)
    assert D.Hausdorff(m1, m2, 0.02) == max(h12, h21)
    e12, e21 = D.AsymmetricMeanEuclidean(m1, m2, 0.05), D.AsymmetricMeanEuclidean(m2, m1, 0.05)
    assert D.MeanEuclidean(m1, m2, 0.05) == (e21 + e12) * 0.5
    # The mean never exceeds the largest distance (up to the precision of the latter).
    assert e12 <= h12 + 0.02


@pytest.mark.parametrize("build", [torus, bumpy_grid, grid_with_degenerate_faces])
@pytest.mark.parametrize(
    "function", [D.AsymmetricHausdorff, D.Hausdorff, D.AsymmetricMeanEuclidean, D.MeanEuclidean]
)
def test_identical_meshes_are_at_distance_zero(build, function):
    assert function(build(), build(), 0.1) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("d", [0.25, 1.0, 3.5])
@pytest.mark.parametrize(
    "function", [D.AsymmetricHausdorff, D.Hausdorff, D.AsymmetricMeanEuclidean, D.MeanEuclidean]
)
def test_parallel_squares_are_at_their_offset(d, function):
    assert function(square(0.0), square(d), 0.01) == pytest.approx(d, rel=1e-14)


def test_precision_beyond_the_mesh_measures_barycentres_only():
    mesh, target = bumpy_grid(2), torus()
    tree = Tree(target)
    bary = [barycentre([np.array(p) for p in mesh.FPositions(f)]) for f in range(mesh.NumFaces())]
    distances = [tree.Distance(b) for b in bary]
    areas = [mesh.FArea(f) for f in range(mesh.NumFaces())]
    assert D.AsymmetricHausdorff(mesh, target, 100.0) == max(distances)
    weighted = 0.0
    for distance, area in zip(distances, areas):
        weighted += distance * area
    expected_mean = weighted / sum(areas)
    assert D.AsymmetricMeanEuclidean(mesh, target, 100.0) == expected_mean
    assert D.AsymmetricMeanEuclidean(mesh, target, math.inf) == expected_mean


def test_mean_takes_a_negative_precision_by_its_size():
    mesh, target = torus(12, 8), lifted(torus(12, 8), seed=3, amount=0.2)
    assert D.AsymmetricMeanEuclidean(mesh, target, -0.05) == D.AsymmetricMeanEuclidean(mesh, target, 0.05)
    assert D.MeanEuclidean(mesh, target, -0.05) == D.MeanEuclidean(mesh, target, 0.05)


def test_source_without_faces():
    assert D.AsymmetricHausdorff(ombrix.Trimesh(), torus(), 0.1) == 0.0
    assert math.isnan(D.AsymmetricMeanEuclidean(ombrix.Trimesh(), torus(), 0.1))


# ---- rejected input: raised as exceptions, never ending the process or hanging ----------------------

ALL_FUNCTIONS = [D.AsymmetricHausdorff, D.Hausdorff, D.AsymmetricMeanEuclidean, D.MeanEuclidean]


def test_tree_of_a_mesh_without_faces_raises():
    with pytest.raises(ValueError, match="^DistanceTriangleMesh error: Empty triangle list.$"):
        Tree(ombrix.Trimesh())
    assert Tree(torus()).Distance([0, 0, 0]) > 0  # the interpreter is still here


@pytest.mark.parametrize(
    "function, empty_first",
    [(f, False) for f in ALL_FUNCTIONS] + [(D.Hausdorff, True), (D.MeanEuclidean, True)],
)
def test_distance_to_a_mesh_without_faces_raises(function, empty_first):
    # Either mesh is the target of one direction of the symmetric functions.
    meshes = (ombrix.Trimesh(), square()) if empty_first else (square(), ombrix.Trimesh())
    with pytest.raises(ValueError, match=f"^{EMPTY_MESSAGE}$"):
        function(*meshes, 0.1)


@pytest.mark.parametrize(
    "function, precision",
    [(f, p) for f in ALL_FUNCTIONS for p in (0.0, -0.0, math.nan)]
    + [(f, p) for f in (D.AsymmetricHausdorff, D.Hausdorff) for p in (-0.1, math.inf, -math.inf)],
)
def test_precision_that_cannot_terminate_raises(function, precision):
    with pytest.raises(ValueError, match="precision"):
        function(square(), square(0.5), precision)


def test_non_finite_coordinates_are_refused():
    bad = ombrix.Trimesh([[0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [math.inf, 0.0, 0.0], [math.nan, 0, 0], 1, 2])
    message = "^Vertex 2 has a non-finite coordinate.$"
    for function in ALL_FUNCTIONS:
        with pytest.raises(ValueError, match=message):
            function(bad, square(), 0.01)
        with pytest.raises(ValueError, match=message):
            function(square(), bad, 0.01)
    with pytest.raises(ValueError, match=message):
        Tree(bad)


# ---- real meshes ---------------------------------------------------------------------------------------


@pytest.mark.slow
def test_tree_matches_brute_force_on_a_scanned_mesh(shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "spot_triangulated_uv.obj"))
    tree = Tree(mesh)
    points = random_points(mesh, 120, seed=11, margin=0.3)
    expected_d, expected_p = brute_force(points, triangles_of(mesh))
    for p, d, q in zip(points, expected_d, expected_p):
        assert tree.Distance(p) == pytest.approx(d, abs=1e-12)
        assert np.allclose(tree.ClosestPoint(p), q, atol=1e-9)


@pytest.mark.slow
def test_mesh_distances_follow_the_reference_on_a_real_mesh(shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "fandisk.obj"))
    target = lifted(mesh, seed=9, amount=0.01)
    edge = mesh.MedianEdgeLength()
    assert D.AsymmetricHausdorff(mesh, target, 0.3 * edge) == reference_hausdorff(mesh, target, 0.3 * edge)
    assert D.AsymmetricMeanEuclidean(target, mesh, edge) == reference_mean(target, mesh, edge)


# ---- degenerate triangles and far query points --------------------------------------------------------


@pytest.mark.parametrize(
    "corners, point, nearest",
    [
        ([[0, 0, 0], [0, 0, 0], [1, 1, 0]], [0.5, 0.5, 1.0], [0.5, 0.5, 0.0]),  # two corners coincide
        ([[1, 1, 0], [0, 0, 0], [0, 0, 0]], [0.0, 1.0, 0.0], [0.5, 0.5, 0.0]),
        ([[0, 0, 0], [1, 1, 0], [0, 0, 0]], [3.0, 1.0, 0.0], [1.0, 1.0, 0.0]),  # beyond the segment's end
        ([[2, 2, 2], [2, 2, 2], [2, 2, 2]], [2.0, 2.0, 5.0], [2.0, 2.0, 2.0]),  # all three coincide
    ],
)
def test_degenerate_triangle_answers_as_its_segment_or_point(corners, point, nearest):
    # Distinct vertices at one position: the triangle has zero-length sides.
    entries = [np.array(c, dtype=float) for c in corners]
    tree = Tree(ombrix.Trimesh(entries))
    assert tree.Distance(point) == pytest.approx(math.dist(point, nearest), rel=1e-15)
    assert tree.ClosestPoint(point) == pytest.approx(nearest, abs=1e-15)


@pytest.mark.parametrize("far", [1e155, 1e200, 1e300])
def test_far_query_points_do_not_overflow(far):
    tree = Tree(torus())
    for direction in ([1.0, 0.0, 0.0], [0.0, -0.6, 0.8]):
        point = far * np.array(direction)
        assert tree.Distance(point) == pytest.approx(far, rel=1e-12)
        closest = tree.ClosestPoint(point)
        assert np.isfinite(closest).all() and np.linalg.norm(closest) < 3.0


@pytest.mark.parametrize("far", [1e151, 1e200, 1e300, -1e308])
def test_a_stray_far_triangle_leaves_distances_to_the_rest_exact(far):
    # Squared distances overflow beyond about 1e150, so such a mesh is measured triangle by triangle in
    # scaled coordinates; the scale of the far triangle must not swallow the small distances.
    base = torus()
    points = np.vstack([base.VertexArray(), [[far, far, 0], [far, far * 0.5, 0], [far * 0.5, far, 0]]])
    faces = np.vstack([base.FaceArray(), [[base.NumVertices() + k for k in range(3)]]])
    mesh = ombrix.Trimesh.FromArrays(points, faces)
    queries = random_points(base, 40, seed=3)
    expected = Tree(base).Distances(queries)
    got_closest, got, got_faces = Tree(mesh).ClosestPoints(queries)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)
    assert (got > 0).all() and (got_faces < base.NumFaces()).all()
    np.testing.assert_allclose(got_closest, Tree(base).ClosestPoints(queries)[0], rtol=1e-12, atol=1e-15)
    assert Tree(mesh).Distance(queries[0]) == pytest.approx(expected[0], rel=1e-12)


def test_mesh_far_from_the_origin_is_measured_by_its_shape():
    scale = 1e200
    mesh = mesh_from(np.array(torus().Positions()) * scale, [torus().FVertices(f) for f in range(torus().NumFaces())])
    tree = Tree(mesh)
    assert tree.Distance([0.0, 0.0, 0.0]) == pytest.approx(Tree(torus()).Distance([0.0, 0.0, 0.0]) * scale, rel=1e-12)
    assert D.AsymmetricHausdorff(mesh, mesh, 0.1 * scale) == pytest.approx(0.0, abs=1e-12 * scale)


# ---- many points at once ---------------------------------------------------------------------------------


def query_points(mesh, count=600, seed=5):
    """Random points around the mesh, points on it, and rows that are not finite."""
    points = random_points(mesh, count, seed=seed)
    tris = triangles_of(mesh)
    w = np.random.default_rng(seed).dirichlet([1, 1, 1], len(tris))
    on = np.einsum("ij,ijk->ik", w, tris)
    return np.vstack([points, on, [[math.nan, 0.0, 0.0], [0.0, math.inf, 1.0]]])


@pytest.mark.parametrize("build", [torus, bumpy_grid, grid_with_degenerate_faces], ids=["closed", "open", "degenerate"])
@pytest.mark.parametrize("threads", [1, 2, 3, 0])
def test_vectorised_queries_equal_the_single_point_ones_bit_for_bit(build, threads):
    mesh = build()
    tree = Tree(mesh)
    points = query_points(mesh)
    closest, distances, faces = tree.ClosestPoints(points, threads=threads)
    assert closest.shape == (len(points), 3) and distances.shape == faces.shape == (len(points),)
    expected_closest = np.array([tree.ClosestPoint(p) for p in points[:-2]])
    expected_distances = np.array([tree.Distance(p) for p in points[:-2]])
    np.testing.assert_array_equal(closest[:-2], expected_closest)
    np.testing.assert_array_equal(distances[:-2], expected_distances)
    np.testing.assert_array_equal(tree.Distances(points, threads)[:-2], expected_distances)
    # The face id holds the closest point; a non-finite query lies nowhere: NaN and no face.
    assert (faces[-2:] == INVALID).all() and np.isnan(closest[-2:]).all() and np.isnan(distances[-2:]).all()
    for method in (tree.Distances, tree.SignedDistances, tree.WindingNumbers):
        assert np.isnan(method(points, threads=threads)[-2:]).all()
    tris = triangles_of(mesh)
    for p, q, f in zip(points[:-2], closest[:-2], faces[:-2]):
        assert brute_force([q], tris[f : f + 1])[0][0] == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("build", [torus, bumpy_grid], ids=["closed", "open"])
def test_bulk_distances_over_a_grid_equal_the_closest_points_distances(build):
    # Grid rows come in order, so each query starts from the triangle nearest to the row before.
    tree = Tree(mesh := build())
    lo, hi = mesh.BoundingBox()
    axes = [np.linspace(lo[i] - 0.3, hi[i] + 0.3, 17) for i in range(3)]
    grid = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    expected = tree.ClosestPoints(grid, threads=1)[1]
    for threads in (1, 2):
        np.testing.assert_array_equal(tree.Distances(grid, threads=threads), expected)
        np.testing.assert_array_equal(np.abs(tree.SignedDistances(grid, threads=threads)), expected)


def test_vectorised_queries_accept_any_float_array_and_no_points():
    tree = Tree(torus())
    points = np.asfortranarray(random_points(torus(), 50, seed=2))
    expected = tree.Distances(np.ascontiguousarray(points))
    np.testing.assert_array_equal(tree.Distances(points), expected)
    np.testing.assert_array_equal(tree.Distances(points.tolist()), expected)
    assert tree.Distances(points.astype(np.float32)).dtype == np.float64
    closest, distances, faces = tree.ClosestPoints(np.zeros((0, 3)))
    assert closest.shape == (0, 3) and distances.shape == (0,) and faces.shape == (0,)
    for method in (tree.ClosestPoints, tree.Distances, tree.SignedDistances, tree.WindingNumbers):
        assert method.__doc__ and "threads=0" in method.__doc__
        with pytest.raises(TypeError):
            method(np.zeros((4, 2)))
        with pytest.raises(ValueError, match="threads"):
            method(points, threads=-1)


# ---- winding numbers and signed distances -------------------------------------------------------------


def brute_winding(points, tris):
    """Sum of the triangles' solid angles over 4 pi; a point in a triangle's plane (to 1e-12) sees it as 0."""
    out = []
    for p in points:
        a, b, c = tris[:, 0] - p, tris[:, 1] - p, tris[:, 2] - p
        la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
        num = np.einsum("ij,ij->i", a, np.cross(b, c))
        den = la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", b, c) * la
        den += np.einsum("ij,ij->i", c, a) * lb
        angle = np.where(np.abs(num) <= 1e-12 * la * lb * lc, 0.0, 2.0 * np.arctan2(num, den))
        out.append(angle.sum() / (4 * math.pi))
    return np.array(out)


def hemisphere(n=12, m=24):
    """Open upper half of the unit sphere, outward oriented."""
    points, faces = [[0.0, 0.0, 1.0]], []
    for i in range(1, n + 1):
        theta = 0.5 * math.pi * i / n
        for j in range(m):
            phi = 2 * math.pi * j / m
            points.append([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    ring = lambda i, j: 1 + (i - 1) * m + j % m  # noqa: E731
    for j in range(m):
        faces.append((0, ring(1, j), ring(1, j + 1)))
    for i in range(1, n):
        for j in range(m):
            faces += [(ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)), (ring(i, j), ring(i + 1, j + 1), ring(i, j + 1))]
    return mesh_from(points, faces)


def test_winding_numbers_of_a_closed_mesh():
    mesh = torus(24, 12)
    tree = Tree(mesh)
    inside = [[2.0, 0.0, 0.0], [0.0, -2.1, 0.2], [-1.6, 0.5, -0.1]]
    outside = [[0.0, 0.0, 0.0], [5.0, 5.0, 5.0], [2.0, 0.0, 1.5], [1e6, -1e6, 3.0]]
    tris = triangles_of(mesh)
    surface = np.einsum("ij,ijk->ik", np.random.default_rng(1).dirichlet([1, 1, 1], 40), tris[:40])
    w = tree.WindingNumbers(np.vstack([inside, outside, surface]))
    assert w[:3] == pytest.approx(1.0, abs=1e-3)
    assert w[3:7] == pytest.approx(0.0, abs=1e-3)
    assert w[7:] == pytest.approx(0.5, abs=1e-3)


def test_winding_numbers_of_an_open_hemisphere_fall_between():
    mesh = hemisphere()
    tree = Tree(mesh)
    points = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.9], [0.0, 0.0, -0.5], [0.0, 0.0, 3.0], [30.0, 0.0, 0.0]])
    w = tree.WindingNumbers(points)
    np.testing.assert_allclose(w, brute_winding(points, triangles_of(mesh)), atol=1e-3)
    # The centre sees half of the (inscribed) sphere; under the cap it is mostly inside, below the rim
    # and far away mostly outside.
    assert w[0] == pytest.approx(0.5, abs=0.01)
    assert 0.75 < w[1] < 1.0 and 0.0 < w[2] < 0.5 and -0.1 < w[3] < 0.0 and abs(w[4]) < 1e-3


SHARED_CLOSED = ["spot_triangulated_uv.obj", "fandisk.obj", "genus3_three_handles.off", "teapot_newell.obj"]


@pytest.mark.slow
@pytest.mark.parametrize("name", SHARED_CLOSED)
def test_winding_numbers_follow_the_exact_sum_on_real_meshes(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    tree = Tree(mesh)
    tris = triangles_of(mesh)
    lo, hi = (np.array(x) for x in mesh.BoundingBox())
    rng = np.random.default_rng(4)
    # In the box and near the surface (a hundredth of the box to either side). On the surface itself
    # the sum jumps by a half turn with the rounding of a zero volume, so it is left out.
    pick = rng.integers(0, len(tris), 150)
    on = np.einsum("ij,ijk->ik", rng.dirichlet([1, 1, 1], 150), tris[pick])
    near = on + rng.normal(0, 0.01 * np.linalg.norm(hi - lo), (150, 3))
    points = np.vstack([rng.uniform(lo, hi, (150, 3)), near])
    w = tree.WindingNumbers(points, threads=2)
    expected = brute_winding(points, tris)
    assert np.abs(w - expected).max() < 1e-3
    np.testing.assert_array_equal(w, tree.WindingNumbers(points, threads=1))
    signed = tree.SignedDistances(points)
    np.testing.assert_array_equal(np.abs(signed), tree.Distances(points))
    clear = np.abs(expected - 0.5) > 0.01  # off the surface, where the sign is decided
    np.testing.assert_array_equal((signed < 0)[clear], (expected > 0.5)[clear])


def test_signed_distance_is_negative_inside():
    tree = Tree(torus(24, 12))
    points = np.array([[2.0, 0.0, 0.0], [2.0, 0.0, 0.3], [0.0, 0.0, 0.0], [2.0, 0.0, 2.0]])
    # The tube of radius 0.6 is a 12-gon in section, the inner ring a 24-gon.
    expected = [-0.6, -0.3, 1.4, 1.4]
    np.testing.assert_allclose(tree.SignedDistances(points), expected, atol=0.03)


def test_python_threads_share_one_tree():
    # The queries run without the interpreter lock; the first winding query builds the moments once
    # while the other thread may be asking too.
    from concurrent.futures import ThreadPoolExecutor

    mesh = torus(30, 14)
    points = random_points(mesh, 3000, seed=8)
    expected = (Tree(mesh).WindingNumbers(points, 1), Tree(mesh).Distances(points, 1))
    tree = Tree(mesh)
    with ThreadPoolExecutor(4) as pool:
        jobs = [pool.submit(tree.WindingNumbers, points, 1) for _ in range(4)]
        jobs += [pool.submit(tree.Distances, points, 2) for _ in range(4)]
        results = [job.result() for job in jobs]
    for result in results[:4]:
        np.testing.assert_array_equal(result, expected[0])
    for result in results[4:]:
        np.testing.assert_array_equal(result, expected[1])
