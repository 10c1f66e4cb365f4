"""Mesh files: exact bytes of every writer, round trips, format detection, dispatch errors, malformed
files and every mesh of the shared corpus."""

import errno
import hashlib
import json
import math
import os
import struct
import warnings
from pathlib import Path

import numpy as np
import pytest

import ombrix
from conftest import assert_valid, mesh_from

IO = ombrix.IO
NEGATIVE_COUNT = "cannot create std::vector larger than max_size()"


# ---- helpers ---------------------------------------------------------------------------------------


def faces_of(mesh):
    return [tuple(mesh.FVertices(f)) for f in range(mesh.NumFaces())]


def corner_positions(mesh):
    """(faces, 3, 3) array of the corner positions of every face, in face and corner order."""
    points = np.array(mesh.Positions()).reshape(-1, 3)
    return points[np.array(faces_of(mesh), dtype=np.int64).reshape(-1, 3)]


def renumbered_by_first_use(faces):
    ids = {}
    return [tuple(ids.setdefault(v, len(ids)) for v in face) for face in faces]


def g10(x):
    return "%.10g" % x


def row(v):
    """A 3-vector as the ASCII writers print it: right-aligned to the widest of the three numbers."""
    texts = [g10(x) for x in v]
    width = max(map(len, texts))
    return " ".join(t.rjust(width) for t in texts)


def write(path, data):
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(path)


def binary_stl(triangles, header=b"", count=None):
    """Binary STL bytes of a list of triangles, each three corners (zero normals, zero attributes)."""
    out = header.ljust(80, b"\0")[:80] + struct.pack("<i", len(triangles) if count is None else count)
    for tri in triangles:
        out += struct.pack("<12fH", 0, 0, 0, *np.ravel(tri), 0)
    return out


# A small mesh whose rows need padding and both number forms: two faces over four vertices.
P = [[0.0, 0.5, -1.0], [1e-05, 1234567890123.0, 2.0], [1 / 3, -0.0, 1e10], [1.0, 2.0, 3.0]]
ROWS = [
    "  0 0.5  -1",
    " " * 9 + "1e-05 1.23456789e+12 " + " " * 13 + "2",
    "0.3333333333 " + " " * 10 + "-0 " + " " * 7 + "1e+10",
    "1 2 3",
]


@pytest.fixture
def small():
    return ombrix.Trimesh([P[0], P[1], P[2], 2, 1, P[3]])  # faces (0, 1, 2) and (2, 1, 3)


# ---- exact bytes of the writers --------------------------------------------------------------------


def test_row_format_pads_to_the_widest_number():
    assert ROWS == [row(p) for p in P]


@pytest.mark.parametrize("name, binary_mode, expected", [
    ("m.obj", True, "".join(f"v {r}\n" for r in ROWS) + "f 1 2 3\nf 3 2 4\n"),
    ("m.off", False, "OFF\n4 2 0\n" + "".join(f"{r}\n" for r in ROWS) + "3 0 1 2\n3 2 1 3\n"),
    ("m.ply", False,
     "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
     "element face 2\nproperty list uchar int vertex_index\nend_header\n"
     + "".join(f"{r}\n" for r in ROWS) + "3 0 1 2\n3 2 1 3\n"),
])
def test_text_writers_exact_bytes(tmp_path, small, name, binary_mode, expected):
    path = tmp_path / name
    IO.WriteMeshFile(small, str(path), binary_mode)
    assert path.read_bytes() == expected.encode()


def test_binary_ply_exact_bytes(tmp_path, small):
    path = tmp_path / "m.ply"
    IO.WriteMeshFile(small, str(path))
    header = ("ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
              "property float z\nelement face 2\nproperty list uchar int vertex_index\nend_header\n")
    body = b"".join(struct.pack("<3f", *p) for p in P) + struct.pack("<B3iB3i", 3, 0, 1, 2, 3, 2, 1, 3)
    assert path.read_bytes() == header.encode() + body


def test_stl_writers_exact_bytes(tmp_path, small):
    normals = [small.FNormal(f) for f in range(2)]
    faces = [(0, 1, 2), (2, 1, 3)]
    binary = b"\0" * 80 + struct.pack("<I", 2) + b"".join(
        struct.pack("<3f", *normals[f]) + b"".join(struct.pack("<3f", *P[v]) for v in face) + b"\0\0"
        for f, face in enumerate(faces))
    ascii_ = "solid mesh\n" + "".join(
        f"  facet normal {row(normals[f])}\n    outer loop\n"
        + "".join(f"    vertex {ROWS[v]}\n" for v in face) + "    endloop\n  endfacet\n"
        for f, face in enumerate(faces)) + "endsolid mesh\n"
    IO.WriteMeshFile(small, str(tmp_path / "b.stl"))
    IO.WriteMeshFile(mesh=small, filepath=str(tmp_path / "a.stl"), binary_mode=False)
    assert (tmp_path / "b.stl").read_bytes() == binary
    assert (tmp_path / "a.stl").read_text() == ascii_


@pytest.mark.parametrize("name, binary_mode, expected", [
    ("e.obj", True, b""),
    ("e.off", True, b"OFF\n0 0 0\n"),
    ("e.ply", False, b"ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                     b"property float z\nelement face 0\nproperty list uchar int vertex_index\nend_header\n"),
    ("e.stl", True, b"\0" * 84),
    ("e.stl", False, b"solid mesh\nendsolid mesh\n"),
])
def test_empty_mesh_writes_header_only(tmp_path, name, binary_mode, expected):
    path = tmp_path / name
    IO.WriteMeshFile(ombrix.Trimesh(), str(path), binary_mode)
    assert path.read_bytes() == expected
    assert IO.ReadMeshFile(str(path)).NumVertices() == 0


def test_binary_mode_changes_nothing_for_obj_and_off(tmp_path, small):
    for ext in ("obj", "off"):
        IO.WriteMeshFile(small, str(tmp_path / f"a.{ext}"), True)
        IO.WriteMeshFile(small, str(tmp_path / f"b.{ext}"), False)
        assert (tmp_path / f"a.{ext}").read_bytes() == (tmp_path / f"b.{ext}").read_bytes()


def test_ascii_stl_raises_x_to_the_relative_gap(tmp_path):
    mesh = ombrix.Trimesh([[1, 0, 0], [1.000000000001, 1, 0], [2, 0, 0]])
    IO.WriteMeshFile(mesh, str(tmp_path / "m.stl"), False)
    vertex_lines = [line for line in (tmp_path / "m.stl").read_text().splitlines() if "vertex" in line]
    assert vertex_lines == ["    vertex 1 0 0", "    vertex 1.000000001" + " " * 11 + "1" + " " * 11 + "0",
                            "    vertex 2 0 0"]
    assert mesh.VPosition(1)[0] == 1.000000000001  # the mesh itself is untouched


def test_ascii_stl_keeps_coincident_vertices_apart(tmp_path):
    # Two separate triangles with a corner at the same place, and one vertex 1e-12 away from another.
    mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 0], [1 + 1e-12, 0, 0], [0, -1, 0]])
    IO.WriteMeshFile(mesh, str(tmp_path / "m.stl"), False)
    back = IO.ReadMeshFile(str(tmp_path / "m.stl"))
    assert (back.NumVertices(), faces_of(back)) == (6, [(0, 1, 2), (3, 4, 5)])


def test_binary_stl_nudges_shared_positions_along_a_chain(tmp_path):
    # Three vertices at one place (the third rounds to the same float), each in its own triangle.
    same = [0.25, 0.5, 1.0]
    mesh = ombrix.Trimesh([same, [1, 0, 0], [0, 1, 0], same, [2, 0, 0], [0, 2, 0],
                           [0.25, 0.5, 1.0 + 1e-12], [3, 0, 0], [0, 3, 0], 6, 0, [5, 5, 5]])
    path = tmp_path / "m.stl"
    IO.WriteMeshFile(mesh, str(path))
    data = path.read_bytes()
    corner = lambda f, k: struct.unpack_from("<3f", data, 84 + 50 * f + 12 + 12 * k)
    up = lambda x: np.nextafter(np.float32(x), np.float32(np.inf))
    assert corner(0, 0) == tuple(np.float32(same))
    assert corner(1, 0) == (up(0.25), 0.5, 1.0)          # x one float up
    assert corner(2, 0) == (up(0.25), up(0.5), 1.0)      # x taken too: then y
    assert corner(3, 0) == corner(2, 0) and corner(3, 1) == corner(0, 0)  # later faces reuse each triple
    back = IO.ReadMeshFile(str(path))
    assert back.NumVertices() == mesh.NumVertices()
    assert faces_of(back) == faces_of(mesh)


# ---- round trips -------------------------------------------------------------------------------------


