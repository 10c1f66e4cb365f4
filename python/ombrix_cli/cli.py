"""The `ombrix` command: inspect, convert, repair, simplify, smooth, compare and draw mesh files, one at
a time or a whole folder on a Dask cluster.

Exit status: 0 on success, 1 on an error (bad file, bad request), 2 on a usage error, 3 when a
repair could not make the mesh printable, or a simplification or a boolean would leave no face (nothing is written
then), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from contextlib import contextmanager
from pathlib import Path

from ombrix_cli import operations as ops
from ombrix_cli.errors import MeshError, NothingLeft, NotRepaired

EXIT_ERROR, EXIT_USAGE, EXIT_NOT_REPAIRED, EXIT_INTERRUPTED = 1, 2, 3, 130

# Rows of the health table, in reading order, with their labels.
INFO_ROWS = [
    ("vertices", "vertices"), ("faces", "faces"), ("edges", "edges"), ("boundary_edges", "boundary edges"),
    ("holes", "holes"), ("components", "components"), ("nonmanifold_edges", "non-manifold edges"),
    ("nonmanifold_vertices", "non-manifold vertices"), ("closed", "closed"), ("oriented", "oriented"),
    ("degenerate_faces", "degenerate faces"), ("duplicate_faces", "duplicate faces"),
    ("self_intersecting_pairs", "self-intersecting pairs"), ("nonfinite_vertices", "non-finite vertices"),
    ("area", "area"), ("volume", "volume"), ("euler_characteristic", "Euler characteristic"),
    ("genus", "genus"), ("bbox_min", "bounding box min"), ("bbox_max", "bounding box max"),
    ("printable", "printable"),
]


def _format(value):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.6g}"
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(f"{v:.4g}" for v in value) + ")"
    return str(value)


def _cell(report, key):
    """One value of a health report for the table; a count that stopped at its cap says so."""
    if key == "self_intersecting_pairs" and report.get("more_self_intersecting_pairs"):
        return f"more than {report[key]}"
    return _format(report[key])


def _table(header, rows):
    widths = [max(len(str(row[c])) for row in [header] + rows) for c in range(len(header))]
    lines = ["  ".join(str(cell).rjust(w) if c else str(cell).ljust(w)
                       for c, (cell, w) in enumerate(zip(row, widths))) for row in [header] + rows]
    return "\n".join(line.rstrip() for line in lines)


class Stages:
    """A progress bar over the named steps of one command (reading, the work, writing...)."""

    def __init__(self, names, quiet):
        self.bar = None
        if not quiet:
            from tqdm import tqdm
            self.bar = tqdm(total=len(names), unit="step", leave=False, file=sys.stderr, disable=None,
                            bar_format="{desc:<28}{bar:20} {n_fmt}/{total_fmt} [{elapsed}]")

    @contextmanager
    def step(self, name):
        if self.bar is not None:
            self.bar.set_description_str(name)
        yield
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _stages(args, names):
    return Stages(names, args.quiet)


# ---- Commands --------------------------------------------------------------------------------------

def cmd_info(args):
    reports, failures = [], 0
    files = args.files
    iterator = files
    bar = None
    if len(files) > 1 and not args.quiet:
        from tqdm import tqdm
        bar = tqdm(files, unit="file", leave=False, file=sys.stderr, disable=None)
        iterator = bar
    for name in iterator:
        try:
            report = ops.health(ops.read_mesh(name))
            reports.append({"file": name, **report})
        except MeshError as exc:
            failures += 1
            reports.append({"file": name, "error": str(exc)})
    if bar is not None:
        bar.close()
    for report in reports:
        if "error" in report:
            print(f"ombrix: error: {report['error']}", file=sys.stderr)
    if args.json:
        print(json.dumps(reports[0] if len(reports) == 1 else reports, indent=2))
    else:
        good = [r for r in reports if "error" not in r]
        if good:
            header = [""] + [Path(r["file"]).name for r in good]
            rows = [[label] + [_cell(r, key) for r in good] for key, label in INFO_ROWS]
            print(_table(header, rows))
    return EXIT_ERROR if failures else 0


def _read_change_write(args, stage=None, change=None):
    """Reads args.input, runs change(mesh) -> mesh as the step named stage (if any), writes args.output;
    returns the mesh written."""
    stages = _stages(args, ["reading"] + ([stage] if stage else []) + ["writing"])
    try:
        with stages.step("reading"):
            mesh = ops.read_mesh(args.input)
        if stage:
            with stages.step(stage):
                mesh = change(mesh)
        with stages.step("writing"):
            ops.write_mesh(mesh, args.output, binary=not args.ascii)
    finally:
        stages.close()
    return mesh


def cmd_convert(args):
    import ombrix

    mesh = _read_change_write(args)
    print(f"wrote {args.output} ({mesh.NumFaces()} faces)")
    kept = [f"{kind} {name}" for kind, names in mesh.AttributeNames().items() for name in names]
    dropped = ombrix.IO.DroppedAttributes(mesh, str(args.output))
    if kept:
        print(f"attributes: {', '.join(a for a in kept if a not in dropped) or 'none'} kept")
    if dropped:
        print(f"ombrix: note: {Path(args.output).suffix or 'the output format'} cannot hold "
              f"{', '.join(dropped)}; dropped", file=sys.stderr)
    return 0


def cmd_repair(args):
    import ombrix

    names = ["reading", "repairing", "writing"] + (["drawing"] if args.png else [])
    stages = _stages(args, names)
    report, error = None, None
    try:
        with stages.step("reading"):
            mesh = ops.read_mesh(args.input)
            original = ombrix.Trimesh(mesh) if args.png else None
        start = time.perf_counter()
        with stages.step("repairing"):
            try:
                report = ops.repair(mesh, args.iterations, args.weld_tolerance, args.seed, args.keep_largest)
            except NotRepaired as exc:
                report, error = exc.report, exc
        seconds = time.perf_counter() - start
        with stages.step("writing"):
            if error is None:
                ops.write_mesh(mesh, args.output, binary=not args.ascii)
        if args.png:
            with stages.step("drawing"):
                from ombrix_cli.render import render_meshes
                title = Path(args.input).name
                if error is None:
                    panels = [(original, f"{title}: before"), (mesh, "after repair")]
                else:
                    panels = [(original, f"{title}: not repaired")]
                ops_png = Path(args.png)
                render_meshes(panels, ops_png, args.up)
    finally:
        stages.close()

    if args.json:
        print(json.dumps({**report, "seconds": seconds}, indent=2))
    else:
        before, after = report["before"], report["after"]
        keys = ["faces", "boundary_edges", "holes", "components", "nonmanifold_edges", "nonmanifold_vertices",
                "self_intersecting_pairs", "closed", "oriented", "printable"]
        rows = [[key.replace("_", " "), _format(before.get(key)), _format(after.get(key))]
                for key in keys if key in before or key in after]
        print(_table(["", "before", "after"], rows))
        print(report["reason"])
        for line in _repair_summary(report):
            print(line)
        print(f"took {seconds:.2f} s")
        if error is None:
            print(f"wrote {args.output}")
        if args.png:
            print(f"drew {args.png}")
    if error is not None:
        print(f"ombrix: not repaired: {error}", file=sys.stderr)
        return EXIT_NOT_REPAIRED
    return 0


def _repair_summary(report):
    """The report's numbers as sentences; keys a report does not have are left out."""
    lines = []
    if report.get("steps"):
        lines.append("steps: " + ", ".join(map(str, report["steps"])))
    counts = [(report.get("merged_vertices"), "vertices welded"), (report.get("dropped_faces"), "faces dropped"),
              (report.get("flipped_faces"), "faces turned"), (report.get("removed_faces"), "faces removed")]
    done = [f"{n} {text}" for n, text in counts if n]
    if done:
        lines.append("; ".join(done))
    if report.get("bodies") is not None:
        failed = report.get("failed_bodies") or []
        lines.append(f"bodies: {report['bodies']}" + (f", not repaired: {', '.join(map(str, failed))}" if failed else ""))
    if report.get("changed"):
        moved = f"surface moved by {report['mean_distance']:.4g} on average, {report['max_distance']:.4g} at most"
        ways = [(key, text) for key, text in (("max_distance_to_input", "result to input"),
                                              ("max_distance_to_result", "input to result")) if key in report]
        if ways:
            moved += " (" + ", ".join(f"{text} {report[key]:.4g}" for key, text in ways) + ")"
        lines.append(moved)
        kept = [f"{100 * report[key]:.1f}% of the {text}" for key, text in (("area_kept", "area"),
                                                                          ("vertices_kept", "vertices"))
                if report.get(key) is not None]
        if kept:
            lines.append(" and ".join(kept) + " kept")
    return lines


