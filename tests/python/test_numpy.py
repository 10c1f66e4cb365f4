"""NumPy in bulk: building a mesh from vertex and face arrays, and whole-mesh arrays out."""

import numpy as np
import pytest

import ombrix
from conftest import assert_valid, mesh_from, SHARED_MESHES

Trimesh = ombrix.Trimesh


def outgoing_lists(mesh):
    return [mesh.VStartings(v) for v in range(mesh.NumVertices())]


def storage(mesh):
    """Everything the mesh stores, read through the element-by-element queries."""
    starts = [mesh.HStart(h) for h in range(mesh.NumHalfedges())]
    positions = np.array(mesh.Positions()).reshape(-1, 3)
    return starts, outgoing_lists(mesh), positions


def assert_same_storage(a, b):
    sa, sb = storage(a), storage(b)
    assert sa[0] == sb[0]
    assert sa[1] == sb[1]
    np.testing.assert_array_equal(sa[2], sb[2])


@pytest.fixture
def scattered():
    """A closed octahedron whose six vertices sit among unused ones, faces in no particular order."""
    rng = np.random.default_rng(3)
    octa = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], float)
    faces = np.array([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]])
    slots = rng.permutation(14)[:6]
    points = rng.normal(size=(14, 3))
    points[slots] = octa
    return points, slots[faces][rng.permutation(8)]


# ---- the indexed constructor ----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["cow.obj", "rocker_arm.off", "horse_binary_le_normals.ply",
                                  "nonmanifold_edges_triple_vierbein.obj", "bunny_binary.stl"])
def test_arrays_round_trip_keeps_every_id(shared_meshes, name):
    read = ombrix.IO.ReadMeshFile(str(shared_meshes / name))
    vertices, faces = read.VertexArray(), read.FaceArray()
    assert faces.tolist() == [read.FVertices(f) for f in range(read.NumFaces())]
    rebuilt = Trimesh.FromArrays(vertices, faces)
    assert_same_storage(rebuilt, read)
    np.testing.assert_array_equal(rebuilt.VertexArray(), vertices)
    np.testing.assert_array_equal(rebuilt.FaceArray(), faces)


def test_same_mesh_as_the_point_list_path(scattered):
    points, faces = scattered
    built = Trimesh.FromArrays(points, faces)
    assert_valid(built)
    # Unused vertices drop and the others keep their order, so renumbering the faces by rank of the
    # used ids and going face by face through the point list gives the same storage.
    used = np.unique(faces)
    np.testing.assert_array_equal(built.VertexArray(), points[used])
    ranked = np.searchsorted(used, faces)
    order = np.unique(ranked.ravel(), return_index=True)[1]
    assert built.FaceArray().tolist() == ranked.tolist()
    if (np.sort(order) == order).all():  # first use agrees with id order: the point list renumbers alike
        assert_same_storage(built, mesh_from(points[used], ranked.tolist()))


def test_same_storage_as_face_by_face_when_first_use_is_id_order(tetrahedron):
    points = np.array(tetrahedron.Positions())
    faces = [tetrahedron.FVertices(f) for f in range(tetrahedron.NumFaces())]
    assert_same_storage(Trimesh.FromArrays(points, faces), tetrahedron)
    # A mesh edited after construction still rebuilds to the same lists: they are always decreasing.
    tetrahedron.SplitEdge(0)
    tetrahedron.RemoveFace(1)
    rebuilt = Trimesh.FromArrays(tetrahedron.VertexArray(), tetrahedron.FaceArray())
    assert_same_storage(rebuilt, tetrahedron)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                                   np.uint64, np.intp])
def test_every_integer_dtype(dtype):
    points = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]]
    mesh = Trimesh.FromArrays(np.array(points, dtype=np.float32), np.array([[0, 1, 2], [2, 1, 3]], dtype=dtype))
    assert mesh.FaceArray().tolist() == [[0, 1, 2], [2, 1, 3]]
    assert mesh.VStartings(1) == [4, 1]
    assert mesh.VertexArray().dtype == np.float64


@pytest.mark.parametrize("layout", ["lists", "fortran", "strided", "read-only"])
def test_array_layouts(layout):
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], float)
    faces = np.array([[0, 1, 2], [2, 1, 3]])
    if layout == "lists":
        points, faces = points.tolist(), faces.tolist()
    elif layout == "fortran":
        points, faces = np.asfortranarray(points), np.asfortranarray(faces)
    elif layout == "strided":
        points = np.repeat(points, 2, axis=0)[::2]
        faces = np.repeat(faces, 2, axis=1)[:, ::2]
    else:
        points.setflags(write=False)
        faces.setflags(write=False)
    mesh = Trimesh.FromArrays(points, faces)
    assert mesh.FaceArray().tolist() == [[0, 1, 2], [2, 1, 3]]
    np.testing.assert_array_equal(mesh.VertexArray()[3], [1, 1, 0])


def test_nan_is_kept_and_empty_inputs_give_an_empty_mesh():
    mesh = Trimesh.FromArrays([[np.nan, 0, 0], [1, np.inf, 0], [0, 1, 0]], [[0, 1, 2]])
    assert np.isnan(mesh.VPosition(0)[0]) and np.isinf(mesh.VPosition(1)[1])
    for vertices, faces in [(np.zeros((0, 3)), np.zeros((0, 3), int)), (np.ones((5, 3)), []), ([], [])]:
        empty = Trimesh.FromArrays(vertices, faces)
        assert (empty.NumVertices(), empty.NumFaces()) == (0, 0)
        assert empty.VertexArray().shape == (0, 3) and empty.FaceArray().shape == (0, 3)


