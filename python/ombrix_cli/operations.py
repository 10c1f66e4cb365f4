"""The mesh operations behind the command line and batch runs, as plain functions on file paths.

Each operation reads one file, does its work and, when it produces a mesh, writes it through a
temporary name in the output's folder that is renamed at the end, so an interrupted run never leaves
a half-written file under the final name.
"""

from __future__ import annotations

import time
from pathlib import Path

import ombrix
from ombrix_cli.errors import MeshError, NothingLeft, NotRepaired
from ombrix_cli.files import replaced_on_success

SUPPORTED_SUFFIXES = (".obj", ".off", ".ply", ".stl")


def _describe_exception(exc):
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0]


def read_mesh(path):
    """Reads a mesh file, turning every reader failure into a MeshError naming the file."""
    path = Path(path)
    if not path.is_file():
        raise MeshError(f"{path}: no such file")
    if path.suffix.lower() not in SUPPORTED_SUFFIXES:
        raise MeshError(f"{path}: unsupported file type '{path.suffix}' (use .obj, .off, .ply or .stl)")
    kind = path.suffix[1:].upper()
    if path.stat().st_size == 0:
        raise MeshError(f"{path}: not a mesh: the file is empty")
    try:
        mesh = ombrix.IO.ReadMeshFile(str(path))
    except MemoryError:
        raise
    except Exception as exc:  # the readers raise RuntimeError, ValueError, IndexError... on bad content
        text = _describe_exception(exc)
        raise MeshError(text if str(path) in text else f"{path}: cannot read: {text}") from exc
    if mesh.NumFaces() == 0:
        # The text readers skip lines they do not know, so any file, even a picture, reads as an empty
        # mesh; a mesh without faces is no use to any command either.
        with path.open("rb") as stream:
            head = stream.read(4096)
        if b"\0" in head:
            raise MeshError(f"{path}: not a mesh: binary content, no {kind} faces")
        raise MeshError(f"{path}: not a mesh: no faces")
    return mesh


def write_mesh(mesh, path, binary=True):
    """Writes the mesh file; the library writes it whole or not at all (through a temporary file)."""
    path = Path(path)
    if path.suffix.lower() not in SUPPORTED_SUFFIXES:
        raise MeshError(f"{path}: unsupported output type '{path.suffix}' (use .obj, .off, .ply or .stl)")
    if not path.parent.is_dir():
        raise MeshError(f"{path}: the folder {path.parent} does not exist")
    try:
        ombrix.IO.WriteMeshFile(mesh, str(path), binary)
    except MemoryError:
        raise
    except Exception as exc:
        raise MeshError(f"{path}: cannot write: {_describe_exception(exc)}") from exc


def health(mesh):
    """The health report with the bounding box as lists (JSON-friendly)."""
    report = ombrix.Processing.Health(mesh)
    for key in ("bbox_min", "bbox_max"):
        if report[key] is not None:
            report[key] = list(report[key])
    return report


def repair(mesh, iterations=10, weld_tolerance=None, seed=None, keep_largest=False):
    """RepairForPrinting; raises NotRepaired (input untouched) when it could not make it printable."""
    report = ombrix.Processing.RepairForPrinting(mesh, iterations, weld_tolerance, seed, keep_largest)
    for part in ("before", "after"):
        for key in ("bbox_min", "bbox_max"):
            if report[part][key] is not None:
                report[part][key] = list(report[part][key])
    if not report["repaired"]:
        raise NotRepaired(report["reason"], report)
    return report


def simplify(mesh, faces=None, ratio=None, preserve_boundaries=False):
    """Simplifies to a face count (faces) or with Simplify's cost ratio (ratio); returns the mesh."""
    if (faces is None) == (ratio is None):
        raise MeshError("simplify needs exactly one of a face count or a ratio")
    if ratio is not None:
        if not ratio > 0:
            raise MeshError(f"the ratio must be positive, got {ratio}")
        ombrix.Processing.Simplify(mesh, ratio, preserve_boundaries)
    else:
        if faces < 1:
            raise MeshError(f"the face count must be at least 1, got {faces}")
        ombrix.Processing.SimplifyToFaceCount(mesh, faces, preserve_boundaries)
    if mesh.NumFaces() == 0:
        raise NothingLeft("the simplified mesh has no face left; nothing written")
    return mesh


