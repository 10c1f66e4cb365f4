"""Hole filling and self-intersection removal through Processing."""

import hashlib
import math

import numpy as np
import pytest

import ombrix
from conftest import INVALID, TETRA_FACES, TETRA_POINTS, assert_valid, grid, mesh_from, snapshot

P = ombrix.Processing
DEGENERATE = "AddFace called with a degenerated triangle parameter"


build = mesh_from


def face_corners(mesh, f):
    return tuple(tuple(float(x) for x in mesh.VPosition(mesh.HStart(h))) for h in mesh.FHalfedges(f))


def face_set(mesh):
    """Faces as sets of corner positions: independent of ids, corner order and orientation."""
    return sorted(tuple(sorted(face_corners(mesh, f))) for f in mesh.Faces())


def hole_sizes(mesh):
    seen, sizes = set(), []
    for h in mesh.BoundaryHalfedges():
        if h not in seen:
            loop = mesh.HHalfedgesAroundHole(h)
            seen.update(loop)
            sizes.append(len(loop))
    return sorted(sizes)


def cone(n, offset=(0.0, 0.0, 0.0), radius=1.0):
    """Apex 0 over a regular n-gon 1..n: one open fan whose boundary loop has n edges."""
    ox, oy, oz = offset
    points = [(ox, oy, oz + 1.0)] + [
        (ox + radius * math.cos(2 * math.pi * k / n), oy + radius * math.sin(2 * math.pi * k / n), oz)
        for k in range(n)
    ]
    faces = [(0, 1 + k, 1 + (k + 1) % n) for k in range(n)]
    return points, faces


def cones(sizes):
    points, faces = [], []
    for i, n in enumerate(sizes):
        p, f = cone(n, offset=(5.0 * i, 0.0, 0.0))
        base = len(points)
        points += p
        faces += [tuple(base + v for v in face) for face in f]
    return build(points, faces)


def grid_without(n, missing):
    """n x n unit quads in z = 0, two triangles each, leaving out the quads (i, j) in `missing`."""
    return grid(n, missing=missing)
    return build(points, faces)


# ---- FillHoles ------------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda: ombrix.Trimesh(), lambda: build(TETRA_POINTS, TETRA_FACES)],
                         ids=["empty", "tetrahedron"])
def test_fill_holes_leaves_a_mesh_without_boundary_alone(make):
    mesh = make()
    before = snapshot(mesh)
    assert P.FillHoles(mesh) is None
    assert snapshot(mesh) == before


def test_fill_holes_closes_a_single_triangle_into_a_two_faced_surface():
    mesh = ombrix.Trimesh([[0, 0, 0], [2, 0, 0], [0, 1, 0]])
    P.FillHoles(mesh)
    assert_valid(mesh)
    assert (mesh.NumFaces(), mesh.NumVertices()) == (2, 3)
    # The new face runs the same corners the other way round, so every halfedge finds its opposite.
    first, second = mesh.FVertices(0), mesh.FVertices(1)
    assert second in ([first[0], first[2], first[1]], [first[2], first[1], first[0]],
                      [first[1], first[0], first[2]])
    assert all(mesh.HOpposite(h) != INVALID for h in mesh.Halfedges())


