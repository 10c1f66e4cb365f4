"""Booleans of closed solids: every result is a valid closed solid, and its volume follows the algebra."""

import math
from fractions import Fraction

import numpy as np
import pytest

import ombrix
from conftest import SHARED_MESHES, assert_valid, mesh_from, snapshot, torus_data

P = ombrix.Processing

BOX_FACES = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
             (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]


def box(lo, hi, inside_out=False):
    points = [[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]] for i in range(8)]
    faces = [(a, c, b) for a, b, c in BOX_FACES] if inside_out else BOX_FACES
    return mesh_from(points, faces)


def sphere(n, m, radius=1.0, centre=(0, 0, 0)):
    """A UV sphere of n slices and m stacks."""
    points = [[0, 0, radius], [0, 0, -radius]]
    for j in range(1, m):
        t = math.pi * j / m
        for i in range(n):
            u = 2 * math.pi * i / n
            points.append([radius * math.sin(t) * math.cos(u), radius * math.sin(t) * math.sin(u), radius * math.cos(t)])
    points = [[p[k] + centre[k] for k in range(3)] for p in points]
    ring = lambda j, i: 2 + (j - 1) * n + i % n  # noqa: E731
    faces = [(0, ring(1, i), ring(1, i + 1)) for i in range(n)]
    for j in range(1, m - 1):
        for i in range(n):
            faces += [(ring(j, i), ring(j + 1, i), ring(j + 1, i + 1)), (ring(j, i), ring(j + 1, i + 1), ring(j, i + 1))]
    faces += [(1, ring(m - 1, i + 1), ring(m - 1, i)) for i in range(n)]
    return mesh_from(points, faces)


def moved(mesh, rotation=None, offset=(0, 0, 0)):
    """A copy with every position rotated (a 3x3 matrix) and then offset."""
    r = np.eye(3) if rotation is None else np.asarray(rotation)
    points = [r @ np.asarray(p) + np.asarray(offset) for p in mesh.Positions()]
    return mesh_from(points, [mesh.FVertices(f) for f in range(mesh.NumFaces())])


def rotation_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return [[c, -s, 0], [s, c, 0], [0, 0, 1]]


def rotation_xy(a, b):
    ca, sa, cb, sb = math.cos(a), math.sin(a), math.cos(b), math.sin(b)
    rx = np.array([[1, 0, 0], [0, ca, -sa], [0, sa, ca]])
    ry = np.array([[cb, 0, sb], [0, 1, 0], [-sb, 0, cb]])
    return rx @ ry


def exact_volume(mesh):
    """Signed volume in rational arithmetic: exact for the positions as stored."""
    total = Fraction(0)
    for f in range(mesh.NumFaces()):
        a, b, c = ([Fraction(x) for x in mesh.VPosition(v)] for v in mesh.FVertices(f))
        total += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
                  + a[2] * (b[0] * c[1] - b[1] * c[0]))
    return total / 6


def assert_solid(mesh, crossings_checked=True):
    """Closed, manifold, wound outward with a positive volume, and (when crossings_checked) no crossing
    faces either: what a slicer needs. The pieces are decided exactly, but their rounded corners can make
    pieces thinner than Health's tolerance (1e-11 of their size) where the inputs themselves have
    features that fine: two cut points 1e-16 apart, walls 1e-12 thick. Health reports those as
    crossing or degenerate, and such cases check the rest only."""
    assert_valid(mesh)
    health = P.Health(mesh)
    assert health["closed"] and health["oriented"]
    assert health["nonmanifold_edges"] == 0 and health["nonmanifold_vertices"] == 0
    assert health["volume"] > 0
    if crossings_checked:
        assert health["self_intersecting_pairs"] == 0
        assert health["printable"], health
    return health


def volume(mesh):
    return 0.0 if mesh.NumFaces() == 0 else P.Health(mesh)["volume"]


UNIT = ((0, 0, 0), (1, 1, 1))