@pytest.mark.parametrize("name, binary_mode", [
    ("m.obj", True), ("m.off", True), ("m.ply", True), ("m.ply", False), ("m.stl", True), ("m.stl", False),
    ("m.OBJ", True), ("m.Off", True), ("m.PLY", True), ("m.STL", False),
])
def test_round_trip_keeps_faces_in_order(tmp_path, shared_meshes, name, binary_mode):
    mesh = IO.ReadMeshFile(str(shared_meshes / "cow.obj"))
    path = str(tmp_path / name)
    IO.WriteMeshFile(mesh, path, binary_mode)
    back = IO.ReadMeshFile(path)
    assert back.NumFaces() == mesh.NumFaces() and back.NumVertices() == mesh.NumVertices()
    assert faces_of(back) == renumbered_by_first_use(faces_of(mesh))
    expected = corner_positions(mesh)
    if binary_mode and not name.lower().endswith((".obj", ".off")):
        assert np.array_equal(corner_positions(back), expected.astype(np.float32).astype(np.float64))
    elif name.lower().endswith(".stl"):
        # Equal x coordinates were raised one after another by a relative 1e-9 to keep them apart.
        np.testing.assert_allclose(corner_positions(back), expected, rtol=1e-7, atol=0)
    else:
        np.testing.assert_allclose(corner_positions(back), expected, rtol=1e-9, atol=0)


def test_round_trip_renumbers_by_first_use(tmp_path):
    # Vertex 3 is used first by the only face that survives reading order: ids follow first use.
    mesh = mesh_from([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1]], [(3, 1, 2), (0, 1, 2)])
    for name in ("m.obj", "m.off", "m.ply"):
        IO.WriteMeshFile(mesh, str(tmp_path / name))
        back = IO.ReadMeshFile(str(tmp_path / name))
        assert faces_of(back) == faces_of(mesh)
        assert np.array_equal(back.Positions(), mesh.Positions())
        assert_valid(back)


@pytest.mark.parametrize("name, text", [
    ("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 1\nv 9 9 9\nf 4 2 3\nf 1 2 4\n"),
    ("m.off", "OFF\n5 2 0\n0 0 0\n1 0 0\n0 1 0\n1 1 1\n9 9 9\n3 3 1 2\n3 0 1 3\n"),
    ("m.ply", "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 2\nproperty list uchar int vertex_index\nend_header\n"
              "0 0 0\n1 0 0\n0 1 0\n1 1 1\n9 9 9\n3 3 1 2\n3 0 1 3\n"),
])
def test_positions_follow_their_vertices_when_numbered_by_first_use(tmp_path, name, text):
    # The first face names the fourth vertex first: every position must move with its vertex, and the
    # unused one goes.
    mesh = IO.ReadMeshFile(write(tmp_path / name, text))
    assert faces_of(mesh) == [(0, 1, 2), (3, 1, 0)]
    assert mesh.VertexArray().tolist() == [[1, 1, 1], [1, 0, 0], [0, 1, 0], [0, 0, 0]]


# ---- OBJ ---------------------------------------------------------------------------------------------


V4 = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"


@pytest.mark.parametrize("text, vertices, faces", [
    (V4 + "f 1 2 3 4\n", 4, [(0, 1, 2), (0, 2, 3)]),                       # fan of a quad
    (V4 + "v 2 2 0\nf 1 2 3 4 5\n", 5, [(0, 1, 2), (0, 2, 3), (0, 3, 4)]),  # pentagon
    (V4 + "f 1 1 2\n", 0, []),                                              # repeated index: no face
    (V4 + "f 2 3 4\n", 3, [(0, 1, 2)]),                                     # unused vertex dropped
    (V4 + "f 3 1 2\nf 4 3 1\n", 4, [(0, 1, 2), (3, 0, 1)]),                 # numbered by first use
    ("v 0 0 0\nv 0 0 0\nv 1 0 0\nf 1 2 3\n", 3, [(0, 1, 2)]),               # equal positions stay apart
    (V4 + "f 1/4/2 2//7 3/1\n", 3, [(0, 1, 2)]),                             # only v of v/vt/vn counts
    (V4 + "f -4 -3 -2\nv 5 5 5\nf -1 -4 1\n", 4, [(0, 1, 2), (3, 1, 0)]),   # relative indices
    ("# c\r\nv 0 0 0\r\nv 1 0 0 7 8 9\r\n\r\nvt 1 1\r\n  v\t0 1 0\r\nf 1 2 3\r\n", 3, [(0, 1, 2)]),
    ("V 0 0 0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nF 1 2 3\nf 1 2 3", 3, [(0, 1, 2)]),  # case-sensitive, no final LF
])
def test_obj_reading(tmp_path, text, vertices, faces):
    mesh = IO.ReadMeshFile(write(tmp_path / "m.obj", text))
    assert (mesh.NumVertices(), faces_of(mesh)) == (vertices, faces)


def test_obj_positions_are_the_ones_stream_extraction_reads(tmp_path):
    mesh = IO.ReadMeshFile(write(tmp_path / "m.obj", "v +1.5 -2e-3 1.0000e+000\nv .5 5. -0\nv 1e-400 3 4\nf 1 2 3\n"))
    assert np.array_equal(mesh.Positions(), [[1.5, -0.002, 1.0], [0.5, 5.0, -0.0], [0.0, 3.0, 4.0]])
    assert math.copysign(1, mesh.VPosition(1)[2]) == -1


