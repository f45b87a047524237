#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >build-example.log 2>&1 || { cat build-example.log; exit 1; }
./build/examples/hello_norvanta
