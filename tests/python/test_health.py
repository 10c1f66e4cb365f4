"""Welding coincident vertices, the health report and the repair that never makes a mesh worse."""

import math

import numpy as np
import pytest

import ombrix
from conftest import TETRA_FACES, TETRA_POINTS, assert_manifold, assert_valid, grid, mesh_from

P = ombrix.Processing

CUBE_POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
CUBE_FACES = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
              (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]


def soup(points, faces):
    """Every face with its own three corners: nothing shared, as an STL without welding stores it."""
    return ombrix.Trimesh([np.asarray(points[v], dtype=float) for f in faces for v in f])


def cube():
    return mesh_from(CUBE_POINTS, CUBE_FACES)


def face_positions(mesh):
    return [tuple(tuple(float(x) for x in mesh.VPosition(mesh.HStart(h))) for h in mesh.FHalfedges(f))
            for f in mesh.Faces()]


def snapshot(mesh):
    return [mesh.HStart(h) for h in mesh.Halfedges()], [tuple(p) for p in mesh.Positions()]


# ---- Welding ---------------------------------------------------------------------------------------

class TestMergeCoincidentVertices:
    def test_cube_soup_becomes_a_closed_cube_with_faces_in_order(self):
        mesh = soup(CUBE_POINTS, CUBE_FACES)
        corners = face_positions(mesh)
        assert (mesh.NumVertices(), mesh.NumFaces()) == (36, 12)
        assert P.MergeCoincidentVertices(mesh) == (28, 0)
        assert (mesh.NumVertices(), mesh.NumFaces()) == (8, 12)
        assert face_positions(mesh) == corners  # face order and corner order kept
        assert not mesh.BoundaryHalfedges()
        assert_valid(mesh)
        assert_manifold(mesh)

    def test_nothing_to_merge_leaves_the_mesh_as_it_was(self, tetrahedron):
        before = snapshot(tetrahedron)
        assert P.MergeCoincidentVertices(tetrahedron, 0.0) == (0, 0)
        assert snapshot(tetrahedron) == before

    def test_signed_zeros_weld(self):
        mesh = ombrix.Trimesh([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [-0.0, -0.0, 0], [0, -1, 0], [1, 0, 0]])
        assert P.MergeCoincidentVertices(mesh) == (2, 0)
        assert mesh.NumVertices() == 4

    @pytest.mark.parametrize("tolerance, merged, dropped, vertices", [
        (0.0, 1, 0, 5),     # exact only: the repeated (0, 1, 0) merges, the near copy of (1, 0, 0) does not
        (1e-4, 1, 0, 5),    # the near copy is 1e-3 away, farther than this
        (2e-3, 2, 0, 4),    # now it merges too, and the faces share their edge
        (1.0, 3, 1, 3),     # everything within 1 of the first vertex merges into it: face 0 collapses
    ])
    def test_tolerance_merges_near_vertices_only(self, tolerance, merged, dropped, vertices):
        mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1.001, 0, 0], [1, 1, 0], [0, 1, 0]])
        assert P.MergeCoincidentVertices(mesh, tolerance) == (merged, dropped)
        assert mesh.NumVertices() == vertices
        assert_valid(mesh)

    def test_near_copy_keeps_the_earlier_position(self):
        mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1.001, 0, 0], [1, 1, 0], [0, 1, 0]])
        assert P.MergeCoincidentVertices(mesh, 2e-3) == (2, 0)
        assert sorted(tuple(p) for p in mesh.Positions()) == [(0, 0, 0), (0, 1, 0), (1, 0, 0), (1, 1, 0)]
        assert mesh.HOpposite(1) != 4294967295  # the two faces now share their edge

    def test_grid_neighbours_across_a_cell_border_merge(self):
        # Positions straddling a multiple of the tolerance fall into different grid cells.
        tol = 0.1
        mesh = ombrix.Trimesh([[0.0999999, 0, 0], [1, 0, 0], [0, 1, 0], [0.1000001, 0, 0], [0, -1, 0], [1, 0, 0]])
        assert P.MergeCoincidentVertices(mesh, tol)[0] == 2
        assert mesh.NumVertices() == 4

    def test_faces_that_become_degenerate_are_dropped_and_counted(self):
        # A sliver whose two near corners merge, between two good faces.
        mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0],
                               [5, 0, 0], [5.0001, 0, 0], [5, 1, 0],
                               [9, 0, 0], [10, 0, 0], [9, 1, 0]])
        first, last = face_positions(mesh)[0], face_positions(mesh)[2]
        assert P.MergeCoincidentVertices(mesh, 1e-3) == (1, 1)
        assert mesh.NumFaces() == 2
        assert face_positions(mesh) == [first, last]
        # The sliver's third corner belonged to no other face and is gone with it.
        assert mesh.NumVertices() == 6

    @pytest.mark.parametrize("tolerance", [-1.0, float("nan"), float("inf")])
    def test_bad_tolerance_is_refused(self, tetrahedron, tolerance):
        with pytest.raises(ValueError, match="tolerance"):
            P.MergeCoincidentVertices(tetrahedron, tolerance)

    def test_non_finite_position_is_refused_and_nothing_changes(self):
        mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [math.nan, 1, 0], [0, 0, 0], [1, 0, 0], [0, -1, 0]])
        before = snapshot(mesh)
        with pytest.raises(ValueError, match="non-finite"):
            P.MergeCoincidentVertices(mesh)
        assert str(snapshot(mesh)) == str(before)

    def test_empty_mesh(self):
        mesh = ombrix.Trimesh()
        assert P.MergeCoincidentVertices(mesh, 0.5) == (0, 0)

    def test_unwelded_teapot_loses_its_seams(self, shared_meshes):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "teapot_newell.obj"))
        before = P.Health(mesh)
        merged, dropped = P.MergeCoincidentVertices(mesh)
        after = P.Health(mesh)
        assert merged > 0
        assert after["faces"] == before["faces"] - dropped
        assert after["components"] < before["components"]
        assert after["boundary_edges"] < before["boundary_edges"]


