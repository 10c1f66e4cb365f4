"""The printability pipeline: largest piece kept, then closed and made manifold."""

import math

import numpy as np
import pytest

import ombrix
from conftest import TETRA_FACES, TETRA_POINTS, assert_manifold, assert_valid, grid, mesh_from, torus_data

P = ombrix.Processing


def torus(n=24, m=12, big=2.0, small=0.7, missing=()):
    return torus_data(n, m, big, small, missing)


def assert_closed_manifold(mesh):
    assert not mesh.BoundaryHalfedges()
    assert_manifold(mesh)


def pieces(*parts):
    points, faces = [], []
    for part_points, part_faces, offset in parts:
        base = len(points)
        points += [tuple(np.add(p, offset)) for p in part_points]
        faces += [tuple(base + v for v in f) for f in part_faces]
    return mesh_from(points, faces)


def test_empty_mesh_is_left_alone():
    mesh = ombrix.Trimesh()
    P.PrintabilityHeuristics(mesh)
    assert mesh.NumFaces() == 0 and mesh.NumVertices() == 0


def test_zero_iterations_only_keeps_the_largest_piece():
    tp, tf = torus()
    mesh = pieces((TETRA_POINTS, TETRA_FACES, (10, 0, 0)), (tp, tf, (0, 0, 0)))
    kept = sorted(tuple(p) for p in mesh.Positions()[4:])
    P.PrintabilityHeuristics(mesh, niters=0)
    assert mesh.NumFaces() == len(tf)
    assert sorted(tuple(p) for p in mesh.Positions()) == kept  # positions untouched
    assert_valid(mesh)


def test_several_pieces_end_as_one_closed_surface():
    tp, tf = torus(missing={(3, 3), (3, 4), (10, 8)})
    mesh = pieces((tp, tf, (0, 0, 0)), (TETRA_POINTS, TETRA_FACES, (5, 5, 5)))
    mesh.AddFace([np.array([2.0, 0.0, -1.0]), np.array([2.1, 0.1, 1.0]), np.array([1.9, -0.1, 1.0])])
    P.PrintabilityHeuristics(mesh, 3)
    assert_valid(mesh)
    assert mesh.NumFaces() > len(tf) // 2
    lo, hi = mesh.BoundingBox()
    assert hi[0] < 3.5  # the tetrahedron far away is gone
    assert_closed_manifold(mesh)


def test_open_grid_is_closed_into_a_manifold():
    mesh = grid(6)
    P.PrintabilityHeuristics(mesh, 2)
    assert_valid(mesh)
    assert_manifold(mesh)


DEFECTIVE = [
    "nonmanifold_vertex_hourglass.obj",
    "nonmanifold_edges_triple_vierbein.obj",
    "degenerated_duplicate_faces.obj",
    "non_manifold_hole.ply",
    "many_small_holes.ply",
    "teapot_newell.obj",
    "suzanne_quads_normals.obj",
    "moebius_nonorientable.obj",
    "self_intersecting.obj",
    "plane_with_holes.obj",
    "camelhead_crlf_open.off",
    "bunny_zipper_res2_ascii.ply",
    "cycloidal_vertex_face_rgba.ply",
    "two_boxes_double_list_int.ply",
    "halftunnel_open_quads.off",
    "beast_polygons_uv.obj",
]


@pytest.mark.parametrize("name", DEFECTIVE)
def test_defective_shared_meshes_become_manifold(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    P.PrintabilityHeuristics(mesh)
    assert_valid(mesh)
    assert_manifold(mesh)
    print(f"{name}: {'closed' if not mesh.BoundaryHalfedges() else 'not closed'}")
