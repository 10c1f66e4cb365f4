"""Batch runs on a local Dask cluster: every good file written, bad ones reported, resumable."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import ombrix

distributed = pytest.importorskip("dask.distributed")

from ombrix_cli.batch import collect_inputs, input_root, plan_outputs, run_batch, run_file, write_report  # noqa: E402
from ombrix_cli.isolated import parse_size, run_isolated  # noqa: E402
from ombrix_cli.errors import MeshError  # noqa: E402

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


def visible(folder):
    """Names of the files in a folder, without the hidden journal."""
    return sorted(p.name for p in Path(folder).iterdir() if not p.name.startswith("."))


def by_name(records):
    return {Path(r["file"]).name: r for r in records}


def test_repair_batch_writes_good_files_and_reports_bad_ones(client, inputs, tmp_path):
    out = tmp_path / "out"
    records = run_batch(collect_inputs(inputs), out, "repair", client, {"seed": 1}, progress=False)
    status = {name: r["status"] for name, r in by_name(records).items()}
    assert status == {"broken.obj": "failed", "readme.txt": "skipped", **{name: "ok" for name in GOOD}}
    assert "face index" in by_name(records)["broken.obj"]["error"]
    assert "not a mesh file" in by_name(records)["readme.txt"]["note"]
    assert visible(out) == sorted(GOOD)
    assert not list(out.glob("*partial*"))  # no temporary names left
    for name in GOOD:
        mesh = ombrix.IO.ReadMeshFile(str(out / name))
        assert ombrix.Processing.Health(mesh)["printable"]
        record = by_name(records)[name]
        assert record["after_closed"] is True and record["before_faces"] > 0

    # A second run that skips existing outputs touches none of them.
    stamps = {name: (out / name).stat().st_mtime_ns for name in visible(out)}
    again = run_batch(collect_inputs(inputs), out, "repair", client, {"seed": 1}, skip_existing=True, progress=False)
    assert {name: r["status"] for name, r in by_name(again).items() if name in GOOD} == {n: "skipped" for n in GOOD}
    assert {name: (out / name).stat().st_mtime_ns for name in visible(out)} == stamps


def test_convert_batch_from_a_glob_changes_format(client, inputs, tmp_path):
    out = tmp_path / "stl"
    paths = collect_inputs(str(inputs / "*.o*"))  # .obj and .off files
    records = run_batch(paths, out, "convert", client, progress=False, output_suffix="stl")
    assert {Path(r["file"]).name for r in records} == {"cube_vertex_colors.obj", "fandisk_quads.off", "broken.obj"}
    assert visible(out) == ["cube_vertex_colors.stl", "fandisk_quads.stl"]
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
    assert "cube_vertex_colors.obj" not in done.stdout  # the summary lists the failures only
    done = subprocess.run(command + ["--skip-existing"], capture_output=True, text=True, timeout=600)
    records = by_name(json.loads(report.read_text()))
    assert {r["status"] for r in records.values()} == {"skipped"}
    assert records["broken.obj"]["previous_status"] == "failed" and "face index" in records["broken.obj"]["error"]
    assert done.returncode == 1 and "failed before" in done.stdout  # a remembered failure is still not done
    done = subprocess.run(command + ["--skip-existing", "-v"], capture_output=True, text=True, timeout=600)
    assert "cube_vertex_colors.obj" in done.stdout  # -v lists every file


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


# ---- Nothing can be lost: refusals, collisions, mirroring, resuming ----------------------------------

def make_files(folder, names):
    for name in names:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.suffix == ".off":
            path.write_text("OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n")
        else:
            path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 2 3 4\nf 1 4 3\n")
    return folder


@pytest.mark.parametrize("layout, source, output, suffix, recursive, message", [
    (["a.obj"], "in", "in", None, False, "the folder of the input"),
    (["a.obj"], "in", "in/../in", "stl", False, "the folder of the input"),      # same folder, other spelling
    (["a.obj", "sub/a.obj"], "in", "in/sub", None, True, "inside the input folder"),
    (["a.obj"], "in", "in/new", "stl", True, "inside the input folder"),
    (["a.obj", "b.stl"], "in/*", "in", "stl", False, "the folder of the input"),
    (["a.obj"], "in/*.obj", "in", "stl", False, "the folder of the input"),
])
def test_outputs_that_could_replace_an_input_are_refused_before_anything_runs(
        tmp_path, monkeypatch, layout, source, output, suffix, recursive, message):
    monkeypatch.chdir(tmp_path)
    make_files(tmp_path / "in", layout)
    before = {p: p.read_bytes() for p in (tmp_path / "in").rglob("*")  if p.is_file()}
    root = input_root(source) if recursive else None
    with pytest.raises(MeshError, match=message):
        plan_outputs(collect_inputs(source, recursive), output, "convert", suffix, root)
    done = subprocess.run([sys.executable, "-m", "ombrix_cli", "-q", "batch", "convert", source, output,
                           *(["--format", suffix] if suffix else []), *(["--recursive"] if recursive else [])],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 1 and message in done.stderr and "Traceback" not in done.stderr
    assert {p: p.read_bytes() for p in (tmp_path / "in").rglob("*") if p.is_file()} == before


def test_plan_sends_absolute_paths_and_disambiguates_two_inputs_on_one_output(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_files(tmp_path / "in", ["part.obj", "part.off", "other.obj", "notes.md"])
    plan = {source.name: (target, note) for source, target, note in
            plan_outputs(collect_inputs("in"), "out", "convert", "stl")}
    for source, (target, _) in plan.items():
        assert target is None or target.is_absolute()
    assert plan["part.obj"][0].name == "part_obj.stl" and plan["part.off"][0].name == "part_off.stl"
    assert "part.off" in plan["part.obj"][1] and "part.obj" in plan["part.off"][1]
    assert plan["other.obj"] == (tmp_path / "out" / "other.stl", "")
    assert plan["notes.md"][0] is None and "not a mesh file" in plan["notes.md"][1]
    pictures = {s.name: t.name for s, t, _ in plan_outputs(collect_inputs("in"), "out", "render") if t}
    assert pictures == {"part.obj": "part_obj.png", "part.off": "part_off.png", "other.obj": "other.png"}


def test_recursive_mirrors_subfolders(client, tmp_path):
    source = make_files(tmp_path / "in", ["a.obj", "x/a.obj", "x/y/b.off", ".hidden/c.obj"])
    out = tmp_path / "converted"
    for _ in range(2):
        records = run_batch(collect_inputs(source, recursive=True), out, "convert", client, progress=False,
                            output_suffix="ply", root=input_root(str(source)))
        assert {r["file"]: r["status"] for r in records if r["status"] == "ok"} == {
            str(source / n): "ok" for n in ("a.obj", "x/a.obj", "x/y/b.off")}
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*.ply"))
    assert written == ["a.ply", "x/a.ply", "x/y/b.ply"]


def test_skip_existing_remembers_failures_until_the_file_changes(client, inputs, tmp_path):
    out = tmp_path / "out"
    first = by_name(run_batch(collect_inputs(inputs), out, "convert", client, progress=False))
    assert first["broken.obj"]["status"] == "failed"
    again = by_name(run_batch(collect_inputs(inputs), out, "convert", client, skip_existing=True, progress=False))
    assert again["broken.obj"]["status"] == "skipped" and again["broken.obj"]["previous_status"] == "failed"
    other = by_name(run_batch(collect_inputs(inputs), out, "convert", client, {"ascii": True}, skip_existing=True,
                              progress=False))
    assert other["broken.obj"]["status"] == "failed"  # other options: tried again
    (inputs / "broken.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    fixed = by_name(run_batch(collect_inputs(inputs), out, "convert", client, skip_existing=True, progress=False))
    assert fixed["broken.obj"]["status"] == "ok"


def test_limits_per_file_are_reported_as_such_and_leave_no_partial_output(tmp_path, shared_meshes):
    source = str(shared_meshes / "turbineblade_200k.ply")
    out = tmp_path / "out.ply"
    slow = run_file(source, str(out), "repair", {}, timeout=0.01)
    assert slow["status"] == "timeout" and "--timeout" in slow["error"]
    hungry = run_file(source, str(out), "convert", {}, memory_limit=64 << 20)
    assert hungry["status"] == "memory limit" and "--memory-limit" in hungry["error"]
    assert list(tmp_path.iterdir()) == []
    fine = run_file(str(shared_meshes / "cow.obj"), str(tmp_path / "cow.obj"), "convert", {}, timeout=600,
                    memory_limit=4 << 30)
    assert fine["status"] == "ok" and ombrix.IO.ReadMeshFile(str(tmp_path / "cow.obj")).NumFaces() == 5804


def test_isolated_calls_return_results_errors_and_limits():
    assert run_isolated(sum, ([1, 2, 3],)).value == 6
    assert isinstance(run_isolated(int, ("x",)).value, ValueError)
    assert run_isolated(time.sleep, (60,), timeout=0.2).status == "timeout"
    refused = run_isolated(bytearray, (1 << 31,), memory_limit=1 << 30)
    assert refused.status == "error" and isinstance(refused.value, MemoryError)


@pytest.mark.parametrize("text, size", [("4G", 4 << 30), ("512m", 512 << 20), ("1.5GiB", 3 << 29), ("1000", 1000)])
def test_sizes(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("text", ["", "lots", "-1G", "0", "4X"])
def test_bad_sizes(text):
    with pytest.raises(ValueError):
        parse_size(text)


def lose_the_worker_once(input_path, output_path, operation, options, timeout, memory_limit):
    """Kills the worker process the first time it is called for a file (a crash outside any file)."""
    marker = Path(output_path).with_suffix(".crashed")
    if not marker.exists():
        marker.write_text("")
        os._exit(1)
    return run_file(input_path, output_path, operation, options, timeout, memory_limit)


def test_a_lost_worker_is_retried(tmp_path):
    import cloudpickle
    import dask

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    source = make_files(tmp_path / "in", ["a.obj", "b.obj"])
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None)
        with distributed.Client(cluster) as c:
            records = run_batch(collect_inputs(source), tmp_path / "out", "convert", c, progress=False,
                                task=lose_the_worker_once)
            lost = run_batch(collect_inputs(source), tmp_path / "out2", "convert", c, progress=False, retries=0,
                             task=lose_the_worker_once)
        cluster.close()
    # Both tasks may sit on the worker when it dies: each is sent again, at least once.
    assert all(r["status"] == "ok" and 2 <= r["attempts"] <= 3 for r in records)
    assert [r["status"] for r in lost] == ["failed", "failed"] and "lost its worker" in lost[0]["error"]


INTERRUPTED_RUN = """
import signal, sys, time
from pathlib import Path
from dask.distributed import Client, LocalCluster
from ombrix_cli.batch import collect_inputs, run_batch, run_file

