"""Per-vertex, per-face and per-corner attributes: access from Python, copies and pickles, and every
edit keeping them in step with the elements they belong to."""

import copy
import pickle

import numpy as np
import pytest

import ombrix
from conftest import assert_valid, grid, grid_data, mesh_from, torus_data

KINDS = {
    "vertex": ("VertexAttribute", "SetVertexAttribute", "NumVertices"),
    "face": ("FaceAttribute", "SetFaceAttribute", "NumFaces"),
    "corner": ("CornerAttribute", "SetCornerAttribute", "NumHalfedges"),
}
DTYPES = [np.float64, np.float32, np.uint8, np.int32]


def values_for(n, k, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=(n, k), endpoint=True).astype(dtype)
    return rng.normal(size=(n, k)).astype(dtype)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 3, 4])
def test_set_and_get_keep_values_and_dtype(tetrahedron, kind, dtype, k):
    get, set_, count = KINDS[kind]
    values = values_for(getattr(tetrahedron, count)(), k, dtype)
    getattr(tetrahedron, set_)("a", values)
    back = getattr(tetrahedron, get)("a")
    assert back.dtype == dtype and back.shape == values.shape
    np.testing.assert_array_equal(back, values)
    back[:] = 0  # a copy: changing it changes nothing in the mesh
    np.testing.assert_array_equal(getattr(tetrahedron, get)("a"), values)
    assert tetrahedron.AttributeNames()[kind] == ["a"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", [(4,), (3, 2), (5, 2), (4, 0), (4, 2, 1)])
def test_wrong_shape_is_a_value_error_and_changes_nothing(tetrahedron, kind, shape):
    get, set_, count = KINDS[kind]
    n = getattr(tetrahedron, count)()
    shape = tuple(n if (d == 4 and i == 0) else d for i, d in enumerate(shape))
    with pytest.raises(ValueError):
        getattr(tetrahedron, set_)("a", np.zeros(shape))
    assert tetrahedron.AttributeNames()[kind] == []


@pytest.mark.parametrize("dtype", [np.int64, np.float16, np.bool_, np.uint16])
def test_other_dtypes_are_refused(tetrahedron, dtype):
    with pytest.raises(TypeError, match="float64, float32, uint8 or int32"):
        tetrahedron.SetVertexAttribute("a", np.zeros((4, 1), dtype=dtype))


def test_missing_names_and_kinds(tetrahedron):
    with pytest.raises(KeyError):
        tetrahedron.VertexAttribute("color")
    with pytest.raises(KeyError):
        tetrahedron.RemoveAttribute("color", "vertex")
    with pytest.raises(ValueError):
        tetrahedron.RemoveAttribute("color", "edge")
    tetrahedron.SetFaceAttribute("color", np.zeros((4, 3), np.uint8))
    with pytest.raises(KeyError):  # the same name on another kind is another attribute
        tetrahedron.RemoveAttribute("color", "vertex")
    tetrahedron.RemoveAttribute("color", "face")
    assert tetrahedron.AttributeNames() == {"vertex": [], "face": [], "corner": []}


def test_copies_and_pickles_carry_every_attribute(tetrahedron):
    m = tetrahedron
    m.SetVertexAttribute("color", values_for(4, 3, np.uint8))
    m.SetFaceAttribute("label", values_for(4, 1, np.int32))
    m.SetCornerAttribute("uv", values_for(12, 2, np.float32))
    m.SetVertexAttribute("weight", values_for(4, 1, np.float64))
    clones = [copy.copy(m), copy.deepcopy(m), ombrix.Trimesh(m)]
    clones += [pickle.loads(pickle.dumps(m, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for clone in clones:
        assert clone.AttributeNames() == m.AttributeNames()
        for name in ("color", "weight"):
            a, b = clone.VertexAttribute(name), m.VertexAttribute(name)
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(clone.FaceAttribute("label"), m.FaceAttribute("label"))
        np.testing.assert_array_equal(clone.CornerAttribute("uv"), m.CornerAttribute("uv"))
    # independent: editing a copy leaves the original alone
    clones[0].SetVertexAttribute("color", np.zeros((4, 3), np.uint8))
    assert m.VertexAttribute("color").any()


def test_pickle_of_a_mesh_without_attributes_is_two_arrays(tetrahedron):
    assert len(tetrahedron.__getstate__()) == 2


# ---- edits -----------------------------------------------------------------------------------------
#
# The fixture: a grid cut into two texture charts along the column x = 2. Every vertex value and every
# corner value is a linear function of the vertex position, the corner values shifted by 10 in the
# right chart: a seam, since the corners of one vertex on x = 2 differ by face. Edits that keep
# vertices on their edges keep these relations exactly; a value blended across the seam breaks them.

LINEAR = np.array([[1.0, 0.5], [-0.25, 2.0], [0.0, 0.0]])


def linear(points):
    return np.asarray(points) @ LINEAR + [3.0, -1.0]


def seamed_grid(n=4):
    m = grid(n)
    chart = np.array([[int(m.FCentroid(f)[0] > 2)] for f in range(m.NumFaces())], dtype=np.int32)
    m.SetFaceAttribute("chart", chart)
    m.SetVertexAttribute("value", linear(m.VertexArray()))
    uv = np.array([linear(m.VPosition(m.HStart(h))) + 10 * chart[h // 3, 0] for h in range(m.NumHalfedges())])
    m.SetCornerAttribute("uv", uv)
    m.SetVertexAttribute("value32", linear(m.VertexArray()).astype(np.float32))
    return m


def assert_consistent(m, tolerance=1e-9):
    assert_valid(m)
    assert m.VertexAttribute("value").shape == (m.NumVertices(), 2)
    np.testing.assert_allclose(m.VertexAttribute("value"), linear(m.VertexArray()), atol=tolerance)
    np.testing.assert_allclose(m.VertexAttribute("value32"), linear(m.VertexArray()), atol=1e-5)
    chart = m.FaceAttribute("chart")[:, 0]
    starts = m.FaceArray().reshape(-1)
    expected = linear(m.VertexArray()[starts]) + 10 * np.repeat(chart, 3)[:, None]
    np.testing.assert_allclose(m.CornerAttribute("uv"), expected, atol=tolerance)


def on_seam(m, v):
    return m.VPosition(v)[0] == 2


def crosses_seam(m, h):
    a, b = m.VPosition(m.HStart(h)), m.VPosition(m.HEnd(h))
    return (a[0] - 2) * (b[0] - 2) < 0


def test_the_fixture_holds_its_relations():
    assert_consistent(seamed_grid())


@pytest.mark.parametrize("t", [0.0, 0.25, 0.5, 1.0])
def test_collapse_interpolates_at_the_merging_point(t):
    m = seamed_grid()
    count = 0
    for h in range(m.NumHalfedges()):
        if h >= m.NumHalfedges():
            break
        a, b = m.HStart(h), m.HEnd(h)
        # A vertex on the seam may only move along it.
        if (on_seam(m, a) or on_seam(m, b)) and not (on_seam(m, a) and on_seam(m, b)):
            continue
        if m.VIsBoundary(a) or m.VIsBoundary(b) or m.NumFaces() < 12:
            continue
        point = (1 - t) * m.VPosition(a) + t * m.VPosition(b)
        m.CollapseEdge(h, point)
        assert_consistent(m)
        count += 1
        if count == 6:
            break
    assert count == 6


def test_collapse_onto_a_seam_vertex_keeps_both_charts():
    m = seamed_grid()
    collapsed = 0
    for h in range(m.NumHalfedges()):
        a, b = m.HStart(h), m.HEnd(h)
        if on_seam(m, a) and not on_seam(m, b) and not m.VIsBoundary(b) and not m.VIsBoundary(a):
            m.CollapseEdge(h, m.VPosition(a))
            assert_consistent(m)
            collapsed += 1
            break
    assert collapsed == 1


def test_collapse_along_the_seam_keeps_its_two_sides_apart():
    m = seamed_grid()
    h = next(h for h in range(m.NumHalfedges()) if on_seam(m, m.HStart(h)) and on_seam(m, m.HEnd(h))
             and not m.VIsBoundary(m.HStart(h)) and not m.VIsBoundary(m.HEnd(h)))
    m.CollapseEdge(h, m.HCentroid(h))
    assert_consistent(m)


def test_split_and_flip_interpolate_and_carry():
    m = seamed_grid()
    for h in list(range(0, m.NumHalfedges(), 7)):
        if not crosses_seam(m, h):
            m.SplitEdge(h)
            assert_consistent(m)
    flipped = 0
    for h in range(m.NumHalfedges()):
        o = m.HOpposite(h)
        if o == 4294967295 or crosses_seam(m, h):
            continue
        c, d = m.HStart(m.HPrev(h)), m.HStart(m.HPrev(o))
        if c == d or (on_seam(m, m.HStart(h)) and on_seam(m, m.HEnd(h))):
            continue
        pc, pd = m.VPosition(c), m.VPosition(d)
        if (pc[0] - 2) * (pd[0] - 2) < 0:
            continue  # the new edge would cross the seam
        m.FlipHalfedgeWithOpposite(h)
        assert_consistent(m)
        flipped += 1
    assert flipped > 3


def test_split_of_a_seam_edge_keeps_both_sides():
    m = seamed_grid()
    h = next(h for h in range(m.NumHalfedges()) if on_seam(m, m.HStart(h)) and on_seam(m, m.HEnd(h)))
    faces = m.NumFaces()
    m.SplitEdge(h)
    assert m.NumFaces() == faces + 2
    assert_consistent(m)


def test_remove_and_disconnect_keep_rows_with_their_elements():
    m = seamed_grid()
    m.RemoveFace(3)
    assert_consistent(m)
    m.DisconnectFace(5)
    assert_consistent(m)
    m.RemoveFace(m.NumFaces() - 1)
    assert_consistent(m)


def test_byte_colours_are_rounded_and_labels_never_averaged():
    m = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 2, 1, [1, 1, 0]])
    m.SetVertexAttribute("color", np.array([[0, 0, 0], [255, 255, 255], [10, 20, 30], [5, 5, 5]], np.uint8))
    m.SetVertexAttribute("label", np.array([[7], [9], [1], [2]], np.int32))
    m.SplitEdge(1)  # between vertices 1 and 2
    mid = m.NumVertices() - 1
    np.testing.assert_array_equal(m.VertexAttribute("color")[mid], [133, 138, 143])  # halves, rounded half up
    assert m.VertexAttribute("label")[mid, 0] in (9, 1)


# ---- whole-mesh processing -------------------------------------------------------------------------


def test_hole_filling_gives_new_faces_their_neighbours_values():
    m = mesh_from(*grid_data(6, missing={(3, 2), (4, 2)}))
    chart = np.array([[int(m.FCentroid(f)[0] > 2)] for f in range(m.NumFaces())], dtype=np.int32)
    m.SetFaceAttribute("chart", chart)
    m.SetVertexAttribute("value", linear(m.VertexArray()))
    m.SetVertexAttribute("value32", linear(m.VertexArray()).astype(np.float32))
    m.SetCornerAttribute("uv", linear(m.VertexArray()[m.FaceArray().reshape(-1)]) + 10 * np.repeat(chart, 3, axis=0))
    faces = m.NumFaces()
    ombrix.Processing.FillHoles(m, 1)  # the inner hole; the outer boundary stays
    assert m.NumFaces() == faces + 4
    assert_consistent(m)


def test_orienting_and_welding_keep_values_with_their_corners():
    points, faces = grid_data(4)
    faces = [tuple(reversed(f)) if i % 5 == 0 else f for i, f in enumerate(faces)]
    m = mesh_from(points, faces)
    m.SetFaceAttribute("chart", np.array([[int(m.FCentroid(f)[0] > 2)] for f in range(m.NumFaces())], np.int32))
    m.SetVertexAttribute("value", linear(m.VertexArray()))
    m.SetVertexAttribute("value32", linear(m.VertexArray()).astype(np.float32))
    chart = m.FaceAttribute("chart")
    m.SetCornerAttribute("uv", linear(m.VertexArray()[m.FaceArray().reshape(-1)]) + 10 * np.repeat(chart, 3, axis=0))
    assert ombrix.Processing.OrientFaces(m, True) > 0
    assert_consistent(m)
    for f in range(0, m.NumFaces(), 3):
        m.DisconnectFace(f)
    assert_consistent(m)
    merged, _ = ombrix.Processing.MergeCoincidentVertices(m)
    assert merged > 0 and m.NumVertices() == 25
    assert_consistent(m)


@pytest.mark.parametrize("simplify", [
    lambda m: ombrix.Processing.SimplifyToFaceCount(m, 20),
    lambda m: ombrix.Processing.Simplify(m, 0.5),
    lambda m: ombrix.Processing.Decimate(m, 20),
])
def test_simplification_carries_values_within_their_range(simplify):
    m = grid(6)
    rng = np.random.default_rng(1)
    colours = rng.integers(0, 256, size=(m.NumVertices(), 3)).astype(np.uint8)
    m.SetVertexAttribute("color", colours)
    m.SetVertexAttribute("value", linear(m.VertexArray()))
    m.SetFaceAttribute("label", np.arange(m.NumFaces(), dtype=np.int32)[:, None])
    simplify(m)
    assert_valid(m)
    assert m.NumFaces() < 72
    c = m.VertexAttribute("color")
    assert c.shape == (m.NumVertices(), 3) and (c.min(axis=0) >= colours.min(axis=0)).all()
    v = m.VertexAttribute("value")
    assert (v.min(axis=0) >= linear(grid_data(6)[0]).min(axis=0) - 1e-9).all()
    labels = m.FaceAttribute("label")[:, 0]
    assert len(set(labels)) == m.NumFaces() and labels.max() < 72  # surviving faces keep their own label


def test_smoothing_leaves_values_alone():
    m = grid(4)
    values = values_for(m.NumVertices(), 2, np.float32)
    m.SetVertexAttribute("v", values)
    ombrix.Processing.TaubinSmoothing(m, 3)
    np.testing.assert_array_equal(m.VertexAttribute("v"), values)


def test_simplification_keeps_texture_seams_in_place(shared_meshes):
    # A texture atlas keeps its area when no face is stretched across a seam: a vertex on a seam moves
    # only along it, so that every corner keeps a value of its own chart.
    def uv_areas(mesh):
        uv = mesh.CornerAttribute("uv").reshape(-1, 3, 2)
        e1, e2 = uv[:, 1] - uv[:, 0], uv[:, 2] - uv[:, 0]
        return np.abs(e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]) / 2

    m = ombrix.IO.ReadMeshFile(shared_meshes / "spot_triangulated_uv.obj")
    before = uv_areas(m)
    assert ombrix.Processing.SimplifyToFaceCount(m, 1500) is None
    assert_valid(m)
    after = uv_areas(m)
    assert m.NumFaces() == 1500
    assert abs(after.sum() / before.sum() - 1) < 0.03
    assert after.max() < 8 * before.max()


@pytest.mark.parametrize("fraction", [2, 4, 10])
def test_texture_seams_cost_little_of_the_simplified_shape(shared_meshes, fraction):
    # A seam vertex may only slide along its seam, which costs accuracy; down to a tenth of the faces
    # the surface with its UVs stays within a tenth of the distance reached without them.
    spot = ombrix.IO.ReadMeshFile(shared_meshes / "spot_triangulated_uv.obj")
    plain = ombrix.Trimesh(spot)
    plain.RemoveAttribute("uv", "corner")
    textured = ombrix.Trimesh(spot)
    for m in (plain, textured):
        assert ombrix.Processing.SimplifyToFaceCount(m, spot.NumFaces() // fraction) is None
    distance = [ombrix.Distance.MeanEuclidean(m, spot, 1e-3) for m in (textured, plain)]
    assert distance[0] <= 1.1 * distance[1]


def test_repair_that_remeshes_keeps_colours_on_every_body(shared_meshes):
    # The cycloidal gear's bodies go through the re-meshing rung: vertices the repair did not move keep
    # their colours exactly, new ones take colours the input has, faces keep theirs.
    m = ombrix.IO.ReadMeshFile(shared_meshes / "cycloidal_vertex_face_rgba.ply")
    original = {tuple(p): tuple(c) for p, c in zip(m.VertexArray(), m.VertexAttribute("color"))}
    face_colours = {tuple(c) for c in m.FaceAttribute("color")}
    report = ombrix.Processing.RepairForPrinting(m)
    assert report["repaired"] and any("re-meshed" in step for step in report["steps"])
    assert_valid(m)
    colours = m.VertexAttribute("color")
    assert colours.shape == (m.NumVertices(), 4)
    kept = [tuple(c) == original[tuple(p)] for p, c in zip(m.VertexArray(), colours) if tuple(p) in original]
    assert kept and all(kept)
    assert {tuple(c) for c in colours} <= set(original.values())
    assert {tuple(c) for c in m.FaceAttribute("color")} <= face_colours


def test_values_that_are_not_weighed_leave_the_simplified_shape_alone():
    # Vertex and face values ride along: the same collapses happen as on the bare mesh.
    bare = mesh_from(*torus_data(24, 12))
    carrying = mesh_from(*torus_data(24, 12))
    carrying.SetVertexAttribute("value", linear(carrying.VertexArray()))
    carrying.SetFaceAttribute("label", np.arange(carrying.NumFaces(), dtype=np.int32)[:, None])
    for m in (bare, carrying):
        assert ombrix.Processing.SimplifyToFaceCount(m, 120) is None
    np.testing.assert_array_equal(carrying.FaceArray(), bare.FaceArray())
    np.testing.assert_array_equal(carrying.VertexArray(), bare.VertexArray())
    assert len(set(carrying.FaceAttribute("label")[:, 0])) == 120


def step_coloured_grid(kind):
    # A flat grid, so every collapse is free for the quadrics, coloured black left of x = 5 and white
    # right of it: only the weights can keep the colour edge sharp.
    m = grid(10)
    if kind == "vertex":
        m.SetVertexAttribute("color", np.repeat((m.VertexArray()[:, :1] > 5) * 255, 3, axis=1).astype(np.uint8))
    else:
        corner_x = m.VertexArray()[m.FaceArray().reshape(-1), :1]
        m.SetCornerAttribute("color", np.repeat((corner_x > 5) * 1.0, 3, axis=1))
    return m


def blended(m, kind):
    values = (m.VertexAttribute("color") / 255.0) if kind == "vertex" else m.CornerAttribute("color")
    return int(((values > 0.01) & (values < 0.99)).any(axis=1).sum())


@pytest.mark.parametrize("kind", ["vertex", "corner"])
def test_weighted_attributes_keep_a_colour_edge_sharp(kind):
    plain, weighted = step_coloured_grid(kind), step_coloured_grid(kind)
    assert ombrix.Processing.SimplifyToFaceCount(plain, 60) is None
    assert ombrix.Processing.SimplifyToFaceCount(weighted, 60, attribute_weights={"color": 10.0}) is None
    assert_valid(weighted)
    assert weighted.NumFaces() == 60
    assert blended(plain, kind) > 0
    assert blended(weighted, kind) == 0


@pytest.mark.parametrize("weights", [{"missing": 1.0}, {"color": -1.0}, {"color": float("nan")}, {"color": float("inf")}])
def test_bad_attribute_weights_are_value_errors(weights):
    m = step_coloured_grid("vertex")
    with pytest.raises(ValueError):
        ombrix.Processing.SimplifyToFaceCount(m, 60, attribute_weights=weights)
    assert m.NumFaces() == 200


def test_weights_on_a_mesh_without_faces_change_nothing():
    m = ombrix.Trimesh()
    m.SetCornerAttribute("uv", np.zeros((0, 2), np.float32))
    assert ombrix.Processing.SimplifyToFaceCount(m, 0, attribute_weights={"uv": 1.0}) is None
    assert m.NumFaces() == 0 and m.CornerAttribute("uv").shape == (0, 2)
