"""Taubin smoothing, decimation by edge length and quadric simplification.

Decimate and Simplify are checked against direct transcriptions of their steps, written here on top of
the bound mesh queries and CollapseEdge, so that the queue order, the stale-id handling, the sweep with
its stack and the screening have to agree collapse by collapse. The quadric minimiser depends on the
exact 4x4 determinant and inverse, so the Simplify transcription only runs on meshes lying in the plane
z = 0, where every quadric is singular and every cost is exactly 0.
"""

import math
import sys

import numpy as np
import pytest

import ombrix
from conftest import (INVALID, TETRA_FACES, TETRA_POINTS, assert_valid, grid_data, mesh_from, snapshot,
                      torus_data)

Processing = ombrix.Processing


# ---- mesh builders ---------------------------------------------------------------------------------

def interior_ids(n, m=None):
    m = n if m is None else m
    return [j * (n + 1) + i for j in range(1, m) for i in range(1, n)]


def jittered_grid(n, seed, amount=0.3, z=0.0):
    """Grid whose interior vertices are moved inside the plane, and off it by up to z."""
    points, faces = grid_data(n)
    rng = np.random.default_rng(seed)
    for v in interior_ids(n):
        points[v, :2] += rng.uniform(-amount, amount, 2)
        if z:
            points[v, 2] = rng.uniform(-z, z)
    return mesh_from(points, faces)


def pillow(n, seed):
    """Closed flat mesh: a jittered grid and a reversed copy with its own interior vertices, joined
    along the boundary. Every vertex lies in z = 0 and none is on a boundary."""
    points, faces = grid_data(n)
    rng = np.random.default_rng(seed)
    inner = interior_ids(n)
    for v in inner:
        points[v, :2] += rng.uniform(-0.3, 0.3, 2)
    copy_of = {v: len(points) + k for k, v in enumerate(inner)}
    points = np.vstack([points, points[inner]])
    back = [tuple(copy_of.get(v, v) for v in (a, c, b)) for a, b, c in faces]
    return mesh_from(points, faces + back)


def fan(n=6, closed=False):
    """n triangles around an interior vertex 0 in z = 0; halfedge 0 runs from it to the rim. Closed:
    a second, reversed fan around its own centre (the last vertex) shares the rim."""
    rim = [[math.cos(2 * k * math.pi / n), math.sin(2 * k * math.pi / n), 0.0] for k in range(n)]
    points = [[0.0, 0.0, 0.0]] + rim + [[0.0, 0.0, 0.0]]
    faces = [(0, 1 + k, 1 + (k + 1) % n) for k in range(n)]
    if closed:
        faces += [(n + 1, 1 + (k + 1) % n, 1 + k) for k in range(n)]
    return mesh_from(points, faces)


def hexagon_fan():
    return fan(6)


def tetrahedron():
    return mesh_from(TETRA_POINTS, TETRA_FACES)


def one_triangle(p0=(0.0, 0.0, 0.0), p1=(4.0, 0.0, 0.0), p2=(0.0, 2.0, 0.0)):
    return ombrix.Trimesh([np.array(p, dtype=float) for p in (p0, p1, p2)])


def read_shared(shared_meshes, name):
    return ombrix.IO.ReadMeshFile(str(shared_meshes / name))


def assert_same_mesh(a, b):
    starts_a, pos_a = snapshot(a)
    starts_b, pos_b = snapshot(b)
    assert starts_a == starts_b
    np.testing.assert_array_equal(pos_a, pos_b)


def boundary_positions(mesh):
    return {tuple(mesh.VPosition(v)) for v in range(mesh.NumVertices()) if mesh.VIsBoundary(v)}


# ---- bindings --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, signature, docstring", [
    ("TaubinSmoothing",
     "TaubinSmoothing(mesh: ombrix.Trimesh, iterations: int = 1, lambda: float = 0.5, mu: float = -0.53) -> None",
     "Apply Laplacian smoothing to a mesh"),
    ("Decimate", "Decimate(mesh: ombrix.Trimesh, target_face_count: int) -> None",
     "External decimation function of a triangular mesh by edge length ordering."),
    ("Simplify",
     "Simplify(mesh: ombrix.Trimesh, max_collapse_cost_ratio: float = 0.05, preserve_boundaries: bool = False) "
     "-> None",
     "Simplifies a given triangular mesh by collapsing edges based on a quadric error metric. Only valid "
     "collapses are performed."),
])
def test_static_methods_carry_their_signature_and_docstring(name, signature, docstring):
    assert getattr(Processing, name).__doc__.strip().split("\n") == [signature, "", docstring]


# ---- Taubin smoothing --------------------------------------------------------------------------------

def taubin_reference(mesh, iterations, lam, mu):
    """The two Jacobi passes per iteration in NumPy: neighbours are the ends of the outgoing halfedges,
    summed in list order, then p + factor * (sum / valence - p)."""
    positions = np.array(mesh.Positions()).reshape(-1, 3)
    ends = [[mesh.HEnd(h) for h in mesh.VStartings(v)] for v in range(mesh.NumVertices())]
    width = max((len(e) for e in ends), default=0)
    table = np.array([e + [-1] * (width - len(e)) for e in ends], dtype=np.int64).reshape(-1, width)
    valence = np.array([len(e) for e in ends], dtype=float)
    for _ in range(max(iterations, 0)):
        for factor in (lam, mu):
            laplacian = np.zeros_like(positions)
            for k in range(width):  # column k is the k-th outgoing halfedge: same summation order
                rows = table[:, k] >= 0
                laplacian[rows] += positions[table[rows, k]]
            positions = positions + factor * (laplacian / valence[:, None] - positions)
    return positions


