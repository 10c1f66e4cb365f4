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


def _orient(a, b, c, d):
    m = [[a[k] - d[k] for k in range(3)], [b[k] - d[k] for k in range(3)], [c[k] - d[k] for k in range(3)]]
    v = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
    return (v > 0) - (v < 0)


def _segment_meets_triangle(p, q, a, b, c):
    """Whether segment p q meets triangle a b c other than by lying in its plane (rational arithmetic)."""
    s1, s2 = _orient(a, b, c, p), _orient(a, b, c, q)
    if s1 * s2 > 0 or (s1 == 0 and s2 == 0):
        return False
    sides = [_orient(p, q, a, b), _orient(p, q, b, c), _orient(p, q, c, a)]
    return all(x >= 0 for x in sides) or all(x <= 0 for x in sides)


def assert_no_exact_crossings(mesh):
    """The slow exact reference: no edge of a face passes through another face beyond the corners they
    share, and no two faces around an edge fold onto each other, in rational arithmetic."""
    pos = [tuple(Fraction(x) for x in p) for p in mesh.Positions()]
    faces = [mesh.FVertices(f) for f in range(mesh.NumFaces())]
    points = np.asarray(mesh.Positions())
    lo = [points[list(f)].min(axis=0) for f in faces]
    hi = [points[list(f)].max(axis=0) for f in faces]
    for x in range(len(faces)):
        for y in range(x):
            if np.any(lo[x] > hi[y]) or np.any(lo[y] > hi[x]):
                continue
            shared = set(faces[x]) & set(faces[y])
            a, b = [pos[v] for v in faces[x]], [pos[v] for v in faces[y]]
            if len(shared) == 2:
                u, w = sorted(shared)
                ox, oy = (next(v for v in f if v not in shared) for f in (faces[x], faces[y]))
                if _orient(pos[u], pos[w], pos[ox], pos[oy]) == 0:
                    # Coplanar neighbours must lie on either side of their edge.
                    e = [pos[w][k] - pos[u][k] for k in range(3)]
                    cross = [[(p[(k + 1) % 3] - pos[u][(k + 1) % 3]) * e[(k + 2) % 3]
                              - (p[(k + 2) % 3] - pos[u][(k + 2) % 3]) * e[(k + 1) % 3] for k in range(3)]
                             for p in (pos[ox], pos[oy])]
                    assert sum(cross[0][k] * cross[1][k] for k in range(3)) < 0, f"faces {x} and {y} fold"
                continue
            if len(shared) == 1:
                v = next(iter(shared))
                ka = next(k for k in range(3) if v not in (faces[x][k], faces[x][(k + 1) % 3]))
                kb = next(k for k in range(3) if v not in (faces[y][k], faces[y][(k + 1) % 3]))
                hit = (_segment_meets_triangle(a[ka], a[(ka + 1) % 3], *b)
                       or _segment_meets_triangle(b[kb], b[(kb + 1) % 3], *a))
            else:
                hit = (any(_segment_meets_triangle(a[k], a[(k + 1) % 3], *b) for k in range(3))
                       or any(_segment_meets_triangle(b[k], b[(k + 1) % 3], *a) for k in range(3)))
            assert not hit, f"faces {x} and {y} cross"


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


@pytest.mark.parametrize("operation", ["union", "intersection"])
def test_three_surfaces_meeting_inside_faces(operation):
    # Coarse spheres: their three surfaces meet at points inside faces of all three, where the cut
    # lines of the other two cross; the result must stay exactly free of crossings there.
    offsets = [(0, 0, 0), (0.6, 0.1, 0.05), (0.31, 0.47, 0.23)]
    meshes = [moved(sphere(12, 6), rotation=rotation_xy(0.4 * i, 0.9 * i), offset=c) for i, c in enumerate(offsets)]
    result = P.BooleanMany(meshes, operation)
    assert_solid(result)
    assert_no_exact_crossings(result)
    pairwise = P.Intersection(P.Intersection(meshes[0], meshes[1]), meshes[2]) if operation == "intersection" else (
        P.Union(P.Union(meshes[0], meshes[1]), meshes[2]))
    assert math.isclose(volume(result), volume(pairwise), rel_tol=1e-9)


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


def box_corners(lo, hi):
    return [[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]] for i in range(8)]


def stacked_shells(gap):
    """Two unit cubes in one mesh, one above the other with a gap: separate vertices, so at gap 0 each
    cube's face lies on the other's without a shared corner id."""
    points = box_corners((0, 0, 0), (1, 1, 1)) + box_corners((0, 0, 1 + gap), (1, 1, 2))
    return mesh_from(points, BOX_FACES + [(i + 8, j + 8, k + 8) for i, j, k in BOX_FACES])


def corner_on_a_face():
    """A cube whose top corner is pulled down onto the middle of its own bottom face's diagonal."""
    points = box_corners((0, 0, 0), (1, 1, 1))
    points[6] = [0.5, 0.5, 0.0]
    return mesh_from(points, BOX_FACES)


