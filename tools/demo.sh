#!/usr/bin/env bash
# Repairs a mesh for 3D printing with the ombrix command and draws it before and after, the picture
# beside the output. Installs ombrix into .venv on the first run and again only when a source file
# changed since. Paths are taken relative to where you stand.
#
#   tools/demo.sh [MESH [OUT]]     default MESH: a built-in defective torus; default OUT: build/demo/printable.stl
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/tools/python.sh"
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then "$PYTHON312" -m venv "$venv"; fi
stamp="$venv/.ombrix-installed"
changed=""
if [ -f "$stamp" ]; then
  changed="$(find "$root/Core" "$root/Modules" "$root/python" "$root/CMakeLists.txt" "$root/pyproject.toml" \
    -type f -newer "$stamp" -print -quit)"
fi
if [ ! -f "$stamp" ] || [ -n "$changed" ] || ! "$venv/bin/python" -c 'import ombrix, ombrix_cli, matplotlib' 2>/dev/null; then
  echo "installing ombrix into $venv ..."
  "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    scikit-build-core pybind11==2.13.6 'cmeel-eigen>=3.4,<3.5' ninja 'cmake>=3.20'
  (cd "$root" && "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir=build/python ".[render,fast]")
  touch "$stamp"
fi

if [ $# -ge 1 ]; then
  input="$1"
else
  input="$root/build/demo/defective_torus.ply"
  "$venv/bin/python" "$root/examples/demo.py" --write-defective "$input"
fi
output="${2:-$root/build/demo/printable.stl}"
mkdir -p "$(dirname "$output")"
"$venv/bin/ombrix" repair "$input" "$output" --png "${output%.*}.png" --seed 1
