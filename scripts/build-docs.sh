#!/usr/bin/env bash
# Builds the guide and the API reference into build/docs (open build/docs/index.html;
# NORVANTA_DOCS_OUT names another folder),
# from docs/ and the docstrings of the built module; any warning fails it, a broken
# reference between the pages included. Builds the module first when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=$(bash scripts/find-python.sh)
if ! "$PY" -c "import sphinx, myst_parser" 2>/dev/null; then
  bash scripts/install-deps.sh
fi
ls build/python/_pynorvanta_cppwrappers.*.so >/dev/null 2>&1 || bash scripts/build.sh _pynorvanta_cppwrappers
export NORVANTA_RESOURCES_DIR="$PWD/resources"
out=${NORVANTA_DOCS_OUT:-build/docs}
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PY" -m sphinx -W --keep-going -q -E -b html -d "$out/.doctrees" docs "$out" "$@"
echo "build-docs: $out/index.html"
