"""Attributes through mesh files: what each format keeps, exactly, and the real files that carry them."""

import sys
import warnings

import numpy as np
import pytest

import ombrix
from conftest import SHARED_MESHES, assert_valid, grid

DTYPES = [np.float64, np.float32, np.uint8, np.int32]
KINDS = {"vertex": ("VertexAttribute", "SetVertexAttribute", "NumVertices"),
         "face": ("FaceAttribute", "SetFaceAttribute", "NumFaces"),
         "corner": ("CornerAttribute", "SetCornerAttribute", "NumHalfedges")}


def values_for(n, k, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=(n, k), endpoint=True).astype(dtype)
    # Values that need every digit, with the extremes of the type.
    values = rng.normal(size=(n, k)).astype(dtype) * np.array(1e-7, dtype) ** rng.integers(0, 3, size=(n, k))
    values.flat[0] = np.finfo(dtype).max
    values.flat[-1] = np.finfo(dtype).tiny
    return values.astype(dtype)


def read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return ombrix.IO.ReadMeshFile(path)


def attributes_of(mesh):
    return {(kind, name): getattr(mesh, KINDS[kind][0])(name)
            for kind, names in mesh.AttributeNames().items() for name in names}


def assert_same_attributes(a, b):
    left, right = attributes_of(a), attributes_of(b)
    assert left.keys() == right.keys()
    for key in left:
        assert left[key].dtype == right[key].dtype, key
        np.testing.assert_array_equal(left[key], right[key], err_msg=str(key))


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "ascii"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name, k", [("color", 3), ("color", 4), ("normal", 3), ("uv", 2), ("quality", 1),
                                     ("weights", 5)])
def test_ply_round_trip_is_exact_for_every_kind_and_type(tmp_path, binary, kind, dtype, name, k):
    m = grid(3)
    get, set_, count = KINDS[kind]
    getattr(m, set_)(name, values_for(getattr(m, count)(), k, dtype))
    path = tmp_path / "m.ply"
    ombrix.IO.WriteMeshFile(m, path, binary_mode=binary)
    back = read(path)
    assert back.FaceArray().tolist() == m.FaceArray().tolist()
    assert_same_attributes(back, m)


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "ascii"])
def test_ply_keeps_several_attributes_of_each_kind_together(tmp_path, binary):
    m = grid(4)
    m.SetVertexAttribute("color", values_for(m.NumVertices(), 4, np.uint8))
    m.SetVertexAttribute("normal", values_for(m.NumVertices(), 3, np.float32))
    m.SetVertexAttribute("flags", values_for(m.NumVertices(), 1, np.int32))
    m.SetFaceAttribute("color", values_for(m.NumFaces(), 3, np.uint8, 1))
    m.SetFaceAttribute("area", values_for(m.NumFaces(), 1, np.float64))
    m.SetCornerAttribute("uv", values_for(m.NumHalfedges(), 2, np.float32))
    m.SetCornerAttribute("normal", values_for(m.NumHalfedges(), 3, np.float64))
    path = tmp_path / "m.ply"
    ombrix.IO.WriteMeshFile(m, path, binary)
    assert_same_attributes(read(path), m)
    assert ombrix.IO.DroppedAttributes(m, path) == []


@pytest.mark.parametrize("ext, binary", [("ply", True), ("ply", False), ("obj", False), ("off", False),
                                         ("stl", False)])
def test_double_precision_positions_read_back_bit_exact(tmp_path, ext, binary):
    m = grid(5)
    rng = np.random.default_rng(3)
    m.SetVertexArray(m.VertexArray() + rng.normal(size=(m.NumVertices(), 3)) * 1e-3 + 1e5 * np.pi)
    path = tmp_path / f"m.{ext}"
    ombrix.IO.WriteMeshFileWith(m, path, binary_mode=binary, precision="double")
    back = read(path)
    assert back.NumFaces() == m.NumFaces()
    np.testing.assert_array_equal(np.sort(back.VertexArray(), axis=0), np.sort(m.VertexArray(), axis=0))
    # single precision loses the low bits, as the plain writer always did
    ombrix.IO.WriteMeshFileWith(m, path, binary_mode=binary)
    assert not np.array_equal(np.sort(read(path).VertexArray(), axis=0), np.sort(m.VertexArray(), axis=0))