# ---- Health report ---------------------------------------------------------------------------------

KEYS = {"vertices", "faces", "boundary_edges", "holes", "components", "nonmanifold_edges", "nonmanifold_vertices",
        "closed", "oriented", "degenerate_faces", "duplicate_faces", "self_intersecting_pairs",
        "nonfinite_vertices", "area", "volume", "genus", "euler_characteristic", "bbox_min", "bbox_max"}


def crossing_pair():
    """Two triangles interlocked like chain links."""
    return ombrix.Trimesh([[0, 0, 0], [2, 0, 0], [1, 2, 0], [1, 1, -1], [1, 1, 1], [1, -1, 0.0]])


FIXTURES = {
    # name: (builder, expected subset of the report)
    "tetrahedron": (lambda: mesh_from(TETRA_POINTS, TETRA_FACES),
                    dict(vertices=4, faces=4, edges=6, boundary_edges=0, holes=0, components=1, closed=True,
                         oriented=True, genus=0, euler_characteristic=2, nonmanifold_edges=0,
                         nonmanifold_vertices=0, self_intersecting_pairs=0, printable=True)),
    "open grid": (lambda: grid(3),
                  dict(faces=18, boundary_edges=12, holes=1, components=1, closed=False, volume=None, genus=None,
                       area=9.0, printable=False)),
    "bowtie": (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [1, 1, 0], 0, [-1, 0, 0], [-1, -1, 0]]),
               dict(components=2, nonmanifold_vertices=1, holes=2, boundary_edges=6)),
    "same-direction pair": (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 0, 1, [0, -1, 0]]),
                            dict(oriented=False, boundary_edges=4, edges=5, components=1)),
    "crossing pair": (crossing_pair, dict(self_intersecting_pairs=1, components=2)),
    "duplicate face": (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 0, 2, 1]),
                       dict(duplicate_faces=1, closed=True, nonmanifold_edges=0, volume=0.0)),
    "collinear face": (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 0, 0], [0, 1, 0], [1, 0, 0]]),
                       dict(degenerate_faces=1)),
    "non-finite corner": (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, math.inf, 0]]),
                          dict(nonfinite_vertices=1, area=0.0, printable=False)),
    "empty": (ombrix.Trimesh, dict(vertices=0, faces=0, closed=False, components=0, bbox_min=None, volume=None)),
}


