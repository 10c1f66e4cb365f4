"""The installed type stubs match the module, and type checkers use them."""

import ast
import math
import importlib.util
import pathlib
import re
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


# ---- every stub against the signature the module writes into its docstring ---------------------------

STUBS = REPO_ROOT / "python" / "ombrix-stubs" / "__init__.pyi"
# Keywords the module takes beyond the signature text it writes, kept out of it so that the established
# text reads as it always did; the stubs declare them last.
UNWRITTEN_KEYWORDS = {("Processing", "TaubinSmoothing"): ["allow_unstable"]}
# Aliases the stubs define for readability, in the terms the comparison below uses.
STUB_ALIASES = {"_Position": ("ndarray", "float64"), "_PositionLike": ("arraylike",), "ArrayLike": ("arraylike",),
                "_Corner": ("union", ("int",), ("arraylike",)), "_Path": ("path",), "Any": ("any",)}


def _canonical(node, aliases=None):
    """A type annotation (stub or docstring) as nested tuples: ("name", *arguments)."""
    aliases = aliases or {}
    if isinstance(node, ast.Constant) and node.value in (None, Ellipsis):
        return (str(node.value),)
    if isinstance(node, (ast.Name, ast.Attribute)):
        name = ast.unparse(node)
        if name in aliases:
            return aliases[name]
        name = name.removeprefix("ombrix.").removeprefix("numpy.").removeprefix("np.").removeprefix("typing.")
        return {"Distance.Tree": ("Tree",), "List": ("list",), "Sequence": ("list",), "Dict": ("dict",),
                "Tuple": ("tuple",)}.get(name, (name,))
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return ("union", *_members(_canonical(node.left, aliases)), *_members(_canonical(node.right, aliases)))
    if isinstance(node, ast.Subscript):
        head = _canonical(node.value, aliases)
        items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if head == ("Annotated",):
            return _canonical(items[0], aliases)
        if head in (("ndarray",), ("NDArray",)):
            dtype = items[0].value if isinstance(items[0], ast.Subscript) else items[0]
            return ("ndarray", _canonical(dtype, aliases)[0])
        arguments = [_canonical(item, aliases) for item in items]
        if head == ("Optional",):
            return ("union", *_members(arguments[0]), ("None",))
        if head == ("Union",):
            return ("union", *(m for a in arguments for m in _members(a)))
        return (*head, *arguments)
    raise AssertionError(f"unexpected annotation {ast.dump(node)}")


def _default_value(text):
    """A default as a value; pybind11 writes an infinite float as `inf`, a stub as `math.inf`."""
    if text in ("inf", "math.inf", "float('inf')", 'float("inf")'):
        return math.inf
    return ast.literal_eval(text)


def _members(t):
    return t[1:] if t[0] == "union" else (t,)


def _agree(doc, stub, parameter):
    """Whether the stub's type says what the docstring's does. The stubs may widen a parameter to what
    the binding converts (array-likes for arrays and `object`, path-likes for a path `str`, anything
    with __index__ for an int) and may spell out the items of a bare dict or tuple."""
    if stub == ("any",) or doc == ("object",) and not parameter:
        return True
    if parameter and stub == ("arraylike",):
        return doc[0] in ("ndarray", "object", "arraylike")
    if parameter and stub == ("path",):
        return doc == ("str",)
    if parameter and stub == ("SupportsIndex",):
        return doc == ("int",)
    if stub[0] == "union" or doc[0] == "union":
        d, s = _members(doc), _members(stub)
        return all(any(_agree(x, y, parameter) for y in s) for x in d) and \
            all(any(_agree(x, y, parameter) for x in d) for y in s)
    if doc[0] == "ndarray" and stub[0] == "ndarray" and len(doc) > 1 and len(stub) > 1 and \
            {doc[1], stub[1]} <= {"bool", "bool_"}:
        return True  # numpy's bool dtype under its two spellings
    if parameter and doc[0] == "list" and stub[0] == "tuple" and len(doc) == 2:
        return all(_agree(doc[1], item, parameter) for item in stub[1:])  # a fixed-size list as a tuple
    if doc[0] != stub[0]:
        return False
    if len(doc) == 1 and doc[0] in ("dict", "tuple"):
        return True
    return len(doc) == len(stub) and all(_agree(x, y, parameter) for x, y in zip(doc[1:], stub[1:]))