@pytest.mark.parametrize("iterations", [0, -1, -7])
def test_taubin_without_iterations_changes_nothing(iterations):
    mesh = jittered_grid(4, seed=1, z=0.2)
    before = snapshot(mesh)
    Processing.TaubinSmoothing(mesh, iterations, 0.5, -0.53)
    np.testing.assert_array_equal(snapshot(mesh)[1], before[1])


def test_taubin_with_zero_factors_and_on_an_empty_mesh():
    mesh = jittered_grid(3, seed=2, z=0.5)
    before = snapshot(mesh)[1]
    Processing.TaubinSmoothing(mesh, 3, 0.0, 0.0)
    np.testing.assert_array_equal(snapshot(mesh)[1], before)
    empty = ombrix.Trimesh()
    Processing.TaubinSmoothing(empty, 5)
    assert empty.NumVertices() == 0


def test_taubin_one_triangle_rotates_corners():
    p = [np.array(q) for q in ([0.0, 0.0, 0.0], [4.0, 0.0, 0.0], [0.0, 2.0, 0.0])]
    mesh = one_triangle(*p)
    # Each corner has a single neighbour, the next corner: lambda = 1 moves it there, mu = 0 keeps it.
    # lambda = 1 is at the edge of stability, so it has to be asked for.
    Processing.TaubinSmoothing(mesh, 1, 1.0, 0.0, allow_unstable=True)
    np.testing.assert_array_equal(snapshot(mesh)[1], [p[1], p[2], p[0]])

    mesh = one_triangle(*p)
    Processing.TaubinSmoothing(mesh)  # defaults: one iteration, 0.5 then -0.53
    medial = [p[k] + 0.5 * (p[(k + 1) % 3] - p[k]) for k in range(3)]
    expected = [medial[k] + -0.53 * (medial[(k + 1) % 3] - medial[k]) for k in range(3)]
    np.testing.assert_array_equal(snapshot(mesh)[1], expected)


@pytest.mark.parametrize("lam, mu", [(5.0, -0.53), (1.0, 0.0), (-1.0, 0.5), (0.5, -1.0), (0.5, 1.5), (0.9, -0.95)],
                         ids=["lambda-5", "lambda-1", "lambda-minus-1", "mu-minus-1", "mu-1.5", "high-gain"])
def test_taubin_refuses_unstable_factors_unless_asked(lam, mu):
    mesh = jittered_grid(4, seed=18, z=0.3)
    before = snapshot(mesh)[1]
    with pytest.raises(ValueError, match="unstable.*allow_unstable=True"):
        Processing.TaubinSmoothing(mesh, 1, lam, mu)
    np.testing.assert_array_equal(snapshot(mesh)[1], before)
    Processing.TaubinSmoothing(mesh, 1, lam, mu, allow_unstable=True)
    expected = taubin_reference(jittered_grid(4, seed=18, z=0.3), 1, lam, mu)
    np.testing.assert_array_equal(snapshot(mesh)[1], expected)


@pytest.mark.parametrize("lam, mu", [(0.5, -0.53), (0.6307, -0.6732), (0.33, -0.34), (0.7, 0.2), (0.0, 0.0)])
def test_taubin_accepts_the_usual_factors(lam, mu):
    mesh = jittered_grid(4, seed=19, z=0.3)
    Processing.TaubinSmoothing(mesh, 3, lam, mu)
    np.testing.assert_array_equal(snapshot(mesh)[1], taubin_reference(jittered_grid(4, seed=19, z=0.3), 3, lam, mu))


def test_taubin_lambda_is_passed_by_position_or_keyword_dictionary():
    a, b = one_triangle(), one_triangle()
    Processing.TaubinSmoothing(a, 2, 0.25, -0.3)
    Processing.TaubinSmoothing(mesh=b, iterations=2, mu=-0.3, **{"lambda": 0.25})
    assert_same_mesh(a, b)


@pytest.mark.parametrize("build, iterations, lam, mu", [
    (lambda: jittered_grid(5, seed=3, z=0.4), 3, 0.5, -0.53),      # open: boundary pulled one way
    (tetrahedron, 2, 0.7, 0.2),                                     # closed, positive mu accepted
    (lambda: ombrix.Trimesh([np.zeros(3), np.ones(3), np.array([0.0, 1.0, 2.0]), 0,
                             np.array([-1.0, 0.0, 0.0]), np.array([-1.0, -1.0, 0.5])]), 4, 0.5, -0.53),
], ids=["open-grid", "tetrahedron", "bowtie"])
def test_taubin_matches_numpy_passes(build, iterations, lam, mu):
    mesh = build()
    starts = snapshot(mesh)[0]
    expected = taubin_reference(mesh, iterations, lam, mu)
    Processing.TaubinSmoothing(mesh, iterations, lam, mu)
    np.testing.assert_array_equal(snapshot(mesh)[1], expected)
    assert snapshot(mesh)[0] == starts
    assert_valid(mesh)