def test_the_plain_writer_is_unchanged_by_the_new_one(tmp_path):
    m = grid(3)
    for binary in (True, False):
        ombrix.IO.WriteMeshFile(m, tmp_path / "a.ply", binary)
        ombrix.IO.WriteMeshFileWith(m, tmp_path / "b.ply", binary_mode=binary)
        assert (tmp_path / "a.ply").read_bytes() == (tmp_path / "b.ply").read_bytes()


@pytest.mark.parametrize("stored_binary", [True, False])
def test_mesh_read_from_doubles_writes_binary_ply_as_doubles(tmp_path, stored_binary):
    import copy
    m = grid(4)
    m.SetVertexArray(m.VertexArray() * 1e-3 + 1e5 * np.pi)
    source = tmp_path / "source.ply"
    ombrix.IO.WriteMeshFileWith(m, source, binary_mode=stored_binary, precision="double")
    for i, mesh in enumerate([read(source), copy.copy(read(source)), copy.deepcopy(read(source))]):
        again = tmp_path / f"again{i}.ply"
        ombrix.IO.WriteMeshFile(mesh, again)  # the plain writer, binary by default
        assert b"property double x" in again.read_bytes()[:300]
        np.testing.assert_array_equal(read(again).VertexArray(), mesh.VertexArray())
        np.testing.assert_array_equal(np.sort(mesh.VertexArray(), axis=0), np.sort(m.VertexArray(), axis=0))
    # Asking for single precision, or writing text, writes as before; floats read stay floats.
    ombrix.IO.WriteMeshFileWith(read(source), tmp_path / "single.ply", precision="single")
    assert b"property float x" in (tmp_path / "single.ply").read_bytes()[:300]
    ombrix.IO.WriteMeshFile(read(source), tmp_path / "text.ply", False)
    ombrix.IO.WriteMeshFile(m, tmp_path / "text_plain.ply", False)
    assert (tmp_path / "text.ply").read_bytes() == (tmp_path / "text_plain.ply").read_bytes()
    ombrix.IO.WriteMeshFile(read(tmp_path / "single.ply"), tmp_path / "float.ply")
    assert b"property float x" in (tmp_path / "float.ply").read_bytes()[:300]


def test_precision_must_be_single_or_double(tmp_path):
    with pytest.raises(ValueError, match="precision"):
        ombrix.IO.WriteMeshFileWith(grid(1), tmp_path / "m.ply", precision="half")
    assert not (tmp_path / "m.ply").exists()


# ---- real files ------------------------------------------------------------------------------------

# file -> {(kind, name): (dtype, width)}
REAL_FILES = {
    "horse_binary_be_colors.ply": {("vertex", "color"): (np.uint8, 3), ("vertex", "confidence"): (np.float32, 1)},
    "horse_binary_le_normals.ply": {("vertex", "normal"): (np.float32, 3)},
    "cycloidal_vertex_face_rgba.ply": {("vertex", "color"): (np.uint8, 4), ("face", "color"): (np.uint8, 4)},
    "airplane_double_rgba_quality.ply": {("vertex", "color"): (np.uint8, 4), ("vertex", "quality"): (np.float64, 1)},
    "bunny10k_flags.ply": {("vertex", "flags"): (np.int32, 1), ("face", "flags"): (np.int32, 1)},
    "bunny_zipper_res2_ascii.ply": {("vertex", "confidence"): (np.float32, 1),
                                    ("vertex", "intensity"): (np.float32, 1)},
    "many_small_holes.ply": {("vertex", "color"): (np.uint8, 4), ("vertex", "quality"): (np.float32, 1)},
}


@pytest.mark.parametrize("name", sorted(REAL_FILES))
def test_real_files_bring_their_properties_and_write_them_back(shared_meshes, tmp_path, name):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / name)
    found = {key: (a.dtype.type, a.shape[1]) for key, a in attributes_of(m).items()}
    assert found == REAL_FILES[name]
    for binary in (True, False):
        path = tmp_path / f"back_{binary}.ply"
        ombrix.IO.WriteMeshFile(m, path, binary)
        back = read(path)
        assert back.FaceArray().tolist() == m.FaceArray().tolist()
        assert_same_attributes(back, m)


