#!/usr/bin/env bash
# Fails on an include that runs the wrong way between the library's layers; the table of
# layers and the includes it allows upward live in check_includes.py.
set -euo pipefail
cd "$(dirname "$0")"
exec "$(bash find-python.sh)" check_includes.py "$@"
