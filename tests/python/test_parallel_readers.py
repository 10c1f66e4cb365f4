"""Large text files may be parsed in pieces on several threads: the mesh and the error messages must be
those of a single pass, whatever the thread count (OMBRIX_THREADS bounds it; 1 is a single pass)."""

import subprocess
import sys

import numpy as np
import pytest

import ombrix

IO = ombrix.IO

# Far above the size from which the readers split the text (several pieces per thread).
ROWS = 400


def _grid_obj_lines(rows, relative=False):
    """A wavy grid of rows x rows vertices as OBJ lines, vertex and face lines interleaved row by row
    so that faces of later pieces name vertices of earlier ones; quads, some as relative indices."""
    lines = []
    for i in range(rows):
        for j in range(rows):
            lines.append(f"v {i * 0.5:.6f} {j * 0.25:.6f} {np.sin(i * 0.1) * np.cos(j * 0.07):.9f}")
        if i == 0:
            continue
        count = (i + 1) * rows
        for j in range(rows - 1):
            a, b = (i - 1) * rows + j + 1, i * rows + j + 1
            if relative and j % 3 == 0:
                lines.append(f"f {a - count - 1} {a + 1 - count - 1} {b + 1 - count - 1} {b - count - 1}")
            else:
                lines.append(f"f {a}/{a} {a + 1}//{a + 1} {b + 1} {b}")
    return lines


@pytest.fixture(scope="module")
def big_obj(tmp_path_factory):
    lines = _grid_obj_lines(ROWS, relative=True)
    path = tmp_path_factory.mktemp("big") / "grid.obj"
    path.write_text("# a grid\n" + "\n".join(lines) + "\n")
    assert path.stat().st_size > 10 << 20
    return path, lines


def _read_in_subprocess(path, threads):
    """The vertex and face arrays (or the error) of a read in a fresh process on `threads` threads."""
    code = (
        "import sys, ombrix\n"
        "try:\n"
        "    m = ombrix.IO.ReadMeshFile(sys.argv[1])\n"
        "    sys.stdout.buffer.write(m.VertexArray().tobytes() + b'|' + m.FaceArray().tobytes())\n"
        "except RuntimeError as e:\n"
        "    sys.stdout.buffer.write(b'error:' + str(e).encode())\n"
    )
    env = {"OMBRIX_THREADS": str(threads), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, check=True).stdout


@pytest.mark.slow
def test_large_obj_reads_as_a_single_pass_does(big_obj):
    path, _ = big_obj
    mesh = IO.ReadMeshFile(str(path))
    assert mesh.NumVertices() == ROWS * ROWS
    assert mesh.NumFaces() == 2 * (ROWS - 1) ** 2
    # The reference: quads split into fans, vertices numbered by first use.
    points, corners = [], []
    for line in big_obj[1]:
        words = line.split()
        if words[0] == "v":
            points.append([float(w) for w in words[1:]])
        else:
            ids = [int(w.split("/")[0]) for w in words[1:]]
            ids = [i - 1 if i > 0 else len(points) + i for i in ids]
            corners += [ids[0], ids[1], ids[2], ids[0], ids[2], ids[3]]
    order, numbers = np.unique(corners, return_index=True)
    first_used = order[np.argsort(numbers)]
    renumber = np.empty(len(points), dtype=np.int64)
    renumber[first_used] = np.arange(len(first_used))
    assert np.array_equal(mesh.VertexArray(), np.array(points)[first_used])
    assert np.array_equal(mesh.FaceArray(), renumber[corners].reshape(-1, 3))
    single = _read_in_subprocess(path, 1)
    assert single == mesh.VertexArray().tobytes() + b"|" + mesh.FaceArray().tobytes()
    assert _read_in_subprocess(path, 3) == single


# (what is broken, where: a fraction of the lines, the message that must come out)
BROKEN = {
    "bad-vertex": ([(0.7, "v 1.0 oops 2.0")], "a vertex needs three numbers"),
    "index-beyond-read": ([(0.6, "f 1 2 999999")], "face index 999999 lies outside the"),
    "relative-before-first": ([(0.1, "f -1 -2 -999999")], "face index -999999 lies outside the"),
    # Of two errors in different pieces, the first in the file is reported.
    "first-of-two": ([(0.9, "v 1 2"), (0.35, "f 1 x 2")], "a face corner needs a vertex index"),
}


@pytest.mark.parametrize("breaks, message", BROKEN.values(), ids=BROKEN.keys())
def test_large_obj_reports_the_first_error_in_the_file(tmp_path, big_obj, breaks, message):
    _, lines = big_obj
    lines = list(lines)
    first_line = len(lines)
    for fraction, text in breaks:
        at = int(len(lines) * fraction)
        lines.insert(at, text)
        first_line = min(first_line, at)
    path = tmp_path / "broken.obj"
    path.write_text("# a grid\n" + "\n".join(lines) + "\n")
    with pytest.raises(RuntimeError) as error:
        IO.ReadMeshFile(str(path))
    # The comment line comes first, and lines count from 1.
    assert f"line {first_line + 2}: {message}" in str(error.value)
    assert _read_in_subprocess(path, 1) == b"error:" + str(error.value).encode()


def _stl_text(facets, broken_at=()):
    """An ASCII STL of a wavy strip of facets; every 1000th facet from the 7th has a fourth corner
    (kept: its first three) and from the 500th only two (dropped). Lines listed in broken_at are
    replaced by a vertex line that is not one."""
    lines = ["solid strip"]
    for i in range(facets):
        x = i * 0.5
        corners = [(x, 0.0, np.sin(x)), (x + 0.5, 0.0, np.sin(x + 0.5)), (x, 1.0, np.cos(x))]
        if i % 1000 == 7:
            corners.append((x, 2.0, 1.0))
        if i % 1000 == 500:
            corners = corners[:2]
        lines += ["  facet normal 0 0 1", "    outer loop"]
        lines += [f"      vertex {a:.9g} {b:.9g} {c:.9g}" for a, b, c in corners]
        lines += ["    endloop", "  endfacet"]
    lines.append("endsolid strip")
    for at in broken_at:
        lines[at] = "      vertex 1 2"
    return "\n".join(lines) + "\n"


@pytest.mark.slow
def test_large_ascii_stl_reads_as_a_single_pass_does(tmp_path):
    facets = 70000
    path = tmp_path / "strip.stl"
    path.write_text(_stl_text(facets))
    assert path.stat().st_size > 10 << 20
    mesh = IO.ReadMeshFile(str(path))
    assert mesh.NumFaces() == facets - facets // 1000
    single = _read_in_subprocess(path, 1)
    assert single == mesh.VertexArray().tobytes() + b"|" + mesh.FaceArray().tobytes()
    assert _read_in_subprocess(path, 3) == single


def test_large_ascii_stl_reports_the_first_error_in_the_file(tmp_path):
    path = tmp_path / "broken.stl"
    path.write_text(_stl_text(70000, broken_at=(300001, 120003)))
    with pytest.raises(RuntimeError) as error:
        IO.ReadMeshFile(str(path))
    assert "line 120004: a vertex needs three numbers" in str(error.value)
    assert _read_in_subprocess(path, 1) == b"error:" + str(error.value).encode()