@pytest.mark.parametrize("text, problem", [
    (V4 + "f 1 2 5\n", "face index 5 lies outside the 4 vertices read so far"),
    (V4 + "f 0 1 2\n", "face index 0"),
    (V4 + "f -5 1 2\n", "face index -5"),
    ("v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "face index 3"),   # faces are read where they stand
    (V4 + "f 1 x 3\n", "a face corner needs a vertex index"),
    (V4 + "f 1 /2 3\n", "a face corner needs a vertex index"),
    ("v 0 0\nf 1 1 1\n", "a vertex needs three numbers"),
    ("v 0 0 zero\n", "a vertex needs three numbers"),
])
def test_obj_malformed(tmp_path, text, problem):
    path = write(tmp_path / "bad.obj", text)
    with pytest.raises(RuntimeError, match="Malformed OBJ file") as error:
        IO.ReadMeshFile(path)
    assert path in str(error.value) and problem in str(error.value) and "line " in str(error.value)


# ---- OFF ---------------------------------------------------------------------------------------------


CUBE_OFF = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n"


@pytest.mark.parametrize("text, faces", [
    ("OFF\n4 1 0\n" + CUBE_OFF + "4 0 1 2 3\n", [(0, 1, 2), (0, 2, 3)]),
    ("OFF \r\n4 1 0\r\n\r\n" + CUBE_OFF.replace("\n", "\r\n") + "3 0 1 2\r\n", [(0, 1, 2)]),  # CRLF, blanks
    ("OFF 4 2 5\n" + CUBE_OFF + "3 0 1 2 255 0 0 1\n3 0 2 3 0.5 0.5\n", [(0, 1, 2), (0, 2, 3)]),  # colours
    ("OFF # cube\n# counts:\n4 1 0 # edges ignored\n" + CUBE_OFF + "# face\n3 2 1 0 # last\n", [(0, 1, 2)]),
    ("OFF\n4 2 0\n" + CUBE_OFF + "3 0 0 1\n2 0 1\n", []),                   # repeated index, a 2-gon
    ("OFF\n4 1 0\n0 0 0 1 0 0\n1 1 0 0 1 0\n3\n0 1 3", [(0, 1, 2)]),        # vertices are a stream
])
def test_off_reading(tmp_path, text, faces):
    assert faces_of(IO.ReadMeshFile(write(tmp_path / "m.off", text))) == faces


# Geomview's header family. Per-vertex extras follow x, y and z on the vertex's line: normals (N),
# colours of three or four numbers (C), texture coordinates (ST).
OFF_QUAD = [(0, 1, 2), (0, 2, 3)]


@pytest.mark.parametrize("text", [
    "\n  \n# exported by a tool\n\nOFF\n4 2 0\n" + CUBE_OFF + "3 0 1 2\n3 0 2 3\n",     # lines before it
    " OFF\n4 2 0\n" + CUBE_OFF + "3 0 1 2\n3 0 2 3\n",
    "OFF4 2 0\n" + CUBE_OFF + "3 0 1 2\n3 0 2 3\n",                                      # counts glued
    "OFF#c\n4 1 0\n" + CUBE_OFF + "4 0 1 2 3\n",
    "COFF\n4 1 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n1 1 0 0 0 255 255\n0 1 0 9 9 9 9\n4 0 1 2 3\n",
    "COFF 4 1 0\n0 0 0 1 0 0\n1 0 0 0 1 0\n1 1 0 0 0 1\n0 1 0 .5 .5 .5\n4 0 1 2 3 1 0 0\n",  # RGB
    "NOFF\n4 1 0\n0 0 0 0 0 1\n1 0 0 0 0 1\n1 1 0 0 0 1\n0 1 0 0 0 1\n4 0 1 2 3\n",
    "CNOFF\n4 1 0\n0 0 0 0 0 1 1 0 0 1\n1 0 0 0 0 1 1 0 0 1\n1 1 0 0 0 1 1 0 0 1\n0 1 0 0 0 1 1 0 0 1\n4 0 1 2 3\n",
    "STOFF\n4 1 0\n0 0 0 0 0\n1 0 0 1 0\n1 1 0 1 1\n0 1 0 0 1\n4 0 1 2 3\n",
    "STCNOFF 4 1 0\n" + "".join("%s 0 0 1 .1 .2 .3 1 .5 .5 # v\n" % r for r in CUBE_OFF.splitlines()) + "4 0 1 2 3\n",
    "\ufeffOFF\n4 2 0\n" + CUBE_OFF + "3 0 1 2\n3 0 2 3\n",                             # UTF-8 mark
], ids=["blank lines and comments", "indented", "glued counts", "glued comment", "COFF rgba", "COFF rgb",
        "NOFF", "CNOFF", "STOFF", "STCNOFF", "utf-8 mark"])
def test_off_header_variants(tmp_path, text):
    mesh = IO.ReadMeshFile(write(tmp_path / "m.off", text))
    assert faces_of(mesh) == OFF_QUAD
    assert np.array_equal(mesh.Positions(), QUAD)


@pytest.mark.parametrize("text, line, problem, quoted", [
    ("off\n3 1 0\n", 1, "the header is not OFF or one of its variants", '"off"'),
    ("\n3 1 0\n", 2, "the header is not OFF or one of its variants", '"3 1 0"'),
    ("COFFEE\n3 1 0\n", 1, "the header is not OFF or one of its variants", '"COFFEE"'),
    ("NCOFF\n3 1 0\n", 1, "the header is not OFF or one of its variants", '"NCOFF"'),
    ("# only a comment\n", 2, "the file holds no OFF header", "at the end of the file"),
    ("", 1, "the file holds no OFF header", "at the end of the file"),
    ("4OFF\n3 1 0\n", 1, "4OFF headers (vertices of four or more dimensions) are not supported", '"4OFF"'),
    ("# four\nC4OFF 3 1 0\n", 2, "4OFF headers (vertices of four or more dimensions) are not supported", '"C4OFF 3 1 0"'),
    ("nOFF\n4\n3 1 0\n", 1, "nOFF headers (vertices of four or more dimensions) are not supported", '"nOFF"'),
    ("4nOFF\n4\n3 1 0\n", 1, "4nOFF headers (vertices of four or more dimensions) are not supported", '"4nOFF"'),
    ("OFF BINARY\n\0\0\0\4", 1, "binary OFF is not supported", '"OFF BINARY"'),
    ("OFF\n4 1 0\n" + CUBE_OFF + "3 0 1 4  # last\n", 7, "face index 4 lies outside the 4 vertices",
     '"3 0 1 4  # last"'),
    ("OFF\r\n4 1 0\r\n0 0 0\r\n1 0 0\r\n1 x 0\r\n", 5, "a vertex needs three numbers", '"1 x 0"'),
    ("OFF\r4 1 0\r" + CUBE_OFF.replace("\n", "\r"), 7, "expected a face's corner count", "at the end of the file"),
    ("OFF\n1 0 0\n" + "1" * 100 + "x 0 0\n", 3, "a vertex needs three numbers", '"' + "1" * 80 + '..."'),
    (b"OFF\n1 0 0\n\x01\xff 0 0 0 0\n", 3, "a vertex needs three numbers", '"\\x01\\xff 0 0 0 0"'),
])
def test_off_refusals_quote_the_line(tmp_path, text, line, problem, quoted):
    path = write(tmp_path / "m.off", text)
    with pytest.raises(RuntimeError) as error:
        IO.ReadMeshFile(path)
    assert str(error.value) == "Invalid OFF file format: %s: line %d: %s: %s" % (path, line, problem, quoted)


@pytest.mark.parametrize("text, error, message", [
    ("OFF\n-1 0 0\n", ValueError, NEGATIVE_COUNT),
    ("OFF\n4 1 0\n" + CUBE_OFF + "-3 0 1 2\n", ValueError, NEGATIVE_COUNT),
    ("OFF\n4 -1 0\n" + CUBE_OFF, RuntimeError, "negative face count"),
    ("OFF\n2000000000 1 0\n0 0 0\n", RuntimeError, "vertex count 2000000000 is larger than the 7 bytes"),
    ("OFF\n353535235358 1 0\n0 0 0\n", RuntimeError, "vertex count 353535235358 is larger than the 7 bytes"),
    ("OFF\n1 900000000000 0\n0 0 0\n", RuntimeError, "face count 900000000000 is larger than the 7 bytes"),
    ("OFF BINARY\n" + "\0\0\0\x04", RuntimeError, "line 1: binary OFF is not supported"),
    ("OFF binary\n4 1 0\n", RuntimeError, "binary OFF is not supported"),
    ("OFF\n4 1 0\n" + CUBE_OFF + "3 0 1 4\n", RuntimeError, "face index 4 lies outside the 4 vertices"),
    ("OFF\n4 1 0\n" + CUBE_OFF + "3 0 -1 2\n", RuntimeError, "face index -1"),
    ("OFF\n4 2 0\n" + CUBE_OFF + "3 0 1 2\n", RuntimeError, "expected a face's corner count"),
    ("OFF\n4 1 0\n" + CUBE_OFF + "3 0 1\n", RuntimeError, "expected a face's vertex index"),
    ("OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1\n", RuntimeError, "a vertex needs three numbers"),
    ("OFF\n4 1\n", RuntimeError, "expected the edge count"),
])
def test_off_malformed(tmp_path, text, error, message):
    with pytest.raises(error, match=message):
        IO.ReadMeshFile(write(tmp_path / "bad.off", text))


# ---- PLY ---------------------------------------------------------------------------------------------


def ply(fmt, header_lines, body):
    head = "ply\nformat %s 1.0\n%s\nend_header\n" % (fmt, "\n".join(header_lines))
    return head.encode() + (body.encode() if isinstance(body, str) else body)


XYZ = ["element vertex 4", "property float x", "property float y", "property float z"]
FACE = ["element face 2", "property list uchar int vertex_index"]
QUAD = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]


@pytest.mark.parametrize("order", [">", "<"])
def test_binary_ply_with_other_types_and_extra_properties(tmp_path, order):
    fmt = "binary_big_endian" if order == ">" else "binary_little_endian"
    header = ["comment binary_big_endian in a comment changes nothing",
              "element material 2", "property list uchar int ids", "property double shine",
              "element vertex 4", "property uint8 red", "property float64 x", "property int16 y",
              "property float32 confidence", "property double z",
              "element face 2", "property int flags_before", "property list ushort uint vertex_indices",
              "property uchar red",
              "element edge 1", "property list uchar int vertex_index"]
    body = struct.pack(order + "B2id", 2, 7, 8, 0.5) + struct.pack(order + "B0id", 0, 1.5)
    for x, y, z in [[0.5, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, -2]]:
        body += struct.pack(order + "Bdhfd", 9, x, y, 0.25, z)
    body += struct.pack(order + "iH4IB", -1, 4, 0, 1, 2, 3, 255) + struct.pack(order + "iH3IB", 0, 3, 3, 1, 0, 1)
    body += b"whatever follows the needed elements"
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", ply(fmt, header, body)))
    assert faces_of(mesh) == [(0, 1, 2), (0, 2, 3), (3, 1, 0)]
    assert np.array_equal(mesh.Positions(), [[0.5, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, -2]])


def test_comment_mentioning_big_endian_keeps_little_endian(tmp_path):
    body = b"".join(struct.pack("<3f", *p) for p in QUAD) + struct.pack("<B3iB3i", 3, 0, 1, 2, 3, 0, 2, 3)
    path = write(tmp_path / "m.ply", ply("binary_little_endian", ["comment binary_big_endian"] + XYZ + FACE, body))
    assert np.array_equal(IO.ReadMeshFile(path).Positions(), QUAD)


# Seven vertices; the quad (2, 1, 4, 3) is convex in that order, so it keeps its fan.
ORDER_POINTS = [[-1, 0, 0], [1, 0, 0], [0, 0, 0], [0, 1, 0], [1, 1, 0], [2, 2, 1], [3, 2, 0]]


@pytest.mark.parametrize("polygons", [
    [(0, 1, 2), (2, 1, 3), (3, 1, 4)],             # in order of first use
    [(2, 1, 0), (2, 1, 3)],                        # out of order from the first corner
    [(0, 1, 2), (2, 1, 4), (4, 1, 3)],             # out of order in a later triangle
    [(0, 1, 2), (2, 1, 4, 3), (3, 4, 5)],          # a quad names 4 before 3, triangles around it in order
    [(0, 1, 2), (2, 3, 4, 1), (6, 5, 4)],          # a quad in order, then a triangle naming 6 before 5
    [(0, 0, 5), (0, 1, 2), (2, 1, 3)],             # a dropped triangle names no vertex
])
def test_binary_ply_numbers_vertices_by_first_use_whatever_the_records(tmp_path, polygons):
    # Plain triangles and other records take different paths through the reader; the numbering by
    # first use must not depend on which path a corner took.
    body = b"".join(struct.pack("<3f", *p) for p in ORDER_POINTS)
    body += b"".join(struct.pack("<B%di" % len(f), len(f), *f) for f in polygons)
    header = ["element vertex 7", "property float x", "property float y", "property float z",
              "element face %d" % len(polygons), "property list uchar int vertex_index"]
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", ply("binary_little_endian", header, body)))
    triangles = [(f[0], f[k], f[k + 1]) for f in polygons for k in range(1, len(f) - 1) if len(set(f)) == len(f)]
    assert faces_of(mesh) == renumbered_by_first_use(triangles)
    expected = np.array(ORDER_POINTS, dtype=np.float64)[np.array(triangles)]
    assert np.array_equal(corner_positions(mesh), expected)


