"""The installed type stubs match the module, and type checkers use them."""

import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO_ROOT

pytest.importorskip("mypy")
ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")


def _mypy(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, timeout=600)


def test_installed_stubs_are_the_repository_stubs():
    module = importlib.util.find_spec("ombrix")
    installed = pathlib.Path(module.origin).parent / "ombrix-stubs" / "__init__.pyi"
    assert installed.read_text() == (REPO_ROOT / "python" / "ombrix-stubs" / "__init__.pyi").read_text()


def test_stubtest_finds_no_difference(tmp_path):
    run = _mypy("mypy.stubtest", "ombrix", "--allowlist", str(ALLOWLIST), "--ignore-unused-allowlist",
                "--mypy-config-file", str(tmp_path / "none.ini"), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


GOOD = """
    import pathlib
    import numpy as np
    import ombrix

    m = ombrix.Trimesh.FromArrays(np.zeros((3, 3)), [[0, 1, 2]])
    faces: np.ndarray = m.FaceArray()
    ids: list[int] = m.VStartings(0) + m.FNeighbors(0)
    start: int = m.HStart(m.FHalfedge(0))
    area: float = m.FArea(0)
    ombrix.Processing.TaubinSmoothing(m, 3, 0.4, mu=-0.45)
    ombrix.IO.WriteMeshFile(m, pathlib.Path("x.ply"), binary_mode=False)
    d: float = ombrix.Distance.Tree(m).Distance([1, 2, 3])
    print(repr(m), ombrix.__version__, faces, ids, start, area, d)
"""

BAD = """
    import ombrix

    m = ombrix.Trimesh()
    m.HNext("0")
    m.HStart(arg0=0)
    n: str = m.NumFaces()
    ombrix.IO.ReadMeshFile(3)
    ombrix.Distance.Tree(m).Missing()
"""


def test_type_checker_uses_the_stubs(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    examples = sorted(str(p) for p in (REPO_ROOT / "examples").glob("*.py"))
    # The command-line package ships no type information of its own; only its imports go unchecked.
    common = ["mypy", "--check-untyped-defs", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
              "--disable-error-code", "import-untyped"]
    good = _mypy(*common, "good.py", *examples, cwd=tmp_path)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = _mypy(*common, "bad.py", cwd=tmp_path)
    flagged = sorted({int(line.split(":")[1]) for line in bad.stdout.splitlines() if ": error:" in line})
    assert flagged == [5, 6, 7, 8, 9], bad.stdout
