"""Inputs shared by the benchmarks: reading OBJ with NumPy, midpoint subdivision, binary PLY seeds."""

from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parents[1]
SHARED_MESHES = REPO_ROOT.parent / "shared" / "meshes"


def read_obj(path):
    """Vertices and triangles of an OBJ file (v and f lines; polygons fan-split, relative indices)."""
    vertices, faces = [], []
    with open(path) as lines:
        for line in lines:
            if line.startswith("v "):
                vertices.append(line.split()[1:4])
            elif line.startswith("f "):
                ids = [int(t.split("/")[0]) for t in line.split()[1:]]
                ids = [i - 1 if i > 0 else len(vertices) + i for i in ids]
                faces += [(ids[0], ids[k], ids[k + 1]) for k in range(1, len(ids) - 1)]
    return np.array(vertices, dtype=np.float64), np.array(faces, dtype=np.int64)


def subdivide(vertices, faces):
    """Splits every triangle into four at its edge midpoints; shared edges share their midpoint."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    unique, inverse = np.unique(np.sort(edges, axis=1), axis=0, return_inverse=True)
    mids = len(vertices) + inverse.reshape(3, -1)  # midpoint ids of edges 01, 12, 20 per face
    vertices = np.vstack([vertices, 0.5 * (vertices[unique[:, 0]] + vertices[unique[:, 1]])])
    a, b, c = faces.T
    m01, m12, m20 = mids
    # The four children of a face stay next to each other, as a mesher would store them.
    children = [np.stack(t, axis=1) for t in ((a, m01, m20), (m01, b, m12), (m20, m12, c), (m01, m12, m20))]
    return vertices, np.stack(children, axis=1).reshape(-1, 3)


def write_binary_ply(path, vertices, faces, coordinate="double"):
    """Little-endian PLY with `coordinate` ("float" or "double") x, y, z and uchar/int triangles."""
    dtype = {"float": "<f4", "double": "<f8"}[coordinate]
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(vertices)}\nproperty {coordinate} x\nproperty {coordinate} y\n"
              f"property {coordinate} z\nelement face {len(faces)}\nproperty list uchar int vertex_indices\n"
              "end_header\n")
    records = np.empty(len(faces), dtype=[("n", "u1"), ("ids", "<i4", (3,))])
    records["n"], records["ids"] = 3, faces
    with open(path, "wb") as out:
        out.write(header.encode("ascii"))
        out.write(vertices.astype(dtype).tobytes())
        out.write(records.tobytes())


def point_list(vertices, faces):
    """The point list of an indexed triangle mesh: a position at a vertex's first use, its id after."""
    entries, ids = [], {}
    for v in np.asarray(faces).ravel().tolist():
        if v in ids:
            entries.append(ids[v])
        else:
            ids[v] = len(ids)
            entries.append(vertices[v])
    return entries