class TestHealth:
    @pytest.mark.parametrize("name", FIXTURES)
    def test_known_values_on_small_meshes(self, name):
        build, expected = FIXTURES[name]
        report = P.Health(build())
        assert KEYS <= set(report)
        assert {k: report[k] for k in expected} == expected

    def test_cube_measures(self):
        report = P.Health(cube())
        assert report["area"] == pytest.approx(6.0)
        assert report["volume"] == pytest.approx(1.0)
        assert report["volume_sign"] == 1
        assert report["bbox_min"] == (0, 0, 0) and report["bbox_max"] == (1, 1, 1)

    def test_inside_out_cube_has_negative_volume_sign(self):
        mesh = mesh_from(CUBE_POINTS, [tuple(reversed(f)) for f in CUBE_FACES])
        report = P.Health(mesh)
        assert report["volume"] == pytest.approx(1.0)
        assert report["volume_sign"] == -1

    @pytest.mark.parametrize("scale", [1e-4, 1.0, 1e4])
    def test_self_intersection_count_does_not_depend_on_units(self, scale):
        # A cube written in metres has millimetre-sized edges; its neighbours must not count as crossing.
        small_cube = mesh_from([tuple(scale * x for x in p) for p in CUBE_POINTS], CUBE_FACES)
        assert P.Health(small_cube)["self_intersecting_pairs"] == 0
        links = [[0, 0, 0], [2, 0, 0], [1, 2, 0], [1, 1, -1], [1, 1, 1], [1, -1, 0.0]]
        crossing = ombrix.Trimesh([[scale * x for x in p] for p in links])
        assert P.Health(crossing)["self_intersecting_pairs"] == 1

    def test_report_does_not_change_the_mesh(self, open_grid):
        before = snapshot(open_grid)
        P.Health(open_grid)
        assert snapshot(open_grid) == before


# name: expected subset (from the corpus' own description where it gives one)
SHARED = {
    "genus3_three_handles.off": dict(closed=True, genus=3, euler_characteristic=-4, holes=0, components=1),
    "rocker_arm.off": dict(closed=True, genus=1, euler_characteristic=0),
    "plane_with_holes.obj": dict(boundary_edges=341, holes=27, closed=False, genus=None, volume=None),
    "bunny_stanford.obj": dict(boundary_edges=223, holes=5, components=1),
    "suzanne_quads_normals.obj": dict(boundary_edges=42, holes=4, components=3, nonmanifold_edges=1,
                                      duplicate_faces=1),
    "nonmanifold_vertex_hourglass.obj": dict(nonmanifold_vertices=1, nonmanifold_edges=0, closed=True, genus=None),
    "nonmanifold_edges_triple_vierbein.obj": dict(nonmanifold_edges=20, boundary_edges=60),
    "moebius_nonorientable.obj": dict(boundary_edges=112, holes=1, oriented=False),
    "platonic_shelf_components.obj": dict(components=5, closed=True, genus=0),
    "degenerated_duplicate_faces.obj": dict(duplicate_faces=12, nonmanifold_edges=6),
    "shared_edge_nonmanifold.stl": dict(nonmanifold_edges=1, closed=True, printable=False),
    "sphere_with_hole_ascii.stl": dict(boundary_edges=9, nonmanifold_vertices=2, holes=1),
    "two_boxes_double_list_int.ply": dict(boundary_edges=240),
    "many_small_holes.ply": dict(boundary_edges=556, nonmanifold_vertices=6),
    "non_manifold_hole.ply": dict(boundary_edges=119, nonmanifold_vertices=5),
    "thingi10k_1706459_flashlight_holder.stl": dict(closed=True, components=1, self_intersecting_pairs=0,
                                                    printable=True),
    # Closed, but its faces are not wound consistently: a slicer would misread it until they are turned.
    "multibody_two_solids_ascii.stl": dict(components=2, closed=True, oriented=False, printable=False),
    "xyz_cube_stlb_color.stl": dict(closed=True, printable=True),
}


