"""Shaded pictures of meshes with matplotlib, drawn off-screen (no display needed).

Faces are flat-shaded by the angle between their normal and a light over the viewer's shoulder. The
defects are marked on top: boundary edges in red (holes), non-manifold edges and vertices in magenta,
faces in a crossing in orange and faces wound against their shell in purple; a legend under each
panel counts them. Every face is drawn; beyond MAX_DRAWN_FACES the picture shows a quadric
simplification of the surface (boundaries kept), never a sample of faces that would look like holes,
and the marks still come from the full mesh.
"""

from __future__ import annotations

import textwrap
from pathlib import Path

import numpy as np

from ombrix_cli.errors import MeshError
from ombrix_cli.files import replaced_on_success

# Beyond this many faces a simplified copy is drawn: matplotlib sorts and paints each polygon in Python,
# and a picture does not need more triangles than it has pixels to show them.
MAX_DRAWN_FACES = 60000
TITLE_POINTS = 10
MARKS = {"boundary": "red", "nonmanifold": "magenta", "crossing": "darkorange", "flipped": "purple"}


def _matplotlib():
    try:
        import matplotlib
    except ImportError as exc:
        raise MeshError("pictures need matplotlib: pip install 'ombrix[render]'") from exc
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Line3DCollection, Poly3DCollection
    return plt, Poly3DCollection, Line3DCollection


def mesh_arrays(mesh):
    """Positions (n x 3) and faces (m x 3) of a Trimesh as NumPy arrays."""
    return np.asarray(mesh.VertexArray(), dtype=float).reshape(-1, 3), mesh.FaceArray().astype(np.int64)


def _extent(mesh):
    """Centre and half-size of the cube around a mesh's finite positions, or None."""
    positions, faces = mesh_arrays(mesh)
    if len(faces) == 0:
        return None
    used = positions[np.unique(faces)]
    used = used[np.isfinite(used).all(axis=1)]
    if len(used) == 0:
        return None
    low, high = used.min(axis=0), used.max(axis=0)
    return low, high