def test_ascii_ply_records_are_lines(tmp_path):
    header = ["element vertex 4", "property list uchar float normal", "property float x", "property uchar red",
              "property float y", "property float z", "property float extra",
              "element face 3", "property uchar tag", "property list uchar int vertex_indices", "property uchar red"]
    body = ("2 0.1 0.2 0 9 0 0\n0 1 9 0 0 ignored words\n\n1 7 1 9 1 0\r\n0 0 9 1 0 5 6 7 8\n"
            "1 4 0 1 2 3 200 more than declared\n0 3 0 0 1\n\t7 3 3 2 1 0\n")
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", ply("ascii", header, body)))
    assert faces_of(mesh) == [(0, 1, 2), (0, 2, 3), (3, 2, 1)]
    assert np.array_equal(mesh.Positions(), QUAD)


def test_faces_before_vertices(tmp_path):
    header = ["element face 1", "property list uchar int vertex_index"] + XYZ
    body = "3 3 2 1\n" + "".join("%g %g %g\n" % tuple(p) for p in QUAD)
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", ply("ascii", header, body)))
    assert faces_of(mesh) == [(0, 1, 2)] and np.array_equal(mesh.Positions(), QUAD[3:0:-1])


def test_ply_with_written_blanks_reads_back(tmp_path):
    mesh = ombrix.Trimesh([[0, -10.5, 100], [1, 0, 0], [0.125, 2, 3]])
    IO.WriteMeshFile(mesh, str(tmp_path / "m.ply"), False)
    assert (tmp_path / "m.ply").read_text().splitlines()[9].startswith("    0 ")
    assert np.array_equal(IO.ReadMeshFile(str(tmp_path / "m.ply")).Positions(), mesh.Positions())


QUAD_BIN = b"".join(struct.pack("<3f", *p) for p in QUAD)


@pytest.mark.parametrize("data, error, message", [
    (b"ply\nformat binary_middle_endian 1.0\nend_header\n", RuntimeError, "^Unsupported PLY format in file: "),
    (b"ply\nelement vertex 0\nend_header\n", RuntimeError, "^Unsupported PLY format in file: "),
    (b"", RuntimeError, "^Unsupported PLY format in file: "),
    (b"ply\nformat ascii 1.0\nelement vertex 0\n", RuntimeError, "^PLY end_header is missing.$"),
    (b"ply\nformat binary_little_endian 1.0\nelement vertex 0\n", RuntimeError, "^PLY end_header is missing.$"),
    (ply("ascii", ["element vertex -1", "property float x"], ""), ValueError, NEGATIVE_COUNT),
    (ply("binary_little_endian", ["element vertex -1", "property float x"], ""), ValueError, NEGATIVE_COUNT),
    (ply("ascii", XYZ + FACE, "0 0 0\n1 0 0\n1 1 0\n0 1 0\n-3 0 1 2\n"), ValueError, NEGATIVE_COUNT),
    (ply("ascii", XYZ[:3] + FACE, "0 0\n1 0\n1 1\n0 1\n3 0 1 2\n3 0 2 3\n"), RuntimeError, "no scalar x, y and z"),
    (ply("binary_little_endian", XYZ + ["property list uchar float n"] + FACE, b"\0" * 80), RuntimeError,
     "a list property in the vertex element"),
    (ply("binary_little_endian", XYZ + FACE, QUAD_BIN[:-1]), RuntimeError, "shorter than the header announces"),
    (ply("binary_little_endian", XYZ + FACE, QUAD_BIN + struct.pack("<B3iB2i", 3, 0, 1, 2, 3, 0, 2)),
     RuntimeError, "shorter than the header announces"),
    (ply("binary_little_endian", XYZ + FACE, QUAD_BIN + struct.pack("<B3iB3i", 3, 0, 1, 2, 3, 0, 2, 4)),
     RuntimeError, "face index 4 lies outside the 4 vertices"),
    (ply("binary_little_endian", ["element vertex 2000000000"] + XYZ[1:] + FACE, QUAD_BIN), RuntimeError,
     "element vertex count 2000000000 is larger than the 48 bytes of data left can hold"),
    (ply("ascii", ["element vertex 353535235358"] + XYZ[1:] + FACE, "0 0 0\n"), RuntimeError,
     "element vertex count 353535235358 is larger than the 6 bytes of data left can hold"),
    (ply("ascii", XYZ + FACE, "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 x\n"), RuntimeError,
     "expected a face's vertex index"),
    (ply("ascii", XYZ + FACE, "0 0 0\n1 0 0\n1 1 0\n0 1 zero\n"), RuntimeError, "not a number"),
    (ply("ascii", XYZ + ["element face 1", "property int vertex_index"], "0 0 0\n" * 4 + "1\n"), RuntimeError,
     "no vertex_index list"),
    (ply("ascii", XYZ + ["property fixed16 w"] + FACE, ""), RuntimeError, "unsupported property declaration"),
])
def test_ply_malformed(tmp_path, data, error, message):
    path = write(tmp_path / "bad.ply", data)
    with pytest.raises(error, match=message):
        IO.ReadMeshFile(path)


# ---- STL ---------------------------------------------------------------------------------------------


A, B, C, D = [0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]


@pytest.mark.parametrize("triangles, vertices, faces", [
    ([[A, B, C], [B, A, D]], 4, [(0, 1, 2), (1, 0, 3)]),          # shared corners become index entries
    ([[A, A, B], [B, C, D]], 5, [(0, 1, 2), (2, 3, 4)]),          # a repeated corner gets its own vertex
    ([[A, A, A]], 3, [(0, 1, 2)]),
    ([[A, B, C], [[-0.0, 0.0, -0.0], D, B]], 4, [(0, 1, 2), (0, 3, 1)]),  # -0.0 welds with 0.0
    ([[[np.nan, 0, 0], B, C], [[np.nan, 0, 0], B, C]], 4, [(0, 1, 2), (3, 1, 2)]),  # NaN never welds
    ([], 0, []),
])
def test_stl_welding(tmp_path, triangles, vertices, faces):
    for name, data in (("b.stl", binary_stl(triangles)),
                       ("a.stl", "solid x\n" + "".join(
                           "facet normal 0 0 0\nouter loop\n" + "".join("vertex %r %r %r\n" % tuple(c) for c in t)
                           + "endloop\nendfacet\n" for t in triangles) + "endsolid x\n")):
        mesh = IO.ReadMeshFile(write(tmp_path / name, data))
        assert (mesh.NumVertices(), faces_of(mesh)) == (vertices, faces), name


@pytest.mark.parametrize("form", ["binary", "ascii"])
@pytest.mark.parametrize("corner, vertices_per_facet, extra", [
    ([np.nan] * 3, 3, 0),                   # NaN equals nothing: every corner is a vertex of its own
    ([np.nan, 1.0, 2.0], 3, 0),
    ([1.0, 2.0, 3.0], 2, 1),                # one shared vertex, the two repeats of each facet apart
])
def test_stl_of_one_repeated_corner(tmp_path, form, corner, vertices_per_facet, extra):
    n = 3000
    triangles = [[corner] * 3] * n
    if form == "binary":
        data = binary_stl(triangles)
    else:
        facet = "facet normal 0 0 0\nouter loop\n" + "vertex %r %r %r\n" % tuple(corner) * 3 + "endloop\nendfacet\n"
        data = "solid x\n" + facet * n + "endsolid x\n"
    mesh = IO.ReadMeshFile(write(tmp_path / "m.stl", data))
    assert (mesh.NumFaces(), mesh.NumVertices()) == (n, vertices_per_facet * n + extra)
    positions = np.array(mesh.Positions())
    assert np.array_equal(np.isnan(positions), np.isnan(np.broadcast_to(corner, positions.shape)))
    IO.WriteMeshFile(mesh, str(tmp_path / "back.stl"))      # and the writer keeps them apart
    back = IO.ReadMeshFile(str(tmp_path / "back.stl"))
    assert (back.NumVertices(), faces_of(back)) == (mesh.NumVertices(), faces_of(mesh))


