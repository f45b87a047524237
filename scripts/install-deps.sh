#!/usr/bin/env bash
# Brings every dependency of norvanta onto a fresh Debian machine. Idempotent: a
# second run installs nothing and takes a second.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-all-dev nlohmann-json3-dev libgtest-dev libgmock-dev libb2-dev libssl-dev
  pybind11-json-dev
)
PIP_PACKAGES=(numpy pybind11 pytest)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python 3.12: on PATH, or one of pyenv's versions.
PY=$("$(dirname "$0")/find-python.sh")
if ! "$PY" -c 'import numpy, pybind11, pytest' 2>/dev/null; then
  echo "install-deps: installing ${PIP_PACKAGES[*]} for $PY"
  "$PY" -m pip install -q --root-user-action=ignore "${PIP_PACKAGES[@]}"
fi
