"""The mesh store, its conversions at the Python boundary, connectivity, traversals and geometry."""

import copy

import numpy as np
import pytest

import ombrix
from conftest import INVALID, assert_valid, mesh_from

P = [np.array(p, dtype=float) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [2, 2, 2])]


# ---- construction and conversions ------------------------------------------------------------------

def test_constructor_overloads_and_empty_mesh():
    empty, from_list = ombrix.Trimesh(), ombrix.Trimesh([])
    for mesh in (empty, from_list):
        assert (mesh.NumHalfedges(), mesh.NumVertices(), mesh.NumFaces()) == (0, 0, 0)
        assert mesh.Halfedges() == mesh.Vertices() == mesh.Faces() == mesh.Positions() == []
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    c = ombrix.Trimesh(m)
    assert c.NumFaces() == 1
    c.AddFace([0, 1, P[3]])
    assert m.NumFaces() == 1


@pytest.mark.parametrize("position", [
    [1.0, 2.0, 3.0],
    (1, 2, 3),
    np.array([1.0, 2.0, 3.0]),
    np.array([1, 2, 3], dtype=np.int64),
    np.array([[1.0], [2.0], [3.0]]),
    np.array([[1], [2], [3]], dtype=np.int32),
], ids=["list", "tuple", "float-array", "int-array", "column", "int-column"])
def test_accepted_position_forms(position):
    m = ombrix.Trimesh()
    m.AddFace([position, P[1], P[2]])
    np.testing.assert_array_equal(m.VPosition(0), [1.0, 2.0, 3.0])
    assert m.VPosition(0).dtype == np.float64 and m.VPosition(0).shape == (3,)


@pytest.mark.parametrize("bad", [
    [np.array([[1.0, 2.0, 3.0]]), P[1], P[2]],  # shape (1, 3) is not a position
    [0.5, 1.0, 2.0],                           # floats are neither ids nor positions
    [2.0, P[1], P[2]],
    [P[0], P[1]],                              # two corners
    [P[0], P[1], P[2], P[3]],                  # four corners
    [-1, P[1], P[2]],                          # negative id
])
def test_rejected_corners_raise_type_error_and_change_nothing(bad):
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    with pytest.raises(TypeError):
        m.AddFace(bad)
    assert (m.NumFaces(), m.NumVertices()) == (1, 3)


def test_constructor_rejects_floats_and_incomplete_triangles():
    with pytest.raises(TypeError):
        ombrix.Trimesh([0.5, 1.0, 2.0])
    with pytest.raises(ValueError):
        ombrix.Trimesh([P[0], P[1], P[2], 0])


def test_numpy_point_array_gives_positions():
    m = ombrix.Trimesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=float))
    assert (m.NumFaces(), m.NumVertices()) == (1, 3)


def test_two_triangle_storage(two_triangles):
    m = two_triangles
    assert (m.NumFaces(), m.NumHalfedges(), m.NumVertices()) == (2, 6, 4)
    assert [m.HStart(h) for h in range(6)] == [0, 1, 2, 2, 1, 3]
    assert [m.VStartings(v) for v in range(4)] == [[0], [4, 1], [3, 2], [5]]
    assert [m.VStarting(v) for v in range(4)] == [0, 4, 3, 5]
    assert m.Halfedges() == list(range(6)) and m.Faces() == [0, 1]
    assert_valid(m)


@pytest.mark.parametrize("corners", [
    [0, 0, 1], [P[0], 3, 3], [3, P[0], 3],
    [P[3], 3, 0],        # the position creates vertex 3 and the next entry names it again
    [1, P[3], 3],
    [P[3], P[4], 4],     # the second position creates vertex 4
])
def test_repeated_vertex_is_degenerate_even_for_missing_vertices(corners):
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    with pytest.raises(ValueError, match="^AddFace called with a degenerated triangle parameter$"):
        m.AddFace(corners)
    assert (m.NumFaces(), m.NumVertices(), m.NumHalfedges()) == (1, 3, 3)
    assert_valid(m)