# (case, second box, operation, expected volume, expected number of shells); the first box is the unit cube.
BOX_CASES = [
    ("overlapping", ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), "union", 1.875, 1),
    ("overlapping", ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), "difference", 0.875, 1),
    ("overlapping", ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), "intersection", 0.125, 1),
    ("identical", UNIT, "union", 1.0, 1),
    ("identical", UNIT, "intersection", 1.0, 1),
    ("identical", UNIT, "difference", 0.0, 0),
    ("sharing a face", ((1, 0, 0), (2, 1, 1)), "union", 2.0, 1),
    ("sharing a face", ((1, 0, 0), (2, 1, 1)), "difference", 1.0, 1),
    ("sharing a face", ((1, 0, 0), (2, 1, 1)), "intersection", 0.0, 0),
    ("sharing part of a face", ((1, 0.25, 0.25), (2, 0.75, 0.75)), "union", 1.25, 1),
    ("sharing part of a face", ((1, 0.25, 0.25), (2, 0.75, 0.75)), "difference", 1.0, 1),
    ("flush on three sides", ((0.5, 0, 0), (1.5, 1, 1)), "union", 1.5, 1),
    ("flush on three sides", ((0.5, 0, 0), (1.5, 1, 1)), "difference", 0.5, 1),
    ("flush on three sides", ((0.5, 0, 0), (1.5, 1, 1)), "intersection", 0.5, 1),
    ("one inside the other", ((0.25, 0.25, 0.25), (0.75, 0.75, 0.75)), "union", 1.0, 1),
    ("one inside the other", ((0.25, 0.25, 0.25), (0.75, 0.75, 0.75)), "difference", 0.875, 2),
    ("one inside the other", ((0.25, 0.25, 0.25), (0.75, 0.75, 0.75)), "intersection", 0.125, 1),
    ("inside, touching a face", ((0.25, 0.25, 0), (0.75, 0.75, 0.5)), "difference", 0.875, 1),
    ("disjoint", ((3, 3, 3), (4, 4, 4)), "union", 2.0, 2),
    ("disjoint", ((3, 3, 3), (4, 4, 4)), "difference", 1.0, 1),
    ("disjoint", ((3, 3, 3), (4, 4, 4)), "intersection", 0.0, 0),
    ("touching along an edge", ((1, 1, 0), (2, 2, 1)), "union", 2.0, 2),
    ("touching along an edge", ((1, 1, 0), (2, 2, 1)), "difference", 1.0, 1),
    ("touching at a corner", ((1, 1, 1), (2, 2, 2)), "union", 2.0, 2),
    ("touching at a corner", ((1, 1, 1), (2, 2, 2)), "intersection", 0.0, 0),
    ("crossing like a plus", ((-0.5, 0.25, 0.25), (1.5, 0.75, 0.75)), "union", 1.25, 1),
    ("crossing like a plus", ((-0.5, 0.25, 0.25), (1.5, 0.75, 0.75)), "difference", 0.75, 1),
    ("crossing like a plus", ((-0.5, 0.25, 0.25), (1.5, 0.75, 0.75)), "intersection", 0.25, 1),
    ("staggered", ((0.25, 0.5, -0.5), (0.75, 1.5, 0.5)), "union", 1.375, 1),
    ("staggered", ((0.25, 0.5, -0.5), (0.75, 1.5, 0.5)), "difference", 0.875, 1),
]


@pytest.mark.parametrize("case,second,operation,expected,shells", BOX_CASES,
                         ids=[f"{c[0]}-{c[2]}" for c in BOX_CASES])
def test_boxes(case, second, operation, expected, shells):
    a, b = box(*UNIT), box(*second)
    before = snapshot(a), snapshot(b)
    result = P.Boolean(a, b, operation)
    assert (snapshot(a), snapshot(b)) == before
    if expected == 0:
        assert result.NumFaces() == 0 and result.NumVertices() == 0
        return
    health = assert_solid(result)
    assert health["components"] == shells
    # Dyadic boxes: every cut point is exact, so the volume is exactly the expected one.
    assert exact_volume(result) == Fraction(expected)


