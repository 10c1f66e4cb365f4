"""Writing a file so that nobody ever sees half of it: the bytes go to a temporary file beside the target,
which replaces the target only once it is complete."""

from __future__ import annotations

import os
import uuid
from contextlib import contextmanager
from pathlib import Path


@contextmanager
def replaced_on_success(path):
    """Yields a temporary path beside `path` (same suffix, so writers that choose a format by it still
    do); when the block ends normally the temporary file is renamed over `path`, otherwise it is removed."""
    path = Path(path)
    temporary = path.with_name(f".{path.stem}.{uuid.uuid4().hex[:8]}.partial{path.suffix}")
    try:
        yield temporary
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