def test_the_two_horses_agree(shared_meshes):
    colours = ombrix.IO.ReadMeshFile(SHARED_MESHES / "horse_binary_be_colors.ply")
    normals = ombrix.IO.ReadMeshFile(SHARED_MESHES / "horse_binary_le_normals.ply")
    np.testing.assert_array_equal(colours.VertexArray(), normals.VertexArray())
    n = normals.VertexAttribute("normal").astype(float)
    # the stored normals (area-weighted, not unit) point where the geometry's own normals point: they
    # stayed with their vertices through the renumbering by first use
    n /= np.linalg.norm(n, axis=1)[:, None]
    assert np.percentile(np.sum(n * normals.VertexNormals(), axis=1), 1) > 0.99
    assert (colours.VertexAttribute("color") == 255).all()  # the file's colour is white throughout


def test_ascii_texcoord_lists_become_corner_uvs(shared_meshes):
    with pytest.warns(RuntimeWarning, match="more values than the header declares"):
        m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "fuze_ascii_texcoord_malformed.ply")
    assert_valid(m)
    uv = m.CornerAttribute("uv")
    assert uv.shape == (m.NumHalfedges(), 2) and uv.dtype == np.float32
    assert 0 <= uv.min() and uv.max() <= 1 and len(np.unique(uv, axis=0)) > 100
    assert m.VertexAttribute("color").shape == (m.NumVertices(), 4)
    assert "color" not in m.AttributeNames()["face"]


# ---- OBJ, OFF and STL -------------------------------------------------------------------------------

OBJ_FILES = {  # file -> corner attributes it names per face corner
    "spot_triangulated_uv.obj": {"uv"},
    "spot_quadrangulated_uv.obj": {"uv"},
    "cow_viewpoint_groups_quads.obj": {"normal"},
    "quadknot_quads_crlf.obj": {"uv", "normal"},
    "negative_indices_cube.obj": {"uv", "normal"},
    "texturedknot_relative_indices.obj": {"uv"},
    "suzanne_quads_normals.obj": {"normal"},
}


@pytest.mark.parametrize("name", sorted(OBJ_FILES))
def test_obj_corner_indices_become_corner_attributes(shared_meshes, tmp_path, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # some polygons are not convex
        m = ombrix.IO.ReadMeshFile(SHARED_MESHES / name)
    assert set(m.AttributeNames()["corner"]) == OBJ_FILES[name]
    if "normal" in OBJ_FILES[name]:
        n = m.CornerAttribute("normal")
        np.testing.assert_allclose(np.linalg.norm(n, axis=1), 1, atol=1e-3)
        # each corner's normal points out of its own face, more or less
        assert np.mean(np.sum(n * np.repeat(m.FaceNormals(), 3, axis=0), axis=1) > 0) > 0.9
    path = tmp_path / "back.obj"
    ombrix.IO.WriteMeshFile(m, path)
    back = read(path)
    assert back.FaceArray().tolist() == m.FaceArray().tolist()
    assert_same_attributes(back, m)


def test_spot_has_texture_seams(shared_meshes):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "spot_triangulated_uv.obj")
    uv = m.CornerAttribute("uv")
    assert -0.1 < uv.min() and uv.max() < 1.1  # the file's own range, a little outside the unit square
    starts = m.FaceArray().reshape(-1)
    distinct = {}
    for h, v in enumerate(starts):
        distinct.setdefault(v, set()).add(tuple(uv[h]))
    seam_vertices = sum(len(s) > 1 for s in distinct.values())
    assert 0 < seam_vertices < m.NumVertices() / 4


def test_obj_vertex_colours(shared_meshes, tmp_path):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "cube_vertex_colors.obj")
    assert m.AttributeNames() == {"vertex": ["color"], "face": [], "corner": ["normal"]}  # f v//vn
    colours = m.VertexAttribute("color")
    assert colours.dtype == np.float64 and colours.shape == (8, 3)
    assert [0.48627, 0.43137, 0.47059] in colours.tolist()
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.obj")
    assert_same_attributes(read(tmp_path / "c.obj"), m)