def test_thin_names_match_boolean():
    a, b = box(*UNIT), box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))
    for thin, operation in [(P.Union, "union"), (P.Difference, "difference"), (P.Intersection, "intersection")]:
        assert snapshot(thin(a, b)) == snapshot(P.Boolean(a, b, operation))


def test_the_same_box_united_keeps_its_faces():
    a = box(*UNIT)
    result = P.Union(a, box(*UNIT))
    assert result.NumFaces() == 12 and math.isclose(P.Health(result)["area"], 6.0)


def test_inside_out_input_stands_for_its_solid():
    a, b = box(*UNIT), box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))
    flipped = box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5), inside_out=True)
    before = snapshot(flipped)
    for operation in ["union", "difference", "intersection"]:
        expected = P.Boolean(a, b, operation)
        result = P.Boolean(a, flipped, operation)
        assert_solid(result)
        assert math.isclose(volume(result), volume(expected), rel_tol=1e-12)
    assert snapshot(flipped) == before


@pytest.mark.parametrize("gap", [1e-12, -1e-12, 1e-9])
def test_nearly_coincident_faces(gap):
    a = box(*UNIT)
    b = box((0, 0, 1 + gap), (1, 1, 2))
    for operation in ["union", "difference", "intersection"]:
        result = P.Boolean(a, b, operation)
        if operation == "intersection" and gap > 0:
            assert result.NumFaces() == 0
            continue
        # An overlap 1e-12 thick is thinner than Health's tolerance.
        assert_solid(result, crossings_checked=gap > 0)
    overlap = max(0.0, -gap)
    assert math.isclose(volume(P.Union(a, b)), 2 - gap - overlap, rel_tol=1e-12)
    assert math.isclose(volume(P.Difference(a, b)), 1 - overlap, rel_tol=1e-12)


def test_very_thin_intersection():
    a = box(*UNIT)
    b = box((1 - 1e-9, 0.25, 0.25), (2, 0.75, 0.75))
    result = P.Intersection(a, b)
    assert_solid(result, crossings_checked=False)  # a slab 1e-9 thick
    assert math.isclose(volume(result), 0.25e-9, rel_tol=1e-6)


SOLIDS = {
    "sphere": lambda: sphere(24, 12),
    "torus": lambda: mesh_from(*torus_data(24, 12)),
    "box": lambda: box((-0.9, -0.9, -0.9), (0.9, 0.9, 0.9)),
}
PLACEMENTS = {
    "offset": dict(offset=(0.4, 0.3, 0.2)),
    "rotated": dict(rotation=rotation_xy(0.3, 0.7)),
    "rotated and offset": dict(rotation=rotation_xy(0.5, -0.2), offset=(0.1, -0.2, 0.15)),
    "shifted along z": dict(offset=(0, 0, 0.5)),
}


@pytest.mark.parametrize("solid", sorted(SOLIDS))
@pytest.mark.parametrize("placement", sorted(PLACEMENTS))
def test_volume_algebra(solid, placement):
    a = SOLIDS[solid]()
    b = moved(a, **PLACEMENTS[placement])
    results = {op: P.Boolean(a, b, op) for op in ["union", "difference", "intersection"]}
    for result in results.values():
        # Rotated coordinates are rounded: the two triangles of a box side are then only nearly coplanar.
        # The rotated UV sphere has vertices within rounding of the other's faces.
        assert_solid(result, crossings_checked=(solid, placement) != ("sphere", "rotated"))
    va, vb = volume(a), volume(b)
    vu, vd, vi = (volume(results[op]) for op in ["union", "difference", "intersection"])
    assert math.isclose(vu, va + vb - vi, rel_tol=1e-9)
    assert math.isclose(vd, va - vi, rel_tol=1e-9)
    assert vi <= min(va, vb) * (1 + 1e-12) and vu >= max(va, vb) * (1 - 1e-12)