def test_ascii_stl_facets_and_keywords(tmp_path):
    text = ("SOLID upper\n  FACET NORMAL 0 0 1\n OUTER LOOP\n  VERTEX 0 0 0\n\n  Vertex 1 0 0\n"
            "  vertex 0 1 0\n  vertex 9 9 9\n ENDLOOP\n EndFacet\n"   # four corners: the first three count
            "facet normal 0 0 1\n vertex 5 5 5\n vertex 6 6 6\nendfacet\n"  # two corners: nothing
            "endsolid\nsolid second\nfacet normal 0 0 1\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendfacet\n"
            "vertex 7 7 7\n")                                          # an incomplete tail is dropped
    mesh = IO.ReadMeshFile(write(tmp_path / "m.stl", text))
    assert (mesh.NumVertices(), faces_of(mesh)) == (4, [(0, 1, 2), (1, 3, 2)])


@pytest.mark.parametrize("data, faces", [
    (binary_stl([[A, B, C]], header=b"solid but binary"), 1),              # size fits the count: binary
    (binary_stl([[A, B, C]], header=b"SoLiD mixed case") + b"\0", 0),       # size does not fit: ASCII
    (binary_stl([[A, B, C]]) + b"trailing bytes", 1),                       # no "solid": binary
    (b"solid tiny\nendsolid\n", 0),                                         # below 84 bytes
    (b"solid t\nfacet\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n" + b"\n" * 200, 1),
])
def test_stl_detection(tmp_path, data, faces):
    assert IO.ReadMeshFile(write(tmp_path / "m.stl", data)).NumFaces() == faces


@pytest.mark.parametrize("data, error, message", [
    (binary_stl([[A, B, C]] * 2)[:-1], RuntimeError, "2 facets need 184 bytes, the file has 183"),
    (binary_stl([], count=2000000000), RuntimeError, "facets need"),
    (b"tiny", RuntimeError, "needs at least 84 bytes"),
    (b"", RuntimeError, "needs at least 84 bytes"),
    (binary_stl([], count=-1), ValueError, NEGATIVE_COUNT),
    (binary_stl([], count=0x30000000), ValueError, NEGATIVE_COUNT),   # 3n wraps negative in 32 bits
    (b"solid s\nfacet normal 0 0 1\nvertex 0 0 nope\n", RuntimeError, "line 3: a vertex needs three numbers"),
])
def test_stl_malformed(tmp_path, data, error, message):
    with pytest.raises(error, match=message):
        IO.ReadMeshFile(write(tmp_path / "bad.stl", data))


# ---- polygons that are not convex ---------------------------------------------------------------------


def polygon_file(ext, points, polygons):
    """The text of an OBJ, OFF or ASCII PLY file with these points and polygons (0-based indices)."""
    rows = ["%r %r %r" % tuple(map(float, p)) for p in points]
    if ext == "obj":
        return "".join("v %s\n" % r for r in rows) + "".join(
            "f %s\n" % " ".join(str(i + 1) for i in poly) for poly in polygons)
    faces = ["%d %s" % (len(poly), " ".join(map(str, poly))) for poly in polygons]
    if ext == "off":
        return "OFF\n%d %d 0\n" % (len(points), len(polygons)) + "".join(r + "\n" for r in rows + faces)
    return ply("ascii", ["element vertex %d" % len(points)] + XYZ[1:] + ["element face %d" % len(polygons),
               "property list uchar int vertex_index"], "".join(r + "\n" for r in rows + faces)).decode()


def turned(points, scale=1.0):
    """Points of the xy-plane turned to face (1, 2, 3) and moved off the origin, then scaled."""
    axis = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    z = np.array([0.0, 0.0, 1.0])
    v, c = np.cross(z, axis), z @ axis
    k = np.array([[0, -v[2], v[1]], [v[2], 0, -v[0]], [-v[1], v[0], 0]])
    rotation = np.eye(3) + k + k @ k / (1 + c)
    return [(rotation @ np.asarray(p, dtype=float) + [5.0, -3.0, 2.0]) * scale for p in points], axis


def assert_covers_once(mesh, area, normal, corners, scale=1.0):
    """The triangles cover the polygon once: n - 2 of them, none facing against the polygon (corners
    in a row may give a sliver, the turned points being rounded), adding up to its area, no triangle
    naming a vertex twice."""
    faces = faces_of(mesh)
    assert len(faces) == corners - 2 and all(len(set(f)) == 3 for f in faces)
    p = corner_positions(mesh) / scale
    cross = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    assert np.all(cross @ normal > -1e-12 * np.abs(cross).max())
    np.testing.assert_allclose(0.5 * np.linalg.norm(cross, axis=1).sum(), area, rtol=1e-9)


C_SHAPE = [[3, 0, 0], [3, 1, 0], [1, 1, 0], [1, 2, 0], [3, 2, 0], [3, 3, 0], [0, 3, 0], [0, 0, 0]]  # area 7
# A square with a square hole, joined by a bridge walked both ways: corners 0 and 4 repeat.
KEYHOLE = [[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0], [1, 1, 0], [1, 3, 0], [3, 3, 0], [3, 1, 0]]  # area 12
KEYHOLE_RING = [0, 1, 2, 3, 0, 4, 5, 6, 7, 4]
# A comb of five teeth: many reflex corners, the fan from the first corner folds over three teeth.
COMB = [[0, 0, 0], [9, 0, 0], [9, 3, 0], [8, 3, 0], [8, 1, 0], [7, 1, 0], [7, 3, 0], [6, 3, 0], [6, 1, 0],
        [5, 1, 0], [5, 3, 0], [4, 3, 0], [4, 1, 0], [3, 1, 0], [3, 3, 0], [2, 3, 0], [2, 1, 0], [1, 1, 0],
        [1, 3, 0], [0, 3, 0]]  # area 9 + 5 * 2 = 19


@pytest.mark.parametrize("ext", ["obj", "off", "ply"])
@pytest.mark.parametrize("scale", [1.0, 1e-200, 1e200])
@pytest.mark.parametrize("points, ring, area", [
    (C_SHAPE, list(range(8)), 7.0),
    (KEYHOLE, KEYHOLE_RING, 12.0),
    (COMB, list(range(20)), 19.0),
    (COMB, list(range(7, 20)) + list(range(7)), 19.0),
], ids=["C", "keyhole", "comb", "comb from a tooth"])
def test_polygons_that_are_not_convex_are_split_in_their_plane(tmp_path, ext, scale, points, ring, area):
    placed, normal = turned(points, scale)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mesh = IO.ReadMeshFile(write(tmp_path / ("m." + ext), polygon_file(ext, placed, [ring])))
    assert_covers_once(mesh, area, normal, len(ring), scale)
    assert mesh.NumVertices() == len(points)
    assert_valid(mesh)


@pytest.mark.parametrize("ext", ["obj", "off", "ply"])
@pytest.mark.parametrize("points", [
    [[0, 0, 0], [2, 0, 0], [2, 1, 0], [1, 1, 0], [1, 2, 0], [0, 2, 0]],                   # L seen from its foot
    [[0, 0, 0], [1, 0, 0], [2, 0, 0], [2, 1, 0], [2, 2, 0], [0, 2, 0]],                   # straight corners
    [[np.cos(t), np.sin(t), 0.1 * np.cos(3 * t)] for t in np.linspace(0, 2 * np.pi, 9)[:-1]],  # not plane
    [[11.424191, 227.114120, 46.411819], [11.773045, 227.911987, 46.302418],               # a concave quad
     [11.707062, 227.626556, 46.342155], [11.417070, 226.885300, 46.168762]],             # of a real model
], ids=["L", "straight", "wavy octagon", "dart"])
def test_polygons_whose_fan_is_proper_keep_it(tmp_path, ext, points):
    # Convex polygons, and any whose fan from the first corner covers it once, read as they always did.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mesh = IO.ReadMeshFile(write(tmp_path / ("m." + ext), polygon_file(ext, points, [range(len(points))])))
    assert faces_of(mesh) == [(0, k, k + 1) for k in range(1, len(points) - 1)]


@pytest.mark.parametrize("ext", ["obj", "off", "ply"])
@pytest.mark.parametrize("points", [
    [[np.nan] * 3] * 5,                                        # nothing to judge by
    [[np.nan, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 2, 0]],
    [[1.5, 2.5, -1.0]] * 5,                                    # all at one place
    [[k, 2 * k, 3 * k] for k in (0, 3, 1, 4, 2)],              # all on one line, back and forth
    [[1e308, 0, 0], [-1e308, 0, 0], [0, 1e308, 0], [0, -1e308, 0], [1e308, 1e308, 0]],  # differences overflow
])
def test_polygons_without_a_plane_keep_their_fan_silently(tmp_path, ext, points):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mesh = IO.ReadMeshFile(write(tmp_path / ("m." + ext), polygon_file(ext, points, [range(5)])))
    assert faces_of(mesh) == [(0, 1, 2), (0, 2, 3), (0, 3, 4)]