def test_obj_byte_colours_are_written_as_fractions(tmp_path):
    m = grid(2)
    m.SetVertexAttribute("color", values_for(m.NumVertices(), 3, np.uint8))
    m.SetVertexAttribute("uv", values_for(m.NumVertices(), 2, np.float64))
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.obj")
    back = read(tmp_path / "c.obj")
    np.testing.assert_allclose(back.VertexAttribute("color") * 255, m.VertexAttribute("color"), rtol=1e-12)
    # a vertex uv becomes the same value at every corner of the vertex
    np.testing.assert_array_equal(back.CornerAttribute("uv"), m.VertexAttribute("uv")[m.FaceArray().reshape(-1)])


def test_obj_refuses_a_texture_index_past_the_list(tmp_path):
    (tmp_path / "bad.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/2 3/1\n")
    with pytest.raises(RuntimeError, match="index 2"):
        ombrix.IO.ReadMeshFile(tmp_path / "bad.obj")


def test_off_face_colours(shared_meshes, tmp_path):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "cube_comments_colors.off")
    colours = m.FaceAttribute("color")
    assert colours.dtype == np.float64 and colours.shape == (12, 4)
    assert colours[0].tolist() == [1.0, 0.0, 0.0, 0.75] and colours[1].tolist() == colours[0].tolist()
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.off")
    assert_same_attributes(read(tmp_path / "c.off"), m)


@pytest.mark.parametrize("dtype", [np.uint8, np.float64])
@pytest.mark.parametrize("k", [3, 4])
def test_off_vertex_and_face_colours_round_trip(tmp_path, dtype, k):
    m = grid(3)
    make = (lambda n: values_for(n, k, np.uint8)) if dtype == np.uint8 else \
        (lambda n: np.random.default_rng(2).random((n, k)))
    m.SetVertexAttribute("color", make(m.NumVertices()))
    m.SetFaceAttribute("color", make(m.NumFaces()))
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.off")
    assert (tmp_path / "c.off").read_text().startswith("COFF")
    assert_same_attributes(read(tmp_path / "c.off"), m)


def test_stl_facet_colours(shared_meshes, tmp_path):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "xyz_cube_stlb_color.stl")
    colours = m.FaceAttribute("color")
    assert colours.shape == (260, 3) and colours.dtype == np.uint8
    # the header's colour words are not facet colours; zero words are no colours at all
    assert ombrix.IO.ReadMeshFile(SHARED_MESHES / "gebco_binary_color_header.stl").AttributeNames()["face"] == []
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.stl")
    assert_same_attributes(read(tmp_path / "c.stl"), m)


def test_dropped_attributes_name_what_a_format_cannot_hold(tmp_path):
    m = grid(2)
    m.SetVertexAttribute("color", values_for(m.NumVertices(), 3, np.uint8))
    m.SetFaceAttribute("color", values_for(m.NumFaces(), 3, np.uint8))
    m.SetCornerAttribute("uv", values_for(m.NumHalfedges(), 2, np.float32))
    m.SetVertexAttribute("quality", values_for(m.NumVertices(), 1, np.float32))
    dropped = {ext: ombrix.IO.DroppedAttributes(m, f"x.{ext}") for ext in ("ply", "obj", "off", "stl")}
    assert dropped == {"ply": [], "obj": ["vertex quality", "face color"],
                       "off": ["vertex quality", "corner uv"],
                       "stl": ["vertex color", "vertex quality", "corner uv"]}


# ---- glTF ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("ext", ["glb", "gltf"])
def test_gltf_round_trip_welds_and_keeps_corner_and_vertex_values(shared_meshes, tmp_path, ext):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "spot_triangulated_uv.obj")
    m.SetCornerAttribute("uv", m.CornerAttribute("uv").astype(np.float32))  # glTF stores float32
    m.SetVertexAttribute("color", values_for(m.NumVertices(), 4, np.uint8))
    m.SetVertexAttribute("normal", m.VertexNormals().astype(np.float32))
    m.SetFaceAttribute("label", values_for(m.NumFaces(), 1, np.int32))
    assert ombrix.IO.DroppedAttributes(m, f"x.{ext}") == ["face label"]
    path = tmp_path / f"spot.{ext}"
    ombrix.IO.WriteMeshFile(m, path)
    back = read(path)
    assert back.FaceArray().tolist() == m.FaceArray().tolist()
    np.testing.assert_array_equal(back.VertexArray(), m.VertexArray().astype(np.float32))
    m.RemoveAttribute("label", "face")
    assert_same_attributes(back, m)