@pytest.mark.parametrize("solid", sorted(SOLIDS))
def test_self_boolean(solid):
    a = SOLIDS[solid]()
    for operation in ["union", "intersection"]:
        result = P.Boolean(a, a, operation)
        assert_solid(result, crossings_checked=P.Health(a)["printable"])
        assert math.isclose(volume(result), volume(a), rel_tol=1e-12)
        assert result.NumFaces() == a.NumFaces()
    assert P.Difference(a, a).NumFaces() == 0


def test_spheres_cut_into_a_box():
    a = box((-1, -1, -1), (1, 1, 1))
    b = sphere(32, 16, radius=1.2)
    inner = P.Intersection(a, b)
    outer = P.Difference(a, b)
    # The sphere's meridian at 135 degrees runs within one rounding of the box faces' diagonals: cut points
    # 1e-16 apart.
    assert_solid(inner, crossings_checked=False)
    assert_solid(outer, crossings_checked=False)
    assert math.isclose(volume(inner) + volume(outer), 8.0, rel_tol=1e-9)


def test_same_answer_every_time():
    a = sphere(20, 10)
    b = moved(a, rotation=rotation_xy(0.2, 0.4), offset=(0.3, 0, 0))
    first = snapshot(P.Union(a, b))
    assert all(snapshot(P.Union(a, b)) == first for _ in range(2))


SHARED_CASES = [
    ("spot_triangulated_uv.obj", "offset"),
    ("spot_triangulated_uv.obj", "rotated"),
    ("fandisk.obj", "offset"),
    ("fandisk.obj", "rotated"),
]


@pytest.mark.slow
@pytest.mark.parametrize("name,placement", SHARED_CASES)
def test_shared_closed_meshes_against_moved_copies(name, placement):
    a = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / name))
    health = P.Health(a)
    size = np.linalg.norm(np.asarray(health["bbox_max"]) - np.asarray(health["bbox_min"]))
    centre = (np.asarray(health["bbox_max"]) + np.asarray(health["bbox_min"])) / 2
    turn = rotation_xy(0.2, 0.1)
    b = moved(a, offset=(0.05 * size, 0.03 * size, 0)) if placement == "offset" else \
        moved(a, rotation=turn, offset=centre - turn @ centre)
    vu, vi, vd = (volume(assert_solid_result(P.Boolean(a, b, op))) for op in ["union", "intersection", "difference"])
    assert math.isclose(vu + vi, volume(a) + volume(b), rel_tol=1e-9)
    assert math.isclose(vd, volume(a) - vi, rel_tol=1e-9)


@pytest.mark.slow
@pytest.mark.parametrize("name", ["spot_triangulated_uv.obj", "fandisk.obj"])
@pytest.mark.parametrize("seed", [1, 2])
def test_shared_closed_meshes_against_random_rotations(name, seed):
    a = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / name))
    health = P.Health(a)
    centre = (np.asarray(health["bbox_max"]) + np.asarray(health["bbox_min"])) / 2
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    turn = q * np.sign(np.linalg.det(q))
    b = moved(a, rotation=turn, offset=centre - turn @ centre)
    vu, vi, vd = (volume(assert_solid_result(P.Boolean(a, b, op))) for op in ["union", "intersection", "difference"])
    assert math.isclose(vu + vi, volume(a) + volume(b), rel_tol=1e-9)
    assert math.isclose(vd, volume(a) - vi, rel_tol=1e-9)


@pytest.mark.parametrize("angle", [1e-9, 1e-12])
def test_torus_against_a_copy_turned_a_hair(angle):
    # Nearly every face of one meets nearly every neighbouring face of the other at a glancing angle.
    a = mesh_from(*torus_data(24, 12))
    b = moved(a, rotation=rotation_z(angle))
    # The two surfaces lie within 1e-9 of each other all around: pieces thinner than Health's tolerance.
    vu, vi, vd = (volume(assert_solid_result(P.Boolean(a, b, op), crossings_checked=False))
                  for op in ["union", "intersection", "difference"])
    assert math.isclose(vu + vi, volume(a) + volume(b), rel_tol=1e-9)
    assert math.isclose(vd, volume(a) - vi, abs_tol=1e-9 * volume(a))
    assert vd > 0


