"""Face removal, manifold repair, edge collapse, edge split and edge flip."""

import numpy as np
import pytest

import ombrix
from conftest import (SHARED_MESHES, TETRA_FACES, TETRA_POINTS, assert_manifold, assert_valid, faces_of, grid,
                      mesh_from, positions_of, snapshot)

P = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.5], [0.3, 0.2, 1.0], [-0.4, 0.7, -1.0]]


def one_face_with_corners_021():
    """A single face (0, 2, 1): AddFace numbers new vertices in corner order, so it takes a removal."""
    mesh = mesh_from(P, [(0, 1, 2), (0, 2, 1)])
    assert mesh.RemoveFace(0) == []
    assert faces_of(mesh) == [[0, 2, 1]]
    return mesh


# ---- RemoveFace -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, removed, faces, positions",
    [
        (lambda: mesh_from(P, [(0, 1, 2)]), [2, 1, 0], [], []),
        (one_face_with_corners_021, [1, 1, 0], [], []),
        # The last face moves into id 0 and former vertex 3 into the freed vertex id 0.
        (lambda: mesh_from(P, [(0, 1, 2), (2, 1, 3)]), [0], [[2, 1, 0]], [P[3], P[1], P[2]]),
    ],
    ids=["corners_012", "corners_021", "last_vertex_moves"],
)
def test_remove_face_returns_deleted_vertices_in_deletion_order(build, removed, faces, positions):
    mesh = build()
    assert mesh.RemoveFace(0) == removed
    assert snapshot(mesh) == (faces, positions)
    assert_valid(mesh)


def test_remove_face_moves_the_last_face_into_the_freed_id():
    mesh = grid(3)
    before = faces_of(mesh)
    assert mesh.RemoveFace(8) == []  # an interior face: every corner keeps other faces
    assert faces_of(mesh) == before[:8] + [before[-1]] + before[9:-1]
    assert_valid(mesh)
    assert mesh.RemoveFace(mesh.NumFaces() - 1) == []  # the last face: nothing moves
    assert faces_of(mesh) == before[:8] + [before[-1]] + before[9:-2]
    assert_valid(mesh)


def test_removing_every_face_one_by_one_empties_the_mesh():
    mesh = grid(2)
    removed = []
    while mesh.NumFaces():
        removed += mesh.RemoveFace(mesh.NumFaces() // 2)
        assert_valid(mesh)
    assert len(removed) == 9 and mesh.NumVertices() == 0


# ---- CollapseEdge -----------------------------------------------------------------------------------


def test_collapse_on_the_tetrahedron():
    mesh = mesh_from(TETRA_POINTS, [(0, 1, 2), (0, 3, 1), (1, 3, 2), (0, 2, 3)])
    point = np.array([0.5, 0.5, 0.5])
    assert mesh.CollapseEdge(0, point) == ([0, 1], [1])
    # Two faces over the same three vertices, with opposite orientation, are left as they are.
    assert faces_of(mesh) == [[0, 2, 1], [0, 1, 2]]
    assert positions_of(mesh) == [[0.5, 0.5, 0.5], TETRA_POINTS[3], TETRA_POINTS[2]]
    assert_valid(mesh)


def test_collapse_of_the_only_triangle_empties_the_mesh():
    mesh = mesh_from(P, [(0, 1, 2)])
    assert mesh.CollapseEdge(0, [9.0, 9.0, 9.0]) == ([0], [2, 1, 0])
    assert mesh.NumVertices() == 0 and mesh.NumFaces() == 0


def octahedron():
    points = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
    faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    return mesh_from(points, faces)


@pytest.mark.parametrize("h", range(24))
def test_collapse_of_an_interior_edge(h):
    mesh = octahedron()
    start, end = mesh.HStart(h), mesh.HEnd(h)
    survivor_position = [0.25, -0.5, 0.125]
    faces, vertices = mesh.CollapseEdge(h, np.array(survivor_position))
    assert len(faces) == 2
    assert vertices == [end]  # every vertex keeps faces, so only the merged end goes
    # The survivor keeps its id unless it held the last one, which moves into the freed id.
    survivor = end if start == 5 else start
    assert mesh.VPosition(survivor).tolist() == survivor_position
    assert (mesh.NumFaces(), mesh.NumVertices()) == (6, 5)
    assert_valid(mesh)


def test_collapse_of_a_boundary_edge_deletes_one_face():
    mesh = grid(2)
    assert mesh.HOpposite(0) == 4294967295
    faces, vertices = mesh.CollapseEdge(0, [0.5, 0.0, 0.0])
    assert faces == [0] and len(vertices) == 1
    assert mesh.NumFaces() == 7
    assert_valid(mesh)


def test_collapse_when_the_start_vertex_goes_with_the_faces(two_triangles):
    # Vertex 0 only belongs to face 0: it is deleted with the face, and vertex 1 survives.
    assert two_triangles.CollapseEdge(0, [5.0, 5.0, 5.0]) == ([0], [0])
    assert faces_of(two_triangles) == [[2, 1, 0]]
    assert two_triangles.VPosition(1).tolist() == [5.0, 5.0, 5.0]
    assert_valid(two_triangles)


def test_collapse_deletes_every_face_on_a_crowded_edge():
    mesh = mesh_from(P, [(0, 1, 2), (1, 0, 3), (0, 1, 4), (1, 0, 5), (2, 3, 4)])
    faces, vertices = mesh.CollapseEdge(0, [0.0, 0.0, 0.0])
    # Same direction first (faces 2, 0 in list order), then against it (faces 3, 1). Face 3 has moved
    # into id 0 when its turn comes, so 0 is listed twice. Vertex 5 goes with its only face, then both
    # end vertices go with the last face, so nothing is left to merge.
    assert faces == [2, 0, 0, 1]
    assert vertices == [5, 0, 1]
    assert faces_of(mesh) == [[2, 1, 0]]
    assert_valid(mesh)


# ---- SplitEdge --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "h, faces, appended, appended_end",
    [(0, [[0, 3, 2], [3, 1, 2]], 3, 1), (1, [[0, 1, 3], [0, 3, 2]], 4, 2)],
)
def test_split_edge_of_one_triangle(h, faces, appended, appended_end):
    mesh = mesh_from(P, [(0, 1, 2)])
    mesh.SplitEdge(h)
    assert faces_of(mesh) == faces
    assert (mesh.HStart(h), mesh.HEnd(h)) == (h, 3)
    # The appended face's halfedge from the midpoint sits at the same local corner as h.
    assert (mesh.HStart(appended), mesh.HEnd(appended)) == (3, appended_end)
    assert mesh.VPosition(3).tolist() == ((np.array(P[h]) + np.array(P[h + 1])) / 2).tolist()
    assert_valid(mesh)