@pytest.mark.parametrize("name", SHARED)
def test_report_on_shared_meshes(shared_meshes, name):
    report = P.Health(ombrix.IO.ReadMeshFile(str(shared_meshes / name)))
    expected = SHARED[name]
    assert {k: report[k] for k in expected} == expected


def test_self_intersecting_shared_mesh_is_counted(shared_meshes):
    report = P.Health(ombrix.IO.ReadMeshFile(str(shared_meshes / "self_intersecting.obj")))
    assert report["closed"] and report["self_intersecting_pairs"] >= 300  # about 340 crossing pairs
    assert not report["printable"]


# ---- One definition of crossing faces ------------------------------------------------------------------

CROSSING_FILES = ["idler_riser_binary_solid_header.stl", "self_intersecting.obj", "two_boxes_double_list_int.ply",
                  "nonmanifold_edges_triple_vierbein.obj", "degenerated_duplicate_faces.obj", "cow.obj",
                  "thingi10k_1706459_flashlight_holder.stl", "teapot_newell.obj"]


@pytest.mark.parametrize("name", CROSSING_FILES)
def test_health_counts_crossings_exactly_where_the_removal_removes_faces(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    pairs = P.Health(mesh)["self_intersecting_pairs"]
    removed = ombrix.Trimesh(mesh)
    P.RemoveSelfIntersections(removed)
    assert (pairs > 0) == (removed.NumFaces() < mesh.NumFaces())
    # Every face that meets another is gone, so no pair is left.
    after = P.Health(removed)
    assert after["self_intersecting_pairs"] == 0 and not after["more_self_intersecting_pairs"]


def blown_up_scan(shared_meshes):
    """A fine mesh smoothed with a factor far outside the stable range: faces cross everywhere."""
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "bunny10k_flags.ply"))
    P.TaubinSmoothing(mesh, 1, 5.0, -0.53, allow_unstable=True)
    return mesh


def test_crossing_pairs_are_counted_up_to_a_cap(shared_meshes):
    mesh = blown_up_scan(shared_meshes)
    report = P.Health(mesh)
    assert report["self_intersecting_pairs"] == 10000 and report["more_self_intersecting_pairs"]
    assert not report["printable"]
    everything = P.Health(mesh, max_pairs=10 ** 12)
    total = everything["self_intersecting_pairs"]
    assert total > 10000 and not everything["more_self_intersecting_pairs"]
    assert P.Health(mesh, max_pairs=total)["more_self_intersecting_pairs"] is False
    capped = P.Health(mesh, max_pairs=total - 1)
    assert (capped["self_intersecting_pairs"], capped["more_self_intersecting_pairs"]) == (total - 1, True)
    small = P.Health(mesh, max_pairs=0)
    assert (small["self_intersecting_pairs"], small["more_self_intersecting_pairs"]) == (0, True)


def crossing_tori():
    """Two closed tori cutting through each other, and a third far off on its own."""
    from conftest import torus_data

    points, faces = torus_data(16, 8)
    points = np.array(points)
    turned = points[:, [0, 2, 1]] + [1.0, 0.0, 0.0]      # its tube runs through the first one's tube
    apart = points + [0.0, 20.0, 0.0]
    n = len(points)
    faces = np.array(faces)
    return ombrix.Trimesh.FromArrays(np.vstack([points, turned, apart]), np.vstack([faces, faces + n, faces + 2 * n]))


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-100, 1.0, 1e100, 1e200, 1e300])
def test_crossings_and_degenerate_faces_are_found_at_any_scale(scale):
    reference = crossing_tori()
    expected = P.Health(reference)
    assert expected["self_intersecting_pairs"] > 0 and expected["degenerate_faces"] == 0
    removed = ombrix.Trimesh(reference)
    P.RemoveSelfIntersections(removed)
    mesh = crossing_tori()
    mesh.SetVertexArray(mesh.VertexArray() * scale)
    report = P.Health(mesh)
    assert report["self_intersecting_pairs"] == expected["self_intersecting_pairs"]
    assert report["degenerate_faces"] == 0 and report["volume_sign"] == 1
    P.RemoveSelfIntersections(mesh)
    np.testing.assert_array_equal(mesh.FaceArray(), removed.FaceArray())
    assert P.Health(mesh)["self_intersecting_pairs"] == 0