def test_gltf_colours_as_floats_and_three_wide(tmp_path):
    m = grid(3)
    m.SetVertexAttribute("color", np.random.default_rng(0).random((m.NumVertices(), 3)).astype(np.float32))
    ombrix.IO.WriteMeshFile(m, tmp_path / "c.glb")
    assert_same_attributes(read(tmp_path / "c.glb"), m)


def gltf_document(tmp_path, positions, indices, extra_nodes=None, index_type=5125, mutate=None):
    """A .gltf with one mesh of the given positions and indices, written by hand."""
    import base64
    import json
    pos = np.asarray(positions, dtype="<f4").tobytes()
    dtype = {5121: "u1", 5123: "<u2", 5125: "<u4"}[index_type]
    idx = np.asarray(indices, dtype=dtype).tobytes()
    idx += b"\0" * (-len(idx) % 4)
    data = pos + idx
    doc = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": extra_nodes or [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": len(positions), "type": "VEC3"},
            {"bufferView": 1, "componentType": index_type, "count": len(indices), "type": "SCALAR"},
        ],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(pos)},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": len(idx)}],
        "buffers": [{"byteLength": len(data),
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}],
    }
    if mutate:
        mutate(doc)
    path = tmp_path / "m.gltf"
    path.write_text(json.dumps(doc))
    return path


SQUARE = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]


@pytest.mark.parametrize("index_type", [5121, 5123, 5125])
def test_gltf_index_types_and_node_transforms(tmp_path, index_type):
    nodes = [{"children": [1], "translation": [10, 0, 0]},
             {"mesh": 0, "scale": [2, 2, 2], "rotation": [0, 0, 0.7071067811865476, 0.7071067811865476]}]
    m = ombrix.IO.ReadMeshFile(gltf_document(tmp_path, SQUARE, [0, 1, 2, 0, 2, 3], nodes, index_type))
    assert m.NumFaces() == 2 and m.NumVertices() == 4
    # scaled by 2, turned a quarter about z, then moved by 10 along x
    np.testing.assert_allclose(m.VertexArray(), [[10, 0, 0], [10, 2, 0], [8, 2, 0], [8, 0, 0]], atol=1e-6)
    assert m.FaceNormals()[0][2] > 0.99  # a rotation keeps the winding


def test_gltf_mirroring_transform_keeps_faces_outward(tmp_path):
    nodes = [{"mesh": 0, "scale": [-1, 1, 1]}]
    m = ombrix.IO.ReadMeshFile(gltf_document(tmp_path, SQUARE, [0, 1, 2, 0, 2, 3], nodes))
    assert m.FaceNormals()[0][2] > 0.99


def _break(key, value):
    def mutate(doc):
        target = doc
        for k in key[:-1]:
            target = target[k]
        target[key[-1]] = value
    return mutate


MALFORMED = [
    (_break(["accessors", 0, "count"], 5), "reaches past its buffer view"),
    (_break(["bufferViews", 1, "byteLength"], 1000), "reaches past its buffer"),
    (_break(["accessors", 1, "byteOffset"], 2), "not aligned"),
    (_break(["accessors", 0, "sparse"], {"count": 1}), "sparse"),
    (_break(["extensionsRequired"], ["KHR_draco_mesh_compression"]), "Draco"),
    (_break(["meshes", 0, "primitives", 0, "mode"], 5), "strips"),
    (_break(["asset", "version"], "1.0"), "2.0"),
    (_break(["buffers", 0, "uri"], "mesh.bin"), "'.*mesh.bin', which cannot be opened"),
    (_break(["buffers", 0, "uri"], "../mesh.bin"), "outside the document's folder"),
    (_break(["buffers", 0, "uri"], "sub/%2E%2E/../mesh.bin"), "outside the document's folder"),
    (_break(["buffers", 0, "uri"], "/etc/passwd"), "not a relative path"),
    (_break(["buffers", 0, "uri"], "file:///etc/passwd"), "not a relative path"),
    (_break(["buffers", 0, "uri"], "mesh%2"), "malformed percent escape"),
    (_break(["buffers", 0, "uri"], "data:application/octet-stream,AAAA"), "not base64"),
    (_break(["nodes"], [{"mesh": 0, "children": [0]}]), "cycle"),
    (_break(["accessors", 0, "type"], "VEC2"), "type 'VEC2'"),
    (_break(["meshes", 0, "primitives", 0, "indices"], 7), "names nothing"),
]