def _parameters(function, aliases=None):
    """(name, type, default, positional only) of each parameter but self, from a FunctionDef."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    result = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if arg.arg == "self":
            continue
        result.append((arg.arg, _canonical(arg.annotation, aliases) if arg.annotation else None,
                       None if default is None else ast.unparse(default), i < len(args.posonlyargs)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        result.append((arg.arg, _canonical(arg.annotation, aliases), None if default is None else ast.unparse(default),
                       False))
    return result


def _doc_signatures(obj, name):
    """The signatures pybind11 writes at the top of a docstring, one per overload, as FunctionDefs."""
    lines = (obj.__doc__ or "").splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        texts = [line.split(". ", 1)[1] for line in lines if re.match(rf"^\d+\. {re.escape(name)}\(", line)]
    else:
        texts = [lines[0]]
    # `lambda` names a parameter in one signature; Python code can only call it lambda_ (by position).
    return [ast.parse("def " + text.replace(" lambda:", " lambda_:") + ": ...").body[0] for text in texts]


def _stub_functions():
    """(owner path, name, [FunctionDef overloads]) for every function the stubs declare in a class."""
    found = {}

    def walk(body, path):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, path + [node.name])
            elif isinstance(node, ast.FunctionDef) and path:
                found.setdefault((tuple(path), node.name), []).append(node)

    walk(ast.parse(STUBS.read_text()).body, [])
    return [(path, name, overloads) for (path, name), overloads in found.items()]


@pytest.mark.parametrize("path, name, overloads", _stub_functions(),
                         ids=[".".join(p + (n,)) for p, n, _ in _stub_functions()])
def test_every_stub_says_what_the_docstring_signature_says(path, name, overloads):
    import ombrix

    owner = ombrix
    for part in path:
        owner = getattr(owner, part)
    documented = _doc_signatures(getattr(owner, name), name)
    returns = {_canonical(stub.returns, STUB_ALIASES) for stub in overloads}
    stub_signatures = [_parameters(s, STUB_ALIASES) for s in overloads]
    if len(documented) == 1 and len(overloads) > 1:
        # Overloads of one signature only tell how a parameter named like a keyword may be passed: the
        # longest has every parameter, and the others leave some out.
        stub_signatures.sort(key=len)
        longest = [p[0] for p in stub_signatures[-1]]
        for shorter in stub_signatures[:-1]:
            names = [p[0] for p in shorter]
            assert names == [n for n in longest if n in names]
        stub_signatures = stub_signatures[-1:]
    assert len(stub_signatures) == len(documented), "the stubs and the module differ in their overloads"
    unwritten = UNWRITTEN_KEYWORDS.get((*path, name), [])
    for doc, stub_parameters in zip(documented, stub_signatures):
        assert [p[0] for p in stub_parameters[len(stub_parameters) - len(unwritten):]] == unwritten
        stub_parameters = stub_parameters[:len(stub_parameters) - len(unwritten)]
        doc_parameters = _parameters(doc)
        assert [p[0].rstrip("_") for p in stub_parameters] == [p[0].rstrip("_") for p in doc_parameters]
        for i, ((doc_name, doc_type, doc_default, _), (_, stub_type, stub_default, stub_positional)) in \
                enumerate(zip(doc_parameters, stub_parameters)):
            assert _agree(doc_type, stub_type, True), f"{doc_name}: {doc_type} against {stub_type}"
            assert (doc_default is None) == (stub_default is None) or stub_positional, doc_name
            if doc_default is not None and stub_default is not None:
                if stub_default != "...":  # a stub may leave a default unwritten
                    assert _default_value(doc_default) == _default_value(stub_default), doc_name
            # Parameters the binding leaves unnamed (argN) are positional only; named ones only up to a
            # parameter named like a keyword, which Python code can pass by position alone.
            if doc_name.startswith("arg"):
                assert stub_positional, doc_name
            elif stub_positional:
                assert any(p[0].endswith("_") for p in doc_parameters[i:]), doc_name
        doc_return = _canonical(doc.returns)
        assert any(_agree(doc_return, r, False) for r in returns), f"returns {doc_return}, stubs say {returns}"