def assert_solid_result(mesh, crossings_checked=True):
    assert_solid(mesh, crossings_checked=crossings_checked)
    return mesh


def test_many():
    boxes = [box((i * 0.5, 0, 0), (i * 0.5 + 1, 1, 1)) for i in range(4)]
    assert math.isclose(volume(P.BooleanMany(boxes, "union")), 2.5, rel_tol=1e-12)
    assert math.isclose(volume(P.BooleanMany(boxes[:2], "intersection")), 0.5, rel_tol=1e-12)
    assert P.BooleanMany(boxes, "intersection").NumFaces() == 0
    assert math.isclose(volume(P.BooleanMany(boxes[:3], "difference")), 0.5, rel_tol=1e-12)
    assert_solid(P.BooleanMany(boxes, "union"))
    with pytest.raises(ValueError, match="at least one"):
        P.BooleanMany([], "union")


def three_spheres():
    offsets = [(0, 0, 0), (0.6, 0.1, 0.05), (0.31, 0.47, 0.23)]
    return [moved(sphere(24, 12), rotation=rotation_xy(0.4 * i, 0.9 * i), offset=c) for i, c in enumerate(offsets)]


def three_tori():
    return [moved(mesh_from(*torus_data(24, 12)), rotation=rotation_xy(0.3 * i, 0.2 * i)) for i in range(3)]


# (case, meshes, expected union volume, expected intersection volume); None: by inclusion-exclusion.
MANY_CASES = [
    ("a stack sharing faces", lambda: [box((0, 0, z), (1, 1, z + 1)) for z in range(3)], 3.0, 0.0),
    ("the same box three times", lambda: [box(*UNIT) for _ in range(3)], 1.0, 1.0),
    ("boxes crossing like a star", lambda: [box((-2, -0.5, -0.5), (2, 0.5, 0.5)), box((-0.5, -2, -0.5), (0.5, 2, 0.5)),
                                            box((-0.5, -0.5, -2), (0.5, 0.5, 2))], 10.0, 1.0),
    ("five boxes in a row", lambda: [box((i * 0.5, 0, 0), (i * 0.5 + 1, 1, 1)) for i in range(5)], 3.0, 0.0),
    ("three spheres", three_spheres, None, None),
    ("three tori", three_tori, None, None),
]


@pytest.mark.parametrize("case,make,union,intersection", MANY_CASES, ids=[c[0] for c in MANY_CASES])
def test_many_solids(case, make, union, intersection):
    meshes = make()
    united, common = P.BooleanMany(meshes, "union"), P.BooleanMany(meshes, "intersection")
    assert_solid(united)
    if union is None:
        # Inclusion-exclusion over the three solids.
        pairs = [volume(P.Intersection(meshes[i], meshes[j])) for i, j in [(0, 1), (0, 2), (1, 2)]]
        union = sum(volume(m) for m in meshes) - sum(pairs) + volume(common)
        assert volume(common) < min(pairs)
    assert math.isclose(volume(united), union, rel_tol=1e-9)
    if intersection == 0.0:
        assert common.NumFaces() == 0
    else:
        assert_solid(common)
        if intersection is not None:
            assert math.isclose(volume(common), intersection, rel_tol=1e-12)


def test_many_of_the_same_box_keep_its_faces():
    boxes = [box(*UNIT) for _ in range(3)]
    for operation in ["union", "intersection"]:
        result = P.BooleanMany(boxes, operation)
        assert result.NumFaces() == 12 and exact_volume(result) == 1


def open_box():
    return mesh_from(box(*UNIT).Positions(), BOX_FACES[:-1])


