"""Shared fixtures: tiny meshes built in code, the invariant checker and the shared mesh corpus."""

import math
from pathlib import Path

import numpy as np
import pytest

import ombrix

INVALID = 4294967295
REPO_ROOT = Path(__file__).resolve().parents[2]
SHARED_MESHES = REPO_ROOT.parent / "shared" / "meshes"


def mesh_from(points, faces):
    """Builds a mesh from indexed faces; vertices get ids in order of first use, as AddFace gives them."""
    entries, ids = [], {}
    for face in faces:
        for v in face:
            if v in ids:
                entries.append(ids[v])
            else:
                ids[v] = len(ids)
                entries.append(np.asarray(points[v], dtype=float))
    return ombrix.Trimesh(entries)


def faces_of(mesh):
    """Corner vertex ids of every face, in face and corner order."""
    return [mesh.FVertices(f) for f in range(mesh.NumFaces())]


def positions_of(mesh):
    return [p.tolist() for p in mesh.Positions()]


def snapshot(mesh):
    """Everything ids can see of a mesh: the corners of every face and the position of every vertex."""
    return faces_of(mesh), positions_of(mesh)


def assert_valid(mesh):
    """Checks every storage invariant, with the library's own checker and through the public queries."""
    mesh.CheckInvariants()
    nh, nv, nf = mesh.NumHalfedges(), mesh.NumVertices(), mesh.NumFaces()
    assert nh == 3 * nf
    assert len(mesh.Positions()) == nv
    starts = [mesh.HStart(h) for h in range(nh)]
    assert all(0 <= v < nv for v in starts)
    expected = [[] for _ in range(nv)]
    for h, v in enumerate(starts):
        expected[v].append(h)
    for v in range(nv):
        outgoing = mesh.VStartings(v)
        assert outgoing, f"vertex {v} is isolated"
        assert outgoing == sorted(expected[v], reverse=True), f"outgoing list of {v} is wrong"
    for f in range(nf):
        hs = mesh.FHalfedges(f)
        assert [mesh.HNext(h) for h in hs] == [hs[1], hs[2], hs[0]]


def assert_manifold(mesh):
    """Every edge and every vertex passes the manifold predicates."""
    assert all(mesh.EdgeIsManifold(h) for h in range(mesh.NumHalfedges()))
    assert all(mesh.VIsManifold(v) for v in range(mesh.NumVertices()))


@pytest.fixture
def two_triangles():
    """Halfedges 0: 0->1, 1: 1->2, 2: 2->0, 3: 2->1, 4: 1->3, 5: 3->2."""
    return ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [0, 1, 0], 2, 1, [1, 1, 0]])


TETRA_POINTS = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TETRA_FACES = [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)]


@pytest.fixture
def tetrahedron():
    return mesh_from(TETRA_POINTS, TETRA_FACES)


def grid_data(n, m=None, missing=()):
    """Points and faces of an open (n x m)-quad grid in the z = 0 plane, two triangles per quad,
    consistently oriented, leaving out the quads (i, j) in `missing`. Point j * (n + 1) + i is (i, j)."""
    m = n if m is None else m
    points = np.array([[float(i), float(j), 0.0] for j in range(m + 1) for i in range(n + 1)])
    faces = []
    for j in range(m):
        for i in range(n):
            if (i, j) not in missing:
                a = j * (n + 1) + i
                faces += [(a, a + 1, a + n + 2), (a, a + n + 2, a + n + 1)]
    return points, faces


def grid(n, m=None, missing=()):
    """The grid of grid_data as a mesh."""
    return mesh_from(*grid_data(n, m, missing))


def torus_data(n, m, big=2.0, small=0.6, missing=()):
    """Points and faces of a closed, non-convex torus of n x m quads (two triangles each), leaving out
    the quads (i, j) in `missing`."""
    points, faces = [], []
    for i in range(n):
        for j in range(m):
            u, v = 2 * math.pi * i / n, 2 * math.pi * j / m
            r = big + small * math.cos(v)
            points.append([r * math.cos(u), r * math.sin(u), small * math.sin(v)])
    for i in range(n):
        for j in range(m):
            if (i, j) in missing:
                continue
            a, b = i * m + j, ((i + 1) % n) * m + j
            c, d = ((i + 1) % n) * m + (j + 1) % m, i * m + (j + 1) % m
            faces += [(a, b, c), (a, c, d)]
    return points, faces


@pytest.fixture
def open_grid():
    return grid(3)


@pytest.fixture
def bowtie():
    """Two triangles sharing only vertex 0."""
    return ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [1, 1, 0], 0, [-1, 0, 0], [-1, -1, 0]])


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: comparisons on the shared real meshes (deselect with -m 'not slow')")


@pytest.fixture
def shared_meshes():
    # A missing corpus fails every test that reads it: skipping would pass them without testing anything.
    if not SHARED_MESHES.is_dir():
        pytest.fail(f"{SHARED_MESHES} is missing: the tests read the shared meshes at ../shared/meshes")
    return SHARED_MESHES