def check_smoothing(iterations, lam, mu):
    """Refuses smoothing parameters that do not smooth: Taubin's filter needs a shrinking step in
    (0, 1] and a larger inflating step of the other sign, at most 1 in size, or the mesh shrinks,
    swells or oscillates."""
    if not isinstance(iterations, int) or iterations < 1:
        raise MeshError(f"smoothing needs at least 1 iteration, got {iterations}")
    if not 0 < lam <= 1:
        raise MeshError(f"lambda must be in (0, 1], got {lam}")
    if not -1 <= mu < -lam:
        raise MeshError(f"mu must be negative, larger in size than lambda ({lam}) and at least -1, got {mu}")


def smooth(mesh, iterations=5, lam=0.5, mu=-0.53):
    check_smoothing(iterations, lam, mu)
    ombrix.Processing.TaubinSmoothing(mesh, iterations, lam, mu)
    return mesh


def remesh(mesh, edge, iterations=5, preserve_boundaries=True, feature_angle=None):
    """Isotropic remeshing toward edges of length `edge`, in place."""
    if not edge > 0 or edge == float("inf"):
        raise MeshError(f"the edge length must be a positive finite number, not {edge}")
    ombrix.Processing.IsotropicRemesh(mesh, edge, iterations, preserve_boundaries, feature_angle)
    return mesh


def sample(mesh, count, even=False, seed=None):
    """Points on the surface: (points, face_ids, min_distance or None)."""
    if even:
        return ombrix.Processing.SampleSurfaceEven(mesh, count, seed)
    points, faces = ombrix.Processing.SampleSurface(mesh, count, seed)
    return points, faces, None


def write_point_cloud(points, face_ids, path, binary=True):
    """A PLY file of vertices only, each with x, y, z (double) and the id of its face (uint), written through a
    temporary file like write_mesh."""
    import numpy as np

    path = Path(path)
    if path.suffix.lower() != ".ply":
        raise MeshError(f"{path}: point clouds are written as PLY; use a .ply file name")
    if not path.parent.is_dir():
        raise MeshError(f"{path}: the folder {path.parent} does not exist")
    encoding = "binary_little_endian" if binary else "ascii"
    header = (f"ply\nformat {encoding} 1.0\ncomment surface samples written by ombrix\n"
              f"element vertex {len(points)}\nproperty double x\nproperty double y\nproperty double z\n"
              "property uint face\nend_header\n")
    try:
        with replaced_on_success(path) as temporary, open(temporary, "wb") as out:
            out.write(header.encode("ascii"))
            if binary:
                rows = np.empty(len(points), dtype=[("p", "<f8", 3), ("face", "<u4")])
                rows["p"], rows["face"] = points, face_ids
                out.write(rows.tobytes())
            else:
                for p, f in zip(points.tolist(), face_ids.tolist()):
                    out.write(f"{p[0]:.17g} {p[1]:.17g} {p[2]:.17g} {f}\n".encode("ascii"))
    except OSError as exc:
        raise MeshError(f"{path}: cannot write: {_describe_exception(exc)}") from exc


def distance(mesh_a, mesh_b, precision=None):
    """Symmetric Hausdorff and mean distances.

    By default the Hausdorff distance is refined to 1/1000 of its own value (from a quick estimate at
    the vertices), so it is right to about 0.1 %, but never finer than 1e-3 of the larger diagonal:
    proving a finer bound over surfaces that lie close together everywhere takes minutes. The
    result's "relative_error" states the bound that holds: precision over the distance found.
    The mean is sampled on a grid about 1/1000 of the larger diagonal apart. A given precision is used
    for both."""
    if mesh_a.NumFaces() == 0 or mesh_b.NumFaces() == 0:
        raise MeshError("both meshes need at least one face to measure a distance")
    diagonals = []
    for mesh in (mesh_a, mesh_b):
        low, high = mesh.BoundingBox()
        diagonals.append(float(sum((h - l) ** 2 for l, h in zip(low, high)) ** 0.5))
    diagonal = max(max(diagonals), 1e-300)
    if precision is None:
        # The largest vertex distance each way bounds the Hausdorff distance from below.
        estimate = max(float(ombrix.Distance.Tree(mesh_b).Distances(mesh_a.VertexArray()).max()),
                       float(ombrix.Distance.Tree(mesh_a).Distances(mesh_b.VertexArray()).max()))
        hausdorff_precision = max(1e-3 * estimate, 1e-3 * diagonal)
        mean_precision = 1e-3 * diagonal
    else:
        hausdorff_precision = mean_precision = precision
    hausdorff = ombrix.Distance.Hausdorff(mesh_a, mesh_b, hausdorff_precision)
    return {
        "hausdorff": hausdorff,
        "relative_error": hausdorff_precision / hausdorff if hausdorff > 0 else float("inf"),
        "mean": ombrix.Distance.MeanEuclidean(mesh_a, mesh_b, mean_precision),
        "precision": hausdorff_precision,
        "mean_precision": mean_precision,
    }


