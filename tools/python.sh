# Finds a CPython 3.12 interpreter: python3.12 on PATH, else one installed by pyenv.
PYTHON312=""
for candidate in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    PYTHON312="$(command -v "$candidate")"
    break
  fi
done
if [ -z "$PYTHON312" ]; then
  echo "CPython 3.12 (python3.12) is required" >&2
  exit 1
fi