BAD_INPUTS = [
    ("empty", ombrix.Trimesh, "has no faces"),
    ("two shells face to face", lambda: stacked_shells(0.0), "crossing"),
    ("corner touching its own face", corner_on_a_face, "crossing|zero-area"),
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


@pytest.mark.parametrize("operation,expected", [("union", 2.75), ("intersection", 0.25), ("difference", 1.75)])
def test_shells_a_hair_apart_are_one_valid_input(operation, expected):
    # Crossing faces are decided exactly: 1e-12 apart the two shells are a valid solid.
    result = P.Boolean(stacked_shells(1e-12), box((0.5, 0.5, 0.5), (1.5, 1.5, 1.5)), operation)
    assert_solid(result, crossings_checked=False)
    assert_no_exact_crossings(result)
    assert math.isclose(volume(result), expected, rel_tol=1e-9)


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


# Patches cut out all around, with no input vertex of their own: the squares a rod cuts out of a box's
# faces, and the rod's sides inside the box. (case, rod, union, difference, intersection)
ROD_CASES = [
    ("square rod through two faces", box((0.4, 0.4, -0.5), (0.6, 0.6, 1.5)), 1.04, 0.96, 0.04),
    ("square rod into one face", box((0.4, 0.4, -0.5), (0.6, 0.6, 0.5)), 1.02, 0.98, 0.02),
    ("thin rod through two faces", box((0.5, 0.5, -1), (0.5 + 2**-12, 0.5 + 2**-12, 2)), 1 + 2**-23, 1 - 2**-24, 2**-24),
]


@pytest.mark.parametrize("case,rod,union,difference,intersection", ROD_CASES, ids=[c[0] for c in ROD_CASES])
def test_patches_cut_out_all_around(case, rod, union, difference, intersection):
    a = box(*UNIT)
    for operation, expected in [("union", union), ("difference", difference), ("intersection", intersection)]:
        result = P.Boolean(a, rod, operation)
        assert_solid(result)
        assert math.isclose(float(exact_volume(result)), expected, rel_tol=1e-9)


@pytest.mark.parametrize("angle", [1e-9, 1e-13])
def test_tilted_rod_through_a_box(angle):
    # The rod's cut points are rounded; the pieces it cuts out of the box's faces have no input vertex.
    a = box(*UNIT)
    rod = moved(box((-0.1, -0.1, -1), (0.1, 0.1, 2)), rotation=rotation_xy(angle, 2 * angle), offset=(0.5, 0.5, 0))
    # The rod's edges pass within 1e-9 of the box's diagonals there: pieces thinner than Health's tolerance.
    results = [P.Boolean(a, rod, op) for op in ["union", "difference", "intersection"]]
    for result in results:
        assert_solid(result, crossings_checked=False)
    vu, vd, vi = (volume(result) for result in results)
    assert math.isclose(vu + vi, 1 + volume(rod), rel_tol=1e-9)
    assert math.isclose(vd, 1 - vi, rel_tol=1e-9)
    assert math.isclose(vi, 0.04, rel_tol=1e-6)


@pytest.mark.parametrize("angle", [1e-9, 1e-13])
@pytest.mark.parametrize("axis", ["x", "diagonal"])
def test_box_against_a_copy_turned_a_hair(angle, axis):
    # Every face of one meets the same face of the other at a glancing angle: slivers everywhere.
    a = box((-1, -1, -1), (1, 1, 1))
    b = moved(a, rotation=rotation_xy(angle, 0) if axis == "x" else rotation_xy(angle, angle) @ rotation_z(angle))
    vu, vd, vi = (volume(assert_solid_result(P.Boolean(a, b, op), crossings_checked=False))
                  for op in ["union", "difference", "intersection"])
    assert math.isclose(vu + vi, volume(a) + volume(b), rel_tol=1e-9)
    assert math.isclose(vd, volume(a) - vi, abs_tol=1e-9 * volume(a))


def cylinder(centre, axis, radius, length, sides=12):
    """A closed prism of `sides` sides around the axis through centre."""
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    u = np.cross(axis, [1.0, 0, 0] if abs(axis[0]) < 0.9 else [0, 1.0, 0])
    u /= np.linalg.norm(u)
    v = np.cross(axis, u)
    ring = [radius * (math.cos(2 * math.pi * i / sides) * u + math.sin(2 * math.pi * i / sides) * v)
            for i in range(sides)]
    ends = [np.asarray(centre) - 0.5 * length * axis, np.asarray(centre) + 0.5 * length * axis]
    points = [ends[0] + r for r in ring] + [ends[1] + r for r in ring] + ends
    faces = []
    for i in range(sides):
        j = (i + 1) % sides
        faces += [(i, j, sides + j), (i, sides + j, sides + i), (2 * sides, j, i), (2 * sides + 1, sides + i, sides + j)]
    return mesh_from(points, faces)


def test_many_difference_takes_away_the_union_of_the_others():
    # Overlapping subtrahends: what two of them share is taken away once.
    a = sphere(24, 12)
    rods = [cylinder((0, 0, 0), (1, 0.1, 0.05), 0.3, 3), cylinder((0, 0, 0), (0.1, 1, 0.2), 0.3, 3),
            cylinder((0.2, 0.1, 0), (0.05, 0.1, 1), 0.25, 3)]
    result = P.BooleanMany([a] + rods, "difference")
    assert_solid(result)
    taken = P.Intersection(a, P.BooleanMany(rods, "union"))
    assert math.isclose(volume(result) + volume(taken), volume(a), rel_tol=1e-9)
    assert math.isclose(volume(result), volume(P.Difference(P.Difference(P.Difference(a, rods[0]), rods[1]), rods[2])),
                        rel_tol=1e-9)
    assert snapshot(P.BooleanMany([a], "difference")) == snapshot(a)


# The torture set, in small sizes: coplanar stacks, a sphere drilled many times, copies turned by a
# hair, and every small shared closed mesh united with itself.
def test_coplanar_stack_of_boxes():
    boxes = [box((i, j, k), (i + 1, j + 1, k + 1)) for i in range(3) for j in range(3) for k in range(2)]
    result = P.BooleanMany(boxes, "union")
    assert_solid(result)
    assert exact_volume(result) == 18
    assert P.Health(result)["components"] == 1
    staggered = [box((0.5 * (k % 2), 0.5 * (k % 2), k), (2 + 0.5 * (k % 2), 2 + 0.5 * (k % 2), k + 1)) for k in range(4)]
    result = P.BooleanMany(staggered, "union")
    assert_solid(result)
    assert exact_volume(result) == 16


def test_sphere_minus_many_small_cylinders():
    a = sphere(48, 24)
    rng = np.random.default_rng(3)
    rods = [cylinder(rng.uniform(-0.5, 0.5, size=3), rng.normal(size=3), 0.04, 0.8, sides=8) for _ in range(60)]
    drilled = P.BooleanMany([a] + rods, "difference")
    # Rods meeting at glancing angles leave long thin pieces that Health's tolerance can take for
    # crossing; the exact check below covers such unions on a small scale.
    assert_solid(drilled, crossings_checked=False)
    # What the rods take away is at least what the largest takes alone and at most what all take alone.
    alone = [volume(P.Intersection(a, rod)) for rod in rods]
    taken = volume(a) - volume(drilled)
    assert max(alone) < taken < sum(alone)


@pytest.mark.parametrize("seed", [3, 4])
def test_unions_of_random_rods_have_no_exact_crossings(seed):
    rng = np.random.default_rng(seed)
    rods = [cylinder(rng.uniform(-0.3, 0.3, size=3), rng.normal(size=3), 0.04, 0.8, sides=6) for _ in range(4)]
    for first, second in [(0, 1), (2, 3)]:
        result = P.Union(rods[first], rods[second])
        assert_solid(result, crossings_checked=False)
        assert_no_exact_crossings(result)
        together = volume(P.Intersection(rods[first], rods[second]))
        assert math.isclose(volume(result) + together, volume(rods[first]) + volume(rods[second]), rel_tol=1e-9)


SMALL_CLOSED = ["cube_comments_colors.off", "negative_indices_cube.obj", "spot_triangulated_uv.obj",
                "genus3_three_handles.off"]


@pytest.mark.parametrize("name", SMALL_CLOSED)
def test_shared_closed_mesh_united_with_itself(name):
    a = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / name))
    if not P.Health(a)["printable"]:
        pytest.skip(f"{name} does not bound a solid as it is")
    result = P.Union(a, a)
    assert_solid(result)
    assert result.NumFaces() == a.NumFaces()
    assert exact_volume(result) == exact_volume(a)


@pytest.mark.slow
@pytest.mark.parametrize("name", ["spot_triangulated_uv.obj", "genus3_three_handles.off"])
def test_shared_closed_mesh_against_a_copy_turned_a_hair(name):
    a = ombrix.IO.ReadMeshFile(str(SHARED_MESHES / name))
    health = P.Health(a)
    centre = (np.asarray(health["bbox_max"]) + np.asarray(health["bbox_min"])) / 2
    turn = rotation_xy(1e-9, 0)
    b = moved(a, rotation=turn, offset=centre - turn @ centre)
    vu, vi, vd = (volume(assert_solid_result(P.Boolean(a, b, op), crossings_checked=False))
                  for op in ["union", "intersection", "difference"])
    assert math.isclose(vu + vi, volume(a) + volume(b), rel_tol=1e-9)
    assert math.isclose(vd, volume(a) - vi, abs_tol=1e-9 * volume(a))