BOOLEAN_OPERATIONS = ("union", "difference", "intersection")


def boolean(mesh_a, mesh_b, operation):
    """The union, difference (A minus B) or intersection of the solids two closed meshes bound. An input
    that is not a closed, oriented solid is refused with the library's reason; an empty result (A minus
    a solid covering it, disjoint solids intersected) raises NothingLeft."""
    try:
        result = ombrix.Processing.Boolean(mesh_a, mesh_b, operation)
    except ValueError as exc:
        text = _describe_exception(exc).replace("The first mesh", "A").replace("The second mesh", "B")
        raise MeshError(text) from exc
    if result.NumFaces() == 0:
        raise NothingLeft(f"the {operation} is empty; nothing written")
    return result


# ---- One file in, one file out: what a batch task runs ---------------------------------------------

OPERATIONS = ("info", "convert", "repair", "simplify", "smooth", "render")

# Health keys copied into the flat per-file summary rows, before and after.
SUMMARY_KEYS = ("faces", "vertices", "boundary_edges", "holes", "components", "nonmanifold_edges",
                "nonmanifold_vertices", "self_intersecting_pairs", "closed", "printable")


# Numbers of the repair report copied into the per-file rows, when the report has them.
REPAIR_KEYS = ("steps", "bodies", "failed_bodies", "merged_vertices", "dropped_faces", "flipped_faces",
               "removed_faces", "mean_distance", "max_distance", "max_distance_to_input",
               "max_distance_to_result", "area_kept", "vertices_kept")


def output_path_for(input_path, output_dir, operation, output_suffix=None):
    """Where a batch writes the result of one input: same name, optionally another mesh format."""
    input_path = Path(input_path)
    if operation == "info":
        return None
    if operation == "render":
        return Path(output_dir) / f"{input_path.stem}.png"
    suffix = output_suffix if output_suffix else input_path.suffix
    if not suffix.startswith("."):
        suffix = "." + suffix
    return Path(output_dir) / f"{input_path.stem}{suffix}"


def process_file(input_path, output_path, operation, options=None):
    """Runs one operation on one file and returns a flat record; never raises for a bad file."""
    options = dict(options or {})
    record = {"file": str(input_path), "output": str(output_path) if output_path else "", "operation": operation,
              "status": "ok", "error": "", "note": "", "seconds": 0.0}
    start = time.perf_counter()
    try:
        mesh = read_mesh(input_path)
        before = health(mesh)
        after = None
        if operation == "info":
            pass
        elif operation == "convert":
            after = before
        elif operation == "repair":
            report = repair(mesh, options.get("iterations", 10), options.get("weld_tolerance"),
                            options.get("seed"))
            after = report["after"]
            record["reason"] = report["reason"]
            for key in REPAIR_KEYS:
                if key in report:
                    value = report[key]
                    record[key] = ", ".join(map(str, value)) if isinstance(value, (list, tuple)) else value
        elif operation == "simplify":
            mesh = simplify(mesh, options.get("faces"), options.get("ratio"),
                            options.get("preserve_boundaries", False))
            after = health(mesh)
        elif operation == "smooth":
            smooth(mesh, options.get("iterations", 5), options.get("lam", 0.5), options.get("mu", -0.53))
            after = health(mesh)
        elif operation == "render":
            from ombrix_cli.render import render_mesh
            render_mesh(mesh, output_path, title=Path(input_path).name)
        else:
            raise MeshError(f"unknown operation '{operation}'")
        if output_path and operation != "render":
            write_mesh(mesh, output_path, not options.get("ascii", False))
            dropped = ombrix.IO.DroppedAttributes(mesh, str(output_path))
            if dropped:
                record["note"] = "dropped " + ", ".join(dropped) + " (the output format cannot hold them)"
        for key in SUMMARY_KEYS:
            record[f"before_{key}"] = before[key]
            if after is not None:
                record[f"after_{key}"] = after[key]
    except NotRepaired as exc:
        record["status"] = "not repaired"
        record["error"] = str(exc)
        for key in SUMMARY_KEYS:
            record[f"before_{key}"] = exc.report["before"][key]
            record[f"after_{key}"] = exc.report["after"][key]
    except MeshError as exc:
        record["status"] = "failed"
        record["error"] = str(exc)
    except Exception as exc:  # anything else is still one file's failure, not the batch's
        record["status"] = "failed"
        record["error"] = f"{input_path}: {type(exc).__name__}: {_describe_exception(exc)}"
    record["seconds"] = round(time.perf_counter() - start, 4)
    return record