# ---- Repair for printing ---------------------------------------------------------------------------

class TestRepairForPrinting:
    def test_printable_cube_is_left_untouched(self):
        mesh = cube()
        before = snapshot(mesh)
        report = P.RepairForPrinting(mesh)
        assert report["repaired"] and not report["changed"]
        assert "already printable" in report["reason"].lower()
        assert snapshot(mesh) == before
        assert report["before"] == report["after"]

    def test_cube_soup_is_repaired_by_welding_alone(self):
        mesh = soup(CUBE_POINTS, CUBE_FACES)
        report = P.RepairForPrinting(mesh)
        assert report["repaired"] and report["changed"] and report["merged_vertices"] == 28
        assert (mesh.NumVertices(), mesh.NumFaces()) == (8, 12)
        assert report["max_distance"] == pytest.approx(0.0, abs=1e-12)

    @pytest.mark.parametrize("name", ["soup_100_triangles.stl", "degenerated_duplicate_faces.obj"])
    def test_mesh_no_step_can_close_is_not_repaired_and_left_unchanged(self, shared_meshes, name):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
        before = snapshot(mesh)
        report = P.RepairForPrinting(mesh, seed=3)
        assert not report["repaired"] and not report["changed"]
        assert "left unchanged" in report["reason"] and "be made printable" in report["reason"]
        assert snapshot(mesh) == before
        assert report["before"]["faces"] == mesh.NumFaces()

    def test_every_body_is_kept_and_repaired_on_its_own(self):
        # A large closed tetrahedron beside a small octahedron with one face missing: the hole is filled
        # and both bodies stay. keep_largest keeps the body with the most faces, the small octahedron: a
        # sliver of the model, which is not a repair.
        big = [tuple(10.0 * x for x in p) for p in TETRA_POINTS]
        octa = [(0.1, 0, 0), (-0.1, 0, 0), (0, 0.1, 0), (0, -0.1, 0), (0, 0, 0.1), (0, 0, -0.1)]
        octa = [(x + 20, y, z) for x, y, z in octa]
        octa_faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5)]  # one missing
        parts = (big + octa, list(TETRA_FACES) + [tuple(v + 4 for v in f) for f in octa_faces])
        mesh = mesh_from(*parts)
        report = P.RepairForPrinting(mesh, niters=2, seed=1)
        assert report["repaired"] and report["bodies"] == 2 and report["steps"] == ["filled holes (1 faces added)"]
        assert mesh.NumFaces() == 12 and P.Health(mesh)["printable"] and report["vertices_kept"] == 1.0
        largest = mesh_from(*parts)
        report = P.RepairForPrinting(largest, niters=2, seed=1, keep_largest=True)
        assert not report["repaired"] and "% of the surface area" in report["reason"]
        assert report["after"]["closed"] and report["after"]["faces"] == 8 and largest.NumFaces() == 11

    def test_bodies_the_pipeline_cannot_fix_are_left_out_and_named(self, shared_meshes):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "cycloidal_vertex_face_rgba.ply"))
        report = P.RepairForPrinting(mesh)
        assert report["repaired"] and report["failed_bodies"]
        assert f"left out bodies {report['failed_bodies'][0]}," in report["reason"]
        assert len(report["failed_bodies"]) < report["bodies"] and report["area_kept"] >= 0.5
        assert P.Health(mesh)["closed"]

    def test_cavity_among_overlapping_bodies_is_kept(self):
        # A box with an inward-facing box inside it (a cavity) and a third box crossing the outer one:
        # the whole is not printable (bodies cross), but each body is, the cavity included. Only the
        # two crossing boxes are united; the cavity stays a cavity.
        def box(low, size, inward=False):
            points = [tuple(low[i] + size * p[i] for i in range(3)) for p in CUBE_POINTS]
            return points, [(a, c, b) if inward else (a, b, c) for a, b, c in CUBE_FACES]
        parts = [box((0, 0, 0), 4), box((1, 1, 1), 1, inward=True), box((3, 1.5, 1.5), 2)]
        points = [p for part, _ in parts for p in part]
        faces = [tuple(8 * i + v for v in face) for i, (_, part) in enumerate(parts) for face in part]
        mesh = mesh_from(points, faces)
        before = snapshot(mesh)
        report = P.RepairForPrinting(mesh, niters=2, seed=1)
        assert report["repaired"] and report["steps"] == ["united 2 overlapping bodies"] and report["changed"]
        health = P.Health(mesh)
        assert health["printable"] and health["components"] == 2
        assert health["volume"] == pytest.approx(64 + 8 - 4 - 1, rel=1e-12)  # the union less the cavity
        cavity = {tuple(p) for p in parts[1][0]}
        assert cavity <= {tuple(p) for p in mesh.Positions()} and snapshot(mesh) != before

    def test_crossings_within_bodies_are_cut_locally_and_bodies_crossing_others_kept(self, shared_meshes):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "ogre_124k.obj"))
        report = P.RepairForPrinting(mesh, seed=1)
        assert report["repaired"], report["reason"]
        assert any(step.startswith("replaced") for step in report["steps"])
        assert not any("re-meshed" in step for step in report["steps"]) and not report["failed_bodies"]
        assert report["area_kept"] >= 0.99 and report["vertices_kept"] >= 0.98
        assert_valid(mesh)
        health = P.Health(mesh)
        assert health["closed"] and health["oriented"] and health["nonmanifold_vertices"] == 0

    def test_unwelded_teapot_keeps_every_body(self, shared_meshes):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "teapot_newell.obj"))
        report = P.RepairForPrinting(mesh, seed=1)
        assert report["repaired"] and report["changed"]
        assert report["merged_vertices"] > 0 and report["bodies"] >= 4
        assert report["area_kept"] > 0.9 and report["vertices_kept"] > 0.9
        assert "overlap" in report["reason"]  # spout, handle and lid cross the body: slicers unite them

    def test_seed_makes_the_result_reproducible(self, shared_meshes):
        def run():
            mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "sphere_with_hole_ascii.stl"))
            P.RepairForPrinting(mesh, niters=2, seed=11)
            return snapshot(mesh)
        assert run() == run()

    @pytest.mark.parametrize("build, reason", [
        (ombrix.Trimesh, "no faces"),
        (lambda: ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, math.nan, 0]]), "non-finite"),
    ])
    def test_inputs_it_cannot_work_on_are_reported(self, build, reason):
        mesh = build()
        report = P.RepairForPrinting(mesh)
        assert not report["repaired"] and reason in report["reason"]

    def test_bad_weld_tolerance_is_refused(self):
        with pytest.raises(ValueError, match="weld_tolerance"):
            P.RepairForPrinting(cube(), weld_tolerance=-1.0)