def test_split_of_an_interior_edge(two_triangles):
    two_triangles.SplitEdge(1)
    assert (two_triangles.NumFaces(), two_triangles.NumVertices()) == (4, 5)
    assert two_triangles.HEnd(1) == two_triangles.HEnd(3) == 4
    assert faces_of(two_triangles) == [[0, 1, 4], [2, 4, 3], [0, 4, 2], [4, 1, 3]]
    assert_valid(two_triangles)


# ---- FlipHalfedgeWithOpposite -----------------------------------------------------------------------


def test_flip_and_flip_back(two_triangles):
    # Faces (A, B, C) = (1, 2, 0) seen from halfedge 1 and (B, A, D) = (2, 1, 3) from its opposite 3.
    two_triangles.FlipHalfedgeWithOpposite(1)
    assert (two_triangles.HStart(1), two_triangles.HEnd(1)) == (3, 0)
    assert (two_triangles.HStart(3), two_triangles.HEnd(3)) == (0, 3)
    assert faces_of(two_triangles) == [[1, 3, 0], [0, 3, 2]]
    assert_valid(two_triangles)
    two_triangles.FlipHalfedgeWithOpposite(1)
    # The original triangles come back with their face ids exchanged; h runs from B to A.
    assert faces_of(two_triangles) == [[3, 2, 1], [1, 2, 0]]
    assert (two_triangles.HStart(1), two_triangles.HEnd(1)) == (2, 1)
    assert_valid(two_triangles)


@pytest.mark.parametrize(
    "faces, h, message",
    [
        ([(0, 1, 2), (2, 1, 3)], 0, "h param needs opposite to perform edge flip"),
        ([(0, 1, 2), (1, 0, 2)], 0, "Opp faces are identical, edge flip fails"),
    ],
)
def test_flip_errors_leave_the_mesh_unchanged(faces, h, message):
    mesh = mesh_from(P, faces)
    before = snapshot(mesh)
    with pytest.raises(ValueError, match=f"^{message}$"):
        mesh.FlipHalfedgeWithOpposite(h)
    assert snapshot(mesh) == before


