"""Runs one function call in a child process with a time limit and an address-space limit.

A mesh that makes a reader or a repair run away cannot be stopped from inside the process (the work is
one C++ call), so a batch with --timeout or --memory-limit gives each file its own short-lived Python
process: the parent kills it when the time is up, and the kernel refuses its allocations beyond the
limit, which the library reports as MemoryError. The call and its result travel as pickles through
files, so nothing the work prints can garble them.
"""

from __future__ import annotations

import os
import pickle
import re
import resource
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Any

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def parse_size(text):
    """Bytes from "4G", "512M", "1.5GB", "2000000" (binary units); raises ValueError on anything else."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgt]?)(?:i?b)?\s*", str(text), re.IGNORECASE)
    if not match:
        raise ValueError(f"not a size: '{text}' (use e.g. 4G, 512M or a number of bytes)")
    value = int(float(match.group(1)) * _UNITS[match.group(2).lower()])
    if value < 1:
        raise ValueError(f"a size must be positive, got '{text}'")
    return value


def format_size(size):
    for unit in ("T", "G", "M", "K"):
        if size >= _UNITS[unit.lower()]:
            return f"{size / _UNITS[unit.lower()]:.3g}{unit}"
    return f"{size}B"


@dataclass
class Outcome:
    """How the child ended: "ok" (value is the result), "error" (value is the exception it raised),
    "timeout", or "died" (detail names the signal or exit status)."""

    status: str
    value: Any = None
    detail: str = ""


def run_isolated(function, args=(), timeout=None, memory_limit=None):
    """Calls function(*args) in a new Python process; `function` must be importable by reference."""
    with tempfile.TemporaryDirectory(prefix="ombrix-") as folder:
        call, answer = os.path.join(folder, "call"), os.path.join(folder, "answer")
        with open(call, "wb") as stream:
            pickle.dump((function, tuple(args)), stream)
        # One thread per library and two malloc arenas: the limit should measure the mesh work, not the
        # address space idle thread pools reserve.
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
                   MALLOC_ARENA_MAX="2")

        def limit():
            if memory_limit:
                resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

        child = subprocess.Popen([sys.executable, "-m", "ombrix_cli.isolated", call, answer], env=env,
                                 stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=limit)
        try:
            code = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill(child)
            return Outcome("timeout", detail=f"stopped after {timeout:g} s")
        except BaseException:  # Ctrl-C or the worker stopping: never leave the child running
            _kill(child)
            raise
        if code == 0 and os.path.exists(answer):
            with open(answer, "rb") as stream:
                status, value = pickle.load(stream)
            return Outcome(status, value)
        if code < 0:
            return Outcome("died", detail=f"killed by {signal.Signals(-code).name}")
        return Outcome("died", detail=f"exit status {code}")


def _kill(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait()


def _main(call, answer):
    with open(call, "rb") as stream:
        function, args = pickle.load(stream)
    try:
        result = ("ok", function(*args))
    except MemoryError as exc:  # the message of a refused allocation may not pickle
        result = ("error", MemoryError(str(exc)))
    except Exception as exc:
        result = ("error", exc)
    try:
        data = pickle.dumps(result)
    except Exception as exc:  # an exception or result that does not pickle still comes back as text
        data = pickle.dumps(("error", RuntimeError(f"{result[1]!r} (unpicklable: {exc})")))
    with open(answer, "wb") as stream:
        stream.write(data)


if __name__ == "__main__":
    _main(sys.argv[1], sys.argv[2])