@pytest.mark.slow
def test_taubin_matches_numpy_passes_on_a_real_mesh(shared_meshes):
    mesh = read_shared(shared_meshes, "fandisk.obj")
    expected = taubin_reference(mesh, 3, 0.5, -0.53)
    counts = (mesh.NumHalfedges(), mesh.NumVertices())
    Processing.TaubinSmoothing(mesh, 3)
    np.testing.assert_array_equal(snapshot(mesh)[1], expected)
    assert (mesh.NumHalfedges(), mesh.NumVertices()) == counts


# ---- Decimate ----------------------------------------------------------------------------------------

def decimate_reference(mesh, target_face_count):
    """Literal transcription: an ordered set of halfedge ids by (stored length, id), stale ids skipped,
    the reused face slots and the survivor's outgoing halfedges erased and re-measured."""
    lengths = [mesh.HLength(h) for h in range(mesh.NumHalfedges())]
    hset = set(range(mesh.NumHalfedges()))
    collapses = []
    while mesh.NumFaces() > target_face_count and hset:
        minh = min(hset, key=lambda h: (lengths[h], h))
        hset.remove(minh)
        if minh >= mesh.NumHalfedges():
            continue
        verts = [mesh.HStart(minh), mesh.HEnd(minh)]
        last_vert_id = mesh.NumVertices() - 1
        collapses.append((minh, verts[0]))
        rm_faces, rm_vertices = mesh.CollapseEdge(minh, mesh.HCentroid(minh))
        for rem_v in rm_vertices:
            verts = [INVALID if v == rem_v else rem_v if v == last_vert_id else v for v in verts]
            last_vert_id -= 1
        survivors = [v for v in verts if v != INVALID]
        slots = [h for f in rm_faces for h in (3 * f, 3 * f + 1, 3 * f + 2) if h < mesh.NumHalfedges()]
        outgoing = [h for v in survivors for h in mesh.VStartings(v)]
        hset.difference_update(slots + outgoing)
        for h in slots + outgoing:
            lengths[h] = mesh.HLength(h)
            hset.add(h)
    return collapses


def test_decimate_target_at_or_above_face_count_changes_nothing():
    mesh = jittered_grid(3, seed=4, z=0.3)
    before = ombrix.Trimesh(mesh)
    for target in (mesh.NumFaces(), mesh.NumFaces() + 1, 10**12):
        Processing.Decimate(mesh, target)
        assert_same_mesh(mesh, before)
    empty = ombrix.Trimesh()
    Processing.Decimate(empty, 0)
    assert empty.NumFaces() == 0


@pytest.mark.parametrize("build", [tetrahedron, lambda: jittered_grid(4, seed=5, z=0.3), one_triangle],
                         ids=["tetrahedron", "grid", "triangle"])
def test_decimate_to_zero_removes_everything(build):
    mesh = build()
    Processing.Decimate(mesh, 0)
    assert (mesh.NumFaces(), mesh.NumVertices(), mesh.NumHalfedges()) == (0, 0, 0)


def test_decimate_negative_target_is_rejected():
    with pytest.raises(TypeError):
        Processing.Decimate(one_triangle(), -1)


def test_decimate_ties_go_to_the_smallest_halfedge_id():
    # All axis edges of the grid have length 1: halfedge 0 (vertex 0 -> 1, a boundary edge) comes first,
    # its start vertex is kept at the midpoint and its single face goes.
    mesh = mesh_from(*grid_data(3))
    faces = mesh.NumFaces()
    Processing.Decimate(mesh, faces - 1)
    assert mesh.NumFaces() == faces - 1
    np.testing.assert_array_equal(mesh.VPosition(0), [0.5, 0.0, 0.0])
    reference = mesh_from(*grid_data(3))
    reference.CollapseEdge(0, np.array([0.5, 0.0, 0.0]))
    assert_same_mesh(mesh, reference)


def test_decimate_closed_mesh_one_below_face_count_collapses_the_shortest_edge_once():
    points = np.array(TETRA_POINTS, dtype=float) * [1.0, 2.0, 3.0]  # edge 0-1 is the only shortest
    mesh = mesh_from(points, TETRA_FACES)
    Processing.Decimate(mesh, mesh.NumFaces() - 1)
    assert (mesh.NumFaces(), mesh.NumVertices()) == (2, 3)
    assert any(np.array_equal(p, [0.5, 0.0, 0.0]) for p in mesh.Positions())


@pytest.mark.parametrize("seed", [6, 7])
@pytest.mark.parametrize("target", [0, 1, 17, 40, 71])
def test_decimate_matches_transcription(seed, target):
    build = lambda: jittered_grid(6, seed=seed, z=0.4)  # noqa: E731
    mesh, reference = build(), build()
    decimate_reference(reference, target)
    Processing.Decimate(mesh, target)
    assert_same_mesh(mesh, reference)
    assert mesh.NumFaces() <= target
    assert_valid(mesh)


@pytest.mark.slow
@pytest.mark.parametrize("name, fraction", [
    ("cube_vertex_colors.obj", 0.5),
    ("degenerated_duplicate_faces.obj", 0.3),   # edges with several faces: collapsed without screening
    ("nonmanifold_test_nm.obj", 0.4),
    ("nonmanifold_vertex_hourglass.obj", 0.1),
])
def test_decimate_matches_transcription_on_real_meshes(shared_meshes, name, fraction):
    mesh = read_shared(shared_meshes, name)
    reference = ombrix.Trimesh(mesh)
    target = int(mesh.NumFaces() * fraction)
    decimate_reference(reference, target)
    Processing.Decimate(mesh, target)
    assert_same_mesh(mesh, reference)
    assert_valid(mesh)