def test_constructor_refuses_a_face_naming_its_new_vertex_twice():
    # Such a face used to be accepted, and an edge collapse on it then ran off the arrays.
    with pytest.raises(ValueError, match="^AddFace called with a degenerated triangle parameter$"):
        ombrix.Trimesh([P[0], 0, P[1]])
    with pytest.raises(ValueError):
        ombrix.Trimesh([P[0], P[1], P[2], P[3], 3, 0])


def test_add_face_index_rules():
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    assert m.AddFace([P[0], P[0], P[0]]) == 1  # equal positions make distinct vertices
    assert m.NumVertices() == 6
    assert m.AddFace([P[3], 5, 0]) == 2  # the position creates vertex 6; 5 is an older vertex
    assert m.VStarting(0) == 8
    for corners in ([7, 0, 1], [P[3], 8, 0], [0, 1, 99]):
        before = (m.NumFaces(), m.NumVertices(), m.VStartings(0))
        with pytest.raises(IndexError):
            m.AddFace(corners)
        assert (m.NumFaces(), m.NumVertices(), m.VStartings(0)) == before
    assert_valid(m)


def test_vposition_is_a_fresh_copy():
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    a, b = m.VPosition(1), m.VPosition(1)
    assert a is not b
    a[:] = 9
    np.testing.assert_array_equal(m.VPosition(1), [1, 0, 0])
    with pytest.raises(IndexError):
        m.VPosition(3)


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, ombrix.Trimesh, lambda m: m.__copy__()])
def test_copies_are_independent(two_triangles, make_copy):
    c = make_copy(two_triangles)
    assert isinstance(c, ombrix.Trimesh) and c is not two_triangles
    c.AddFace([0, 3, P[4]])
    assert (two_triangles.NumFaces(), c.NumFaces()) == (2, 3)
    assert two_triangles.Positions()[3].tolist() == [1, 1, 0]


def test_module_shape():
    assert hasattr(ombrix, "Trimesh") and not hasattr(ombrix, "Tree")
    assert ombrix.__doc__ is None
    sig = ombrix.Trimesh.VPosition.__doc__
    assert "numpy.ndarray[numpy.float64[3, 1]]" in sig


# ---- single-step queries ---------------------------------------------------------------------------

def test_one_triangle_queries():
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    assert [m.HNext(h) for h in range(3)] == [1, 2, 0]
    assert [m.HPrev(h) for h in range(3)] == [2, 0, 1]
    assert [m.HOpposite(h) for h in range(3)] == [INVALID] * 3
    assert m.BoundaryHalfedges() == [0, 1, 2]
    for v in range(3):
        assert (m.VValence(v), m.VIsBoundary(v), m.VIsManifold(v)) == (1, True, True)
    assert all(m.EdgeIsManifold(h) for h in range(3))
    assert m.HPrevAroundStart(0) == m.HNextAroundEnd(0) == INVALID
    assert m.HHalfedgesAroundHole(0) == [0, 1, 2]
    assert m.FNeighbors(0) == []
    assert [m.HConnectionsAroundStart(h) for h in range(3)] == [[0], [1], [2]]


def test_two_triangle_queries(two_triangles):
    m = two_triangles
    assert [m.HOpposite(h) for h in range(6)] == [INVALID, 3, INVALID, 1, INVALID, INVALID]
    assert m.BoundaryHalfedges() == [0, 2, 4, 5]
    assert (m.VStarting(1), m.VEnding(1), m.VValence(1)) == (4, 3, 2)
    assert (m.HNextAroundStart(4), m.HNextAroundStart(1)) == (1, INVALID)
    assert (m.HPrevAroundStart(1), m.HNextAroundEnd(1), m.HPrevAroundEnd(0)) == (4, 5, 3)
    assert m.EdgeIsManifold(1)
    assert (m.VStartings(2), m.VEndings(2), m.VFaces(2)) == ([3, 2], [5, 1], [1, 0])
    assert m.HConnectionsAroundStart(1) == m.HConnectionsAroundStart(4) == [4, 1]
    assert m.HHalfedgesAroundHole(0) == [0, 4, 5, 2]
    assert (m.EdgeHalfedges(1), m.EdgeHalfedges(3), m.EdgeHalfedges(0)) == ([1, 3], [3, 1], [0])
    assert m.EdgeFaces(1) == [0, 1]
    assert (m.FNeighbors(0), m.FNeighbors(1)) == ([1], [0])
    assert m.FHalfedge(1) == 3 and m.FHalfedges(1) == [3, 4, 5]