@pytest.mark.parametrize("n", [3, 4, 5, 8, 13])
def test_fill_holes_closes_a_loop_of_n_edges_with_n_minus_2_faces(n):
    mesh = cones([n])
    positions = [tuple(p) for p in mesh.Positions()]
    boundary = mesh.BoundaryHalfedges()
    assert len(boundary) == n
    P.FillHoles(mesh)
    assert_valid(mesh)
    assert mesh.NumFaces() == n + n - 2
    assert [tuple(p) for p in mesh.Positions()] == positions
    # Closed, manifold and of genus 0: every former boundary halfedge faces an added face.
    assert mesh.BoundaryHalfedges() == []
    assert all(mesh.HOpposite(h) // 3 >= n for h in boundary)
    assert all(mesh.EdgeIsManifold(h) for h in mesh.Halfedges())
    assert mesh.NumVertices() - mesh.NumHalfedges() // 2 + mesh.NumFaces() == 2
    # The added faces join loop vertices only (the apex, vertex 0, is not on the loop).
    assert all(0 not in mesh.FVertices(f) for f in range(n, mesh.NumFaces()))


@pytest.mark.parametrize(
    "target, still_open",
    [(0, []), (1, [8]), (2, [5, 8]), (3, [3, 5, 8]), (4, []), (100, [])],
)
def test_fill_holes_stops_when_exactly_target_hole_count_holes_are_left(target, still_open):
    mesh = cones([8, 3, 5])
    faces = mesh.NumFaces()
    P.FillHoles(mesh, target)
    assert_valid(mesh)
    assert hole_sizes(mesh) == still_open
    closed = [n for n in (3, 5, 8) if n not in still_open]
    assert mesh.NumFaces() == faces + sum(n - 2 for n in closed)


def test_fill_holes_target_hole_count_is_keyword_and_not_negative():
    mesh = cones([3, 4])
    P.FillHoles(mesh=mesh, target_hole_count=1)
    assert hole_sizes(mesh) == [4]
    with pytest.raises(TypeError):
        P.FillHoles(mesh, -1)


def test_fill_holes_clips_the_corners_of_a_square_hole_first():
    # A 3 x 3 hole in a 7 x 7 grid: faces cover 3/2 pi at its corners and pi along its sides.
    mesh = grid_without(7, {(i, j) for i in range(2, 5) for j in range(2, 5)})
    faces = mesh.NumFaces()
    P.FillHoles(mesh, 1)
    assert_valid(mesh)
    assert hole_sizes(mesh) == [28]
    assert mesh.NumFaces() == faces + 12 - 2
    # Each ear (a, c, b) is cut at its third corner b.
    ears = {tuple(mesh.VPosition(mesh.HStart(3 * f + 2))[:2]) for f in range(faces, faces + 4)}
    assert ears == {(2.0, 2.0), (5.0, 2.0), (5.0, 5.0), (2.0, 5.0)}
    # The filled faces lie in the plane and cover the hole's area exactly once.
    assert sum(mesh.FArea(f) for f in range(faces, mesh.NumFaces())) == pytest.approx(9.0)
    assert all(mesh.FNormal(f)[2] == pytest.approx(1.0) for f in range(faces, mesh.NumFaces()))


def test_fill_holes_splits_a_loop_pinched_at_a_vertex_into_simple_loops():
    # Two missing quads touching at the vertex (2, 2): one boundary loop passes through it twice, and
    # clipping it whole would cut an ear with a repeated corner.
    mesh = grid_without(4, {(1, 1), (2, 2)})
    faces, before = mesh.NumFaces(), [face_corners(mesh, f) for f in mesh.Faces()]
    vertices = mesh.NumVertices()
    assert hole_sizes(mesh) == [8, 16]
    P.FillHoles(mesh, 1)
    assert_valid(mesh)
    assert hole_sizes(mesh) == [16]
    assert mesh.NumVertices() == vertices
    assert [face_corners(mesh, f) for f in range(faces)] == before
    # Each square is closed by two flat faces covering it once, facing like the grid.
    added = range(faces, mesh.NumFaces())
    assert len(added) == 4
    assert sum(mesh.FArea(f) for f in added) == pytest.approx(2.0)
    assert all(mesh.FNormal(f)[2] == pytest.approx(1.0) for f in added)
    assert all(mesh.EdgeIsManifold(h) for h in mesh.Halfedges())


def mesh_digest(mesh):
    digest = hashlib.sha256()
    digest.update(np.asarray([mesh.HStart(h) for h in mesh.Halfedges()], dtype=np.int64).tobytes())
    digest.update(np.asarray(mesh.Positions(), dtype=float).tobytes())
    return digest.hexdigest()[:16]


# Results of the plain ear clipping on meshes whose holes it could close: faces and positions must stay
# bit for bit the same.
@pytest.mark.parametrize("name, faces_after, digest", [
    ("bunny10k_flags.ply", 10098, "6c648d02e33a417e"),
    ("bunny_stanford.obj", 69664, "81380934ab15b350"),
    ("camelhead_crlf_open.off", 22758, "8341fbf716800adf"),
    ("greek_helmet_quads_crlf.obj", 10014, "0c646f5bd6e558a8"),
    ("halftunnel_open_quads.off", 1658, "05538bf1fd2e75f5"),
    ("idler_riser_binary_solid_header.stl", 1608, "1a298e696a127c2a"),
    ("plane_with_holes.obj", 17034, "13bb20adc03435ae"),
    ("soup_100_triangles.stl", 200, "2c3a9c82f01861ad"),
    ("suzanne_quads_normals.obj", 1002, "7fba6776bbb35dff"),
    ("teapot_blender.stl", 946, "11115a69e793c311"),
    ("two_boxes_double_list_int.ply", 924, "a56480057dabf955"),
])
def test_fill_holes_closes_simple_holes_exactly_as_before(shared_meshes, name, faces_after, digest):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    P.FillHoles(mesh)
    assert mesh.NumFaces() == faces_after
    assert mesh.BoundaryHalfedges() == []
    assert mesh_digest(mesh) == digest


@pytest.mark.parametrize("name", [
    "many_small_holes.ply", "teapot_newell.obj", "moebius_nonorientable.obj", "non_manifold_hole.ply",
    "nonmanifold_test_nm.obj", "sphere_with_hole_ascii.stl",
])
def test_fill_holes_closes_pinched_holes_of_shared_meshes(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    vertices, faces = mesh.NumVertices(), mesh.NumFaces()
    before = snapshot(mesh)
    P.FillHoles(mesh)
    assert_valid(mesh)
    assert mesh.BoundaryHalfedges() == []
    assert mesh.NumVertices() == vertices
    # Only faces were appended: the old ones keep their ids and corners.
    assert snapshot(mesh)[0][:faces] == before[0]


@pytest.mark.parametrize("name, faces_after", [
    ("bunny_zipper_res2_ascii.ply", 16366),
    ("nonmanifold_edges_triple_vierbein.obj", 108),
])
def test_fill_holes_leaves_boundaries_it_cannot_walk_open_and_closes_the_rest(shared_meshes, name, faces_after):
    # Boundaries that run through non-manifold edges do not form loops; they stay as they are.
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    faces = mesh.NumFaces()
    boundary = set(mesh.BoundaryHalfedges())
    P.FillHoles(mesh)
    assert_valid(mesh)
    left = set(mesh.BoundaryHalfedges())
    assert mesh.NumFaces() == faces_after
    assert left and left <= boundary
    # Every added face borders the old boundary or another added face: no stray ears.
    for f in range(faces, mesh.NumFaces()):
        assert any(mesh.HOpposite(h) != INVALID for h in mesh.FHalfedges(f))


def test_fill_holes_on_a_shared_open_mesh(shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "plane_with_holes.obj"))
    sizes = hole_sizes(mesh)
    assert len(sizes) == 27
    vertices, faces = mesh.NumVertices(), mesh.NumFaces()
    P.FillHoles(mesh)
    assert_valid(mesh)
    assert mesh.BoundaryHalfedges() == []
    assert mesh.NumVertices() == vertices
    assert mesh.NumFaces() == faces + sum(n - 2 for n in sizes)


# ---- RemoveSelfIntersections ----------------------------------------------------------------------

LINK_A = [(0, 0, 0), (3, 0, 0), (0, 3, 0)]
LINK_B = [(1, 1, -1), (4, 1, -1), (1, 1, 2)]
LARGE = [(-5, -5, 0), (5, -5, 0), (0, 5, 0)]
PIERCING = [(0, 0, -1), (0, 0, 1), (0.5, 0, 1)]
FAR = [(20, 0, 0), (21, 0, 0), (20, 1, 0)]


def soup(*triangles):
    return build([p for t in triangles for p in t], [(3 * i, 3 * i + 1, 3 * i + 2) for i in range(len(triangles))])


def two_tetrahedra():
    far = [tuple(c + 10 for c in p) for p in TETRA_POINTS]
    return build(TETRA_POINTS + far, TETRA_FACES + [tuple(v + 4 for v in f) for f in TETRA_FACES])


def tri_set(*triangles):
    return sorted(tuple(sorted(tuple(float(c) for c in p) for p in t)) for t in triangles)


@pytest.mark.parametrize(
    "make, kept",
    [
        (lambda: build(TETRA_POINTS, TETRA_FACES), None),
        (two_tetrahedra, None),
        (lambda: soup(LINK_A, LINK_B, FAR), tri_set(FAR)),
        (lambda: soup(LARGE, PIERCING), tri_set(LARGE)),
        (lambda: soup(PIERCING, LARGE), tri_set(LARGE)),
        (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 0, 1, 2, [5, 5, 5], [6, 5, 5], [5, 6, 5]]),
         tri_set([(5, 5, 5), (6, 5, 5), (5, 6, 5)])),
        (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 0, 2, 1]), []),
        (lambda: ombrix.Trimesh(), []),
    ],
    ids=["tetrahedron", "two-shells", "interlocked", "pierced", "pierced-reversed-ids",
         "duplicated", "duplicated-reversed", "empty"],
)
def test_remove_self_intersections(make, kept):
    mesh = make()
    expected = face_set(mesh) if kept is None else kept
    before = snapshot(mesh)
    assert P.RemoveSelfIntersections(mesh) is None
    assert_valid(mesh)
    assert face_set(mesh) == expected
    if kept is None:
        assert snapshot(mesh) == before