@pytest.mark.parametrize("name", ["fandisk.obj", "camelhead_crlf_open.off"])
def test_decimate_keeps_the_mesh_valid_and_meets_the_budget(shared_meshes, name):
    mesh = read_shared(shared_meshes, name)
    target = mesh.NumFaces() // 3
    Processing.Decimate(mesh, target)
    assert mesh.NumFaces() <= target
    assert_valid(mesh)


# ---- Simplify ----------------------------------------------------------------------------------------

def flat_simplify_reference(mesh, ratio, preserve_boundaries):
    """Literal transcription for a mesh in z = 0: every plane is (0, 0, +-1, 0), Q_bar is singular, the
    target is the midpoint unless the boundary placement moves it, and every cost is 0. Returns the log
    of collapses (halfedge, target) and the number of collapses the screening refused."""
    assert all(p[2] == 0.0 for p in mesh.Positions())
    m = mesh.MedianEdgeLength()
    max_collapse_cost = ratio * (m * m)
    log, refused = [], 0

    def collapse_cost(h):
        v1, v2 = mesh.HStart(h), mesh.HEnd(h)
        if preserve_boundaries and (mesh.VIsBoundary(v1) or mesh.VIsBoundary(v2)):
            return sys.float_info.max, np.zeros(3)
        b1, b2 = mesh.VIsBoundary(v1), mesh.VIsBoundary(v2)
        if b1 and b2:
            target = mesh.HCentroid(h)
        elif b2:
            target = mesh.VPosition(v2)
        elif b1:
            target = mesh.VPosition(v1)
        else:
            target = (mesh.VPosition(v1) + mesh.VPosition(v2)) * 0.5
        return 0.0, target

    def faces_keep_facing(v, other, midpoint):
        for f in mesh.VFaces(v):
            corners = []
            for k in range(3):
                c = mesh.HStart(3 * f + k)
                if c == other:
                    break
                corners.append(midpoint if c == v else mesh.VPosition(c))
            if len(corners) != 3:
                continue
            a, b = corners[1] - corners[0], corners[2] - corners[0]
            n = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
            normal = mesh.FNormal(f)
            if normal[0] * n[0] + normal[1] * n[1] + normal[2] * n[2] <= 0.0:
                return False
            if math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) < 0.01 * mesh.FArea(f):
                return False
        return True

    def keeps_topology(v1, v2):
        # Link condition: the ends share no neighbour besides the third corners of the edge's faces;
        # and no face may end up over the same three vertices as another.
        def neighbours(v):
            return {mesh.HEnd(g) for g in mesh.VStartings(v)} | {mesh.HStart(mesh.HPrev(g)) for g in mesh.VStartings(v)}

        def corner_sets(v):
            return [frozenset(mesh.FVertices(mesh.HFace(g))) for g in mesh.VStartings(v)]

        opposite = {c for s in corner_sets(v1) if v2 in s for c in s} - {v1, v2}
        if (neighbours(v1) & neighbours(v2)) - {v1, v2} - opposite:
            return False
        after = {frozenset(s - {v2} | {v1}) for s in corner_sets(v2) if v1 not in s}
        return not after & {s for s in corner_sets(v1) if v2 not in s}

    def leaves_a_face(v1, v2):
        # The piece (faces joined through shared vertices) of the edge keeps at least one face.
        piece, todo = {v1}, [v1]
        while todo:
            for f in mesh.VFaces(todo.pop()):
                for c in mesh.FVertices(f):
                    if c not in piece:
                        piece.add(c)
                        todo.append(c)
        piece_faces = sum(1 for f in range(mesh.NumFaces()) if mesh.HStart(3 * f) in piece)
        on_edge = sum(1 for g in mesh.VStartings(v1) if mesh.HEnd(g) == v2) + \
            sum(1 for g in mesh.VStartings(v2) if mesh.HEnd(g) == v1)
        return on_edge < piece_faces

    st_f = 0
    while st_f < mesh.NumFaces():
        vf = [st_f]
        while vf and mesh.NumFaces() > 0:
            f = vf.pop()
            if f > min(st_f, mesh.NumFaces() - 1):
                continue
            for h in (3 * f, 3 * f + 1, 3 * f + 2):
                cost, target = collapse_cost(h)
                if cost < max_collapse_cost:
                    v1, v2 = mesh.HStart(h), mesh.HEnd(h)
                    if (faces_keep_facing(v2, v1, target) and faces_keep_facing(v1, v2, target)
                            and keeps_topology(v1, v2) and leaves_a_face(v1, v2)):
                        log.append((h, tuple(target)))
                        deleted_faces, _ = mesh.CollapseEdge(h, target)
                        vf += deleted_faces
                        break
                    refused += 1
        st_f += 1
    return log, refused


def test_simplify_on_a_mesh_without_faces():
    empty = ombrix.Trimesh()
    Processing.Simplify(empty)
    assert empty.NumFaces() == 0


@pytest.mark.parametrize("build", [lambda: jittered_grid(4, seed=8), lambda: jittered_grid(4, seed=9, z=0.5)],
                         ids=["flat", "bumpy"])