# ---- Out-of-range ids -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.RemoveFace(m.NumFaces()),
        lambda m: m.RemoveFace(1431655766),  # 3 * id wraps around to halfedge 2
        lambda m: m.RemoveFace(4294967295),
        lambda m: m.DisconnectFace(m.NumFaces()),
        lambda m: m.DisconnectFace(1431655766),
        lambda m: m.CollapseEdge(m.NumHalfedges(), [0.0, 0.0, 0.0]),
        lambda m: m.SplitEdge(m.NumHalfedges()),
        lambda m: m.FlipHalfedgeWithOpposite(m.NumHalfedges()),
    ],
    ids=["remove", "remove_wrap", "remove_invalid", "disconnect", "disconnect_wrap", "collapse", "split", "flip"],
)
def test_ids_past_the_end_raise_index_error_and_change_nothing(call, two_triangles):
    before = snapshot(two_triangles)
    with pytest.raises(IndexError):
        call(two_triangles)
    assert snapshot(two_triangles) == before


# ---- DisconnectFace and the manifold repairs --------------------------------------------------------


def test_disconnect_a_face_that_shares_nothing():
    mesh = mesh_from(P, [(0, 1, 2)])
    mesh.DisconnectFace(0)
    # Three new vertices at the same places, moved into the ids of the old corners.
    assert snapshot(mesh) == ([[0, 1, 2]], P[:3])
    assert_valid(mesh)


def test_disconnect_a_face_from_its_neighbour(two_triangles):
    corners = [p.tolist() for p in two_triangles.FPositions(0)]
    two_triangles.DisconnectFace(0)
    assert (two_triangles.NumFaces(), two_triangles.NumVertices()) == (2, 6)
    assert not set(two_triangles.FVertices(0)) & set(two_triangles.FVertices(1))
    assert [p.tolist() for p in two_triangles.FPositions(0)] == corners
    assert_valid(two_triangles)


def test_bowtie_loses_the_face_outside_the_list_head_fan(bowtie):
    positions = positions_of(bowtie)
    bowtie.DisconnectFacesUntilManifoldVertices()
    assert faces_of(bowtie) == [[5, 1, 2], [0, 3, 4]]
    assert positions_of(bowtie) == positions + [positions[0]]
    assert all(bowtie.VIsManifold(v) for v in range(6))
    assert_valid(bowtie)


@pytest.mark.parametrize("third", [(0, 1, 4), (1, 0, 4)], ids=["same_direction", "against"])
def test_three_faces_on_an_edge_lose_the_highest_id(third):
    mesh = mesh_from(P, [(0, 1, 2), (1, 0, 3), third])
    mesh.DisconnectFacesUntilManifoldEdges()
    assert faces_of(mesh)[:2] == [[0, 1, 2], [1, 0, 3]]
    assert mesh.HOpposite(0) == 3 and mesh.HOpposite(3) == 0
    assert not set(mesh.FVertices(2)) & {0, 1, 2, 3}
    assert [p.tolist() for p in mesh.FPositions(2)] == [P[i] for i in third]
    assert_valid(mesh)


@pytest.mark.parametrize("build", [lambda: mesh_from(TETRA_POINTS, TETRA_FACES), octahedron, lambda: grid(3)])
def test_repair_leaves_manifold_meshes_unchanged(build):
    mesh = build()
    before = snapshot(mesh)
    mesh.DisconnectFacesUntilManifold()
    assert snapshot(mesh) == before


def test_repair_of_a_soup_of_crowded_edges_and_bowties():
    rng = np.random.default_rng(5)
    points = rng.uniform(-1, 1, (9, 3)).tolist()
    faces = [tuple(rng.choice(9, 3, replace=False)) for _ in range(50)]
    mesh = mesh_from(points, faces)
    mesh.DisconnectFacesUntilManifold()
    assert mesh.NumFaces() == 50
    assert_manifold(mesh)
    assert_valid(mesh)


NON_MANIFOLD = [
    "shared_edge_nonmanifold.stl",
    "sphere_with_hole_ascii.stl",
    "non_manifold_hole.ply",
    "many_small_holes.ply",
    "bunny_zipper_res2_ascii.ply",
    "cycloidal_vertex_face_rgba.ply",
]


@pytest.mark.parametrize("name", NON_MANIFOLD)
def test_repair_of_the_shared_non_manifold_meshes(name, shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    faces = mesh.NumFaces()
    assert not all(mesh.VIsManifold(v) for v in range(mesh.NumVertices())) or not all(
        mesh.EdgeIsManifold(h) for h in range(mesh.NumHalfedges())
    )
    mesh.DisconnectFacesUntilManifold()
    assert mesh.NumFaces() == faces
    assert_manifold(mesh)
    assert_valid(mesh)