@pytest.mark.parametrize("name", ["spot_triangulated_uv.obj", "genus3_three_handles.off"])
def test_remove_self_intersections_leaves_clean_shared_meshes_alone(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    before = snapshot(mesh)
    P.RemoveSelfIntersections(mesh)
    assert snapshot(mesh) == before


def test_remove_self_intersections_on_a_shared_crossing_mesh(shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "self_intersecting.obj"))
    assert mesh.BoundaryHalfedges() == []
    before = face_set(mesh)
    P.RemoveSelfIntersections(mesh)
    assert_valid(mesh)
    after = face_set(mesh)
    # Only faces go, a few hundred of the crossing ones, and they leave holes behind.
    assert 0 < len(before) - len(after) < len(before) // 10
    assert not set(after) - set(before)
    assert mesh.BoundaryHalfedges()


def test_processing_docstrings_and_signatures():
    assert P.FillHoles.__doc__.splitlines()[-1] == "A function to remove holes from triangular mesh"
    assert "FillHoles(mesh: ombrix.Trimesh, target_hole_count: int = 0) -> None" in P.FillHoles.__doc__
    assert P.RemoveSelfIntersections.__doc__.splitlines()[-1] == \
        "A function to remove self-intersections in a triangular mesh"
    assert "RemoveSelfIntersections(mesh: ombrix.Trimesh) -> None" in P.RemoveSelfIntersections.__doc__