def test_simplify_with_ratio_zero_changes_nothing(build):
    mesh = build()
    before = ombrix.Trimesh(mesh)
    Processing.Simplify(mesh, 0.0)
    assert_same_mesh(mesh, before)


@pytest.mark.parametrize("build, preserve", [
    (lambda: jittered_grid(6, seed=10), False),
    (lambda: jittered_grid(6, seed=11), True),
    (lambda: jittered_grid(7, seed=12, amount=0.45), False),   # skewed cells: the screening refuses some
    (lambda: pillow(5, seed=13), False),                         # closed: every target is an edge midpoint
    (hexagon_fan, False),
    (lambda: fan(24), False),                                   # a centre of high valence
    (lambda: fan(24, closed=True), False),
    (lambda: mesh_from(*grid_data(4, 3)), True),
], ids=["grid", "grid-preserve", "skewed", "pillow", "fan", "fan-24", "double-fan-24", "regular-preserve"])
def test_simplify_matches_transcription_on_flat_meshes(build, preserve):
    mesh, reference = build(), build()
    log, _ = flat_simplify_reference(reference, 0.05, preserve)
    Processing.Simplify(mesh, 0.05, preserve)
    assert log, "the flat mesh should collapse something"
    assert_same_mesh(mesh, reference)
    assert_valid(mesh)


def test_simplify_screening_refuses_flips_and_moves_on():
    reference = jittered_grid(7, seed=12, amount=0.45)
    _, refused = flat_simplify_reference(reference, 0.05, False)
    assert refused > 0


def test_simplify_interior_to_boundary_edge_takes_the_boundary_position():
    # Halfedge 0 runs from the interior centre to rim vertex 1; all costs are 0, so it goes first and the
    # centre lands on the rim instead of the midpoint.
    reference = hexagon_fan()
    log, _ = flat_simplify_reference(reference, 0.05, False)
    assert log[0] == (0, (1.0, 0.0, 0.0))
    mesh = hexagon_fan()
    Processing.Simplify(mesh)
    assert_same_mesh(mesh, reference)
    assert not any(np.array_equal(p, [0.0, 0.0, 0.0]) for p in mesh.Positions())


@pytest.mark.parametrize("name", ["camelhead_crlf_open.off", "plane_with_holes.obj"])
def test_simplify_preserving_boundaries_keeps_every_boundary_vertex(shared_meshes, name):
    mesh = read_shared(shared_meshes, name)
    loops_before = boundary_positions(mesh)
    faces = mesh.NumFaces()
    Processing.Simplify(mesh, 0.05, True)
    assert mesh.NumFaces() < faces
    assert boundary_positions(mesh) == loops_before
    assert_valid(mesh)


@pytest.mark.parametrize("name, preserve", [
    ("fandisk.obj", False),
    ("cow.obj", False),                      # a non-manifold vertex
    ("camelhead_crlf_open.off", False),      # open: boundary placement
    ("nonmanifold_edges_triple_vierbein.obj", True),
])
def test_simplify_keeps_the_mesh_valid(shared_meshes, name, preserve):
    mesh = read_shared(shared_meshes, name)
    faces = mesh.NumFaces()
    Processing.Simplify(mesh, 0.05, preserve)
    assert mesh.NumFaces() <= faces
    assert_valid(mesh)



def nonmanifold_edge_count(mesh):
    return sum(1 for h in range(mesh.NumHalfedges()) if not mesh.EdgeIsManifold(h))


def duplicate_face_count(mesh):
    corner_sets = [frozenset(mesh.FVertices(f)) for f in range(mesh.NumFaces())]
    return len(corner_sets) - len(set(corner_sets))


def mean_squared_two_sided_distance(a, b):
    """Mean over the vertices of both meshes of the squared distance to the other surface."""
    total, count = 0.0, 0
    for mesh, other in ((a, b), (b, a)):
        tree = ombrix.Distance.Tree(other)
        total += sum(tree.Distance(p) ** 2 for p in mesh.Positions())
        count += mesh.NumVertices()
    return total / count


# Values measured with the screening that judged only the surviving triangles' facing, which left
# four edges with four faces on each of these closed scans.
@pytest.mark.slow
@pytest.mark.parametrize("name, error_before", [
    ("rocker_arm.off", 3.083e-06),
    ("horse_binary_le_normals.ply", 9.560e-08),
    ("armadillo_86k.obj", 9.334e-07),
    ("bunny_stanford.obj", 4.353e-08),
])
def test_simplify_keeps_closed_scans_manifold_without_losing_accuracy(shared_meshes, name, error_before):
    original = read_shared(shared_meshes, name)
    mesh = ombrix.Trimesh(original)
    Processing.Simplify(mesh, 0.5, False)
    assert_valid(mesh)
    assert mesh.NumFaces() < original.NumFaces() // 10
    assert nonmanifold_edge_count(mesh) == 0
    assert duplicate_face_count(mesh) == 0
    assert bool(mesh.BoundaryHalfedges()) == bool(original.BoundaryHalfedges())
    # The refused collapses change which edges go, not how well the rest fits.
    assert mean_squared_two_sided_distance(original, mesh) <= 1.05 * error_before


def test_simplify_refuses_to_fold_a_tetrahedron_onto_itself():
    # Collapsing any edge of a tetrahedron leaves two faces over the same three vertices.
    mesh = tetrahedron()
    Processing.Simplify(mesh, 1e9, False)
    assert_valid(mesh)
    assert mesh.NumFaces() == 4
    assert duplicate_face_count(mesh) == 0