@pytest.mark.parametrize("mutate, message", MALFORMED, ids=[m for _, m in MALFORMED])
def test_malformed_gltf_is_refused_clearly(tmp_path, mutate, message):
    path = gltf_document(tmp_path, SQUARE, [0, 1, 2, 0, 2, 3], mutate=mutate)
    with pytest.raises(RuntimeError, match=message):
        ombrix.IO.ReadMeshFile(path)


@pytest.mark.parametrize("uri", ["mesh.bin", "sub folder/mesh%20data.bin", "./sub folder/mesh%20data.bin"])
def test_gltf_buffer_in_a_file_beside_the_document(tmp_path, uri):
    import json
    embedded = ombrix.IO.ReadMeshFile(gltf_document(tmp_path, SQUARE, [0, 1, 2, 0, 2, 3]))
    doc = json.loads((tmp_path / "m.gltf").read_text())
    import base64
    data = base64.b64decode(doc["buffers"][0]["uri"].split(",", 1)[1])
    target = tmp_path / uri.replace("%20", " ")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    doc["buffers"][0]["uri"] = uri
    (tmp_path / "m.gltf").write_text(json.dumps(doc))
    m = ombrix.IO.ReadMeshFile(tmp_path / "m.gltf")
    np.testing.assert_array_equal(m.VertexArray(), embedded.VertexArray())
    assert m.FaceArray().tolist() == embedded.FaceArray().tolist()


def test_gltf_index_past_the_vertices_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="outside the 4 vertices"):
        ombrix.IO.ReadMeshFile(gltf_document(tmp_path, SQUARE, [0, 1, 2, 0, 2, 4]))


@pytest.mark.parametrize("cut", [3, 11, 19, 30, -5])
def test_truncated_glb_is_refused(tmp_path, cut):
    m = grid(2)
    ombrix.IO.WriteMeshFile(m, tmp_path / "m.glb")
    data = (tmp_path / "m.glb").read_bytes()
    (tmp_path / "cut.glb").write_bytes(data[:cut] if cut > 0 else data[:cut])
    with pytest.raises(RuntimeError):
        ombrix.IO.ReadMeshFile(tmp_path / "cut.glb")


# ---- 3MF -------------------------------------------------------------------------------------------

CONTENT_TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                 '2006/content-types"><Default Extension="model" ContentType="application/'
                 'vnd.ms-package.3dmanufacturing-3dmodel+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
        'relationships"><Relationship Target="/3D/model.model" Id="r0" '
        'Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>')


def package(path, model, part="3D/model.model", rels=RELS):
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        if rels:
            z.writestr("_rels/.rels", rels)
        if model is not None:
            z.writestr(part, model)
    return path


TETRA_MODEL = """<?xml version="1.0" encoding="UTF-8"?>
<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"
       xmlns:m="http://schemas.microsoft.com/3dmanufacturing/material/2015/02">
 <resources>
  <basematerials id="1"><base name="red" displaycolor="#FF0000"/><base name="blue" displaycolor="#0000FFCC"/></basematerials>
  <m:colorgroup id="5"><m:color color="#00FF00FF"/></m:colorgroup>
  <object id="3" type="model" pid="1" pindex="0">
   <mesh>
    <vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/><vertex x="0" y="1" z="0"/><vertex x="0" y="0" z="1"/></vertices>
    <triangles>
     <triangle v1="0" v2="2" v3="1"/><triangle v1="0" v2="1" v3="3" pid="1" p1="1"/>
     <triangle v1="1" v2="2" v3="3" pid="5" p1="0"/><triangle v1="0" v2="3" v3="2"/>
    </triangles>
   </mesh>
  </object>
  <object id="4" type="model"><components><component objectid="3" transform="1 0 0 0 1 0 0 0 1 5 0 0"/></components></object>
 </resources>
 <build><item objectid="3"/><item objectid="4" transform="2 0 0 0 2 0 0 0 2 0 0 10"/></build>
</model>"""


