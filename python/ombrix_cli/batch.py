"""Runs one operation over many mesh files on a Dask cluster, one task per file.

Tasks receive absolute file paths, not meshes, so nothing large travels through the scheduler and
every worker, whatever its working folder, reads and writes the same files. A file that fails is
recorded with its error and the others go on. Nothing the user has can be lost:

- the output folder may not be an input's folder, and no output may be an input;
- two inputs that would write the same output (`a.obj` and `a.ply` converted to STL) get names that
  keep their original extension, `a_obj.stl` and `a_ply.stl`, and the report says so;
- outputs appear under their final name only once complete;
- every finished file is appended at once to a journal in the output folder (`.ombrix-batch.jsonl`),
  and the report is rewritten as files finish, so a stopped run keeps what it did; with
  skip_existing a rerun leaves alone files whose output exists and files that failed before
  (unless the input or the options changed).

From Python::

    from dask.distributed import Client
    from ombrix_cli.batch import collect_inputs, run_batch
    with Client() as client:
        records = run_batch(collect_inputs("scans/"), "out/", "repair", client, report="out/report.csv")
"""

from __future__ import annotations

import csv
import glob
import hashlib
import json
import os
import time
import uuid
from pathlib import Path

from ombrix_cli.errors import MeshError
from ombrix_cli.files import replaced_on_success
from ombrix_cli.operations import OPERATIONS, SUPPORTED_SUFFIXES, output_path_for, process_file

JOURNAL_NAME = ".ombrix-batch.jsonl"
# Statuses of a file that did not get done; a rerun with skip_existing remembers them.
FAILED = ("failed", "not repaired", "timeout", "memory limit")
# How often at most the report file is rewritten while a run goes on (seconds).
REPORT_INTERVAL = 2.0


def _is_hidden(path, root):
    return any(part.startswith(".") for part in Path(path).relative_to(root).parts)


def input_root(source):
    """The folder that --recursive mirrors: the folder itself, or the part of a glob before its first
    wildcard."""
    path = Path(source)
    if path.is_dir():
        return path.absolute()
    parts = []
    for part in path.parts:
        if glob.has_magic(part):
            break
        parts.append(part)
    return Path(*parts).absolute() if parts else Path.cwd()


def collect_inputs(source, recursive=False):
    """Every file in a folder (sorted; with recursive, in its subfolders too) or every file a glob
    pattern matches; hidden files and folders are left out (the journal, partial outputs)."""
    path = Path(source)
    if path.is_dir():
        found = path.rglob("*") if recursive else path.iterdir()
        files = sorted(p for p in found if p.is_file() and not _is_hidden(p, path))
    else:
        files = sorted(Path(p) for p in glob.glob(str(source), recursive=True)
                       if Path(p).is_file() and not Path(p).name.startswith("."))
    if not files:
        raise MeshError(f"{source}: no input files found")
    return files


def _same_place(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return Path(a).resolve() == Path(b).resolve()


def plan_outputs(paths, output_dir, operation, output_suffix=None, root=None):
    """Absolute input paths, their outputs and a note each; refuses, before anything runs, a plan that
    could overwrite an input or write two inputs to one output.

    Returns a list of (input, output or None, note). Files that are not meshes (by their extension)
    get no output and a note saying why they are skipped. With a root, an input's folder below the
    root is mirrored below output_dir, which may then not lie inside the root.
    """
    output_dir = Path(os.path.abspath(output_dir))
    root = Path(os.path.abspath(root)) if root is not None else None
    if root is not None and (root == output_dir or root in output_dir.resolve().parents
                             or root.resolve() in output_dir.resolve().parents):
        # A mirrored tree inside itself: every rerun would take the last run's results as inputs.
        raise MeshError(f"{output_dir}: the output folder is inside the input folder {root}; with --recursive "
                        "choose a folder outside it")
    inputs = [Path(os.path.abspath(p)) for p in paths]
    plan = []
    for path in inputs:
        if path.suffix.lower() not in SUPPORTED_SUFFIXES:
            plan.append([path, None, f"skipped: not a mesh file ({path.suffix or 'no extension'})"])
            continue
        folder = output_dir if root is None else output_dir / path.parent.relative_to(root)
        target = output_path_for(path, folder, operation, output_suffix)
        if target is not None and _same_place(target.parent, path.parent):
            raise MeshError(f"{output_dir}: the output folder is the folder of the input {path}; "
                            "choose another folder so that no input can be replaced")
        plan.append([path, target, ""])

    # Two inputs writing one output: every one of them keeps its own extension in its output's name.
    groups = {}
    for entry in plan:
        if entry[1] is not None:
            groups.setdefault(entry[1], []).append(entry)
    for target, entries in groups.items():
        if len(entries) > 1:
            for entry in entries:
                source = entry[0]
                entry[1] = target.with_name(f"{target.stem}_{source.suffix[1:].lower()}{target.suffix}")
                others = ", ".join(e[0].name for e in entries if e is not entry)
                entry[2] = f"written as {entry[1].name}: {target.name} would also be the output of {others}"
    seen, input_set = {}, {p.resolve() for p in inputs}
    for source, target, _ in plan:
        if target is None:
            continue
        if target.resolve() in input_set:
            raise MeshError(f"{target}: the output of {source} would replace an input")
        if target in seen:
            raise MeshError(f"{target}: both {seen[target]} and {source} would be written there")
        seen[target] = source
    return [tuple(entry) for entry in plan]


def local_client(workers=None):
    """A local cluster with one single-threaded worker process per core (or `workers`)."""
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as exc:
        raise MeshError("batch runs need Dask: pip install 'ombrix[batch]'") from exc
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster)