def cmd_simplify(args):
    before = []

    def simplify(mesh):
        before.append(mesh.NumFaces())
        return ops.simplify(mesh, args.faces, args.ratio, args.preserve_boundaries)

    mesh = _read_change_write(args, "simplifying", simplify)
    print(f"{before[0]} -> {mesh.NumFaces()} faces; wrote {args.output}")
    return 0


def cmd_smooth(args):
    ops.check_smoothing(args.iterations, args.lam, args.mu)

    def smooth(mesh):
        ops.smooth(mesh, args.iterations, args.lam, args.mu)
        return mesh

    mesh = _read_change_write(args, "smoothing", smooth)
    print(f"smoothed {mesh.NumFaces()} faces ({args.iterations} iterations); wrote {args.output}")
    return 0


def cmd_remesh(args):
    before = []

    def remesh(mesh):
        before.append(mesh.NumFaces())
        return ops.remesh(mesh, args.edge, args.iterations, not args.free_boundaries, args.feature_angle)

    mesh = _read_change_write(args, "remeshing", remesh)
    print(f"{before[0]} -> {mesh.NumFaces()} faces (edge length {args.edge:g}); wrote {args.output}")
    return 0


def cmd_sample(args):
    stages = _stages(args, ["reading", "sampling", "writing"])
    try:
        with stages.step("reading"):
            mesh = ops.read_mesh(args.input)
        with stages.step("sampling"):
            points, faces, spacing = ops.sample(mesh, args.count, args.even, args.seed)
        with stages.step("writing"):
            ops.write_point_cloud(points, faces, args.output, binary=not args.ascii)
    finally:
        stages.close()
    kind = "evenly spread " if args.even else ""
    closest = f", closest pair {spacing:.6g} apart" if spacing is not None and len(points) > 1 else ""
    print(f"wrote {len(points)} {kind}points to {args.output}{closest}")
    return 0