HALFEDGE_METHODS = ["HStart", "HEnd", "HOpposite", "HNextAroundStart",
                    "HPrevAroundStart", "HNextAroundEnd", "HPrevAroundEnd", "HGeometry", "HCentroid",
                    "HConnectionsAroundStart", "HHalfedgesAroundHole", "HLength", "EdgeHalfedges", "EdgeFaces",
                    "EdgeIsManifold", "FlipHalfedgeWithOpposite", "SplitEdge"]
VERTEX_METHODS = ["VStarting", "VEnding", "VStartings", "VEndings", "VFaces", "VPosition", "VNormal", "VValence",
                  "VIsManifold", "VIsBoundary"]
FACE_METHODS = ["FNeighbors", "FVertices", "FPositions", "FNormal", "FBoundingBox",
                "FCentroid", "FArea", "RemoveFace", "DisconnectFace"]


@pytest.mark.parametrize("method, kind, count", [(n, "Halfedge", 6) for n in HALFEDGE_METHODS]
                         + [(n, "Vertex", 4) for n in VERTEX_METHODS] + [(n, "Face", 2) for n in FACE_METHODS])
@pytest.mark.parametrize("id_", [None, INVALID, 1431655766])  # None: the count itself; 3 * 1431655766 wraps to 2
def test_every_id_past_the_end_is_refused_in_our_words(two_triangles, method, kind, count, id_):
    m = two_triangles
    id_ = count if id_ is None else id_
    before = (m.FaceArray().tolist(), m.VertexArray().tolist())
    with pytest.raises(IndexError) as info:
        getattr(m, method)(id_)
    plural = {"Halfedge": "halfedges", "Vertex": "vertices", "Face": "faces"}[kind]
    assert str(info.value) == f"{kind} {id_} is out of range (the mesh has {count} {plural})."
    assert (m.FaceArray().tolist(), m.VertexArray().tolist()) == before


@pytest.mark.parametrize("make", [ombrix.Trimesh, lambda: mesh_from(P, [[0, 1, 2], [2, 1, 3]])], ids=["empty", "two"])
def test_index_arithmetic_answers_for_any_id(make):
    # Callers pass kInvalidId through these on purpose: they read no array, so nothing is refused and
    # 3f wraps modulo 2^32 like the ids themselves.
    m = make()
    assert (m.HNext(INVALID), m.HPrev(INVALID), m.HFace(INVALID)) == (INVALID, 0, 1431655765)
    assert m.FHalfedge(1431655765) == INVALID and m.FHalfedges(1431655765) == [INVALID, 0, 1]
    assert m.FHalfedge(1431655766) == 2 and m.FHalfedges(1431655766) == [2, 3, 4]
    assert [m.HNext(h) for h in (6, 7, 8)] == [7, 8, 6] and m.HPrev(6) == 8
    with pytest.raises(IndexError):
        m.HNextAroundStart(INVALID)
    with pytest.raises(IndexError):
        m.FVertices(1431655766)  # 3f wraps to 2, but the query reads the arrays: refused


def test_index_naming_a_vertex_only_a_later_corner_creates(two_triangles):
    m = two_triangles
    before = (m.FaceArray().tolist(), m.VertexArray().tolist())
    with pytest.raises(IndexError, match=r"^Vertex 4 is out of range \(the mesh has 4 vertices\)\.$"):
        m.AddFace([4, P[0], 0])
    with pytest.raises(ValueError, match="degenerated triangle"):
        m.AddFace([4, P[0], 4])  # two equal indices are refused first, whatever they name
    assert (m.FaceArray().tolist(), m.VertexArray().tolist()) == before
    assert_valid(m)