def test_3mf_items_components_transforms_and_colours(tmp_path):
    m = ombrix.IO.ReadMeshFile(package(tmp_path / "t.3mf", TETRA_MODEL))
    assert_valid(m)
    assert (m.NumVertices(), m.NumFaces()) == (8, 8)
    # the second item: the tetrahedron moved by 5 along x (component), then scaled by 2 and lifted by 10
    np.testing.assert_allclose(m.VertexArray()[4:], [[10, 0, 10], [10, 2, 10], [12, 0, 10], [10, 0, 12]])
    colours = m.FaceAttribute("color")
    assert colours.dtype == np.uint8 and colours.shape == (8, 4)
    assert colours[:4].tolist() == [[255, 0, 0, 255], [0, 0, 255, 204], [0, 255, 0, 255], [255, 0, 0, 255]]
    assert colours[4:].tolist() == colours[:4].tolist()
    health = ombrix.Processing.Health(m)
    assert health["components"] == 2 and health["closed"]


def test_3mf_round_trip(shared_meshes, tmp_path):
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "cycloidal_vertex_face_rgba.ply")
    path = tmp_path / "c.3mf"
    assert ombrix.IO.DroppedAttributes(m, path) == ["vertex color"]
    ombrix.IO.WriteMeshFile(m, path)
    back = ombrix.IO.ReadMeshFile(path)
    assert back.FaceArray().tolist() == m.FaceArray().tolist()
    np.testing.assert_array_equal(back.VertexArray(), m.VertexArray())
    np.testing.assert_array_equal(back.FaceAttribute("color"), m.FaceAttribute("color"))


@pytest.mark.parametrize("unit, millimetres", [
    ("micron", 0.001), ("millimeter", 1), ("centimeter", 10), ("inch", 25.4), ("foot", 304.8), ("meter", 1000),
])
def test_3mf_units_become_millimetres_and_survive_a_write(tmp_path, unit, millimetres):
    reference = ombrix.IO.ReadMeshFile(package(tmp_path / "mm.3mf", TETRA_MODEL))
    m = ombrix.IO.ReadMeshFile(package(tmp_path / "u.3mf", TETRA_MODEL.replace('unit="millimeter"', f'unit="{unit}"')))
    np.testing.assert_allclose(m.VertexArray(), millimetres * reference.VertexArray(), rtol=1e-15)
    # The writer declares millimetres: the part keeps its printed size through a write and a read.
    ombrix.IO.WriteMeshFile(m, tmp_path / "back.3mf")
    np.testing.assert_array_equal(ombrix.IO.ReadMeshFile(tmp_path / "back.3mf").VertexArray(), m.VertexArray())


@pytest.mark.parametrize("make, message", [
    (lambda p: package(p, None), "no model part"),
    (lambda p: package(p, TETRA_MODEL.replace('unit="millimeter"', 'unit="parsec"')), "unknown unit 'parsec'"),
    (lambda p: package(p, TETRA_MODEL.replace('v3="3" pid="5"', 'v3="9" pid="5"')), "names vertex 9"),
    (lambda p: package(p, TETRA_MODEL.replace('objectid="4" transform', 'objectid="7" transform')), "object 7"),
    (lambda p: package(p, TETRA_MODEL.replace('p1="1"', 'p1="6"')), "entry 6"),
    (lambda p: package(p, TETRA_MODEL.replace("<vertex x=\"1\"", "<vertex x=\"one\"")), "not a number"),
    (lambda p: (p.write_bytes(b"PK\x03\x04 not really a zip"), p)[1], "not a zip"),
    (lambda p: package(p, "<model" + " " * 100), "not closed"),
])
def test_malformed_3mf_is_refused_clearly(tmp_path, make, message):
    with pytest.raises(RuntimeError, match=message):
        ombrix.IO.ReadMeshFile(make(tmp_path / "bad.3mf"))