# ---- non-finite input ---------------------------------------------------------------------------------

NONFINITE_CALLS = {
    "TaubinSmoothing": lambda m: Processing.TaubinSmoothing(m, 2),
    "Decimate": lambda m: Processing.Decimate(m, 2),
    "Simplify": lambda m: Processing.Simplify(m, 0.5),
    "FillHoles": lambda m: Processing.FillHoles(m),
    "RemoveSelfIntersections": lambda m: Processing.RemoveSelfIntersections(m),
    "PrintabilityHeuristics": lambda m: Processing.PrintabilityHeuristics(m, 1),
    "SimplifyToFaceCount": lambda m: Processing.SimplifyToFaceCount(m, 2),
}


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("call", list(NONFINITE_CALLS.values()), ids=list(NONFINITE_CALLS))
def test_processing_refuses_a_non_finite_vertex_before_changing_anything(call, value):
    points, faces = grid_data(3)
    points[5, 1] = value
    points[9, 0] = math.nan
    mesh = mesh_from(points, faces)
    first = next(v for v, p in enumerate(mesh.Positions()) if not np.isfinite(p).all())
    before = snapshot(mesh)
    with pytest.raises(ValueError, match=f"^Vertex {first} has a non-finite coordinate"):
        call(mesh)
    after = snapshot(mesh)
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[1], before[1])


@pytest.mark.parametrize("lam, mu", [(math.nan, -0.53), (0.5, math.inf), (-math.inf, 0.1)])
def test_taubin_refuses_non_finite_factors(lam, mu):
    mesh = jittered_grid(3, seed=16, z=0.2)
    before = snapshot(mesh)[1]
    with pytest.raises(ValueError, match="finite"):
        Processing.TaubinSmoothing(mesh, 1, lam, mu)
    np.testing.assert_array_equal(snapshot(mesh)[1], before)


# ---- SimplifyToFaceCount ------------------------------------------------------------------------------

def flipped_or_unpaired_edges(mesh):
    """Halfedges whose edge has another halfedge running the same way (a face turned against its neighbour)."""
    directed = [(mesh.HStart(h), mesh.HEnd(h)) for h in mesh.Halfedges()]
    return len(directed) - len(set(directed))


@pytest.mark.slow
@pytest.mark.parametrize("name, fraction, preserve", [
    ("rocker_arm.off", 0.1, False),
    ("armadillo_86k.obj", 0.1, False),
    ("nefertiti_100k.obj", 0.1, False),
    ("camelhead_crlf_open.off", 0.2, True),
    ("bunny_stanford.obj", 0.05, False),
])
def test_simplify_to_face_count_reaches_the_count_and_stays_manifold(shared_meshes, name, fraction, preserve):
    original = read_shared(shared_meshes, name)
    mesh = ombrix.Trimesh(original)
    target = int(original.NumFaces() * fraction)
    boundary = boundary_positions(original) if preserve else None
    assert Processing.SimplifyToFaceCount(mesh, target, preserve) is None
    assert_valid(mesh)
    assert target - 1 <= mesh.NumFaces() <= target
    assert nonmanifold_edge_count(mesh) == nonmanifold_edge_count(original) == 0
    assert duplicate_face_count(mesh) == 0
    assert flipped_or_unpaired_edges(mesh) == 0
    if preserve:
        assert boundary_positions(mesh) == boundary
    # The surface stays where it was: within a small fraction of the model's size.
    lo, hi = (np.array(c) for c in original.BoundingBox())
    assert ombrix.Distance.Hausdorff(original, mesh, float(np.linalg.norm(hi - lo)) / 200) \
        < 0.02 * np.linalg.norm(hi - lo)


@pytest.mark.parametrize("build, target", [
    (tetrahedron, 2),                                 # every collapse would double a face
    (lambda: fan(8), 0),                              # preserved rim: nothing at all may go
])
def test_simplify_to_face_count_says_why_it_stopped(build, target):
    mesh = build()
    preserve = mesh.BoundaryHalfedges() != []
    faces = mesh.NumFaces()
    reason = Processing.SimplifyToFaceCount(mesh, target, preserve)
    assert isinstance(reason, str) and reason.startswith(f"Stopped at {mesh.NumFaces()} faces")
    assert ("preserved boundary" in reason) == preserve
    assert_valid(mesh)
    assert mesh.NumFaces() <= faces
    assert duplicate_face_count(mesh) == 0


def test_simplify_to_face_count_at_or_above_the_count_changes_nothing():
    mesh, before = jittered_grid(4, seed=17, z=0.3), jittered_grid(4, seed=17, z=0.3)
    assert Processing.SimplifyToFaceCount(mesh, mesh.NumFaces()) is None
    assert Processing.SimplifyToFaceCount(mesh, 10 ** 9) is None
    assert_same_mesh(mesh, before)
    with pytest.raises(TypeError):
        Processing.SimplifyToFaceCount(mesh, -1)


def test_simplify_to_face_count_takes_the_cheapest_edge_first():
    # A flat grid with one vertex lifted: every edge in the plane costs nothing, those at the bump cost
    # something, so a small reduction leaves the bump where it is.
    points, faces = grid_data(6)
    points[24, 2] = 1.0
    mesh = mesh_from(points, faces)
    Processing.SimplifyToFaceCount(mesh, mesh.NumFaces() - 10)
    assert any(np.array_equal(p, [3.0, 3.0, 1.0]) for p in mesh.Positions())


