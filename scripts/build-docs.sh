#!/usr/bin/env bash
# Builds the guide and the API reference into build/docs (open build/docs/index.html;
# NORVANTA_DOCS_OUT names another folder), from docs/ and the docstrings of the module
# that the interpreter imports: the one pip installed into the active environment, or a
# developer build (PYTHONPATH=build/python, which the script adds when the interpreter
# finds no module otherwise). Any warning fails it, a broken reference between the pages
# included. It compiles nothing and installs nothing, so it needs no root: without the
# module or Sphinx it says what to run and stops.
#
# The interpreter is NORVANTA_PYTHON when set; else the environment's python3 (a
# virtual environment's, where pip installed the module) when it imports the module;
# else the one scripts/find-python.sh prints, which the developer build is built for.
set -euo pipefail
cd "$(dirname "$0")/.."
imports() { "$1" -c "import _pynorvanta_cppwrappers" >/dev/null 2>&1; }
dev_path="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}"
PY=${NORVANTA_PYTHON:-}
if [ -z "$PY" ]; then
  for candidate in "$(command -v python3 || true)" "$(bash scripts/find-python.sh 2>/dev/null || true)"; do
    [ -n "$candidate" ] || continue
    if imports "$candidate"; then PY=$candidate; break; fi
    if [ -d build/python ] && PYTHONPATH=$dev_path imports "$candidate"; then
      PY=$candidate; export PYTHONPATH=$dev_path; break
    fi
  done
fi
if [ -z "$PY" ] || ! imports "$PY"; then
  echo "build-docs: no Python here imports _pynorvanta_cppwrappers${PY:+ ($PY)}: install it" \
       "into the active environment (pip install ., see the README) or build it" \
       "(bash scripts/build.sh), then run this again" >&2
  exit 1
fi
if ! "$PY" -c "import sphinx, myst_parser" 2>/dev/null; then
  echo "build-docs: $PY lacks Sphinx or myst-parser; install the documentation's" \
       "requirements into its environment: \"$PY\" -m pip install -r docs/requirements.txt" >&2
  exit 1
fi
"$PY" -c "import _pynorvanta_cppwrappers as m; print('build-docs: documenting', m.__file__)"
# A developer build reads the repository's resources; pip's copy beside an installed
# module holds the same files.
export NORVANTA_RESOURCES_DIR=${NORVANTA_RESOURCES_DIR:-$PWD/resources}
out=${NORVANTA_DOCS_OUT:-build/docs}
"$PY" -m sphinx -W --keep-going -q -E -b html -d "$out/.doctrees" docs "$out" "$@"
echo "build-docs: $out/index.html"
