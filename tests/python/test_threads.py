"""Threads and interrupts: long calls run without the GIL, a mesh in use is never changed under them,
and Ctrl-C stops a long call."""

import concurrent.futures
import subprocess
import sys
import threading

import numpy as np
import pytest

import ombrix
from conftest import REPO_ROOT

P, D, IO = ombrix.Processing, ombrix.Distance, ombrix.IO


@pytest.fixture
def scan(shared_meshes):
    return IO.ReadMeshFile(str(shared_meshes / "nefertiti_100k.obj"))


def _result(mesh, value=None):
    return mesh.VertexArray().tobytes(), mesh.FaceArray().tobytes(), value


OPERATIONS = {
    "smoothing": lambda m: _result(m, P.TaubinSmoothing(m, 10)),
    "simplify": lambda m: _result(m, P.Simplify(m, 0.05)),
    "decimate": lambda m: _result(m, P.Decimate(m, 20000)),
    "mean-distance": lambda m: D.AsymmetricMeanEuclidean(m, m, 10.0),
    "tree": lambda m: [D.Tree(m).Distance(p) for p in ([0, 0, 0], [100, 50, -20])],
    "normals": lambda m: (m.FaceNormals().tobytes(), m.VertexNormals().tobytes(), m.FaceAreas().tobytes()),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_two_threads_on_two_meshes_match_one_after_another(scan, operation):
    sequential = [operation(ombrix.Trimesh(scan)) for _ in range(2)]
    meshes = [ombrix.Trimesh(scan), ombrix.Trimesh(scan)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        parallel = list(pool.map(operation, meshes))
    assert parallel == sequential


def _busy(mesh):
    """Whether a call in another thread holds the mesh. The probe changes nothing: a write of zero
    rows is refused either as busy (RuntimeError) or for its shape (ValueError)."""
    try:
        mesh.SetVertexArray(np.zeros((0, 3)))
    except RuntimeError:
        return True
    except ValueError:
        return False
    return mesh.NumVertices() == 0


def _while_busy(mesh, long_call, attempt):
    """Runs long_call in this thread; once it holds the mesh, another thread runs attempt. Returns
    ("raised", message) or ("returned", value) for the attempt, or None if it never got to run."""
    done, outcome = threading.Event(), []

    def try_once_underway():
        while not done.is_set():
            if _busy(mesh):
                try:
                    outcome.append(("returned", attempt()))
                except RuntimeError as error:
                    outcome.append(("raised", str(error)))
                return

    thread = threading.Thread(target=try_once_underway)
    thread.start()
    try:
        long_call()
    finally:
        done.set()
        thread.join()
    return outcome[0] if outcome else None


BEING_CHANGED = "This mesh is being changed by a call running in another thread"
IN_USE = "This mesh is in use by a call running in another thread"


@pytest.mark.parametrize("attempt, message", [
    (lambda m: m.NumFaces(), BEING_CHANGED),
    (lambda m: m.VStartings(0), BEING_CHANGED),
    (lambda m: m.VertexArray(), BEING_CHANGED),
    (lambda m: repr(m), BEING_CHANGED),
    (lambda m: m.SetVertexArray(m.VertexArray()), BEING_CHANGED),  # same positions if it ever ran early
    (lambda m: P.FillHoles(m), BEING_CHANGED),                     # closed mesh: nothing to do if early
    (lambda m: D.Tree(m), BEING_CHANGED),
    (lambda m: IO.WriteMeshFile(m, "/nonexistent-dir/x.ply"), BEING_CHANGED),
    (lambda m: P.Health(m), BEING_CHANGED),
], ids=["count", "traversal", "arrays", "repr", "set-positions", "processing", "tree", "write", "health"])
def test_using_a_mesh_another_thread_is_changing_raises(scan, attempt, message):
    expected = ombrix.Trimesh(scan)
    P.TaubinSmoothing(expected, 150)
    outcome = _while_busy(scan, lambda: P.TaubinSmoothing(scan, 150), lambda: attempt(scan))
    assert outcome[0] == "raised" and outcome[1].startswith(message)
    assert _result(scan) == _result(expected)  # the smoothing ran undisturbed


@pytest.mark.parametrize("attempt", [
    lambda m: m.SetVertexArray(m.VertexArray()),
    lambda m: m.RemoveFace(0),
    lambda m: P.FillHoles(m),
    lambda m: m.DisconnectFacesUntilManifold(),
    lambda m: P.MergeCoincidentVertices(m),
    lambda m: P.RepairForPrinting(m),
], ids=["set-positions", "edit", "processing", "repair", "weld", "repair-for-printing"])
def test_changing_a_mesh_another_thread_reads_raises(scan, attempt):
    # A reading call in progress: the mean distance of the scan to itself.
    before = _result(scan)
    outcome = _while_busy(scan, lambda: D.AsymmetricMeanEuclidean(scan, scan, 10.0), lambda: attempt(scan))
    assert outcome[0] == "raised" and outcome[1].startswith(IN_USE)
    assert _result(scan) == before


def test_readers_share_a_mesh(scan):
    results = []
    outcome = _while_busy(scan, lambda: results.append(D.AsymmetricMeanEuclidean(scan, scan, 10.0)),
                          lambda: (D.Tree(scan), scan.VertexArray().shape, scan.FaceNormals().shape)[1])
    assert outcome == ("returned", (scan.NumVertices(), 3))
    assert results == [D.AsymmetricMeanEuclidean(scan, scan, 10.0)]


# Ctrl-C in a long call: Processing.TaubinSmoothing with a count that would run for days, which
# polls for interrupts while it walks the vertices. The child process is cut after 60 s only so that
# a missing poll fails the test instead of hanging it.
INTERRUPT_SCRIPT = r"""
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with Ctrl-C ignored
import numpy as np
import ombrix
m = ombrix.IO.ReadMeshFile(sys.argv[1])
before = m.FaceArray().copy()
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    ombrix.Processing.TaubinSmoothing(m, 10**9)
    print("finished")
except KeyboardInterrupt:
    assert (m.FaceArray() == before).all() and np.isfinite(m.VertexArray()).all()
    print("interrupted")
"""


def test_ctrl_c_stops_a_long_call(shared_meshes):
    child = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, str(shared_meshes / "nefertiti_100k.obj")],
                           capture_output=True, text=True, timeout=60, cwd=REPO_ROOT)
    assert child.stdout.strip() == "interrupted", child.stderr