def test_simplify_to_face_count_keeps_the_input_order():
    # Faces and vertices of a shuffled torus are visited in whatever order suits the collapses, but the
    # survivors come back in the order they had: labels of kept faces rise, and so do the input ids of
    # the vertices no collapse moved.
    points, faces = torus_data(24, 12)
    rng = np.random.default_rng(5)
    shuffle = rng.permutation(len(points))
    renamed = np.empty_like(shuffle)
    renamed[shuffle] = np.arange(len(points))
    points, faces = np.asarray(points)[shuffle], renamed[np.asarray(faces)][rng.permutation(len(faces))]
    mesh = mesh_from(points, faces)
    mesh.SetFaceAttribute("label", np.arange(mesh.NumFaces(), dtype=np.int32)[:, None])
    input_id = {tuple(p): i for i, p in enumerate(mesh.VertexArray())}
    assert Processing.SimplifyToFaceCount(mesh, 400) is None
    labels = mesh.FaceAttribute("label")[:, 0]
    assert mesh.NumFaces() == 400 and (np.diff(labels) > 0).all()
    kept = [input_id[tuple(p)] for p in mesh.VertexArray() if tuple(p) in input_id]
    assert len(kept) > 100 and (np.diff(kept) > 0).all()


def test_simplify_to_face_count_signature_and_docstring():
    doc = Processing.SimplifyToFaceCount.__doc__
    assert ("SimplifyToFaceCount(mesh: ombrix.Trimesh, target_face_count: int, preserve_boundaries: bool = False, "
            "attribute_weights: dict[str, float] = {})") in doc
    assert "Returns None when the count is reached" in doc


# ---- Properties every simplifier keeps -----------------------------------------------------------------

# A 2x2x2 box surface on the integer grid with three corners moved onto others (so some faces fold onto
# each other) and four faces left out: the quadrics of its folds are nearly singular, and their exact
# minimisers lie 1e30 away.
FOLDED_BOX_POINTS = [
    [0, 0, 0], [0, 0, 1], [0, 0, 2], [0, 1, 0], [0, 1, 1], [0, 1, 2], [0, 2, 0], [0, 2, 1], [0, 2, 2],
    [1, 0, 0], [2, 2, 1], [1, 0, 1], [1, 1, 0], [1, 1, 2], [1, 2, 0], [1, 2, 1], [1, 2, 2], [2, 0, 0],
    [0, 0, 0], [2, 0, 2], [0, 2, 0], [2, 1, 1], [2, 1, 2], [2, 2, 0], [2, 2, 1], [2, 2, 2]]
FOLDED_BOX_FACES = [
    [0, 4, 3], [0, 1, 4], [1, 5, 4], [1, 2, 5], [3, 7, 6], [3, 4, 7], [4, 8, 7], [4, 5, 8], [18, 21, 22],
    [18, 22, 19], [20, 23, 24], [20, 24, 21], [21, 24, 25], [21, 25, 22], [0, 10, 1], [0, 9, 10], [9, 18, 10],
    [9, 17, 18], [10, 19, 11], [10, 18, 19], [6, 7, 15], [6, 15, 14], [14, 15, 24], [14, 24, 23], [7, 8, 16],
    [7, 16, 15], [15, 16, 25], [15, 25, 24], [0, 12, 9], [0, 3, 12], [3, 14, 12], [3, 6, 14], [9, 20, 17],
    [9, 12, 20], [12, 23, 20], [12, 14, 23], [2, 11, 13], [2, 13, 5], [5, 13, 16], [5, 16, 8], [11, 19, 22],
    [11, 22, 13], [13, 22, 25], [13, 25, 16]]


def folded_box():
    return ombrix.Trimesh.FromArrays(np.array(FOLDED_BOX_POINTS, dtype=float), np.array(FOLDED_BOX_FACES))


def flat_grid(n=40):
    points, faces = grid_data(n)
    return ombrix.Trimesh.FromArrays(points, np.array(faces))


def pieces(mesh):
    """Number of pieces: sets of faces joined through shared vertices."""
    parent = list(range(mesh.NumVertices()))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b, c in mesh.FaceArray().tolist():
        for u in (b, c):
            parent[find(u)] = find(a)
    return len({find(v) for v in range(mesh.NumVertices())})


def total_area(mesh):
    return float(mesh.FaceAreas().sum())


