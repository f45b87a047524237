#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: python3.12 on PATH, else pyenv's.
set -euo pipefail
if command -v python3.12 >/dev/null 2>&1 && python3.12 -c '' 2>/dev/null; then
  command -v python3.12; exit 0
fi
for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv /usr/local/pyenv; do
  [ -n "$root" ] || continue
  for py in "$root"/versions/3.12*/bin/python3.12; do
    [ -x "$py" ] && { echo "$py"; exit 0; }
  done
done
echo "find-python: no Python 3.12 interpreter found (install python3.12 or pyenv's 3.12)" >&2
exit 1
