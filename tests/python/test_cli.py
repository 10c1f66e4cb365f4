"""The `ombrix` command, run as a user runs it: a subprocess, from another folder, with exit codes."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrix

CUBE_OBJ = """v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
f 1 3 2
f 1 4 3
f 5 6 7
f 5 7 8
f 1 2 6
f 1 6 5
f 2 3 7
f 2 7 6
f 3 4 8
f 3 8 7
f 4 1 5
f 4 5 8
"""

# The cube with its top missing: open, repairable.
OPEN_BOX_OBJ = "\n".join(line for line in CUBE_OBJ.splitlines() if line not in ("f 5 6 7", "f 5 7 8")) + "\n"


def ombrix_command():
    exe = shutil.which("ombrix", path=str(Path(sys.executable).parent))
    return [exe] if exe else [sys.executable, "-m", "ombrix_cli"]


def run(*args, cwd):
    """Runs the command in cwd; returns (exit code, stdout, stderr)."""
    done = subprocess.run(ombrix_command() + ["--quiet", *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=600)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def work(tmp_path):
    """A folder holding a printable cube, an open box and a few bad files; the command runs there."""
    (tmp_path / "cube.obj").write_text(CUBE_OBJ)
    (tmp_path / "box.obj").write_text(OPEN_BOX_OBJ)
    (tmp_path / "broken.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n")
    (tmp_path / "notes.txt").write_text("not a mesh\n")
    return tmp_path


def assert_one_line_error(code, err, expected_code=1):
    assert code == expected_code
    assert "Traceback" not in err
    lines = [line for line in err.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith("ombrix: ")


class TestInfo:
    def test_table_names_the_file_and_key_counts(self, work):
        code, out, err = run("info", "cube.obj", cwd=work)
        assert code == 0, err
        assert "cube.obj" in out
        rows = {line.split()[0]: line.split()[-1] for line in out.splitlines()[1:]}
        assert rows["faces"] == "12" and rows["printable"] == "yes"

    def test_json_for_one_file_is_an_object(self, work):
        code, out, _ = run("info", "box.obj", "--json", cwd=work)
        report = json.loads(out)
        assert code == 0
        assert report["file"] == "box.obj"
        assert (report["faces"], report["boundary_edges"], report["holes"], report["closed"]) == (10, 4, 1, False)
        assert report["volume"] is None and report["genus"] is None

    def test_json_for_several_files_is_a_list(self, work):
        code, out, _ = run("info", "cube.obj", "box.obj", "--json", cwd=work)
        reports = json.loads(out)
        assert code == 0
        assert [r["file"] for r in reports] == ["cube.obj", "box.obj"]
        assert [r["closed"] for r in reports] == [True, False]

    def test_a_bad_file_among_good_ones_fails_the_command_but_not_the_others(self, work):
        code, out, err = run("info", "cube.obj", "broken.obj", "--json", cwd=work)
        reports = json.loads(out)
        assert code == 1
        assert reports[0]["faces"] == 12 and "error" in reports[1]
        assert "broken.obj" in err and "Traceback" not in err


@pytest.mark.parametrize("args, message", [
    (["info", "missing.obj"], "no such file"),
    (["info", "notes.txt"], "unsupported file type"),
    (["info", "broken.obj"], "broken.obj"),
    (["convert", "cube.obj", "out.xyz"], "unsupported output type"),
    (["convert", "cube.obj", "no/such/folder/out.stl"], "does not exist"),
    (["repair", "broken.obj", "out.stl"], "broken.obj"),
    (["distance", "cube.obj", "missing.stl"], "no such file"),
    (["render", "notes.txt", "x.png"], "unsupported file type"),
])
def test_bad_input_is_one_clear_line_and_a_non_zero_exit(work, args, message):
    code, out, err = run(*args, cwd=work)
    assert_one_line_error(code, err)
    assert message in err


PNG_BYTES = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0" + bytes(range(256)) * 4


@pytest.mark.parametrize("name, content, message", [
    ("picture.obj", PNG_BYTES, "not a mesh"),
    ("empty.obj", b"", "not a mesh"),
    ("empty.stl", b"", "not a mesh"),
    ("empty.ply", b"", "not a mesh"),
    ("points.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no faces"),
    ("comments.off", b"# nothing\n", "Invalid OFF file format"),  # the reader names the file and line
    ("picture.stl", PNG_BYTES, "cannot read"),
])
@pytest.mark.parametrize("command", ["info", "convert", "repair"])
def test_a_file_that_is_not_a_mesh_is_an_error_not_an_empty_mesh(work, name, content, message, command):
    (work / name).write_bytes(content)
    code, out, err = run(command, name, *(["out.stl"] if command != "info" else []), cwd=work)
    assert_one_line_error(code, err)
    assert name in err and message in err
    assert "0 faces" not in out and not (work / "out.stl").exists()


def test_version(work):
    done = subprocess.run(ombrix_command() + ["--version"], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0
    assert done.stdout.split() == ["ombrix", ombrix.__version__]


@pytest.mark.parametrize("options", [["-q"], ["-v"], ["--quiet", "--verbose"], ["-q", "-v"]])
def test_verbosity_options_are_accepted_after_the_command_too(work, options):
    for args in (["info", "cube.obj", *options], ["convert", *options, "cube.obj", "cube.stl"],
                 ["batch", "convert", "no_such_folder", "out", *options]):
        done = subprocess.run(ombrix_command() + args, cwd=work, capture_output=True, text=True, timeout=600)
        assert "unrecognized arguments" not in done.stderr and done.returncode in (0, 1)
        assert done.returncode == 0 or "no input files" in done.stderr


@pytest.mark.parametrize("options", [
    ["--iterations", "0"], ["--iterations", "-3"], ["--lambda", "0"], ["--lambda", "1.5"], ["--lambda", "nan"],
    ["--mu", "0.2"], ["--mu", "-0.4"], ["--mu", "-2"], ["--mu", "inf"], ["--lambda", "0.6", "--mu", "-0.55"],
])
def test_smoothing_parameters_that_do_not_smooth_are_refused(work, options):
    code, _, err = run("smooth", "cube.obj", "smooth.obj", *options, cwd=work)
    assert code in (1, 2) and "Traceback" not in err
    assert not (work / "smooth.obj").exists()


@pytest.mark.parametrize("args", [["simplify", "cube.obj", "out.obj"],                       # no target
                                  ["simplify", "cube.obj", "o.obj", "--faces", "4", "--ratio", "1"],
                                  ["simplify", "cube.obj", "o.obj", "--faces", "0"],
                                  ["frobnicate"]])
def test_usage_errors_exit_with_two(work, args):
    code, _, err = run(*args, cwd=work)
    assert code == 2 and "Traceback" not in err


class TestConvert:
    @pytest.mark.parametrize("name, ascii_flag", [("cube.stl", False), ("cube.stl", True), ("cube.ply", False),
                                                  ("cube.off", False)])
    def test_round_trip_keeps_the_mesh(self, work, name, ascii_flag):
        code, _, err = run("convert", "cube.obj", name, *(["--ascii"] if ascii_flag else []), cwd=work)
        assert code == 0, err
        mesh = ombrix.IO.ReadMeshFile(str(work / name))
        assert (mesh.NumVertices(), mesh.NumFaces()) == (8, 12)
        if name.endswith(".stl"):
            assert (work / name).read_bytes().startswith(b"solid") == ascii_flag
        assert not list(work.glob(".*partial*"))  # no temporary left behind

    def test_attributes_go_where_the_format_holds_them_and_the_rest_is_named(self, work):
        source = ombrix.IO.ReadMeshFile(str(work / "cube.obj"))
        colours = np.arange(3 * source.NumVertices(), dtype=np.uint8).reshape(-1, 3)
        source.SetVertexAttribute("color", colours)
        source.SetCornerAttribute("uv", np.zeros((source.NumHalfedges(), 2), np.float32))
        ombrix.IO.WriteMeshFile(source, str(work / "coloured.ply"))
        code, out, err = run("convert", "coloured.ply", "coloured.off", cwd=work)
        assert code == 0, err
        assert "vertex color" in out and "corner uv" in err and "dropped" in err
        back = ombrix.IO.ReadMeshFile(str(work / "coloured.off"))
        assert np.array_equal(back.VertexAttribute("color"), colours)
        code, out, err = run("convert", "coloured.ply", "again.ply", cwd=work)
        assert code == 0 and err == ""
        assert ombrix.IO.ReadMeshFile(str(work / "again.ply")).AttributeNames()["corner"] == ["uv"]


class TestRepair:
    @pytest.fixture
    def holed(self, work, shared_meshes):
        """A small sphere with one hole, which the repair closes."""
        shutil.copy(shared_meshes / "sphere_with_hole_ascii.stl", work / "holed.stl")
        return work

    def test_holed_sphere_is_repaired_and_written_with_a_picture(self, holed):
        work = holed
        code, out, err = run("repair", "holed.stl", "fixed.stl", "--png", "fixed.png", "--seed", "1", cwd=work)
        assert code == 0, err
        fixed = ombrix.IO.ReadMeshFile(str(work / "fixed.stl"))
        assert ombrix.Processing.Health(fixed)["closed"]
        assert (work / "fixed.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert "Printable after filled holes" in out and "100.0% of the vertices kept" in out
        assert "steps:" in out and "input to result" in out and "100.0% of the area" in out

    def test_printable_input_is_written_unchanged(self, work):
        code, out, _ = run("repair", "cube.obj", "same.obj", cwd=work)
        assert code == 0
        assert "left unchanged" in out
        assert ombrix.IO.ReadMeshFile(str(work / "same.obj")).NumFaces() == 12

    def test_json_report(self, holed):
        code, out, _ = run("repair", "holed.stl", "fixed.obj", "--json", "--seed", "2", cwd=holed)
        report = json.loads(out)
        assert code == 0
        assert report["repaired"] and report["before"]["holes"] == 1 and report["after"]["closed"]
        assert report["seconds"] >= 0

    def test_unrepairable_mesh_exits_three_and_writes_nothing(self, work, shared_meshes):
        shutil.copy(shared_meshes / "soup_100_triangles.stl", work / "soup.stl")
        code, out, err = run("repair", "soup.stl", "out.stl", cwd=work)
        assert code == 3
        assert "not repaired" in err and "Traceback" not in err
        assert not (work / "out.stl").exists()


def test_simplify_to_a_face_count(work, shared_meshes):
    code, out, err = run("simplify", shared_meshes / "bunny_zipper_res2_ascii.ply", "small.ply", "--faces", "3000",
                         cwd=work)
    assert code == 0, err
    faces = ombrix.IO.ReadMeshFile(str(work / "small.ply")).NumFaces()
    assert 2000 <= faces <= 3000


def test_simplify_by_ratio_and_smooth(work, shared_meshes):
    source = shared_meshes / "cow.obj"
    code, _, err = run("simplify", source, "cow_small.obj", "--ratio", "0.2", cwd=work)
    assert code == 0, err
    assert ombrix.IO.ReadMeshFile(str(work / "cow_small.obj")).NumFaces() < 5804
    code, _, err = run("smooth", source, "cow_smooth.obj", "--iterations", "3", cwd=work)
    assert code == 0, err
    smooth = ombrix.IO.ReadMeshFile(str(work / "cow_smooth.obj"))
    original = ombrix.IO.ReadMeshFile(str(source))
    assert smooth.NumFaces() == original.NumFaces()
    assert smooth.Positions()[0].tolist() != original.Positions()[0].tolist()


def test_simplify_keeps_a_flat_sheet_and_refuses_to_write_nothing(work):
    # Every quadric cost on a flat sheet is 0, so the ratio lets every collapse through; the last face
    # stays. A file without faces is refused, and no output is written.
    sheet = ["v %d %d 0" % (i, j) for j in range(11) for i in range(11)]
    for j in range(10):
        for i in range(10):
            a = j * 11 + i + 1
            sheet += [f"f {a} {a + 1} {a + 12}", f"f {a} {a + 12} {a + 11}"]
    (work / "sheet.obj").write_text("\n".join(sheet) + "\n")
    code, out, err = run("simplify", "sheet.obj", "small.obj", "--ratio", "0.05", cwd=work)
    assert code == 0, err
    assert ombrix.IO.ReadMeshFile(str(work / "small.obj")).NumFaces() >= 1
    (work / "points.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\n")
    for target in (["--ratio", "0.05"], ["--faces", "10"]):
        code, out, err = run("simplify", "points.obj", "nothing.obj", *target, cwd=work)
        assert code != 0 and "face" in err and "Traceback" not in err
        assert not (work / "nothing.obj").exists()


def test_distance_of_a_mesh_to_itself_is_zero_and_to_a_moved_copy_is_not(work):
    moved = []
    for line in CUBE_OBJ.splitlines():
        if line.startswith("v "):
            x, y, z = map(float, line.split()[1:])
            line = f"v {x + 0.5} {y} {z}"
        moved.append(line)
    (work / "moved.obj").write_text("\n".join(moved) + "\n")
    code, out, _ = run("distance", "cube.obj", "cube.obj", "--json", cwd=work)
    assert code == 0 and json.loads(out)["hausdorff"] == pytest.approx(0.0, abs=1e-9)
    code, out, _ = run("distance", "cube.obj", "moved.obj", "--json", cwd=work)
    result = json.loads(out)
    assert code == 0 and result["hausdorff"] == pytest.approx(0.5, abs=2e-3) and 0 < result["mean"] < 0.5


def test_default_distance_precision_is_stated_and_kept(shared_meshes):
    # The default refines the Hausdorff distance to 0.1 % of its value, or 1e-3 of the diagonal when that
    # is coarser; a reference refined far finer must agree within the stated precision.
    from ombrix_cli import operations
    mesh = ombrix.IO.ReadMeshFile(str(shared_meshes / "bunny_zipper_res2_ascii.ply"))
    smaller = ombrix.Trimesh(mesh)
    ombrix.Processing.SimplifyToFaceCount(smaller, mesh.NumFaces() // 20)
    result = operations.distance(mesh, smaller)
    low, high = mesh.BoundingBox()
    diagonal = float(np.linalg.norm(high - low))
    assert result["precision"] == pytest.approx(max(1e-3 * result["hausdorff"], 1e-3 * diagonal), rel=0.05)
    assert result["relative_error"] == pytest.approx(result["precision"] / result["hausdorff"])
    reference = ombrix.Distance.Hausdorff(mesh, smaller, 1e-6)
    assert abs(result["hausdorff"] - reference) <= result["precision"]


def test_render_writes_a_png(work):
    code, out, err = run("render", "box.obj", "box.png", "--up", "y", cwd=work)
    assert code == 0, err
    assert (work / "box.png").read_bytes()[:4] == b"\x89PNG"


def test_paths_are_taken_relative_to_where_the_user_stands(work):
    sub = work / "deeper"
    sub.mkdir()
    code, _, err = run("convert", "../cube.obj", "here.stl", cwd=sub)
    assert code == 0, err
    assert (sub / "here.stl").is_file()


def read_point_cloud(path):
    """x, y, z and face id of every vertex of a PLY point cloud written by `ombrix sample`."""
    data = Path(path).read_bytes()
    header, body = data.split(b"end_header\n", 1)
    lines = header.decode().splitlines()
    count = int(next(line for line in lines if line.startswith("element vertex")).split()[-1])
    if "format ascii 1.0" in lines:
        rows = np.loadtxt(body.decode().splitlines(), ndmin=2)
        return rows[:, :3], rows[:, 3].astype(np.int64)
    rows = np.frombuffer(body, dtype=[("p", "<f8", 3), ("face", "<u4")], count=count)
    return rows["p"], rows["face"].astype(np.int64)


@pytest.mark.parametrize("extra", [[], ["--even"], ["--ascii"]])
def test_sample_writes_exactly_count_points_on_the_surface(work, shared_meshes, extra):
    source = shared_meshes / "spot_triangulated_uv.obj"
    code, out, err = run("sample", source, "cloud.ply", "--count", "500", "--seed", "3", *extra, cwd=work)
    assert code == 0, err
    points, faces = read_point_cloud(work / "cloud.ply")
    assert points.shape == (500, 3) and "500" in out
    mesh = ombrix.IO.ReadMeshFile(str(source))
    assert ombrix.Distance.Tree(mesh).Distances(points).max() < 1e-9
    assert faces.max() < mesh.NumFaces()
    assert ("closest pair" in out) == ("--even" in extra)
    code, _, _ = run("sample", source, "cloud.ply", "--count", "500", "--seed", "3", *extra, cwd=work)
    np.testing.assert_array_equal(read_point_cloud(work / "cloud.ply")[0], points)


def test_sample_needs_a_ply_output_and_a_count(work, shared_meshes):
    source = shared_meshes / "cow.obj"
    code, _, err = run("sample", source, "cloud.obj", "--count", "10", cwd=work)
    assert code == 1 and "PLY" in err and not (work / "cloud.obj").exists()
    code, _, err = run("sample", source, "cloud.ply", cwd=work)
    assert code == 2


def test_remesh_to_an_edge_length(work, shared_meshes):
    source = shared_meshes / "spot_triangulated_uv.obj"
    code, out, err = run("remesh", source, "even.ply", "--edge", "0.05", "--iterations", "3", cwd=work)
    assert code == 0, err
    mesh = ombrix.IO.ReadMeshFile(str(work / "even.ply"))
    v, f = mesh.VertexArray(), mesh.FaceArray()
    lengths = np.linalg.norm(v[f] - v[np.roll(f, -1, axis=1)], axis=2)
    assert 0.04 < lengths.mean() < 0.06 and ombrix.Processing.Health(mesh)["closed"]
    code, _, err = run("remesh", source, "bad.ply", "--edge", "-1", cwd=work)
    assert code == 1 and "edge length" in err


# ---- What the pictures mark ---------------------------------------------------------------------------

def test_picture_marks_every_kind_of_defect(shared_meshes):
    from ombrix_cli.render import defect_marks

    open_box = ombrix.Trimesh.FromArrays(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1],
                                                   [1, 1, 1], [0, 1, 1]], float),
                                         np.array([[0, 2, 1], [0, 3, 2], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5],
                                                   [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]]))
    marks = defect_marks(open_box)
    assert len(marks["boundary"]) == 4 and len(marks["nonmanifold"]) == len(marks["flipped"]) == 0
    turned = ombrix.Trimesh.FromArrays(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float),
                                       np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 2, 3]]))  # last face turned
    assert defect_marks(turned)["flipped"].tolist() == [3]
    hourglass = ombrix.IO.ReadMeshFile(str(shared_meshes / "nonmanifold_vertex_hourglass.obj"))
    assert len(defect_marks(hourglass)["nonmanifold_vertices"]) == 1
    crossing = ombrix.IO.ReadMeshFile(str(shared_meshes / "self_intersecting.obj"))
    assert len(defect_marks(crossing)["crossing"]) > 0


@pytest.mark.parametrize("title", ["cube.obj", "a" * 300, "an_extremely_long_name_" * 6 + ".stl: before"])
def test_titles_fit_their_panel(title):
    from ombrix_cli.render import TITLE_POINTS, fitted

    lines = fitted(title, 5.0).splitlines()
    assert 1 <= len(lines) <= 3
    assert all(len(line) * 0.6 * TITLE_POINTS <= 5.0 * 72 for line in lines)
    if len(title) < 60:
        assert "".join(lines).replace("…", "") in title.replace(" ", "") or "".join(lines) == title


@pytest.mark.parametrize("op,volume", [("union", 1.5), ("difference", 0.5), ("intersection", 0.5)])
def test_boolean_of_two_cubes(work, op, volume):
    moved = [f"v {float(x) + 0.5} {y} {z}" if line.startswith("v ") else line
             for line in CUBE_OBJ.splitlines() for x, y, z in [(line.split() + ["0"] * 4)[1:4]]]
    (work / "moved.obj").write_text("\n".join(moved) + "\n")
    code, out, err = run("boolean", "cube.obj", "moved.obj", "out.ply", "--op", op, cwd=work)
    assert code == 0, err
    assert op in out and "out.ply" in out
    health = ombrix.Processing.Health(ombrix.IO.ReadMeshFile(str(work / "out.ply")))
    assert health["printable"] and health["volume"] == pytest.approx(volume, rel=1e-12)


@pytest.mark.parametrize("args,code,message", [
    (["cube.obj", "box.obj", "out.obj", "--op", "union"], 1, "B is not closed"),
    (["missing.obj", "cube.obj", "out.obj", "--op", "union"], 1, "no such file"),
    (["cube.obj", "cube.obj", "out.obj", "--op", "difference"], 3, "empty"),
])
def test_boolean_refusals_write_nothing(work, args, code, message):
    status, _, err = run("boolean", *args, cwd=work)
    assert_one_line_error(status, err, code)
    assert message in err
    assert not (work / "out.obj").exists()


def test_boolean_needs_an_operation(work):
    status, _, err = run("boolean", "cube.obj", "cube.obj", "out.obj", "--op", "xor", cwd=work)
    assert status == 2 and "invalid choice" in err