def _read_pair(stages, args):
    """The meshes A and B of a two-mesh command, each read as its own stage."""
    with stages.step("reading"):
        a = ops.read_mesh(args.a)
    with stages.step("reading"):
        b = ops.read_mesh(args.b)
    return a, b


def cmd_distance(args):
    stages = _stages(args, ["reading", "reading", "measuring"])
    try:
        a, b = _read_pair(stages, args)
        with stages.step("measuring"):
            result = ops.distance(a, b, args.precision)
    finally:
        stages.close()
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        print(f"Hausdorff distance {result['hausdorff']:.6g}")
        print(f"mean distance      {result['mean']:.6g}")
        print(f"(Hausdorff within {result['precision']:.3g}, {100 * result['relative_error']:.2g}% of it; "
              f"mean sampled {result['mean_precision']:.3g} apart)")
    return 0


def cmd_boolean(args):
    stages = _stages(args, ["reading", "reading", "combining", "writing"])
    try:
        a, b = _read_pair(stages, args)
        with stages.step("combining"):
            result = ops.boolean(a, b, args.op)
        with stages.step("writing"):
            ops.write_mesh(result, args.output, binary=not args.ascii)
    finally:
        stages.close()
    print(f"{args.op}: {result.NumFaces()} faces; wrote {args.output}")
    return 0