# ---- self-intersections against an exact reference ------------------------------------------------
#
# Orientation signs are taken from floating point only when a conservative error bound proves them, and
# from exact rational arithmetic otherwise, so the reference below decides every pair exactly.

from fractions import Fraction


def _det3(a, b, c):
    return (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
            + a[2] * (b[0] * c[1] - b[1] * c[0]))


def orient(a, b, c, d):
    """Sign of the volume of (a, b, c, d): +1, -1 or 0, always right."""
    u = [b[i] - a[i] for i in range(3)]
    v = [c[i] - a[i] for i in range(3)]
    w = [d[i] - a[i] for i in range(3)]
    det = _det3(u, v, w)
    permanent = (abs(u[0]) * (abs(v[1] * w[2]) + abs(v[2] * w[1])) + abs(u[1]) * (abs(v[0] * w[2]) + abs(v[2] * w[0]))
                 + abs(u[2]) * (abs(v[0] * w[1]) + abs(v[1] * w[0])))
    if abs(det) > 1e-12 * permanent:
        return (det > 0) - (det < 0)
    fa, fb, fc, fd = ([Fraction(x) for x in p] for p in (a, b, c, d))
    exact = _det3([fb[i] - fa[i] for i in range(3)], [fc[i] - fa[i] for i in range(3)],
                  [fd[i] - fa[i] for i in range(3)])
    return (exact > 0) - (exact < 0)


