"""Runs one operation over many mesh files on a Dask cluster, one task per file.

Tasks receive file paths, not meshes, so nothing large travels through the scheduler; each worker
reads, works and writes on its own. A file that fails is recorded with its error and the others go
on. Outputs appear under their final name only once complete, so a batch that was stopped can be run
again with skip_existing and picks up where it left off.

From Python::

    from dask.distributed import Client
    from ombrix_cli.batch import run_batch
    with Client() as client:
        records = run_batch(paths, "out/", "repair", client)
"""

from __future__ import annotations

import csv
import glob
import json
import os
import uuid
from pathlib import Path

from ombrix_cli.operations import OPERATIONS, MeshError, output_path_for, process_file


def collect_inputs(source):
    """Every file in a folder (sorted; not recursive) or every file a glob pattern matches."""
    path = Path(source)
    if path.is_dir():
        files = sorted(p for p in path.iterdir() if p.is_file() and not p.name.startswith("."))
    else:
        files = sorted(Path(p) for p in glob.glob(str(source), recursive=True) if Path(p).is_file())
    if not files:
        raise MeshError(f"{source}: no input files found")
    return files


def local_client(workers=None):
    """A local cluster with one single-threaded worker process per core (or `workers`)."""
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as exc:
        raise MeshError("batch runs need Dask: pip install 'ombrix[batch]'") from exc
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster)


def run_batch(paths, output_dir, operation, client, options=None, skip_existing=False, output_suffix=None,
              progress=True):
    """Runs `operation` on every path with the Dask `client`; returns one record per path, in order.

    A record holds the file, output, status ("ok", "failed", "not repaired" or "skipped"), the error,
    the seconds spent and the health counts before and after. With skip_existing, a file whose output
    already exists is not submitted at all.
    """
    if operation not in OPERATIONS:
        raise MeshError(f"unknown operation '{operation}' (choose from {', '.join(OPERATIONS)})")
    from dask.distributed import as_completed

    output_dir = Path(output_dir)
    output_dir.mkdir(parents=True, exist_ok=True)
    records = [None] * len(paths)
    futures = {}
    run_id = uuid.uuid4().hex[:8]  # task keys unique per run, so a rerun never meets an old result
    for i, path in enumerate(paths):
        target = output_path_for(path, output_dir, operation, output_suffix)
        if skip_existing and target is not None and target.exists():
            records[i] = {"file": str(path), "output": str(target), "operation": operation, "status": "skipped",
                          "error": "", "seconds": 0.0}
            continue
        # pure=False: the same file may legitimately be processed again (its content may have changed).
        future = client.submit(process_file, str(path), str(target) if target else None, operation,
                               dict(options or {}), pure=False, key=f"ombrix-{operation}-{run_id}-{i}")
        futures[future] = i

    bar = None
    if progress and futures:
        from tqdm import tqdm
        bar = tqdm(total=len(futures), desc=operation, unit="file", disable=None)
    try:
        for future in as_completed(list(futures)):
            i = futures[future]
            try:
                records[i] = future.result()
            except Exception as exc:  # a worker died or the task could not run at all
                records[i] = {"file": str(paths[i]), "output": "", "operation": operation, "status": "failed",
                              "error": f"{paths[i]}: {type(exc).__name__}: {exc}", "seconds": 0.0}
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return records


def write_report(records, report_path):
    """Writes the records as CSV or JSON, chosen by the report file's extension."""
    report_path = Path(report_path)
    suffix = report_path.suffix.lower()
    if suffix == ".json":
        report_path.write_text(json.dumps(records, indent=2) + "\n")
    elif suffix == ".csv":
        columns = []
        for record in records:
            for key in record:
                if key not in columns:
                    columns.append(key)
        with report_path.open("w", newline="") as stream:
            writer = csv.DictWriter(stream, fieldnames=columns)
            writer.writeheader()
            writer.writerows(records)
    else:
        raise MeshError(f"{report_path}: the report must end in .csv or .json")


def summary_table(records):
    """A fixed-width text table: file, status, faces before -> after, closed after, seconds, error."""
    rows = [("file", "status", "faces", "closed", "seconds", "error")]
    for r in records:
        before, after = r.get("before_faces", ""), r.get("after_faces", "")
        faces = f"{before} -> {after}" if after != "" else str(before)
        rows.append((Path(r["file"]).name, r["status"], faces, str(r.get("after_closed", r.get("before_closed", ""))),
                     f"{r['seconds']:.2f}", r["error"]))
    widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
    return "\n".join(line.rstrip() for line in lines)