SQUARE = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]]


@pytest.mark.parametrize("vertices, faces, message", [
    (SQUARE, [[0, 1, 2], [2, 1, 4]], "Triangle 1 names vertex 4, but there are only 4 vertices."),
    (SQUARE, [[0, 1, 2], [2, -1, 3]], "Triangle 1 has the negative vertex index -1."),
    (SQUARE, np.array([[0, 1, 2], [0, 1, 2**32]]), "Triangle 1 names vertex 4294967296"),
    (SQUARE, np.array([[0, 1, 2**32 - 1]], dtype=np.uint32), "Triangle 0 names vertex 4294967295"),
    (SQUARE, [[0, 1, 2], [3, 1, 3], [0, 0, 9]], "Triangle 1 names vertex 3 more than once."),
    (SQUARE, [[0, 1, 2, 3]], "faces must have shape (M, 3), not (1, 4)."),
    (SQUARE, [0, 1, 2], "faces must have shape (M, 3), not (3,)."),
    (SQUARE, [[0.0, 1.0, 2.0]], "faces must hold integers, not float64."),
    (SQUARE, [["a", "b", "c"]], "faces must hold integers"),
    (SQUARE, [[0, 1], [2]], "faces must be convertible"),
    ([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], "vertices must have shape (N, 3), not (3, 2)."),
    ([0, 0, 0], [[0, 1, 2]], "vertices must have shape (N, 3), not (3,)."),
    (np.zeros((1, 4, 3)), [[0, 1, 2]], "vertices must have shape (N, 3), not (1, 4, 3)."),
    ([["x", 0, 0]], [[0, 1, 2]], "vertices must be convertible"),
], ids=["past-the-end", "negative", "beyond-32-bits", "all-bits-set", "repeated", "four-columns",
        "flat-faces", "float-faces", "string-faces", "ragged-faces", "two-columns", "flat-vertices",
        "three-dimensional", "string-vertices"])
def test_invalid_arrays_raise_value_error(vertices, faces, message):
    with pytest.raises(ValueError) as info:
        Trimesh.FromArrays(vertices, faces)
    assert str(info.value).startswith(message)


# ---- whole-mesh arrays out -------------------------------------------------------------------------


@pytest.fixture
def with_degenerate_face():
    """A tetrahedron plus one face whose corners are collinear (zero normal, zero area)."""
    points = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [2, 0, 0]]
    return Trimesh.FromArrays(points, [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2], [0, 1, 4]])


@pytest.fixture
def cow(shared_meshes):
    return ombrix.IO.ReadMeshFile(str(shared_meshes / "cow.obj"))


@pytest.mark.parametrize("bulk, single, count", [
    ("FaceNormals", "FNormal", "NumFaces"),
    ("FaceAreas", "FArea", "NumFaces"),
    ("VertexNormals", "VNormal", "NumVertices"),
    ("VertexArray", "VPosition", "NumVertices"),
])
@pytest.mark.parametrize("mesh_name", ["with_degenerate_face", "open_grid", "bowtie", "cow"])
def test_bulk_arrays_equal_the_single_queries(request, mesh_name, bulk, single, count):
    mesh = request.getfixturevalue(mesh_name)
    values = getattr(mesh, bulk)()
    n = getattr(mesh, count)()
    assert values.dtype == np.float64 and values.shape[0] == n and values.flags.c_contiguous
    expected = np.array([getattr(mesh, single)(i) for i in range(n)], dtype=float)
    np.testing.assert_array_equal(values, expected.reshape(values.shape))  # bit for bit


def test_arrays_out_are_fresh_copies(two_triangles):
    vertices, faces = two_triangles.VertexArray(), two_triangles.FaceArray()
    assert faces.dtype == np.uint32 and faces.shape == (2, 3)
    vertices[:] = 7
    faces[:] = 0
    np.testing.assert_array_equal(two_triangles.VPosition(3), [1, 1, 0])
    assert two_triangles.FVertices(1) == [2, 1, 3]
    assert two_triangles.VertexArray() is not two_triangles.VertexArray()


def test_set_vertex_array_moves_every_vertex(open_grid):
    before = open_grid.VertexArray()
    moved = before * 2 + np.array([0, 0, np.nan])
    open_grid.SetVertexArray(moved.tolist())
    np.testing.assert_array_equal(open_grid.VertexArray(), moved)
    assert np.isnan(open_grid.VPosition(5)[2])
    open_grid.SetVertexArray(before.astype(np.float32))
    np.testing.assert_array_equal(open_grid.VertexArray(), before)


@pytest.mark.parametrize("bad, message", [
    (np.zeros((15, 3)), "vertices has 15 rows, but the mesh has 16 vertices."),
    (np.zeros((17, 3)), "vertices has 17 rows, but the mesh has 16 vertices."),
    (np.zeros((16, 2)), "vertices must have shape (N, 3), not (16, 2)."),
    (np.zeros(48), "vertices must have shape (N, 3), not (48,)."),
    ([["a", "b", "c"]] * 16, "vertices must be convertible"),
])
def test_set_vertex_array_refuses_other_shapes_and_changes_nothing(open_grid, bad, message):
    before = open_grid.VertexArray()
    with pytest.raises(ValueError) as info:
        open_grid.SetVertexArray(bad)
    assert str(info.value).startswith(message)
    np.testing.assert_array_equal(open_grid.VertexArray(), before)
