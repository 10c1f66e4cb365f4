"""Shaded pictures of meshes with matplotlib, drawn off-screen (no display needed).

Faces are flat-shaded by the angle between their normal and a light over the viewer's shoulder;
boundary edges are drawn in red so that holes show at a glance.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

# Beyond this many faces every k-th face is drawn: matplotlib sorts and paints each polygon in Python,
# and a picture does not need more triangles than it has pixels to show them.
MAX_DRAWN_FACES = 60000


def _matplotlib():
    try:
        import matplotlib
    except ImportError as exc:
        from ombrix_cli.operations import MeshError
        raise MeshError("pictures need matplotlib: pip install 'ombrix[render]'") from exc
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Line3DCollection, Poly3DCollection
    return plt, Poly3DCollection, Line3DCollection


def mesh_arrays(mesh):
    """Positions (n x 3) and faces (m x 3) of a Trimesh as NumPy arrays."""
    positions = np.asarray(mesh.Positions(), dtype=float).reshape(-1, 3)
    starts = np.fromiter((mesh.HStart(h) for h in range(mesh.NumHalfedges())), dtype=np.int64,
                         count=mesh.NumHalfedges())
    return positions, starts.reshape(-1, 3)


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


def _draw(ax, mesh, title, box, up, Poly3DCollection, Line3DCollection):
    positions, faces = mesh_arrays(mesh)
    ax.set_title(title, fontsize=10)
    ax.set_axis_off()
    if len(faces) == 0:
        ax.text2D(0.5, 0.5, "no faces", ha="center", va="center", transform=ax.transAxes)
        return
    finite = np.isfinite(positions).all(axis=1)
    faces = faces[finite[faces].all(axis=1)]
    step = max(1, int(np.ceil(len(faces) / MAX_DRAWN_FACES)))
    drawn = faces[::step]
    corners = positions[drawn]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    lengths = np.linalg.norm(normals, axis=1, keepdims=True)
    normals = np.divide(normals, lengths, out=np.zeros_like(normals), where=lengths > 0)
    light = np.array([0.4, -0.6, 0.7])
    light /= np.linalg.norm(light)
    # Two-sided lighting: an inside-out face is still lit, so flipped patches do not turn black.
    shade = 0.25 + 0.75 * np.abs(normals @ light)
    colours = np.clip(np.outer(shade, [0.55, 0.7, 0.9]), 0, 1)
    ax.add_collection3d(Poly3DCollection(corners, facecolors=colours, edgecolors="none", linewidths=0))

    # Boundary edges: half edges whose reverse no face uses.
    directed = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys = np.sort(directed, axis=1)
    _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
    border = keys[counts[inverse.ravel()] == 1]
    if len(border):
        ax.add_collection3d(Line3DCollection(positions[border], colors="red", linewidths=0.8))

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
        from ombrix_cli.operations import MeshError
        raise MeshError(f"the up axis must be x, y or z, got '{up}'")
    plt, Poly3DCollection, Line3DCollection = _matplotlib()
    boxes = [b for b in (_extent(mesh) for mesh, _ in panels) if b is not None]
    box = (np.min([b[0] for b in boxes], axis=0), np.max([b[1] for b in boxes], axis=0)) if boxes else None
    png_path = Path(png_path)
    figure = plt.figure(figsize=(size * len(panels), size), dpi=120)
    try:
        for i, (mesh, title) in enumerate(panels):
            ax = figure.add_subplot(1, len(panels), i + 1, projection="3d")
            _draw(ax, mesh, title, box, up, Poly3DCollection, Line3DCollection)
        figure.tight_layout()
        temporary = png_path.with_name(f".{png_path.stem}.partial.png")
        figure.savefig(temporary)
        temporary.replace(png_path)
    finally:
        plt.close(figure)
    return png_path


def render_mesh(mesh, png_path, title="", up="z"):
    return render_meshes([(mesh, title)], png_path, up)