def test_ids_checked_in_collapse_and_add_face(two_triangles):
    m = two_triangles
    with pytest.raises(IndexError, match=r"^Halfedge 6 is out of range \(the mesh has 6 halfedges\)\.$"):
        m.CollapseEdge(6, [0, 0, 0])
    with pytest.raises(IndexError, match=r"^Vertex 5 is out of range \(the mesh has 4 vertices\)\.$"):
        m.AddFace([P[0], 5, 1])
    assert m.NumFaces() == 2 and m.NumVertices() == 4
    # The position makes vertex 4, so an index 4 in the same face names it twice: refused, nothing added.
    with pytest.raises(ValueError, match="degenerated triangle"):
        m.AddFace([P[0], 4, 1])
    assert m.NumFaces() == 2 and m.NumVertices() == 4
    assert m.AddFace([P[0], 1, 2]) == 2


def test_closed_tetrahedron(tetrahedron):
    m = tetrahedron
    assert m.BoundaryHalfedges() == []
    for h in range(m.NumHalfedges()):
        fan = m.HConnectionsAroundStart(h)
        assert fan[0] == h and sorted(fan) == sorted(m.VStartings(m.HStart(h)))
        assert m.HOpposite(m.HOpposite(h)) == h
    for f in range(4):
        assert sorted(m.FNeighbors(f)) == sorted(set(range(4)) - {f})
    assert all(m.VIsManifold(v) and not m.VIsBoundary(v) for v in range(4))


def test_bowtie_vertex_is_not_manifold(bowtie):
    m = bowtie
    assert (m.VIsManifold(0), m.VIsManifold(1)) == (False, True)
    assert m.VStartings(0) == [3, 0]
    assert m.HConnectionsAroundStart(0) == [0] and m.HConnectionsAroundStart(3) == [3]


def test_edge_with_three_faces():
    # Halfedge 0 runs 0->1; faces 1 and 2 both run 1->0, face 3 runs 0->1 again.
    m = ombrix.Trimesh([P[0], P[1], P[2], 1, 0, P[3], 1, 0, P[4], 0, 1, [5, 5, 5]])
    assert m.HOpposite(0) == 6  # the larger of the two against it
    assert not m.EdgeIsManifold(0)
    assert m.EdgeHalfedges(0) == [9, 0, 6, 3]
    assert m.EdgeFaces(0) == [3, 0, 2, 1]


def test_inconsistent_orientation_looks_like_two_boundaries():
    m = ombrix.Trimesh([P[0], P[1], P[2], 0, 1, P[3]])
    assert m.HOpposite(0) == m.HOpposite(3) == INVALID
    assert not m.EdgeIsManifold(0) and not m.EdgeIsManifold(3)


def test_non_manifold_fans_terminate():
    # Four faces around edge (0, 1) make the fan walks around vertex 0 cycle; they must end.
    m = ombrix.Trimesh([P[0], P[1], P[2], 1, 0, P[3], 0, 1, P[4], 1, 0, [5, 5, 5]])
    for h in m.VStartings(0):
        assert len(m.HConnectionsAroundStart(h)) <= m.VValence(0)
    assert not m.VIsManifold(0)


def test_hole_walk_needs_a_boundary_halfedge(two_triangles):
    with pytest.raises(ValueError):
        two_triangles.HHalfedgesAroundHole(1)