SIMPLIFIERS = {
    "Simplify": lambda m: Processing.Simplify(m),
    "Simplify-0.5": lambda m: Processing.Simplify(m, 0.5),
    "Simplify-preserve": lambda m: Processing.Simplify(m, 0.05, True),
    "ToFaceCount-25%": lambda m: Processing.SimplifyToFaceCount(m, max(1, m.NumFaces() // 4)),
    "ToFaceCount-25%-preserve": lambda m: Processing.SimplifyToFaceCount(m, max(1, m.NumFaces() // 4), True),
    "Decimate-25%": lambda m: Processing.Decimate(m, max(1, m.NumFaces() // 4)),
}

PROPERTY_MESHES = {
    "flat-grid": flat_grid,
    "torus": lambda: mesh_from(*torus_data(24, 12)),
    "folded-box": folded_box,
    "two_boxes_double_list_int.ply": None,      # twelve open flat pieces
    "soup_100_triangles.stl": None,             # a hundred separate triangles
    "fandisk.obj": None,
    "camelhead_crlf_open.off": None,
    "cow.obj": None,
    "plane_with_holes.obj": None,
    "platonic_shelf_components.obj": None,
    "sphere_with_hole_ascii.stl": None,
}

# Where a simplifier is asked for what the area bound cannot survive: Simplify's boundary rule moves
# an edge between two boundary vertices to its midpoint and every cost on a flat sheet is 0, so open
# flat pieces shrink down to their last face; a 25 % budget on separate triangles takes 75 % of them.
AREA_EXEMPT = {("Simplify", "flat-grid"), ("Simplify-0.5", "flat-grid"),
               ("Simplify", "two_boxes_double_list_int.ply"), ("Simplify-0.5", "two_boxes_double_list_int.ply"),
               ("Decimate-25%", "soup_100_triangles.stl")}


@pytest.mark.parametrize("mesh_name", list(PROPERTY_MESHES))
@pytest.mark.parametrize("simplifier", list(SIMPLIFIERS))
def test_simplifiers_keep_faces_area_and_the_bounding_box(shared_meshes, simplifier, mesh_name):
    build = PROPERTY_MESHES[mesh_name]
    original = build() if build else read_shared(shared_meshes, mesh_name)
    mesh = ombrix.Trimesh(original)
    SIMPLIFIERS[simplifier](mesh)
    assert_valid(mesh)
    assert mesh.NumFaces() > 0
    if not simplifier.startswith("Decimate"):
        assert pieces(mesh) == pieces(original), "a piece lost its last face"
    if (simplifier, mesh_name) not in AREA_EXEMPT:
        assert total_area(mesh) >= 0.4 * total_area(original)
    lo, hi = (np.array(c) for c in original.BoundingBox())
    # Simplification to a count never leaves the input's box; the one-sweep rules may overshoot a little.
    margin = 0.0 if simplifier.startswith("ToFaceCount") else 0.1 * np.linalg.norm(hi - lo)
    positions = mesh.VertexArray()
    assert (positions >= lo - margin).all() and (positions <= hi + margin).all()


@pytest.mark.parametrize("build", [flat_grid, lambda: flat_grid(1), one_triangle],
                         ids=["grid-40", "grid-1", "triangle"])
@pytest.mark.parametrize("ratio", [0.05, 1e9])
def test_simplify_never_removes_the_last_face_of_a_piece(build, ratio):
    mesh = build()
    Processing.Simplify(mesh, ratio)
    assert mesh.NumFaces() >= 1
    assert_valid(mesh)


def test_simplify_to_face_count_stops_at_one_face_per_piece(shared_meshes):
    mesh = read_shared(shared_meshes, "soup_100_triangles.stl")
    reason = Processing.SimplifyToFaceCount(mesh, 10)
    assert mesh.NumFaces() == 100
    assert reason.startswith("Stopped at 100 faces") and "last faces of a piece" in reason


def test_simplify_to_face_count_keeps_a_flat_sheet_s_outline():
    original = flat_grid()
    mesh = ombrix.Trimesh(original)
    assert Processing.SimplifyToFaceCount(mesh, original.NumFaces() // 10) is None
    assert total_area(mesh) >= 0.9 * total_area(original)
    np.testing.assert_array_equal(mesh.BoundingBox(), original.BoundingBox())


@pytest.mark.parametrize("simplify", [lambda m: Processing.SimplifyToFaceCount(m, 4),
                                      lambda m: Processing.Simplify(m, 2.0)], ids=["ToFaceCount", "Simplify"])
def test_a_nearly_singular_quadric_keeps_its_vertex_near_the_edge(simplify):
    mesh = folded_box()
    simplify(mesh)
    positions = mesh.VertexArray()
    assert mesh.NumFaces() > 0
    assert np.isfinite(positions).all()
    assert (positions >= -0.25).all() and (positions <= 2.25).all()


def test_a_folded_double_sheet_keeps_its_vertices_near_the_edge():
    # Eight faces folded onto themselves, nearly flat: their planes nearly agree, and the quadric's
    # minimiser (well conditioned by the pivot test) lay 2.5 edge lengths off, outside the input's box.
    points = [[2.908015335346876, 0.60262543866875, 1.0613231097687497],
              [0.6639485484374992, 0.8706684818406247, 2.5573676343750003],
              [2.428036116215625, 2.526706079490625, 1.3813092558562499],
              [1.7859819418921874, 0.7366469602546873, 1.809345372071875],
              [1.5459923323265623, 1.698687280665625, 1.969338445115625],
              [2.6680257257812503, 1.5646657590796875, 1.2213161828124997]]
    faces = [[2, 5, 4], [3, 4, 5], [0, 3, 5], [1, 4, 3], [2, 0, 5], [1, 2, 4], [0, 1, 3], [1, 0, 2]]
    mesh = ombrix.Trimesh.FromArrays(np.array(points), np.array(faces))
    ombrix.Processing.Simplify(mesh, 0.05, False)
    low, high = np.min(points, axis=0), np.max(points, axis=0)
    margin = 0.1 * np.linalg.norm(high - low)  # it went 3.7 beyond a box 3.1 across
    vertices = mesh.VertexArray()
    assert mesh.NumFaces() > 0 and (vertices >= low - margin).all() and (vertices <= high + margin).all()
