"""Python conventions: unchanged signatures, pickling, paths, repr and the version."""

import copy
import json
import os
import pathlib
import pickle

import numpy as np
import pytest

import ombrix
from conftest import REPO_ROOT, assert_valid

INTERFACE_TEXTS = pathlib.Path(__file__).with_name("interface_texts.json")


def _lookup(dotted):
    obj = ombrix
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_signatures_and_docstrings_of_the_established_interface_are_unchanged():
    # Recorded from the module before argument checks, threads and arrays were added beside it.
    texts = json.loads(INTERFACE_TEXTS.read_text())
    changed = {name: _lookup(name).__doc__ for name, text in texts.items() if _lookup(name).__doc__ != text}
    assert changed == {}


def traversals(mesh):
    """Every list a traversal gives, over every element."""
    out = []
    for h in range(mesh.NumHalfedges()):
        out.append((mesh.HOpposite(h), mesh.HConnectionsAroundStart(h), mesh.EdgeHalfedges(h)))
    for v in range(mesh.NumVertices()):
        out.append((mesh.VStartings(v), mesh.VEndings(v), mesh.VFaces(v)))
    for f in range(mesh.NumFaces()):
        out.append(mesh.FNeighbors(f))
    return out


@pytest.fixture
def edited(open_grid):
    """A grid after edits that move ids around (removal, collapse, flip, split)."""
    m = open_grid
    m.RemoveFace(4)
    m.CollapseEdge(7, [0.5, 0.5, 0.0])
    m.FlipHalfedgeWithOpposite(m.HOpposite(0) if m.HOpposite(0) != 4294967295 else 1)
    m.SplitEdge(2)
    assert_valid(m)
    return m


@pytest.mark.parametrize("transfer", [
    lambda m: pickle.loads(pickle.dumps(m)),
    lambda m: pickle.loads(pickle.dumps(m, protocol=0)),
    copy.deepcopy,
    copy.copy,
], ids=["pickle", "pickle-protocol-0", "deepcopy", "copy"])
def test_transfer_keeps_every_id(edited, transfer):
    clone = transfer(edited)
    assert clone is not edited
    np.testing.assert_array_equal(clone.VertexArray(), edited.VertexArray())
    np.testing.assert_array_equal(clone.FaceArray(), edited.FaceArray())
    assert traversals(clone) == traversals(edited)
    clone.RemoveFace(0)
    assert clone.NumFaces() == edited.NumFaces() - 1


def test_pickle_of_empty_and_nan_meshes():
    empty = pickle.loads(pickle.dumps(ombrix.Trimesh()))
    assert (empty.NumVertices(), empty.NumFaces()) == (0, 0)
    nan = ombrix.Trimesh([[np.nan, 0, 0], [1, 0, 0], [0, 1, 0]])
    assert np.isnan(pickle.loads(pickle.dumps(nan)).VPosition(0)[0])


@pytest.mark.parametrize("state", [(), (np.zeros((3, 3)),), (np.zeros((3, 3)), [[0, 1, 1]])])
def test_bad_pickled_state_is_a_value_error(state):
    m = ombrix.Trimesh.__new__(ombrix.Trimesh)
    with pytest.raises(ValueError):
        m.__setstate__(state)


STATELESS = [
    ("pickle-without-state", lambda: pickle.loads(b"\x80\x02combrix\nTrimesh\n)\x81.")),
    ("Trimesh.__new__", lambda: ombrix.Trimesh.__new__(ombrix.Trimesh)),
    ("Tree.__new__", lambda: ombrix.Distance.Tree.__new__(ombrix.Distance.Tree)),
]


@pytest.mark.parametrize("make", [m for _, m in STATELESS], ids=[n for n, _ in STATELESS])
def test_objects_never_constructed_refuse_every_use(make, two_triangles):
    obj = make()
    name = "Distance.Tree" if isinstance(obj, ombrix.Distance.Tree) else "Trimesh"
    uses = ([lambda t: t.Distance([0, 0, 0]), lambda t: t.ClosestPoints(np.zeros((4, 3))),
             lambda t: t.WindingNumbers(np.zeros((4, 3))), lambda t: t.SignedDistances(np.zeros((4, 3)))]
            if name == "Distance.Tree" else
            [lambda m: m.NumFaces(), lambda m: m.HNext(0), repr, lambda m: m.VertexArray(), pickle.dumps,
             lambda m: m.AddFace([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), ombrix.Processing.TaubinSmoothing,
             ombrix.Processing.Health, ombrix.Trimesh, lambda m: ombrix.Distance.Tree(m),
             lambda m: ombrix.Distance.Hausdorff(m, two_triangles, 0.1)])
    for use in uses:
        with pytest.raises(TypeError, match=f"ombrix.{name} was never constructed"):
            use(obj)


def test_pickled_mesh_reaches_a_worker_process(two_triangles):
    import concurrent.futures
    import multiprocessing
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert pool.submit(_face_list, two_triangles).result() == [[0, 1, 2], [2, 1, 3]]


def _face_list(mesh):
    return mesh.FaceArray().tolist()


@pytest.mark.parametrize("make_path", [str, pathlib.Path, os.fsencode, lambda p: _FsPath(p)],
                         ids=["str", "pathlib", "bytes", "custom-pathlike"])
def test_paths_of_every_kind(tmp_path, two_triangles, make_path):
    target = tmp_path / "out.ply"
    ombrix.IO.WriteMeshFile(two_triangles, make_path(str(target)))
    back = ombrix.IO.ReadMeshFile(make_path(str(target)))
    assert back.FaceArray().tolist() == two_triangles.FaceArray().tolist()


class _FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("bad", [None, 3, _FsPath(3)])
def test_non_paths_are_type_errors(bad):
    with pytest.raises(TypeError):
        ombrix.IO.ReadMeshFile(bad)


@pytest.mark.parametrize("points, faces, text", [
    ([], [], "<ombrix.Trimesh: 0 vertices, 0 faces>"),
    ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], "<ombrix.Trimesh: 3 vertices, 1 face>"),
])
def test_repr_small(points, faces, text):
    assert repr(ombrix.Trimesh.FromArrays(points, faces)) == text


def test_repr_groups_thousands():
    n = 1001
    strip = np.array([[i, i % 2, 0] for i in range(n + 2)], float)
    faces = np.array([[i, i + 1, i + 2] for i in range(n)])
    assert repr(ombrix.Trimesh.FromArrays(strip, faces)) == "<ombrix.Trimesh: 1,003 vertices, 1,001 faces>"


def test_version_is_the_package_version():
    text = (REPO_ROOT / "pyproject.toml").read_text()
    version = next(line.split('"')[1] for line in text.splitlines() if line.startswith("version"))
    assert ombrix.__version__ == version