def test_a_signal_handler_exception_comes_through(shared_meshes):
    script = INTERRUPT_SCRIPT.replace("import ombrix", "import ombrix\n"
                                      "def handler(*_):\n    raise TimeoutError('stop now')\n"
                                      "signal.signal(signal.SIGINT, handler)")
    script = script.replace("except KeyboardInterrupt:", "except TimeoutError:")
    child = subprocess.run([sys.executable, "-c", script, str(shared_meshes / "nefertiti_100k.obj")],
                           capture_output=True, text=True, timeout=60, cwd=REPO_ROOT)
    assert child.stdout.strip() == "interrupted", child.stderr


def test_set_vertex_array_checks_the_mesh_after_converting_its_argument(scan):
    # Converting the argument runs Python code; a long call that starts on the mesh meanwhile must
    # make the write fail, not be overwritten under it.
    started, outcome, count = threading.Event(), {}, scan.NumVertices()

    class SlowArray:
        def __array__(self, dtype=None, copy=None):
            worker = threading.Thread(target=lambda: outcome.setdefault("smoothing", P.TaubinSmoothing(scan, 20)))
            worker.start()
            while not _busy(scan):
                pass
            started.set()
            outcome["worker"] = worker
            return np.zeros((count, 3))

    with pytest.raises(RuntimeError, match="in use"):
        scan.SetVertexArray(SlowArray())
    outcome["worker"].join()
    assert started.is_set() and np.abs(scan.VertexArray()).max() > 1.0


# Ctrl-C while the long calls run in worker threads: Python runs signal handlers only in the main
# thread, which here raises KeyboardInterrupt out of its sleep; the workers' calls must stop too, or
# the interpreter would wait for them at exit. (Not out of join(): Python 3.12 then wrongly marks the
# joined thread as finished.)
WORKER_INTERRUPT_SCRIPT = r"""
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with Ctrl-C ignored
import numpy as np
import ombrix
m = ombrix.IO.ReadMeshFile(sys.argv[1])
before = m.FaceArray().copy()
outcome = []
def work(mesh):
    try:
        ombrix.Processing.TaubinSmoothing(mesh, 10**9)
        outcome.append("finished")
    except KeyboardInterrupt:
        assert (mesh.FaceArray() == before).all() and np.isfinite(mesh.VertexArray()).all()
        outcome.append("interrupted")
workers = [threading.Thread(target=work, args=(mesh,)) for mesh in (m, ombrix.Trimesh(m))]
for w in workers:
    w.start()
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    time.sleep(30)
except KeyboardInterrupt:
    pass
for w in workers:
    w.join(10)
print(" ".join(sorted(outcome)), sum(w.is_alive() for w in workers))
"""


def test_ctrl_c_stops_long_calls_in_every_thread(shared_meshes):
    child = subprocess.run([sys.executable, "-c", WORKER_INTERRUPT_SCRIPT, str(shared_meshes / "nefertiti_100k.obj")],
                           capture_output=True, text=True, timeout=60, cwd=REPO_ROOT)
    assert child.stdout.strip() == "interrupted interrupted 0", child.stderr


def test_ctrl_c_before_a_call_does_not_stop_it(shared_meshes):
    # A SIGINT that came (and was handled by a handler that ignores it) before the calls started must
    # not stop them. The first smoothing puts the library's counter back in front of the handler.
    script = WORKER_INTERRUPT_SCRIPT.replace("10**9", "2").replace(
        "workers = [", "signal.signal(signal.SIGINT, lambda *_: None)\n"
        "ombrix.Processing.TaubinSmoothing(ombrix.Trimesh(m), 1)\n"
        "os.kill(os.getpid(), signal.SIGINT)\n"
        "workers = [", 1)
    script = script.replace("threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n", "")
    script = script.replace("time.sleep(30)", "workers[0].join()")
    child = subprocess.run([sys.executable, "-c", script, str(shared_meshes / "nefertiti_100k.obj")],
                           capture_output=True, text=True, timeout=60, cwd=REPO_ROOT)
    assert child.stdout.strip() == "finished finished 0", child.stderr