def _cross_sign(a, b, c, drop):
    """Exact sign of the 2D cross product (b - a) x (c - a) in the plane that drops axis `drop`."""
    i, j = [k for k in range(3) if k != drop]
    fa, fb, fc = ([Fraction(p[i]), Fraction(p[j])] for p in (a, b, c))
    value = (fb[0] - fa[0]) * (fc[1] - fa[1]) - (fb[1] - fa[1]) * (fc[0] - fa[0])
    return (value > 0) - (value < 0)


def _dominant_axis(tri):
    a, b, c = ([Fraction(x) for x in p] for p in tri)
    u = [b[k] - a[k] for k in range(3)]
    v = [c[k] - a[k] for k in range(3)]
    n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
    return max(range(3), key=lambda k: abs(n[k]))


def _on_segment_2d(p, a, b, drop):
    i, j = [k for k in range(3) if k != drop]
    return min(a[i], b[i]) <= p[i] <= max(a[i], b[i]) and min(a[j], b[j]) <= p[j] <= max(a[j], b[j])


def _segments_meet_2d(a, b, c, d, drop):
    d1, d2 = _cross_sign(c, d, a, drop), _cross_sign(c, d, b, drop)
    d3, d4 = _cross_sign(a, b, c, drop), _cross_sign(a, b, d, drop)
    if d1 * d2 < 0 and d3 * d4 < 0:
        return True
    return ((d1 == 0 and _on_segment_2d(a, c, d, drop)) or (d2 == 0 and _on_segment_2d(b, c, d, drop))
            or (d3 == 0 and _on_segment_2d(c, a, b, drop)) or (d4 == 0 and _on_segment_2d(d, a, b, drop)))


def _inside_2d(p, tri, drop):
    s = [_cross_sign(tri[k], tri[(k + 1) % 3], p, drop) for k in range(3)]
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def segment_crosses_triangle(a, b, tri):
    """Whether the segment passes through the triangle's interior, exactly: through its plane strictly
    inside it, or, lying in the plane, crossing an edge properly or with an end strictly inside."""
    o1, o2 = orient(*tri, a), orient(*tri, b)
    if o1 == 0 and o2 == 0:
        drop = _dominant_axis(tri)

        def strictly_inside(p):
            signs = [_cross_sign(tri[k], tri[(k + 1) % 3], p, drop) for k in range(3)]
            return all(x > 0 for x in signs) or all(x < 0 for x in signs)

        def proper(c, d):
            return (_cross_sign(c, d, a, drop) * _cross_sign(c, d, b, drop) < 0
                    and _cross_sign(a, b, c, drop) * _cross_sign(a, b, d, drop) < 0)

        return strictly_inside(a) or strictly_inside(b) or any(proper(tri[k], tri[(k + 1) % 3]) for k in range(3))
    if o1 * o2 >= 0:
        return False
    signs = [orient(a, b, tri[k], tri[(k + 1) % 3]) for k in range(3)]
    return all(x > 0 for x in signs) or all(x < 0 for x in signs)


def segment_meets_triangle(a, b, tri):
    """Closed segment against closed triangle, exactly."""
    o1, o2 = orient(*tri, a), orient(*tri, b)
    if o1 * o2 > 0:
        return False
    if o1 == 0 and o2 == 0:
        drop = _dominant_axis(tri)
        return (_inside_2d(a, tri, drop) or _inside_2d(b, tri, drop)
                or any(_segments_meet_2d(a, b, tri[k], tri[(k + 1) % 3], drop) for k in range(3)))
    s = [orient(a, b, tri[k], tri[(k + 1) % 3]) for k in range(3)]
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def _edge_enters(p, q, tri, k):
    """Whether the edge from tri's corner k = p toward q holds points of tri other than p."""
    if orient(*tri, q) != 0:
        return False
    drop = _dominant_axis(tri)
    e1, e2 = tri[(k + 1) % 3], tri[(k + 2) % 3]
    side = _cross_sign(p, e1, e2, drop)
    return _cross_sign(p, e1, q, drop) * side >= 0 and _cross_sign(p, q, e2, drop) * side >= 0