@pytest.mark.parametrize("ext", ["obj", "off", "ply"])
@pytest.mark.parametrize("points, ring", [
    ([[0, 0, 0], [1, 1, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2, 3]),                        # a bow tie
    ([[np.cos(t), np.sin(t), 0] for t in np.arange(5) * 4 * np.pi / 5], [0, 1, 2, 3, 4]),   # a pentagram
])
def test_polygons_that_cross_themselves_stay_fans_with_a_warning(tmp_path, ext, points, ring):
    # Followed by a square that splits well: the warning counts only the crossing polygon.
    square = [[5, 0, 0], [6, 0, 0], [6, 1, 0], [5, 1, 0]]
    n = len(points)
    text = polygon_file(ext, points + square, [ring, [n, n + 1, n + 2, n + 3]])
    path = write(tmp_path / ("m." + ext), text)
    with pytest.warns(RuntimeWarning, match=r"^%s file .*: 1 polygon is not convex .* split as a fan .*\(the first at "
                      % ext.upper()) as caught:
        mesh = IO.ReadMeshFile(path)
    assert len(caught) == 1
    assert faces_of(mesh) == [(0, k, k + 1) for k in range(1, len(ring) - 1)] + [(n, n + 1, n + 2), (n, n + 2, n + 3)]


def test_polygon_fallback_names_the_first_place(tmp_path):
    bowtie = "v 0 0 0\nv 1 1 0\nv 1 0 0\nv 0 1 0\n"
    with pytest.warns(RuntimeWarning, match=r"2 polygons are not convex .*\(the first at line 6\)$"):
        IO.ReadMeshFile(write(tmp_path / "m.obj", bowtie + "f 1 2 3\nf 1 2 3 4\nf 4 3 2 1\n"))
    data = ply("binary_little_endian", ["element vertex 4"] + XYZ[1:] + ["element face 2",
               "property list uchar int vertex_index"],
               b"".join(struct.pack("<3f", *p) for p in [[0, 0, 0], [1, 1, 0], [1, 0, 0], [0, 1, 0]])
               + struct.pack("<B3iB4i", 3, 0, 1, 2, 4, 0, 1, 2, 3))
    with pytest.warns(RuntimeWarning, match=r"1 polygon is not convex .*\(the first at face 1\)$"):
        IO.ReadMeshFile(write(tmp_path / "m.ply", data))


def test_ply_faces_before_vertices_are_split_too(tmp_path):
    header = ["element face 2", "property list uchar int vertex_index"] + ["element vertex 8"] + XYZ[1:]
    body = "8 0 1 2 3 4 5 6 7\n3 0 1 2\n" + "".join("%g %g %g\n" % tuple(p) for p in C_SHAPE)
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", ply("ascii", header, body)))
    assert mesh.NumFaces() == 7
    cross = np.cross(*(corner_positions(mesh)[:, k] - corner_positions(mesh)[:, 0] for k in (1, 2)))
    assert np.all(cross[:, 2] > 0) and 0.5 * cross[:6, 2].sum() == 7.0
    assert np.array_equal(corner_positions(mesh)[6], C_SHAPE[:3])   # the records keep their order


# ---- text encodings and line ends ----------------------------------------------------------------------

# One quad as two triangles in every text format, with a comment or name outside ASCII (a surrogate
# pair in UTF-16 too).
QUAD_TEXTS = {
    "obj": "# pièce 😀\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n",
    "off": "OFF # pièce 😀\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n",
    "ply": "ply\nformat ascii 1.0\ncomment pièce 😀\nelement vertex 4\nproperty float x\nproperty float y\n"
           "property float z\nelement face 2\nproperty list uchar int vertex_index\nend_header\n"
           "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n",
    "stl": "solid pièce 😀\n" + "".join(
        "facet normal 0 0 1\nouter loop\n" + "".join("vertex %g %g %g\n" % tuple(QUAD[k]) for k in t)
        + "endloop\nendfacet\n" for t in [(0, 1, 2), (0, 2, 3)]) + "endsolid\n",
}
ENCODINGS = {
    "ascii": lambda text: text.encode(),
    "utf-8 mark": lambda text: text.encode("utf-8-sig"),
    "utf-16 le": lambda text: b"\xff\xfe" + text.encode("utf-16-le"),
    "utf-16 be": lambda text: b"\xfe\xff" + text.encode("utf-16-be"),
}


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
@pytest.mark.parametrize("ext", sorted(QUAD_TEXTS))
def test_text_encodings_and_line_ends(tmp_path, ext, encoding, line_end):
    data = ENCODINGS[encoding](QUAD_TEXTS[ext].replace("\n", line_end))
    mesh = IO.ReadMeshFile(write(tmp_path / ("m." + ext), data))
    assert faces_of(mesh) == [(0, 1, 2), (0, 2, 3)]
    assert np.array_equal(mesh.Positions(), QUAD)


@pytest.mark.parametrize("ext", sorted(QUAD_TEXTS))
@pytest.mark.parametrize("data, message", [
    (lambda text: b"\xff\xfe\0\0" + text.encode("utf-32-le"), "UTF-32 text is not supported"),
    (lambda text: b"\x00\x00\xfe\xff" + text.encode("utf-32-be"), "UTF-32 text is not supported"),
    (lambda text: b"\xff\xfe" + text.encode("utf-16-le") + b"\n", "UTF-16 little-endian text ends in half"),
    (lambda text: b"\xfe\xff" + text.encode("utf-16-be") + b"\xdc\x00", "UTF-16 big-endian text has a lone low"),
    (lambda text: b"\xff\xfe" + text.encode("utf-16-le") + b"\x00\xd8", "UTF-16 little-endian text has a lone high"),
], ids=["utf-32 le", "utf-32 be", "odd length", "low surrogate", "high surrogate"])
def test_other_encodings_are_refused_by_name(tmp_path, ext, data, message):
    path = write(tmp_path / ("m." + ext), data(QUAD_TEXTS[ext]))
    with pytest.raises(RuntimeError, match=message):
        IO.ReadMeshFile(path)


def test_utf16_ply_header_with_a_binary_body_is_refused(tmp_path):
    header = "ply\nformat binary_little_endian 1.0\n" + "\n".join(XYZ + FACE) + "\nend_header\n"
    data = b"\xff\xfe" + header.encode("utf-16-le") + QUAD_BIN + struct.pack("<B3iB3i", 3, 0, 1, 2, 3, 0, 2, 3)
    with pytest.raises(RuntimeError, match="UTF-16 header announces a binary body"):
        IO.ReadMeshFile(write(tmp_path / "m.ply", data))


@pytest.mark.parametrize("header", [b"\xef\xbb\xbfsolid binary", b"\xff\xfes\0o\0l\0i\0d\0"])
def test_binary_stl_whose_header_looks_like_marked_text_stays_binary(tmp_path, header):
    # The size fits the facet count: binary, whatever the header spells.
    mesh = IO.ReadMeshFile(write(tmp_path / "m.stl", binary_stl([[A, B, C]], header=header)))
    assert faces_of(mesh) == [(0, 1, 2)]


def test_a_stray_carriage_return_in_lf_lines_stays_white_space(tmp_path):
    # The first line ends in LF: the file is read as it always was, CR inside a line being a blank.
    mesh = IO.ReadMeshFile(write(tmp_path / "m.obj", "v 0 0 0\nv 1\r0 0\nv 0 1 0\nf 1 2 3\r\n"))
    assert faces_of(mesh) == [(0, 1, 2)] and mesh.VPosition(1)[0] == 1


# ---- dispatch ----------------------------------------------------------------------------------------


def test_dispatch_errors_and_their_order(tmp_path, monkeypatch, small):
    monkeypatch.chdir(tmp_path)  # relative names: no period of the temporary folder gets in the way
    missing = "nofile"
    with pytest.raises(RuntimeError, match="^Could not open file for reading: " + missing + "$"):
        IO.ReadMeshFile(missing)                       # opening is checked before the extension
    for path, extension in [("meshfile", None), ("mesh.", ""), ("mesh.xyz", "xyz"), ("m.tar.GZ", "gz"),
                            ("dir.d/meshfile", "d/meshfile")]:
        target = tmp_path / path
        target.parent.mkdir(exist_ok=True)
        path = str(target.relative_to(tmp_path))
        target.write_bytes(b"keep me")
        message = "No file extension found" if extension is None else "Unsupported file format: " + extension
        with pytest.raises(RuntimeError, match="^" + message + "$"):
            IO.WriteMeshFile(small, path)
        assert target.read_bytes() == b"keep me"       # a refused write leaves the file alone
        with pytest.raises(RuntimeError, match="^" + message + "$"):
            IO.ReadMeshFile(path)
    with pytest.raises(RuntimeError, match="^No file extension found$"):
        IO.WriteMeshFile(small, "never_created")
    with pytest.raises(RuntimeError, match="^Unsupported file format: xyz$"):
        IO.WriteMeshFile(small, "x.xyz")
    assert not os.path.exists("never_created") and not os.path.exists("x.xyz")
    with pytest.raises(RuntimeError, match="^Could not open file for writing: missing_dir/m.obj$"):
        IO.WriteMeshFile(small, "missing_dir/m.obj")
    with pytest.raises(RuntimeError, match="^Could not open file for reading: dir.d$"):
        IO.ReadMeshFile("dir.d")



@pytest.mark.parametrize("missing", ["nofile.obj", "no/such/folder/m.stl", "gone"])
def test_a_missing_file_is_file_not_found_and_still_a_runtime_error(tmp_path, monkeypatch, missing):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dangling.ply").symlink_to(tmp_path / "nothing.ply")
    for path in (missing, Path(missing), missing.encode(), "dangling.ply"):
        with pytest.raises(FileNotFoundError) as caught:
            IO.ReadMeshFile(path)
        assert isinstance(caught.value, RuntimeError) and isinstance(caught.value, ombrix.MeshFileNotFoundError)
        assert str(caught.value) == "Could not open file for reading: " + os.fsdecode(path)
        assert caught.value.errno == errno.ENOENT
    (tmp_path / "present.obj").write_bytes(b"\0\0")  # there but unreadable as text: not "not found"
    os.chmod(tmp_path / "present.obj", 0)
    if not os.access(tmp_path / "present.obj", os.R_OK):  # root reads it anyway
        with pytest.raises(RuntimeError) as caught:
            IO.ReadMeshFile("present.obj")
        assert not isinstance(caught.value, FileNotFoundError)

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported(tmp_path, small):
    path = tmp_path / "full.ply"
    path.symlink_to("/dev/full")
    with pytest.raises(RuntimeError, match="^Could not write file: " + str(path) + "$"):
        IO.WriteMeshFile(small, str(path))


def test_python_signatures():
    assert IO.ReadMeshFile.__doc__.splitlines()[0] == "ReadMeshFile(filepath: str) -> ombrix.Trimesh"
    assert "Read a mesh file and return a Trimesh object" in IO.ReadMeshFile.__doc__
    assert IO.WriteMeshFile.__doc__.splitlines()[0] == (
        "WriteMeshFile(mesh: ombrix.Trimesh, filepath: str, binary_mode: bool = True) -> None")
    assert "Write a Trimesh object to a mesh file" in IO.WriteMeshFile.__doc__
    with pytest.raises(TypeError, match="No constructor defined"):
        IO()


# ---- the shared corpus ---------------------------------------------------------------------------------

# file -> (triangles, vertices after reading or None); STL vertices are the welded counts.
CORPUS = {
    "armadillo_86k.obj": (86482, 43243), "beast_polygons_uv.obj": (64618, None), "bunny_stanford.obj": (69451, 34834),
    "cow.obj": (5804, 2903), "cow_viewpoint_groups_quads.obj": (5804, 2903), "cube_vertex_colors.obj": (12, 8),
    "degenerated_duplicate_faces.obj": (24, 7), "fandisk.obj": (12946, 6475),
    "greek_helmet_quads_crlf.obj": (9608, None), "moebius_nonorientable.obj": (448, 280),
    "nefertiti_100k.obj": (99938, 49971), "negative_indices_cube.obj": (12, 8),
    "nonmanifold_edges_triple_vierbein.obj": (108, 75), "nonmanifold_test_nm.obj": (170, 114 - 17),
    "nonmanifold_vertex_hourglass.obj": (40, 23), "ogre_124k.obj": (124008, None),
    "plane_with_holes.obj": (16747, None), "platonic_shelf_components.obj": (80, 50),
    "quadknot_quads_crlf.obj": (2880, 1440), "self_intersecting.obj": (17160, 8582),
    "spot_quadrangulated_uv.obj": (5856, 2930), "spot_triangulated_uv.obj": (5856, 2930),
    "suzanne_quads_normals.obj": (968, 507), "sword_quad_dominant.obj": (44582, None),
    "teapot_newell.obj": (6320, None), "texturedknot_relative_indices.obj": (2880, 1440),
    "trumpet_ngons.obj": (23696, None),
    "camelhead_crlf_open.off": (22704, 11381), "cow_nonzero_edgecount.off": (5520, 2762),
    "cube_comments_colors.off": (12, 8), "elephant_crlf_blankline.off": (40022, 20007),
    "fandisk_quads.off": (1528, 766), "genus3_three_handles.off": (7200, 3596), "halftunnel_open_quads.off": (1568, 831),
    "rocker_arm.off": (20088, 10044),
    "airplane_double_rgba_quality.ply": (10796, 7017 - 1617), "bunny10k_flags.ply": (9999, 6164 - 1113),
    "bunny_zipper_ascii.ply": (69451, 35947 - 1113), "bunny_zipper_res2_ascii.ply": (16301, 8171 - 25),
    "cycloidal_vertex_face_rgba.ply": (43368, None), "empty_zero_counts.ply": (0, 0),
    "fuze_ascii_texcoord_malformed.ply": (1000, None), "horse_binary_be_colors.ply": (96966, 48485),
    "horse_binary_le_normals.ply": (96966, 48485), "many_small_holes.ply": (3524, None),
    "non_manifold_hole.ply": (755, None), "screwdriver_binary_be.ply": (13574, None),
    "stratocaster_ascii_crlf.ply": (8660, None), "turbineblade_200k.ply": (199034, None),
    "two_boxes_double_list_int.ply": (708, 486),
    "tray_bottom_ascii_crlf.STL": (4520, 2216), "multibody_two_solids_ascii.stl": (32, 20),
    "sphere_with_hole_ascii.stl": (285, 146), "torus_binary_solid_header.STL": (8700, 4350),
    "idler_riser_binary_solid_header.stl": (1572, 803), "gebco_binary_color_header.stl": (4998, 2523),
    "xyz_cube_stlb_color.stl": (260, 132), "bunny_binary.stl": (69451, 34834), "counter_83k_binary.stl": (83750, 41837),
    "gears_ascii_openscad.stl": (19426, 9723), "soup_100_triangles.stl": (100, 300),
    "shared_edge_nonmanifold.stl": (24, 14), "teapot_blender.stl": (894, 480),
    "thingi10k_1514499_pod_roof.stl": (26700, 13350), "thingi10k_1706459_flashlight_holder.stl": (33926, 16965),
    "empty_ascii.stl": (0, 0), "empty_binary.stl": (0, 0),
}


def test_corpus_table_covers_every_shared_mesh(shared_meshes):
    on_disk = {p.name for p in shared_meshes.iterdir() if p.suffix.lower() in (".obj", ".off", ".ply", ".stl")}
    assert on_disk == set(CORPUS)


@pytest.mark.parametrize("name", sorted(CORPUS))
def test_every_shared_mesh_reads(shared_meshes, name):
    triangles, vertices = CORPUS[name]
    mesh = IO.ReadMeshFile(str(shared_meshes / name))
    assert mesh.NumFaces() == triangles
    if vertices is not None:
        assert mesh.NumVertices() == vertices
    if triangles <= 2000:
        assert_valid(mesh)


@pytest.mark.parametrize("first, second, transform, tolerance", [
    # The OBJ prints six decimals, the PLY six significant digits.
    ("bunny_stanford.obj", "bunny_zipper_ascii.ply", lambda p: p, 6e-7),
    ("horse_binary_le_normals.ply", "horse_binary_be_colors.ply", lambda p: p, 0),
    # The STL is the OBJ turned from Y-up to Z-up and stored as float32; welding restores its vertices.
    ("bunny_stanford.obj", "bunny_binary.stl", lambda p: np.stack([p[:, 0], -p[:, 2], p[:, 1]], axis=1), 1e-7),
])
def test_cross_format_pairs_agree(shared_meshes, first, second, transform, tolerance):
    a, b = (IO.ReadMeshFile(str(shared_meshes / n)) for n in (first, second))
    assert faces_of(a) == faces_of(b)
    np.testing.assert_allclose(transform(np.array(a.Positions())), np.array(b.Positions()), rtol=0, atol=tolerance)


def test_quads_and_their_triangulation_share_vertices(shared_meshes):
    quads = IO.ReadMeshFile(str(shared_meshes / "spot_quadrangulated_uv.obj"))
    tris = IO.ReadMeshFile(str(shared_meshes / "spot_triangulated_uv.obj"))
    assert quads.NumFaces() == tris.NumFaces() == 2 * 2928
    assert np.array_equal(np.unique(quads.Positions(), axis=0), np.unique(tris.Positions(), axis=0))


# ---- faults of paths, writes and unusual files ---------------------------------------------------------


@pytest.mark.parametrize("path", ["x.obj\0.stl", "\0.ply", "dir\0/m.off", "m.stl\0"])
def test_nul_in_a_path_is_refused(tmp_path, monkeypatch, small, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="NUL"):
        IO.WriteMeshFile(small, path)
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "x.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    with pytest.raises(ValueError, match="NUL"):
        IO.ReadMeshFile(path)


# Runs a write in a child process whose file-size limit stops it part-way: the write fails as on a
# full disk, in the middle of the data.
FAILING_WRITE = """
import resource, signal, sys
import ombrix
mesh = ombrix.Trimesh([[float(i), float(k == 1), float(k == 2)] for i in range(1000) for k in range(3)])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
try:
    ombrix.IO.WriteMeshFile(mesh, sys.argv[1], sys.argv[2] == "binary")
except RuntimeError as error:
    print(error)
"""


@pytest.mark.skipif(os.name != "posix", reason="needs file-size limits")
@pytest.mark.parametrize("name, mode", [("m.obj", "text"), ("m.off", "text"), ("m.ply", "binary"),
                                        ("m.ply", "text"), ("m.stl", "binary"), ("m.stl", "text")])
def test_failed_overwrite_keeps_the_old_file(tmp_path, name, mode):
    import subprocess
    import sys
    target = tmp_path / name
    target.write_bytes(b"the old content")
    os.chmod(target, 0o640)
    result = subprocess.run([sys.executable, "-c", FAILING_WRITE, str(target), mode],
                            capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "Could not write file: " + str(target)
    assert target.read_bytes() == b"the old content"
    assert [p.name for p in tmp_path.iterdir()] == [name]      # no temporary file left behind
    assert os.stat(target).st_mode & 0o777 == 0o640


def test_overwrite_follows_links_and_keeps_permissions(tmp_path, small):
    real = tmp_path / "store" / "real.obj"
    real.parent.mkdir()
    real.write_text("old")
    os.chmod(real, 0o604)
    link = tmp_path / "link.obj"
    link.symlink_to(real)
    IO.WriteMeshFile(small, str(link))
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert faces_of(IO.ReadMeshFile(str(real))) == faces_of(small)
    assert os.stat(real).st_mode & 0o777 == 0o604
    assert sorted(p.name for p in real.parent.iterdir()) == ["real.obj"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.obj", "store"]


def test_new_file_gets_the_permissions_the_umask_allows(tmp_path, small):
    old = os.umask(0o027)
    try:
        IO.WriteMeshFile(small, str(tmp_path / "new.ply"))
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "new.ply").st_mode & 0o777 == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["new.ply"]


STRIP_POINTS = [[k, k * k, 0.5 * k] for k in range(7)]
STRIP_HEADER = ["element vertex 7", "property float x", "property float y", "property float z",
                "element tristrips 1", "property list int int vertex_indices"]
# Strip 0 1 2 3: (0, 1, 2) and, with the winding kept, (2, 1, 3). After -1 a new strip starts with an
# even triangle. Stitched joints such as 2 2 repeat a vertex and give nothing.
STRIP = [0, 1, 2, 3, -1, 3, 4, 5, -1, 0, 1, 2, 2, 3, 3, 4, 6]
STRIP_TRIANGLES = [(0, 1, 2), (2, 1, 3), (3, 4, 5), (0, 1, 2), (4, 3, 6)]


def file_indices(mesh):
    """The file's vertex index of every corner (vertex k of the strip files sits at x = k)."""
    return [tuple(int(c[0]) for c in face) for face in corner_positions(mesh)]


@pytest.mark.parametrize("fmt", ["ascii", "binary_little_endian", "binary_big_endian"])
def test_ply_triangle_strips(tmp_path, fmt):
    if fmt == "ascii":
        body = "".join("%g %g %g\n" % tuple(p) for p in STRIP_POINTS) + " ".join(map(str, [len(STRIP)] + STRIP)) + "\n"
    else:
        order = ">" if fmt == "binary_big_endian" else "<"
        body = b"".join(struct.pack(order + "3f", *p) for p in STRIP_POINTS)
        body += struct.pack(order + "i%di" % len(STRIP), len(STRIP), *STRIP)
    mesh = IO.ReadMeshFile(write(tmp_path / "s.ply", ply(fmt, STRIP_HEADER, body)))
    assert file_indices(mesh) == STRIP_TRIANGLES
    assert_valid(mesh)


def test_ply_faces_and_strips_keep_the_element_order(tmp_path):
    header = STRIP_HEADER[:4] + ["element tristrips 1", "property list uchar uint vertex_indices",
                                 "element face 1", "property list uchar int vertex_index"]
    body = b"".join(struct.pack("<3f", *p) for p in STRIP_POINTS)
    body += struct.pack("<B5I", 5, 6, 5, 4, 0xFFFFFFFF, 1) + struct.pack("<B4i", 4, 0, 2, 4, 6)
    mesh = IO.ReadMeshFile(write(tmp_path / "s.ply", ply("binary_little_endian", header, body)))
    assert file_indices(mesh) == [(6, 5, 4), (0, 2, 4), (0, 4, 6)]


@pytest.mark.parametrize("fmt, header, body", [
    ("ascii", XYZ, "0 0 0\n1 0 0\n1 1 0\n0 1 0\n"),
    ("binary_little_endian", XYZ, QUAD_BIN),
    ("ascii", XYZ + ["element triangle 1", "property list uchar int vertex_index"], "0 0 0\n" * 4 + "3 0 1 2\n"),
])
def test_ply_without_faces_is_refused_not_emptied(tmp_path, fmt, header, body):
    path = write(tmp_path / "cloud.ply", ply(fmt, header, body))
    with pytest.raises(RuntimeError, match="holds 4 vertices but no face or tristrips element"):
        IO.ReadMeshFile(path)


@pytest.mark.parametrize("line_end", [b"\r", b"\r\n", b"\n"])
@pytest.mark.parametrize("fmt", ["ascii", "binary_little_endian"])
def test_ply_header_line_ends(tmp_path, line_end, fmt):
    # The first coordinate's first byte is a line feed: after a bare-CR header it is data, not a line end.
    first = struct.unpack("<f", b"\n\0\x80\x3f")[0]
    points = [[first, 0, 0]] + QUAD[1:]
    header = ["comment made on an old system"] + XYZ + ["element face 1", "property list uchar int vertex_index"]
    text = line_end.join(l.encode() for l in ["ply", "format %s 1.0" % fmt] + header + ["end_header"]) + line_end
    if fmt == "ascii":
        body = line_end.join(("%r %r %r" % tuple(p)).encode() for p in points) + line_end + b"3 0 1 2" + line_end
    else:
        body = b"".join(struct.pack("<3f", *p) for p in points) + struct.pack("<B3i", 3, 0, 1, 2)
    mesh = IO.ReadMeshFile(write(tmp_path / "m.ply", text + body))
    assert faces_of(mesh) == [(0, 1, 2)]
    assert np.array_equal(mesh.Positions(), points[:3])


def reference_binary_stl(mesh):
    """The bytes of a binary STL of mesh, each vertex walked to a free float triple the first time a face
    names it: one float up in x, then y, then z, and round again."""
    owner, written = {}, {}
    out = b"\0" * 80 + struct.pack("<I", mesh.NumFaces())
    for f in range(mesh.NumFaces()):
        out += struct.pack("<3f", *mesh.FNormal(f))
        for v in mesh.FVertices(f):
            if v not in written:
                data = [np.float32(c) for c in mesh.VPosition(v)]
                i = 0
                while owner.get(tuple(data), v) != v:
                    data[i % 3] = np.nextafter(data[i % 3], np.float32(np.inf))
                    i += 1
                owner[tuple(data)] = v
                written[v] = data
            out += struct.pack("<3f", *written[v])
        out += b"\0\0"
    return out


def test_binary_stl_many_vertices_at_one_place(tmp_path):
    # 60 vertices on one point (spelt with either zero), each in its own triangle, and a second
    # crowd whose chain runs into the first one's.
    entries = []
    for k in range(60):
        zero = -0.0 if k % 3 == 1 else 0.0
        entries += [[zero, 0.5, -zero if k % 2 else zero], [k + 1.0, 0, 0], [0, k + 1.0, 0]]
    for k in range(20):
        entries += [[np.nextafter(np.float32(0), np.float32(1)), 0.5, 0.0], [0, 0, k + 1.0], [k + 1.0, 0, 1]]
    mesh = ombrix.Trimesh(entries)
    path = tmp_path / "crowd.stl"
    IO.WriteMeshFile(mesh, str(path))
    assert path.read_bytes() == reference_binary_stl(mesh)
    back = IO.ReadMeshFile(str(path))
    assert (back.NumVertices(), faces_of(back)) == (mesh.NumVertices(), faces_of(mesh))


DIGESTS = json.loads((Path(__file__).parent / "data" / "reader_digests.json").read_text())


@pytest.mark.parametrize("name", sorted(DIGESTS))
def test_every_shared_mesh_reads_to_the_recorded_arrays(shared_meshes, name):
    """The positions in vertex order and the corners in face order, bit for bit, as the readers built
    them through the point list; the halfedge lists follow from these."""
    mesh = IO.ReadMeshFile(str(shared_meshes / name))
    positions = np.array(mesh.Positions(), dtype="<f8").reshape(-1, 3)
    starts = np.array([mesh.HStart(h) for h in range(mesh.NumHalfedges())], dtype="<u4")
    digest = hashlib.sha256(positions.tobytes() + b"|" + starts.tobytes()).hexdigest()[:32]
    assert [mesh.NumVertices(), mesh.NumFaces(), digest] == DIGESTS[name]
    if mesh.NumFaces() <= 3000:
        assert_valid(mesh)