def run_file(input_path, output_path, operation, options=None, timeout=None, memory_limit=None):
    """process_file, in a child process of its own when a time or memory limit is given; a file
    that exceeds a limit gets the status "timeout" or "memory limit" and leaves no partial output."""
    if not timeout and not memory_limit:
        return process_file(input_path, output_path, operation, options)
    from ombrix_cli.isolated import format_size, run_isolated

    outcome = run_isolated(process_file, (input_path, output_path, operation, options), timeout, memory_limit)
    if outcome.status == "ok":
        record = outcome.value
        if memory_limit and record["status"] == "failed" and "MemoryError" in record["error"]:
            record["status"] = "memory limit"
            record["error"] = f"{input_path}: needs more than {format_size(memory_limit)} (--memory-limit)"
        return record
    if output_path:  # a killed writer leaves its temporary behind
        target = Path(output_path)
        for partial in target.parent.glob(f".{glob.escape(target.stem)}.*.partial{target.suffix}"):
            partial.unlink(missing_ok=True)
    record = {"file": str(input_path), "output": "", "operation": operation, "status": "failed", "error": "",
              "note": "", "seconds": timeout if outcome.status == "timeout" else 0.0}
    if outcome.status == "timeout":
        record["status"], record["error"] = "timeout", f"{input_path}: {outcome.detail} (--timeout)"
    elif outcome.status == "died" and memory_limit:
        record["status"] = "memory limit"
        record["error"] = (f"{input_path}: the process working on it was {outcome.detail}, "
                           f"most likely by the {format_size(memory_limit)} limit (--memory-limit)")
    elif outcome.status == "died":
        record["error"] = f"{input_path}: the process working on it was {outcome.detail}"
    else:
        record["error"] = f"{input_path}: {type(outcome.value).__name__}: {outcome.value}"
    return record


# ---- The journal: what a previous run did, to resume without repeating its failures -----------------

def _options_key(operation, options, output_suffix):
    text = json.dumps([operation, options, output_suffix], sort_keys=True, default=str)
    return hashlib.sha1(text.encode()).hexdigest()[:16]


def _stamp(path):
    try:
        stat = Path(path).stat()
    except OSError:
        return None
    return [stat.st_size, stat.st_mtime_ns]


def _read_journal(path):
    """The last entry of every file in the journal; a line cut short by a crash is ignored."""
    entries = {}
    if path.is_file():
        for line in path.read_text(errors="replace").splitlines():
            try:
                entry = json.loads(line)
                entries[entry["file"]] = entry
            except (ValueError, KeyError, TypeError):
                continue
    return entries