DEFECTIVE = ["non_manifold_hole.ply", "many_small_holes.ply", "teapot_newell.obj", "suzanne_quads_normals.obj",
             "two_boxes_double_list_int.ply", "sphere_with_hole_ascii.stl", "idler_riser_binary_solid_header.stl",
             "camelhead_crlf_open.off", "self_intersecting.obj", "nonmanifold_vertex_hourglass.obj",
             "nonmanifold_edges_triple_vierbein.obj"]


@pytest.mark.parametrize("name", DEFECTIVE)
def test_defective_shared_meshes_end_printable_or_untouched(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    before = snapshot(mesh)
    report = P.RepairForPrinting(mesh, seed=5)
    if report["repaired"]:
        assert_valid(mesh)
        assert_manifold(mesh)
        assert not mesh.BoundaryHalfedges()
        health = P.Health(mesh)
        assert health["closed"] and health["oriented"] and health["faces"] == report["after"]["faces"]
        # Bodies may cross one another (slicers unite them), never themselves.
        assert health["printable"] or "overlap one another" in report["reason"]
        assert report["mean_distance"] <= report["max_distance"]
        assert 0.0 <= report["area_kept"] <= 1.0 and 0.0 <= report["vertices_kept"] <= 1.0
    else:
        assert snapshot(mesh) == before


@pytest.mark.parametrize("name", ["non_manifold_hole.ply", "many_small_holes.ply", "sphere_with_hole_ascii.stl",
                                  "two_boxes_double_list_int.ply", "camelhead_crlf_open.off"])
def test_holed_shared_meshes_are_repaired(shared_meshes, name):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    report = P.RepairForPrinting(mesh, seed=5)
    assert report["repaired"], report["reason"]


def test_crossings_the_flat_refill_keeps_making_are_left_to_remeshing(shared_meshes):
    # Cut out and filled flat, beast's crossing places cross again however wide the cut grows, and the
    # re-meshed body keeps a crossing and an edge of three faces: those are cut and refilled on the
    # even re-meshed surface, and the result is printable.
    with pytest.warns(RuntimeWarning, match="not convex"):
        mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "beast_polygons_uv.obj"))
    report = P.RepairForPrinting(mesh, seed=1)
    assert report["repaired"], report["reason"]
    assert report["steps"][-1] == "re-meshed 1 body"
    health = P.Health(mesh)
    assert health["printable"] and report["after"] == health
    assert report["area_kept"] > 0.5