def cmd_render(args):
    from ombrix_cli.render import render_mesh

    stages = _stages(args, ["reading", "drawing"])
    try:
        with stages.step("reading"):
            mesh = ops.read_mesh(args.input)
        with stages.step("drawing"):
            render_mesh(mesh, args.png, title=Path(args.input).name, up=args.up)
    finally:
        stages.close()
    print(f"drew {args.png}")
    return 0


def cmd_batch(args):
    from ombrix_cli import batch

    paths = batch.collect_inputs(args.input, recursive=args.recursive)
    options = {"ascii": args.ascii, "faces": args.faces, "ratio": args.ratio,
               "preserve_boundaries": args.preserve_boundaries, "weld_tolerance": args.weld_tolerance,
               "seed": args.seed, "lam": args.lam, "mu": args.mu}
    if args.iterations is not None:
        options["iterations"] = args.iterations
    if args.operation == "simplify" and (args.faces is None) == (args.ratio is None):
        raise MeshError("batch simplify needs exactly one of --faces or --ratio")
    if args.operation == "smooth":
        ops.check_smoothing(5 if args.iterations is None else args.iterations, args.lam, args.mu)
    if args.format and "." + args.format.lower().lstrip(".") not in ops.SUPPORTED_SUFFIXES:
        raise MeshError(f"unsupported output format '{args.format}' (use obj, off, ply or stl)")
    if args.report and Path(args.report).suffix.lower() not in (".csv", ".json"):
        raise MeshError(f"{args.report}: the report must end in .csv or .json")
    root = batch.input_root(args.input) if args.recursive else None
    # Refusals (an output over an input, two inputs on one output) come before any cluster starts.
    plan = batch.plan_outputs(paths, args.output_dir, args.operation, args.format, root)
    for path, _, note in plan:
        if note and not args.quiet:
            print(f"{path.name}: {note}", file=sys.stderr)
    if args.scheduler:
        from dask.distributed import Client
        client = Client(args.scheduler)
    else:
        client = batch.local_client(args.workers)
    start = time.perf_counter()
    try:
        records = batch.run_batch(paths, args.output_dir, args.operation, client, options,
                                  skip_existing=args.skip_existing, output_suffix=args.format,
                                  progress=not args.quiet, root=root, report=args.report, timeout=args.timeout,
                                  memory_limit=args.memory_limit, retries=args.retries)
    except KeyboardInterrupt:
        if args.report:
            print(f"ombrix: the files finished so far are in {args.report}", file=sys.stderr)
        raise
    finally:
        client.close()
        if not args.scheduler and client.cluster is not None:
            client.cluster.close()
    seconds = time.perf_counter() - start
    table = batch.summary_table(records, failures_only=not args.verbose)
    if table:
        print(table)
    counts = {}
    for record in records:
        counts[record["status"]] = counts.get(record["status"], 0) + 1
    print(f"{len(records)} files in {seconds:.1f} s: " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items())))
    remembered = sum(r.get("previous_status") in batch.FAILED for r in records)
    if remembered:
        print(f"{remembered} skipped because they failed before with the same options "
              f"(run without --skip-existing to try them again)")
    if args.report:
        print(f"wrote {args.report}")
    return EXIT_ERROR if any(batch.is_failure(r) for r in records) else 0


# ---- Parser ----------------------------------------------------------------------------------------

