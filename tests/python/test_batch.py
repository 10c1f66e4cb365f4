"""Batch runs on a local Dask cluster: every good file written, bad ones reported, resumable."""

import csv
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import ombrix

distributed = pytest.importorskip("dask.distributed")

from ombrix_cli.batch import collect_inputs, run_batch, write_report  # noqa: E402

GOOD = ["cube_vertex_colors.obj", "sphere_with_hole_ascii.stl", "non_manifold_hole.ply", "fandisk_quads.off"]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture
def inputs(tmp_path, shared_meshes):
    """A folder of small shared meshes plus a broken OBJ and a file of an unsupported type."""
    folder = tmp_path / "in"
    folder.mkdir()
    for name in GOOD:
        shutil.copy(shared_meshes / name, folder / name)
    (folder / "broken.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n")
    (folder / "readme.txt").write_text("not a mesh\n")
    return folder


def by_name(records):
    return {Path(r["file"]).name: r for r in records}


def test_repair_batch_writes_good_files_and_reports_bad_ones(client, inputs, tmp_path):
    out = tmp_path / "out"
    records = run_batch(collect_inputs(inputs), out, "repair", client, {"seed": 1}, progress=False)
    status = {name: r["status"] for name, r in by_name(records).items()}
    assert status == {"broken.obj": "failed", "readme.txt": "failed", **{name: "ok" for name in GOOD}}
    assert "face index" in by_name(records)["broken.obj"]["error"]
    assert "unsupported" in by_name(records)["readme.txt"]["error"]
    assert sorted(p.name for p in out.iterdir()) == sorted(GOOD)  # no temporary names left
    for name in GOOD:
        mesh = ombrix.IO.ReadMeshFile(str(out / name))
        assert ombrix.Processing.Health(mesh)["printable"]
        record = by_name(records)[name]
        assert record["after_closed"] is True and record["before_faces"] > 0

    # A second run that skips existing outputs touches none of them.
    stamps = {p.name: p.stat().st_mtime_ns for p in out.iterdir()}
    again = run_batch(collect_inputs(inputs), out, "repair", client, {"seed": 1}, skip_existing=True, progress=False)
    assert {name: r["status"] for name, r in by_name(again).items() if name in GOOD} == {n: "skipped" for n in GOOD}
    assert {p.name: p.stat().st_mtime_ns for p in out.iterdir()} == stamps


def test_convert_batch_from_a_glob_changes_format(client, inputs, tmp_path):
    out = tmp_path / "stl"
    paths = collect_inputs(str(inputs / "*.o*"))  # .obj and .off files
    records = run_batch(paths, out, "convert", client, progress=False, output_suffix="stl")
    assert {Path(r["file"]).name for r in records} == {"cube_vertex_colors.obj", "fandisk_quads.off", "broken.obj"}
    assert sorted(p.name for p in out.iterdir()) == ["cube_vertex_colors.stl", "fandisk_quads.stl"]
    assert ombrix.IO.ReadMeshFile(str(out / "fandisk_quads.stl")).NumFaces() == 1528


@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_report_round_trips(tmp_path, suffix):
    records = [{"file": "a.obj", "status": "ok", "error": "", "seconds": 0.1, "before_faces": 12},
               {"file": "b.obj", "status": "failed", "error": "b.obj: bad", "seconds": 0.0}]
    path = tmp_path / f"report{suffix}"
    write_report(records, path)
    if suffix == ".json":
        assert json.loads(path.read_text()) == records
    else:
        rows = list(csv.DictReader(path.open()))
        assert [r["status"] for r in rows] == ["ok", "failed"] and rows[1]["before_faces"] == ""


def test_command_line_batch_with_report_and_skip_existing(inputs, tmp_path):
    out, report = tmp_path / "cli_out", tmp_path / "report.json"
    command = [sys.executable, "-m", "ombrix_cli", "--quiet", "batch", "smooth", str(inputs), str(out),
               "--workers", "2", "--report", str(report)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert done.returncode == 1  # two files failed
    assert "Traceback" not in done.stderr
    records = json.loads(report.read_text())
    assert sum(r["status"] == "ok" for r in records) == len(GOOD)
    assert "broken.obj" in done.stdout and "failed" in done.stdout
    done = subprocess.run(command + ["--skip-existing"], capture_output=True, text=True, timeout=600)
    records = json.loads(report.read_text())
    assert sum(r["status"] == "skipped" for r in records) == len(GOOD)


@pytest.mark.parametrize("extra, message", [
    ([], "no input files"),
    (["--format", "xyz"], "unsupported output format"),
    (["--report", "report.txt"], "must end in .csv or .json"),
])
def test_bad_batch_requests_are_one_clear_line_before_any_cluster_starts(tmp_path, extra, message):
    (tmp_path / "empty").mkdir()
    source = tmp_path / "empty" if not extra else tmp_path / "in"
    if extra:
        source.mkdir()
        (source / "a.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    done = subprocess.run([sys.executable, "-m", "ombrix_cli", "batch", "convert", str(source), str(tmp_path / "o"),
                           *extra], capture_output=True, text=True, timeout=600)
    assert done.returncode == 1 and message in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "o").exists()