@pytest.mark.parametrize("name, first_step, vertices_kept", [
    ("idler_riser_binary_solid_header.stl", "welded 21 coincident vertices", 0.97),  # pairs 2e-19 apart
    ("sphere_with_hole_ascii.stl", "filled holes", 1.0),
    ("bunny_stanford.obj", "filled holes", 0.999),  # a few go with the faces at the crossings of a filled hole
    ("camelhead_crlf_open.off", "filled holes", 1.0),
])
def test_repair_changes_only_what_is_broken(shared_meshes, name, first_step, vertices_kept):
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    report = P.RepairForPrinting(mesh)
    assert report["repaired"] and report["steps"][0].startswith(first_step)
    assert not any("re-meshed" in step for step in report["steps"])
    assert report["vertices_kept"] >= vertices_kept and report["area_kept"] >= 0.99
    assert P.Health(mesh)["printable"]
    # The report's health of the result is complete, and says where the time went.
    assert report["after"] == P.Health(mesh)
    phases = {"health", "weld", "faces", "orient", "fill", "split", "crossings", "pipeline", "attributes", "unite",
              "measure"}
    assert {"health", "weld", "measure"} <= set(report["timings"]) <= phases
    assert all(seconds >= 0.0 for seconds in report["timings"].values())


@pytest.mark.parametrize("name", ["camelhead_crlf_open.off", "self_intersecting.obj", "many_small_holes.ply",
                                  "trumpet_ngons.obj"])
def test_reported_movement_is_measured_against_the_whole_surface(shared_meshes, name):
    # The report's distances, both ways, are those of a closest-point tree over the whole other surface,
    # at every vertex and face centroid; and the report's health of the result is the result's health.
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    before = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    report = P.RepairForPrinting(mesh, seed=1)
    assert report["repaired"] and report["changed"], report["reason"]
    assert report["after"] == P.Health(mesh)

    def distances(source, target):
        points = np.asarray(source.Positions(), dtype=float).reshape(-1, 3)
        faces = source.FaceArray()
        samples = np.concatenate([points, points[faces].mean(axis=1)])
        return ombrix.Distance.Tree(target).Distances(samples)

    to_input, to_result = distances(mesh, before), distances(before, mesh)
    assert report["max_distance_to_input"] == pytest.approx(to_input.max(), rel=1e-9, abs=1e-12)
    assert report["max_distance_to_result"] == pytest.approx(to_result.max(), rel=1e-9, abs=1e-12)
    assert report["mean_distance_to_input"] == pytest.approx(to_input.mean(), rel=1e-6, abs=1e-12)
    assert report["mean_distance_to_result"] == pytest.approx(to_result.mean(), rel=1e-6, abs=1e-12)