def task(input_path, output_path, *rest):
    if Path(input_path).name == "slow.obj":
        time.sleep(600)
    return run_file(input_path, output_path, *rest)

if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with Ctrl-C ignored
    with Client(LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)) as client:
        run_batch(collect_inputs(sys.argv[1]), sys.argv[2], "convert", client, progress=False,
                  report=sys.argv[3], task=task)
"""


def test_files_finished_before_ctrl_c_stay_in_the_journal_and_the_report(tmp_path):
    source = make_files(tmp_path / "in", ["a.obj", "b.obj", "c.obj", "slow.obj"])
    out, report = tmp_path / "out", tmp_path / "report.json"
    (tmp_path / "run.py").write_text(INTERRUPTED_RUN)
    child = subprocess.Popen([sys.executable, str(tmp_path / "run.py"), str(source), str(out), str(report)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    journal = out / ".ombrix-batch.jsonl"
    try:
        for _ in range(1200):  # wait for the three quick files, whatever the machine's speed
            if journal.is_file() and len(journal.read_text().splitlines()) == 3:
                break
            time.sleep(0.25)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
    records = by_name(json.loads(report.read_text()))
    assert {n: r["status"] for n, r in records.items()} == {"a.obj": "ok", "b.obj": "ok", "c.obj": "ok",
                                                            "slow.obj": "not run"}
    assert visible(out) == ["a.obj", "b.obj", "c.obj"]