def meet_beyond_shared_corners(x, y):
    """Whether two closed triangles have a common point other than the corners they share."""
    shared = [(i, y.index(x[i])) for i in range(3) if x[i] in y]
    if len(shared) == 3:
        return True
    if len(shared) == 0:
        # Apart from shared corners, only a crossing counts: boundaries that merely touch do not.
        return (any(segment_crosses_triangle(x[k], x[(k + 1) % 3], y) for k in range(3))
                or any(segment_crosses_triangle(y[k], y[(k + 1) % 3], x) for k in range(3)))
    if len(shared) == 2:
        q = next(x[i] for i in range(3) if x[i] not in y)
        s = next(y[j] for j in range(3) if y[j] not in x)
        p, r = x[shared[0][0]], x[shared[1][0]]
        if orient(p, r, s, q) != 0:
            return False
        drop = _dominant_axis(y)
        return _cross_sign(p, r, q, drop) * _cross_sign(p, r, s, drop) > 0
    (i, j), = shared
    p = x[i]
    qx = [x[(i + 1) % 3], x[(i + 2) % 3]]
    qy = [y[(j + 1) % 3], y[(j + 2) % 3]]
    return (segment_meets_triangle(*qx, y) or segment_meets_triangle(*qy, x)
            or any(_edge_enters(p, q, y, j) for q in qx) or any(_edge_enters(p, q, x, i) for q in qy))


def exact_crossing_pairs(mesh):
    corners = np.array([[mesh.VPosition(mesh.HStart(h)) for h in mesh.FHalfedges(f)] for f in mesh.Faces()])
    lo, hi = corners.min(axis=1), corners.max(axis=1)
    tri = [tuple(tuple(float(c) for c in p) for p in t) for t in corners]
    pairs = []
    for f in range(len(tri)):
        overlap = np.nonzero(np.all(lo[f + 1:] <= hi[f], axis=1) & np.all(hi[f + 1:] >= lo[f], axis=1))[0] + f + 1
        for g in overlap.tolist():
            if meet_beyond_shared_corners(tri[f], tri[g]):
                pairs.append((f, g))
    return pairs


