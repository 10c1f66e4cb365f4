#!/usr/bin/env bash
# Installs ombrix into a virtual environment and runs the demo; arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/python.sh
if [ ! -x .venv/bin/python ]; then "$PYTHON312" -m venv .venv; fi
.venv/bin/python -m pip install -q --disable-pip-version-check .
.venv/bin/python examples/demo.py "$@"