def crossing_box():
    """Two interpenetrating boxes in one mesh: closed and manifold, but its faces cross."""
    a, b = box(*UNIT), box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))
    points = a.Positions() + b.Positions()
    return mesh_from(points, BOX_FACES + [(i + 8, j + 8, k + 8) for i, j, k in BOX_FACES])


def nonfinite_box():
    points = box(*UNIT).Positions()
    points[7] = np.array([math.nan, 1.0, 1.0])
    return mesh_from(points, BOX_FACES)


def misoriented_box():
    return mesh_from(box(*UNIT).Positions(), BOX_FACES[:-1] + [(3, 5, 7)])


def two_boxes_at_a_corner():
    """Two cubes sharing one vertex: a non-manifold vertex."""
    points = box(*UNIT).Positions() + box((1, 1, 1), (2, 2, 2)).Positions()
    shift = {i: 7 if i == 0 else i + 8 for i in range(8)}
    return mesh_from(points, BOX_FACES + [tuple(shift[i] for i in face) for face in BOX_FACES])


BAD_INPUTS = [
    ("empty", ombrix.Trimesh, "has no faces"),
    ("open", open_box, "not closed"),
    ("misoriented", misoriented_box, "not closed|not consistently oriented"),
    ("non-manifold", two_boxes_at_a_corner, "not manifold"),
    ("crossing", crossing_box, "crossing"),
    ("non-finite", nonfinite_box, "non-finite"),
]


@pytest.mark.parametrize("case,make,message", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
@pytest.mark.parametrize("position", ["first", "second"])
def test_bad_inputs_are_refused(case, make, message, position):
    bad, good = make(), box(*UNIT)
    before = repr(snapshot(bad)), repr(snapshot(good))  # repr: NaN compares equal to itself there
    args = (bad, good) if position == "first" else (good, bad)
    with pytest.raises(ValueError, match=f"(?s)The {position} mesh.*({message}).*RepairForPrinting"):
        P.Boolean(*args, "union")
    assert (repr(snapshot(bad)), repr(snapshot(good))) == before
    with pytest.raises(ValueError, match=f"Mesh {0 if position == 'first' else 1} .*({message})"):
        P.BooleanMany(list(args), "union")


def test_unknown_operation():
    with pytest.raises(ValueError, match="xor"):
        P.Boolean(box(*UNIT), box(*UNIT), "xor")


def bodies(*boxes):
    """One mesh holding several boxes, each its own body."""
    points, faces = [], []
    for lo, hi in boxes:
        faces += [tuple(v + len(points) for v in face) for face in BOX_FACES]
        points += [[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]] for i in range(8)]
    return mesh_from(points, faces)


# (case, boxes, shells after the repair, volume after, whether anything is united)
REPAIR_CASES = [
    ("two overlapping", [UNIT, ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))], 1, 1.875, True),
    ("a chain of three", [UNIT, ((0.5, 0.25, 0.25), (1.5, 0.75, 0.75)), ((1.25, 0, 0), (2.25, 1, 1))], 1, 2.0625, True),
    ("one apart from two overlapping", [UNIT, ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), ((3, 3, 3), (4, 4, 4))], 2, 2.875,
     True),
]


@pytest.mark.parametrize("case,boxes,shells,expected,united", REPAIR_CASES, ids=[c[0] for c in REPAIR_CASES])
def test_repair_unites_overlapping_bodies(case, boxes, shells, expected, united):
    mesh = bodies(*boxes)
    report = P.RepairForPrinting(mesh)
    assert report["repaired"]
    health = assert_solid(mesh)
    assert health["components"] == shells
    assert exact_volume(mesh) == Fraction(expected)
    assert ("united" in report["reason"]) == united


def test_repair_keeps_bodies_apart_when_they_do_not_overlap():
    mesh = bodies(UNIT, ((3, 3, 3), (4, 4, 4)))
    before = snapshot(mesh)
    report = P.RepairForPrinting(mesh)
    assert report["repaired"] and not report["changed"] and "united" not in report["reason"]
    assert snapshot(mesh) == before