def fitted(text, width_inches, points=TITLE_POINTS, max_lines=3):
    """Text wrapped to a panel's width (long file names broken anywhere), at most max_lines lines,
    shortened in the middle beyond that."""
    per_line = max(8, int(width_inches * 72 / (0.6 * points)))
    budget = per_line * max_lines
    if len(text) > budget:
        keep = budget - 1
        text = text[: keep - keep // 2] + "…" + text[len(text) - keep // 2:]
    return "\n".join(textwrap.wrap(text, per_line, break_long_words=True, break_on_hyphens=False)) or text


def _edges(faces):
    """Undirected edges as sorted pairs with how many faces use each."""
    directed = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys, counts = np.unique(np.sort(directed, axis=1), axis=0, return_counts=True)
    return keys, counts


def _corner_keys(positions, faces):
    """A hashable key per face: its corner positions, in cyclic order starting from the smallest."""
    corners = [tuple(map(tuple, positions[f])) for f in faces]
    keys = []
    for c in corners:
        start = min(range(3), key=lambda i: c[i])
        keys.append(c[start:] + c[:start])
    return keys


def defect_marks(mesh):
    """What the picture marks on a mesh: boundary and non-manifold edges (vertex pairs), non-manifold
    vertices, and the faces in a crossing and the faces wound against their shell (face ids)."""
    import ombrix

    positions, faces = mesh_arrays(mesh)
    marks = {"boundary": np.zeros((0, 2), np.int64), "nonmanifold": np.zeros((0, 2), np.int64),
             "nonmanifold_vertices": np.zeros(0, np.int64), "crossing": np.zeros(0, np.int64),
             "flipped": np.zeros(0, np.int64)}
    if len(faces) == 0:
        return marks
    keys, counts = _edges(faces)
    marks["boundary"], marks["nonmanifold"] = keys[counts == 1], keys[counts > 2]
    marks["nonmanifold_vertices"] = np.array([v for v in range(mesh.NumVertices()) if not mesh.VIsManifold(v)],
                                             dtype=np.int64)
    health = ombrix.Processing.Health(mesh)
    if health.get("self_intersecting_pairs"):
        # The faces the crossing removal takes out are the crossing regions.
        copy = ombrix.Trimesh(mesh)
        try:
            ombrix.Processing.RemoveSelfIntersections(copy)
            kept = set(_corner_keys(*mesh_arrays(copy)))
            marks["crossing"] = np.array([f for f, key in enumerate(_corner_keys(positions, faces)) if key not in kept],
                                         dtype=np.int64)
        except Exception:  # a picture goes on without this mark
            pass
    copy = ombrix.Trimesh(mesh)
    try:
        ombrix.Processing.OrientFaces(copy)
        turned = copy.FaceArray().astype(np.int64)
        if turned.shape == faces.shape:
            same_corners = (np.sort(turned, axis=1) == np.sort(faces, axis=1)).all(axis=1)
            rolled = np.zeros(len(faces), dtype=bool)
            for shift in range(3):
                rolled |= (np.roll(turned, shift, axis=1) == faces).all(axis=1)
            marks["flipped"] = np.flatnonzero(same_corners & ~rolled)
    except Exception:  # a mesh that cannot be oriented (Moebius strip): no flipped mark
        pass
    return marks


def _drawn_surface(mesh):
    """The mesh itself, or beyond MAX_DRAWN_FACES a simplified copy that keeps its boundaries."""
    if mesh.NumFaces() <= MAX_DRAWN_FACES:
        return mesh
    import ombrix

    copy = ombrix.Trimesh(mesh)
    try:
        ombrix.Processing.SimplifyToFaceCount(copy, MAX_DRAWN_FACES, True)
    except Exception:
        return mesh
    return copy if copy.NumFaces() > 0 else mesh


def _draw(ax, mesh, title, box, up, width, Poly3DCollection, Line3DCollection):
    positions, faces = mesh_arrays(mesh)
    # Inside the panel, from its top edge down: a 3D axes' own title is clipped by the figure's edge.
    ax.text2D(0.5, 0.99, fitted(title, width), ha="center", va="top", fontsize=TITLE_POINTS,
              transform=ax.transAxes)
    ax.set_axis_off()
    if len(faces) == 0:
        ax.text2D(0.5, 0.5, "no faces", ha="center", va="center", transform=ax.transAxes)
        return
    marks = defect_marks(mesh)
    surface_positions, drawn = mesh_arrays(_drawn_surface(mesh))
    finite = np.isfinite(surface_positions).all(axis=1)
    drawn = drawn[finite[drawn].all(axis=1)]
    corners = surface_positions[drawn]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    lengths = np.linalg.norm(normals, axis=1, keepdims=True)
    normals = np.divide(normals, lengths, out=np.zeros_like(normals), where=lengths > 0)
    light = np.array([0.4, -0.6, 0.7])
    light /= np.linalg.norm(light)
    # Two-sided lighting: an inside-out face is still lit; flipped faces get their own mark instead.
    shade = 0.25 + 0.75 * np.abs(normals @ light)
    colours = np.clip(np.outer(shade, [0.55, 0.7, 0.9]), 0, 1)
    finite_all = np.isfinite(positions).all(axis=1)
    if len(drawn) == len(faces) and finite.all():
        # Marked faces are coloured within the surface, so that depth sorting shows them where they are.
        from matplotlib.colors import to_rgb
        for name in ("crossing", "flipped"):
            colours[marks[name]] = np.outer(shade[marks[name]], to_rgb(MARKS[name])) * 0.6 + 0.4 * np.array(
                to_rgb(MARKS[name]))
        ax.add_collection3d(Poly3DCollection(corners, facecolors=colours, edgecolors="none", linewidths=0))
    else:
        ax.add_collection3d(Poly3DCollection(corners, facecolors=colours, edgecolors="none", linewidths=0))
        for name in ("crossing", "flipped"):
            ids = marks[name]
            ids = ids[finite_all[faces[ids]].all(axis=1)] if len(ids) else ids
            if len(ids):
                ax.add_collection3d(Poly3DCollection(positions[faces[ids]], facecolors=MARKS[name],
                                                     edgecolors=MARKS[name], linewidths=0.3, alpha=0.9))
    for name, width_points in (("boundary", 0.8), ("nonmanifold", 1.6)):
        pairs = marks[name]
        pairs = pairs[finite_all[pairs].all(axis=1)] if len(pairs) else pairs
        if len(pairs):
            ax.add_collection3d(Line3DCollection(positions[pairs], colors=MARKS[name], linewidths=width_points))
    spots = marks["nonmanifold_vertices"]
    spots = spots[finite_all[spots]] if len(spots) else spots
    if len(spots):
        ax.scatter(*positions[spots].T, color=MARKS["nonmanifold"], s=12, depthshade=False)

    legend = []
    for count, text in ((len(marks["boundary"]), "boundary edges (red)"),
                        (len(marks["nonmanifold"]) + len(marks["nonmanifold_vertices"]),
                         "non-manifold edges/vertices (magenta)"),
                        (len(marks["crossing"]), "faces in crossings (orange)"),
                        (len(marks["flipped"]), "flipped faces (purple)")):
        if count:
            legend.append(f"{count} {text}")
    if len(drawn) < len(faces):
        legend.append(f"drawn simplified: {len(drawn)} of {len(faces)} faces")
    if legend:
        ax.text2D(0.5, 0.0, fitted("; ".join(legend), width, points=8, max_lines=4), ha="center", va="bottom",
                  fontsize=8, transform=ax.transAxes)

    low, high = box
    centre, radius = (low + high) / 2, max(float((high - low).max()) / 2, 1e-12)
    ax.set_xlim(centre[0] - radius, centre[0] + radius)
    ax.set_ylim(centre[1] - radius, centre[1] + radius)
    ax.set_zlim(centre[2] - radius, centre[2] + radius)
    ax.set_box_aspect((1, 1, 1), zoom=1.25)
    ax.view_init(elev=20, azim=-60, vertical_axis=up)


def render_meshes(panels, png_path, up="z", size=5.0):
    """Draws (mesh, title) panels side by side into one PNG, all at the same scale; `up` names the
    axis drawn vertically."""
    if up not in ("x", "y", "z"):
        raise MeshError(f"the up axis must be x, y or z, got '{up}'")
    plt, Poly3DCollection, Line3DCollection = _matplotlib()
    boxes = [b for b in (_extent(mesh) for mesh, _ in panels) if b is not None]
    box = (np.min([b[0] for b in boxes], axis=0), np.max([b[1] for b in boxes], axis=0)) if boxes else None
    png_path = Path(png_path)
    figure = plt.figure(figsize=(size * len(panels), size), dpi=120)
    try:
        for i, (mesh, title) in enumerate(panels):
            ax = figure.add_subplot(1, len(panels), i + 1, projection="3d")
            _draw(ax, mesh, title, box, up, size, Poly3DCollection, Line3DCollection)
        figure.tight_layout()
        with replaced_on_success(png_path) as temporary:
            figure.savefig(temporary)
    finally:
        plt.close(figure)
    return png_path


def render_mesh(mesh, png_path, title="", up="z"):
    return render_meshes([(mesh, title)], png_path, up)