@pytest.mark.parametrize("call", [
    lambda m: m.HStart(6), lambda m: m.HEnd(6), lambda m: m.HOpposite(6),
    lambda m: m.HPrevAroundStart(6), lambda m: m.HNextAroundEnd(6), lambda m: m.HPrevAroundEnd(6),
    lambda m: m.VStarting(4), lambda m: m.VEnding(4), lambda m: m.VValence(4),
    lambda m: m.VIsManifold(4), lambda m: m.VIsBoundary(4), lambda m: m.VPosition(4),
    lambda m: m.EdgeIsManifold(6), lambda m: m.VStartings(4), lambda m: m.VEndings(4),
    lambda m: m.VFaces(4), lambda m: m.FNeighbors(2), lambda m: m.EdgeHalfedges(6),
    lambda m: m.EdgeFaces(6), lambda m: m.HConnectionsAroundStart(6), lambda m: m.HHalfedgesAroundHole(6),
    lambda m: m.HGeometry(6), lambda m: m.VNormal(4), lambda m: m.FNormal(2), lambda m: m.FArea(2),
    lambda m: m.FVertices(2), lambda m: m.FPositions(2), lambda m: m.FCentroid(2),
])
def test_indices_past_the_end_raise_index_error(two_triangles, call):
    with pytest.raises(IndexError):
        call(two_triangles)


def test_negative_index_is_a_type_error(two_triangles):
    with pytest.raises(TypeError):
        two_triangles.HStart(-1)


# ---- geometry ----------------------------------------------------------------------------------------

def test_triangle_geometry():
    m = ombrix.Trimesh([P[0], P[1], P[2]])
    np.testing.assert_array_equal(m.FNormal(0), [0, 0, 1])
    assert m.FArea(0) == 0.5
    np.testing.assert_allclose(m.FCentroid(0), [1 / 3, 1 / 3, 0])
    lo, hi = m.FBoundingBox(0)
    assert lo.tolist() == [0, 0, 0] and hi.tolist() == [1, 1, 0]
    assert m.FVertices(0) == [0, 1, 2]
    assert [p.tolist() for p in m.FPositions(0)] == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    np.testing.assert_array_equal(m.HGeometry(1), [-1, 1, 0])
    np.testing.assert_array_equal(m.HCentroid(1), [0.5, 0.5, 0])
    assert m.HLength(0) == 1.0


def test_degenerate_face_has_zero_normal_and_area():
    m = ombrix.Trimesh([P[0], P[1], [2, 0, 0]])
    assert m.FNormal(0).tolist() == [0, 0, 0] and m.FArea(0) == 0


@pytest.mark.parametrize("points,expected", [
    ([], 0.0),
    ([[0, 0, 0], [3, 0, 0], [3, 4, 0]], 4.0),
])
def test_median_edge_length(points, expected):
    assert ombrix.Trimesh(points).MedianEdgeLength() == expected


def test_median_of_six_halfedges_is_the_fourth_smallest(two_triangles):
    lengths = sorted(two_triangles.HLength(h) for h in range(6))
    assert two_triangles.MedianEdgeLength() == lengths[3]


def test_vertex_normals(two_triangles):
    np.testing.assert_array_equal(two_triangles.VNormal(1), [0, 0, 1])
    flipped = ombrix.Trimesh([P[0], P[1], P[2], 0, 2, 1])
    assert flipped.VNormal(0).tolist() == [0, 0, 0]


def test_edge_midpoint_and_vector_against_opposite(tetrahedron):
    for h in range(tetrahedron.NumHalfedges()):
        o = tetrahedron.HOpposite(h)
        np.testing.assert_array_equal(tetrahedron.HCentroid(h), tetrahedron.HCentroid(o))
        np.testing.assert_array_equal(tetrahedron.HGeometry(h), -tetrahedron.HGeometry(o))


def test_whole_mesh_box_and_centroid(two_triangles):
    lo, hi = two_triangles.BoundingBox()
    assert lo.tolist() == [0, 0, 0] and hi.tolist() == [1, 1, 0]
    assert two_triangles.Centroid().tolist() == [0.5, 0.5, 0]
    for call in (ombrix.Trimesh().BoundingBox, ombrix.Trimesh().Centroid):
        with pytest.raises(RuntimeError, match="^Mesh has no vertices.$"):
            call()


def test_tetrahedron_normals_point_outward(tetrahedron):
    centre = tetrahedron.Centroid()
    for f in range(4):
        assert np.dot(tetrahedron.FNormal(f), tetrahedron.FCentroid(f) - centre) > 0