def run_batch(paths, output_dir, operation, client, options=None, skip_existing=False, output_suffix=None,
              progress=True, root=None, report=None, timeout=None, memory_limit=None, retries=2,
              task=run_file):
    """Runs `operation` on every path with the Dask `client`; returns one record per path, in order.

    A record holds the file, output, status ("ok", "failed", "not repaired", "timeout", "memory
    limit", "skipped", or "not run" when the run was interrupted), the error, a note (why a file was
    skipped or renamed), the seconds spent and the health counts before and after. `root` mirrors
    subfolders (see plan_outputs); `report` is a .csv or .json file kept up to date as files finish;
    `timeout` (seconds) and `memory_limit` (bytes) apply to each file; a task whose worker was lost
    is submitted again up to `retries` times. `task` is the function run for each file (run_file).
    """
    if operation not in OPERATIONS:
        raise MeshError(f"unknown operation '{operation}' (choose from {', '.join(OPERATIONS)})")
    if report is not None and Path(report).suffix.lower() not in (".csv", ".json"):
        raise MeshError(f"{report}: the report must end in .csv or .json")
    from dask.distributed import as_completed

    options = dict(options or {})
    plan = plan_outputs(paths, output_dir, operation, output_suffix, root)
    output_dir = Path(os.path.abspath(output_dir))
    output_dir.mkdir(parents=True, exist_ok=True)
    journal_path = output_dir / JOURNAL_NAME
    journal = _read_journal(journal_path) if skip_existing else {}
    key = _options_key(operation, options, output_suffix)

    def blank(path, target, status, note="", error=""):
        return {"file": str(path), "output": str(target or ""), "operation": operation, "status": status,
                "error": error, "note": note, "seconds": 0.0}

    records = [None] * len(plan)
    pending = {}
    for i, (path, target, note) in enumerate(plan):
        if note.startswith("skipped"):
            records[i] = blank(path, None, "skipped", note)
            continue
        if skip_existing and target is not None and target.exists():
            records[i] = blank(path, target, "skipped", "skipped: the output exists")
            continue
        before = journal.get(str(path))
        if (before and before.get("status") in FAILED and before.get("options") == key
                and before.get("stamp") == _stamp(path)):
            records[i] = blank(path, target, "skipped", f"skipped: {before['status']} before", before.get("error", ""))
            records[i]["previous_status"] = before["status"]
            continue
        if target is not None:
            target.parent.mkdir(parents=True, exist_ok=True)
        pending[i] = note

    run_id = uuid.uuid4().hex[:8]  # task keys unique per run, so a rerun never meets an old result
    futures, attempts = {}, {}

    def submit(i):
        attempts[i] = attempts.get(i, 0) + 1
        path, target, _ = plan[i]
        # pure=False: the same file may legitimately be processed again (its content may have changed).
        future = client.submit(task, str(path), str(target) if target else None, operation, options, timeout,
                               memory_limit, pure=False, key=f"ombrix-{operation}-{run_id}-{i}-{attempts[i]}")
        futures[future] = i
        return future

    bar = None
    if progress and pending:
        from tqdm import tqdm
        bar = tqdm(total=len(pending), desc=operation, unit="file", disable=None)
    last_report = time.monotonic()
    completed = as_completed([submit(i) for i in pending])
    try:
        with journal_path.open("a") as journal_stream:
            for future in completed:
                i = futures.pop(future)
                path = plan[i][0]
                try:
                    record = future.result()
                except Exception as exc:  # the worker died or the task could not run at all
                    if attempts[i] <= retries:
                        completed.add(submit(i))
                        continue
                    record = blank(path, None, "failed", error=f"{path}: lost its worker {attempts[i]} times "
                                   f"(last: {type(exc).__name__}: {exc})")
                record.setdefault("note", "")
                if pending[i]:
                    record["note"] = pending[i]
                if attempts[i] > 1:
                    record["attempts"] = attempts[i]
                records[i] = record
                entry = {"file": str(path), "status": record["status"], "error": record["error"],
                         "output": record["output"], "options": key, "stamp": _stamp(path)}
                journal_stream.write(json.dumps(entry) + "\n")
                journal_stream.flush()
                if bar is not None:
                    bar.update(1)
                if report is not None and time.monotonic() - last_report > REPORT_INTERVAL:
                    write_report([r for r in records if r is not None], report)
                    last_report = time.monotonic()
    finally:
        if bar is not None:
            bar.close()
        for future in list(futures):
            future.cancel()
        for i, (path, target, note) in enumerate(plan):
            if records[i] is None:
                records[i] = blank(path, target, "not run", "the run was stopped first")
        if report is not None:
            write_report(records, report)
    return records


def write_report(records, report_path):
    """Writes the records as CSV or JSON, chosen by the report file's extension, through a temporary
    file, so a reader never sees half a report."""
    report_path = Path(report_path)
    suffix = report_path.suffix.lower()
    if suffix not in (".csv", ".json"):
        raise MeshError(f"{report_path}: the report must end in .csv or .json")
    with replaced_on_success(report_path) as temporary:
        if suffix == ".json":
            temporary.write_text(json.dumps(records, indent=2) + "\n")
        else:
            columns = []
            for record in records:
                for key in record:
                    if key not in columns:
                        columns.append(key)
            with temporary.open("w", newline="") as stream:
                writer = csv.DictWriter(stream, fieldnames=columns)
                writer.writeheader()
                writer.writerows(records)


def is_failure(record):
    """A file that is not done: it failed now, or it failed before and was skipped for it."""
    return record["status"] in FAILED or record.get("previous_status") in FAILED


def summary_table(records, failures_only=False):
    """A fixed-width text table: file, status, faces before -> after, closed after, seconds, error or
    note. With failures_only, just the files that are not done (and the ones that were stopped)."""
    rows = [("file", "status", "faces", "closed", "seconds", "error")]
    folders = [str(Path(r["file"]).parent) for r in records]
    common = os.path.commonpath(folders) if folders and all(os.path.isabs(f) for f in folders) else None
    for r in records:
        if failures_only and not (is_failure(r) or r["status"] == "not run"):
            continue
        before, after = r.get("before_faces", ""), r.get("after_faces", "")
        faces = f"{before} -> {after}" if after != "" else str(before)
        message = r["error"] or r.get("note", "")
        name = os.path.relpath(r["file"], common) if common else Path(r["file"]).name
        status = f"skipped ({r['previous_status']} before)" if r.get("previous_status") else r["status"]
        rows.append((name, status, faces, str(r.get("after_closed", r.get("before_closed", ""))),
                     f"{r['seconds']:.2f}", message))
    if len(rows) == 1:
        return ""
    widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
    return "\n".join(line.rstrip() for line in lines)