def noisy_sphere(rings, sectors, noise, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    points = [(0.0, 0.0, scale)]
    for i in range(1, rings):
        for j in range(sectors):
            t, p = math.pi * i / rings, 2 * math.pi * j / sectors
            r = scale * (1 + noise * rng.uniform(-0.5, 0.5) * math.pi / rings)
            points.append((r * math.sin(t) * math.cos(p), r * math.sin(t) * math.sin(p), r * math.cos(t)))
    points.append((0.0, 0.0, -scale))
    last = len(points) - 1

    def vid(i, j):
        return 0 if i == 0 else last if i == rings else 1 + (i - 1) * sectors + j % sectors

    faces = []
    for i in range(rings):
        for j in range(sectors):
            a, b, c, d = vid(i, j), vid(i + 1, j), vid(i + 1, j + 1), vid(i, j + 1)
            if i != rings - 1:
                faces.append((a, b, c))
            if i != 0:
                faces.append((a, c, d))
    return build(points, faces)


def jittered_shared(shared_meshes, name, amount, seed):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    rng = np.random.default_rng(seed)
    step = amount * mesh.MedianEdgeLength()
    points = np.array(mesh.Positions()) + rng.uniform(-step, step, (mesh.NumVertices(), 3))
    return build(points, [mesh.FVertices(f) for f in mesh.Faces()])


SEARCH_CASES = {
    "noisy-sphere": lambda shared: noisy_sphere(10, 16, 8.0, seed=1),
    "noisy-sphere-tiny": lambda shared: noisy_sphere(10, 16, 8.0, seed=2, scale=1e-5),
    "noisy-sphere-huge": lambda shared: noisy_sphere(12, 20, 6.0, seed=3, scale=1e5),
    "smooth-sphere-tiny": lambda shared: noisy_sphere(12, 20, 0.0, seed=4, scale=1e-6),
    "flat-grid-tiny": lambda shared: build(*[(np.array(p) * 1e-7, f) for p, f in [_grid_data(12)]][0]),
    "soup": lambda shared: ombrix.IO.ReadMeshFile(str(shared / "soup_100_triangles.stl")),
    "two-boxes": lambda shared: ombrix.IO.ReadMeshFile(str(shared / "two_boxes_double_list_int.ply")),
    "shared-edge-boxes": lambda shared: ombrix.IO.ReadMeshFile(str(shared / "shared_edge_nonmanifold.stl")),
    "jittered-suzanne": lambda shared: jittered_shared(shared, "suzanne_quads_normals.obj", 0.3, seed=5),
    "noisy-teapot": lambda shared: jittered_shared(shared, "teapot_blender.stl", 0.6, seed=6),
}


def _grid_data(n):
    points = [(float(i), float(j), 0.0) for j in range(n + 1) for i in range(n + 1)]
    faces = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            faces += [(a, a + 1, a + n + 2), (a, a + n + 2, a + n + 1)]
    return points, faces


@pytest.mark.slow
@pytest.mark.parametrize("case", list(SEARCH_CASES))
def test_remove_self_intersections_agrees_with_an_exact_test(shared_meshes, case):
    mesh = SEARCH_CASES[case](shared_meshes)
    pairs = exact_crossing_pairs(mesh)
    key = {f: tuple(sorted(face_corners(mesh, f))) for f in mesh.Faces()}
    before = face_set(mesh)
    P.RemoveSelfIntersections(mesh)
    assert_valid(mesh)
    removed = set(before) - set(face_set(mesh))
    # Every crossing pair loses at least one of its faces, and only faces of crossing pairs go.
    assert all(key[f] in removed or key[g] in removed for f, g in pairs)
    assert removed <= {key[f] for pair in pairs for f in pair}
    print(f"{case}: {len(pairs)} crossing pairs, {len(removed)} faces removed")


def midpoint_subdivided(mesh, path, scale=1.0):
    """The mesh scaled and with every triangle split into four at its edge midpoints, read back from a
    PLY file."""
    vertices = np.asarray(mesh.Positions(), dtype=float) * scale
    faces = np.array([mesh.FVertices(f) for f in mesh.Faces()], dtype=np.int64)
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    unique, inverse = np.unique(np.sort(edges, axis=1), axis=0, return_inverse=True)
    m01, m12, m20 = len(vertices) + inverse.reshape(3, -1)
    vertices = np.vstack([vertices, 0.5 * (vertices[unique[:, 0]] + vertices[unique[:, 1]])])
    a, b, c = faces.T
    children = np.stack([np.stack(t, axis=1) for t in ((a, m01, m20), (m01, b, m12), (m20, m12, c),
                                                       (m01, m12, m20))], axis=1).reshape(-1, 3)
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(vertices)}\nproperty double x\nproperty double y\nproperty double z\n"
              f"element face {len(children)}\nproperty list uchar int vertex_indices\nend_header\n")
    records = np.empty(len(children), dtype=[("n", "u1"), ("ids", "<i4", (3,))])
    records["n"], records["ids"] = 3, children
    with open(path, "wb") as out:
        out.write(header.encode("ascii"))
        out.write(vertices.astype("<f8").tobytes())
        out.write(records.tobytes())
    return ombrix.IO.ReadMeshFile(str(path))


@pytest.mark.slow
@pytest.mark.parametrize("name, scale", [
    ("nefertiti_100k.obj", 1.0),      # flat quadruples of faces all over
    ("genus3_three_handles.off", 1e-6),
    ("spot_triangulated_uv.obj", 1e4),
])
def test_remove_self_intersections_keeps_subdivided_clean_meshes_whole(shared_meshes, tmp_path, name, scale):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    fine = midpoint_subdivided(mesh, tmp_path / "fine.ply", scale)
    assert fine.NumFaces() == 4 * mesh.NumFaces()
    assert fine.BoundaryHalfedges() == []
    before = snapshot(fine)
    P.RemoveSelfIntersections(fine)
    assert snapshot(fine) == before