def _version():
    try:
        from importlib.metadata import version
        return version("ombrix")
    except Exception:  # run from a source tree: the module knows the version it was built as
        import ombrix
        return ombrix.__version__


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"ombrix: error: {message}", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _finite_float(text):
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def _non_negative_int(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def _positive_float(text):
    value = float(text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number above 0, got {text}")
    return value


def _size(text):
    from ombrix_cli.isolated import parse_size
    try:
        return parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _non_negative_float(text):
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number of at least 0, got {text}")
    return value


def _verbosity_options(parser, default):
    """-q and -v, before the command or after it; after it they must not reset what was given before."""
    parser.add_argument("-q", "--quiet", action="store_true", default=default, help="no progress bars")
    parser.add_argument("-v", "--verbose", action="store_true", default=default,
                        help="more detail: every file of a batch, the traceback of an unexpected error")


def _command(commands, name, help):
    common = argparse.ArgumentParser(add_help=False)
    _verbosity_options(common, argparse.SUPPRESS)
    return commands.add_parser(name, help=help, parents=[common])


def _file_command(commands, name, help):
    """A command that reads IN and writes OUT, with --ascii for the output's encoding."""
    p = _command(commands, name, help=help)
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--ascii", action="store_true", help="ASCII PLY/STL instead of binary")
    return p


def build_parser():
    parser = _Parser(prog="ombrix", description="Inspect, repair and convert triangle meshes (OBJ, OFF, PLY, STL).")
    _verbosity_options(parser, False)
    parser.add_argument("--version", action="version", version=f"ombrix {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser, metavar="COMMAND")

    p = _command(commands, "info", help="health report of one or more files")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="JSON: one object for one file, a list for several")
    p.set_defaults(run=cmd_info)

    p = _file_command(commands, "convert", help="write a mesh in another format (by the output's extension)")
    p.set_defaults(run=cmd_convert)

    p = _file_command(commands, "repair", help="make a mesh printable, or say why it could not")
    p.add_argument("--png", help="draw the mesh before and after, side by side, into this PNG")
    p.add_argument("--up", choices=("x", "y", "z"), default="z", help="axis drawn upwards in the picture")
    p.add_argument("--iterations", type=int, default=10, help="repair iterations (default 10)")
    p.add_argument("--weld-tolerance", type=_non_negative_float, default=None,
                   help="merge vertices closer than this (default 1e-9 of the bounding-box diagonal)")
    p.add_argument("--keep-largest", action="store_true",
                   help="keep only the body with the most faces (default: repair and keep every body)")
    p.add_argument("--seed", type=int, help="seed of the repair's random jitter (reproducible results)")
    p.add_argument("--json", action="store_true", help="print the full report as JSON")
    p.set_defaults(run=cmd_repair)

    p = _file_command(commands, "simplify", help="reduce the face count")
    target = p.add_mutually_exclusive_group(required=True)
    target.add_argument("--faces", type=_positive_int, help="target face count")
    target.add_argument("--ratio", type=float, help="collapse cost ratio of one quadric sweep")
    p.add_argument("--preserve-boundaries", action="store_true", help="keep boundary edges")
    p.set_defaults(run=cmd_simplify)

    p = _file_command(commands, "smooth", help="Taubin smoothing (does not shrink the mesh)")
    p.add_argument("--iterations", type=_positive_int, default=5, help="smoothing iterations (default 5)")
    p.add_argument("--lambda", dest="lam", type=_finite_float, default=0.5,
                   help="shrinking step, in (0, 1] (default 0.5)")
    p.add_argument("--mu", type=_finite_float, default=-0.53,
                   help="inflating step, negative and larger in size than lambda, at least -1 (default -0.53)")
    p.set_defaults(run=cmd_smooth)

    p = _file_command(commands, "remesh", help="isotropic remeshing toward one edge length")
    p.add_argument("--edge", type=float, required=True, help="target edge length")
    p.add_argument("--iterations", type=int, default=5, help="remeshing rounds (default 5)")
    p.add_argument("--feature-angle", type=float, help="keep edges whose faces meet at more than this (degrees)")
    p.add_argument("--free-boundaries", action="store_true", help="let boundary vertices move and collapse")
    p.set_defaults(run=cmd_remesh)

    p = _command(commands, "sample", help="points on the surface, written as a PLY point cloud")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT.ply")
    p.add_argument("--count", type=_positive_int, required=True, help="number of points")
    p.add_argument("--even", action="store_true", help="evenly spread (Poisson-disk) instead of uniform")
    p.add_argument("--seed", type=int, help="seed for reproducible points")
    p.add_argument("--ascii", action="store_true", help="ASCII PLY instead of binary")
    p.set_defaults(run=cmd_sample)

    p = _command(commands, "distance", help="Hausdorff and mean distance between two meshes")
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("--precision", type=float,
                   help="default: the Hausdorff distance to 0.1%% of its value, but not finer than 1e-3 of the "
                        "larger bounding-box diagonal (the bound that holds is printed), the mean sampled "
                        "1/1000 of the diagonal apart")
    p.add_argument("--json", action="store_true")
    p.set_defaults(run=cmd_distance)

    p = _command(commands, "boolean", help="union, difference (A minus B) or intersection of two closed meshes")
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--op", choices=ops.BOOLEAN_OPERATIONS, required=True, help="the operation")
    p.add_argument("--ascii", action="store_true", help="ASCII PLY/STL instead of binary")
    p.set_defaults(run=cmd_boolean)

    p = _command(commands, "render", help="draw a shaded picture of a mesh into a PNG (needs matplotlib)")
    p.add_argument("input", metavar="FILE")
    p.add_argument("png", metavar="PNG")
    p.add_argument("--up", choices=("x", "y", "z"), default="z", help="axis drawn upwards (default z)")
    p.set_defaults(run=cmd_render)

    p = _command(commands, "batch", help="run an operation over many files on a Dask cluster")
    p.add_argument("operation", choices=ops.OPERATIONS, metavar="OPERATION",
                   help="one of: " + ", ".join(ops.OPERATIONS))
    p.add_argument("input", metavar="INPUT_DIR_OR_GLOB", help="a folder (every file in it) or a glob pattern")
    p.add_argument("output_dir", metavar="OUTPUT_DIR")
    p.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=_positive_int, help="local worker processes (default: every core)")
    p.add_argument("--skip-existing", action="store_true",
                   help="leave alone files whose output exists and files that failed before with the same "
                        "options (remembered in OUTPUT_DIR/.ombrix-batch.jsonl)")
    p.add_argument("--recursive", action="store_true", help="take files in subfolders too, mirrored in OUTPUT_DIR")
    p.add_argument("--timeout", type=_positive_float, metavar="SECONDS",
                   help="stop a file after this long and report it as 'timeout' (each file runs in its own process)")
    p.add_argument("--memory-limit", type=_size, metavar="SIZE",
                   help="address space for one file, e.g. 4G; beyond it the file is reported as 'memory limit'")
    p.add_argument("--retries", type=_non_negative_int, default=2,
                   help="times a file is sent again when its worker is lost (default 2)")
    p.add_argument("--report", metavar="FILE", help="write every file's report as CSV or JSON (by extension)")
    p.add_argument("--format", metavar="EXT", help="output mesh format, e.g. stl (default: the input's)")
    p.add_argument("--faces", type=_positive_int, help="simplify: target face count")
    p.add_argument("--ratio", type=float, help="simplify: collapse cost ratio")
    p.add_argument("--preserve-boundaries", action="store_true", help="simplify: keep boundary edges")
    p.add_argument("--iterations", type=_positive_int, help="repair (default 10) or smooth (default 5) iterations")
    p.add_argument("--weld-tolerance", type=_non_negative_float, default=None,
                   help="repair: weld distance (default 1e-9 of the bounding-box diagonal)")
    p.add_argument("--seed", type=int, help="repair: seed of the random jitter")
    p.add_argument("--lambda", dest="lam", type=_finite_float, default=0.5, help="smooth: shrinking step")
    p.add_argument("--mu", type=_finite_float, default=-0.53, help="smooth: inflating step")
    p.add_argument("--ascii", action="store_true", help="ASCII PLY/STL instead of binary")
    p.set_defaults(run=cmd_batch)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except NothingLeft as exc:
        print(f"ombrix: error: {exc}", file=sys.stderr)
        return EXIT_NOT_REPAIRED
    except MeshError as exc:
        print(f"ombrix: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print("ombrix: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as exc:  # one clear line instead of a traceback, whatever went wrong
        if args.verbose:
            import traceback
            traceback.print_exc()
        text = str(exc).strip().splitlines()[0] if str(exc).strip() else ""
        print(f"ombrix: error: {type(exc).__name__}: {text}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