@pytest.fixture(params=["isal", "zlib"])
def deflate_codec(request, monkeypatch):
    """Runs a test with python-isal's codec, then with the standard library's zlib in its place."""
    if request.param == "isal":
        pytest.importorskip("isal.isal_zlib")
    else:
        monkeypatch.setitem(sys.modules, "isal.isal_zlib", None)
    return request.param


def test_3mf_package_is_a_sound_zip_and_the_same_bytes_every_time(shared_meshes, tmp_path, deflate_codec):
    import zipfile
    m = ombrix.IO.ReadMeshFile(SHARED_MESHES / "cycloidal_vertex_face_rgba.ply")
    first, second = tmp_path / "a.3mf", tmp_path / "b.3mf"
    ombrix.IO.WriteMeshFile(m, first)
    ombrix.IO.WriteMeshFile(m, second)
    assert first.read_bytes() == second.read_bytes()
    with zipfile.ZipFile(first) as z:
        assert z.testzip() is None  # every part's checksum holds
        assert z.namelist() == ["[Content_Types].xml", "_rels/.rels", "3D/3dmodel.model"]
        assert z.getinfo("3D/3dmodel.model").compress_type == zipfile.ZIP_DEFLATED
    back = ombrix.IO.ReadMeshFile(first)
    np.testing.assert_array_equal(back.VertexArray(), m.VertexArray())
    np.testing.assert_array_equal(back.FaceAttribute("color"), m.FaceAttribute("color"))
    assert not list(tmp_path.glob("*.partial"))


def test_3mf_stored_model_part_is_read(tmp_path):
    import zipfile
    path = tmp_path / "stored.3mf"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("3D/3dmodel.model", TETRA_MODEL)
    assert ombrix.IO.ReadMeshFile(path).NumFaces() == 8


def patch_model_entry(path, field, value):
    """Overwrites one 32-bit field (crc, packed or size) of the model part's directory entry."""
    data = bytearray(path.read_bytes())
    name = b"3D/model.model"
    entry = data.index(b"PK\x01\x02")
    while data[entry + 46:entry + 46 + len(name)] != name:
        entry = data.index(b"PK\x01\x02", entry + 4)
    offset = {"crc": 16, "packed": 20, "size": 24}[field]
    old = int.from_bytes(data[entry + offset:entry + offset + 4], "little")
    data[entry + offset:entry + offset + 4] = value(old).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return path


def corrupt_packed_model(path):
    import zipfile
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("3D/model.model")
    data = bytearray(path.read_bytes())
    start = info.header_offset + 30 + len(info.filename) + int.from_bytes(
        data[info.header_offset + 28:info.header_offset + 30], "little")
    data[start:start + 8] = b"\xff" * 8  # a reserved block type: no inflater accepts it
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("damage, message", [
    (lambda p: patch_model_entry(p, "crc", lambda v: v ^ 1), "checksum does not match"),
    (lambda p: patch_model_entry(p, "size", lambda v: v - 1), "more bytes than the package announces"),
    (lambda p: patch_model_entry(p, "size", lambda v: v + 7), "cut short"),
    (lambda p: patch_model_entry(p, "packed", lambda v: v + (1 << 20)), "cut short"),
    (corrupt_packed_model, "damaged"),
])
def test_damaged_3mf_model_part_is_refused(tmp_path, deflate_codec, damage, message):
    path = damage(package(tmp_path / "d.3mf", TETRA_MODEL))
    with pytest.raises(RuntimeError, match=message):
        ombrix.IO.ReadMeshFile(path)


def test_3mf_zip_bomb_is_refused_before_unpacking(tmp_path):
    import zipfile
    path = tmp_path / "bomb.3mf"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("3D/3dmodel.model", b"<model>" + b" " * (64 << 20) + b"</model>")
    assert path.stat().st_size < 1 << 20
    with pytest.raises(RuntimeError, match="zip bomb"):
        ombrix.IO.ReadMeshFile(path)
