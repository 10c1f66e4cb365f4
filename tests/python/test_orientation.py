"""Winding: OrientFaces makes it consistent and outward, Health counts only outward-wound closed meshes
as printable, and RepairForPrinting turns faces instead of re-meshing when winding is all that is wrong."""

import math
import warnings

import numpy as np
import pytest

import ombrix
from conftest import TETRA_FACES, TETRA_POINTS, assert_valid, grid_data, torus_data

P = ombrix.Processing


def build(points, faces):
    return ombrix.Trimesh.FromArrays(np.asarray(points, dtype=float), np.asarray(faces))


def box(lo=(0.0, 0.0, 0.0), hi=(1.0, 1.0, 1.0)):
    """Closed, outward-wound axis-aligned box."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    points = [[x, y, z] for z in (z0, z1) for y in (y0, y1) for x in (x0, x1)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return points, faces


def flipped(faces, which):
    return [(a, c, b) if i in which else (a, b, c) for i, (a, b, c) in enumerate(faces)]


def combined(*shapes):
    points, faces = [], []
    for p, f in shapes:
        faces += [tuple(v + len(points) for v in face) for face in f]
        points += list(p)
    return points, faces


def corner_sets(mesh):
    return [frozenset(f) for f in mesh.FaceArray().tolist()]


CLOSED = {
    "tetrahedron": (TETRA_POINTS, TETRA_FACES),
    "torus": torus_data(12, 8),
    "box": box(),
}


@pytest.mark.parametrize("name", CLOSED)
@pytest.mark.parametrize("damage", ["some", "all", "none"])
def test_closed_meshes_end_consistent_and_outward(name, damage):
    points, faces = CLOSED[name]
    good = build(points, faces)
    which = {"some": set(range(0, len(faces), 3)), "all": set(range(len(faces))), "none": set()}[damage]
    mesh = build(points, flipped(faces, which))
    before_vertices = mesh.VertexArray()
    assert P.OrientFaces(mesh) == len(which)
    assert_valid(mesh)
    health = P.Health(mesh)
    assert health["oriented"] and health["volume_sign"] == 1 and health["printable"]
    assert health["volume"] == pytest.approx(P.Health(good)["volume"], rel=1e-12)
    np.testing.assert_array_equal(mesh.VertexArray(), before_vertices)
    assert corner_sets(mesh) == corner_sets(good)
    np.testing.assert_array_equal(mesh.FaceArray()[:, 0], good.FaceArray()[:, 0])  # corner 0 stays


def test_a_cavity_stays_wound_inward():
    # A hollow box: the inner shell bounds empty space, so it faces into the cavity. Wound outward like
    # the outer one, it would make a solid inside a solid.
    outer, inner = box((0, 0, 0), (4, 4, 4)), box((1, 1, 1), (3, 3, 3))
    mesh = build(*combined(outer, inner))
    assert P.OrientFaces(mesh) == 12
    health = P.Health(mesh)
    assert health["printable"] and health["volume"] == pytest.approx(64 - 8)
    assert P.OrientFaces(mesh) == 0  # already right: nothing moves


@pytest.mark.parametrize("wound_inward", [set(), {0, 1, 2, 3, 4}, {1, 4}])
def test_nesting_alternates_outward_and_inward_through_many_shells(wound_inward):
    # Four boxes one inside the other, and a small one in the wall between the outer two: depth 0 and 2
    # are solids, depth 1 and 3 cavities (the small box, inside the outer box only, is one too), whatever
    # winding each arrives with. The rays start at box corners on the grid lines, meeting edges and corners.
    shells = [box((i, i, i), (8 - i, 8 - i, 8 - i)) for i in range(4)] + [box((0.25, 0.25, 3), (0.75, 0.75, 4))]
    shapes = [(p, flipped(f, set(range(12))) if i in wound_inward else f) for i, (p, f) in enumerate(shells)]
    mesh = build(*combined(*shapes))
    P.OrientFaces(mesh)
    health = P.Health(mesh)
    assert health["oriented"] and health["printable"]
    assert health["volume"] == pytest.approx(8**3 - 6**3 + 4**3 - 2**3 - 0.25)
    assert P.OrientFaces(mesh) == 0


def test_separate_shells_are_each_turned_outward():
    a, b = box((0, 0, 0), (1, 1, 1)), box((2, 0, 0), (3, 2, 1))
    b = (b[0], flipped(b[1], set(range(12))))
    mesh = build(*combined(a, b))
    assert not P.Health(mesh)["printable"]
    assert P.OrientFaces(mesh) == 12
    assert P.Health(mesh)["volume"] == pytest.approx(1 + 2)


def test_open_patch_keeps_the_majority_winding_and_outward_false_never_turns_a_whole_shell():
    points, faces = grid_data(4)
    mesh = build(points, flipped(faces, {0, 5, 9}))
    assert P.OrientFaces(mesh) == 3
    assert (mesh.FaceNormals()[:, 2] > 0).all()
    inside_out = build(TETRA_POINTS, flipped(TETRA_FACES, {0, 1, 2, 3}))
    assert P.OrientFaces(inside_out, outward=False) == 0
    assert P.Health(inside_out)["volume_sign"] == -1


def moebius(n=12):
    points = []
    for i in range(n):
        u = 2 * math.pi * i / n
        for s in (-0.3, 0.3):
            points.append([(1 + s * math.cos(u / 2)) * math.cos(u), (1 + s * math.cos(u / 2)) * math.sin(u),
                           s * math.sin(u / 2)])
    faces = []
    for i in range(n):
        a, b = 2 * i, 2 * i + 1
        c, d = (2 * i + 2, 2 * i + 3) if i < n - 1 else (1, 0)  # the half twist closes the band
        faces += [(a, c, d), (a, d, b)]
    return points, faces


def test_a_moebius_band_is_reported_and_left_alone():
    mesh = build(*moebius())
    faces = mesh.FaceArray().copy()
    with pytest.warns(RuntimeWarning, match="cannot be wound consistently"):
        assert P.OrientFaces(mesh) == 0
    np.testing.assert_array_equal(mesh.FaceArray(), faces)


@pytest.mark.parametrize("which", [{0}, {0, 1, 2, 3}], ids=["one-face", "inside-out"])
def test_health_printable_needs_outward_winding(which):
    mesh = build(TETRA_POINTS, flipped(TETRA_FACES, which))
    health = P.Health(mesh)
    assert health["closed"] and not health["printable"]


@pytest.mark.parametrize("name", CLOSED)
@pytest.mark.parametrize("which", ["half", "all"])
def test_repair_only_turns_faces_when_winding_is_the_only_defect(name, which):
    points, faces = CLOSED[name]
    chosen = set(range(0, len(faces), 2)) if which == "half" else set(range(len(faces)))
    mesh = build(points, flipped(faces, chosen))
    vertices = mesh.VertexArray().copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = P.RepairForPrinting(mesh)
    assert report["repaired"] and report["changed"] and report["flipped_faces"] == len(chosen)
    assert report["steps"] == [f"turned {len(chosen)} faces outward"]
    assert report["vertices_kept"] == 1.0 and report["area_kept"] == 1.0
    assert mesh.NumFaces() == len(faces)
    np.testing.assert_array_equal(mesh.VertexArray(), vertices)
    assert report["after"]["printable"] and report["max_distance"] < 1e-12


def test_a_real_two_body_file_wound_inconsistently_becomes_printable(shared_meshes):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "multibody_two_solids_ascii.stl"))
    assert not P.Health(mesh)["oriented"]
    assert P.OrientFaces(mesh) > 0
    health = P.Health(mesh)
    assert health["oriented"] and health["printable"] and health["components"] == 2
