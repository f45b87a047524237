#!/usr/bin/env bash
# Brings every dependency of norvanta onto a fresh Debian machine. Idempotent: a
# second run installs nothing and takes a second.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-all-dev nlohmann-json3-dev libgtest-dev libgmock-dev libb2-dev libssl-dev
  pybind11-json-dev libopenblas-dev libhdf5-dev
  # ONNX import: the Protocol Buffers lite runtime and protoc, which generates the
  # onnx:: message classes at build time from libonnx-dev's onnx.proto (its library is
  # not linked); libonnx-testdata holds the real models the tests read.
  libprotobuf-dev protobuf-compiler libonnx-dev libonnx-testdata
  # The command-line tool that encrypts the AES reference blocks of the Python tests.
  openssl
)
# The ONNX importer is built and tested against these releases, and the AES tests
# against this openssl (checked below).
PINNED_APT_SERIES=(libprotobuf-dev=3.21 protobuf-compiler=3.21 libonnx-dev=1.12 libonnx-testdata=1.12
                   openssl=3.0)
# pybind11 is pinned: the bindings are built and tested against this release (its
# call policies run after an overload whose arguments did not convert, so the
# module ties lifetimes with its own policies, see src/python/PyContextTie.h).
PYBIND11_VERSION=3.1.0
# scikit-build-core builds the module for pip install (pyproject.toml pins the same).
SCIKIT_BUILD_CORE_VERSION=0.11.6
# Writes the module's type stubs at build time (src/python/write_stubs.py).
STUBGEN_VERSION=3.0.0
# The differential tests generate their inputs with Hypothesis and compare statistics with
# scipy; both pinned, so that the seeded cases are the same on every machine.
HYPOTHESIS_VERSION=6.170.15
SCIPY_VERSION=1.18.1
# The examples are type-checked against the stubs (tests/python/test_examples_typed.py); a
# newer mypy may judge them differently, so it is pinned too.
MYPY_VERSION=2.4.1
# The test command runs the Python tests on pytest-xdist's workers, each file's on one.
XDIST_VERSION=3.9.0
# The models take a data frame where they take an array; a test gives them pandas's own.
PANDAS_VERSION=3.1.2
PIP_PACKAGES=(numpy "pybind11==$PYBIND11_VERSION" pytest "scikit-build-core==$SCIKIT_BUILD_CORE_VERSION"
              "hypothesis==$HYPOTHESIS_VERSION" "scipy==$SCIPY_VERSION" "pytest-xdist==$XDIST_VERSION"
              "pybind11-stubgen==$STUBGEN_VERSION" "mypy==$MYPY_VERSION" "pandas==$PANDAS_VERSION")
# The long fuzz runs (tests/fuzz/run_fuzz.sh) build with clang and libFuzzer.
if [ "${1:-}" = "--fuzz" ]; then
  APT_PACKAGES+=(clang libfuzzer-14-dev libclang-rt-14-dev libomp-14-dev)
fi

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

for pin in "${PINNED_APT_SERIES[@]}"; do
  pkg=${pin%%=*} series=${pin#*=}
  version=$(dpkg-query -W -f='${Version}' "$pkg")
  case "${version#*:}" in
    "$series".*) ;;
    *) echo "install-deps: $pkg $version is installed, the build expects the $series series" >&2; exit 1 ;;
  esac
done

# Python 3.12: on PATH, or one of pyenv's versions.
PY=$("$(dirname "$0")/find-python.sh")
if ! "$PY" -c "import numpy, pytest, pybind11, scikit_build_core, hypothesis, scipy; from importlib.metadata import version; assert version('pybind11-stubgen') == '$STUBGEN_VERSION'; assert pybind11.__version__ == '$PYBIND11_VERSION'; assert scikit_build_core.__version__ == '$SCIKIT_BUILD_CORE_VERSION'; assert hypothesis.__version__ == '$HYPOTHESIS_VERSION'; assert scipy.__version__ == '$SCIPY_VERSION'; assert version('mypy') == '$MYPY_VERSION'; assert version('pytest-xdist') == '$XDIST_VERSION'; assert version('pandas') == '$PANDAS_VERSION'" 2>/dev/null; then
  echo "install-deps: installing ${PIP_PACKAGES[*]} for $PY"
  "$PY" -m pip install -q --root-user-action=ignore "${PIP_PACKAGES[@]}"
fi
# What the documentation is built with (scripts/build-docs.sh, run by the test command):
# docs/requirements.txt, apart from the library's own needs.
DOCS_REQUIREMENTS="$(dirname "$0")/../docs/requirements.txt"
if ! "$PY" - "$DOCS_REQUIREMENTS" <<'PYEOF' 2>/dev/null; then
import sys
from importlib.metadata import version
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if line:
        name, pinned = line.split("==")
        assert version(name) == pinned, name
PYEOF
  echo "install-deps: installing the documentation's requirements for $PY"
  "$PY" -m pip install -q --root-user-action=ignore -r "$DOCS_REQUIREMENTS"
fi

# Go for the lattigo interface library: lattigo v6.2.0 needs Go 1.24 or newer.
# Debian's golang-go may be older; newer toolchains come as golang-1.NN-go.
GO_MIN=1.24
go_ok() {
  local v
  v=$("$1" env GOVERSION 2>/dev/null) || return 1
  v=${v#go}
  printf '%s\n%s\n' "$GO_MIN" "${v%%[-+ ]*}" | sort -V -C
}
find_go() {
  local g
  for g in "$(command -v go 2>/dev/null)" /usr/local/go/bin/go /usr/lib/go-1.*/bin/go; do
    if [ -n "$g" ] && [ -x "$g" ] && go_ok "$g"; then echo "$g"; return 0; fi
  done
  return 1
}
if ! find_go >/dev/null; then
  pkg=$(apt-cache pkgnames golang-1. 2>/dev/null | grep -E '^golang-1\.[0-9]+-go$' | sort -V | tail -1 || true)
  if [ -n "$pkg" ] && printf '%s\n%s\n' "$GO_MIN" "$(echo "$pkg" | sed -E 's/golang-(1\.[0-9]+)-go/\1/')" | sort -V -C; then
    echo "install-deps: installing $pkg (Go >= $GO_MIN for the lattigo backend)"
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$pkg" >/dev/null
  fi
  if ! find_go >/dev/null; then
    echo "install-deps: the lattigo backend needs Go >= $GO_MIN, and none was found" >&2
    echo "  (Debian offers golang-go $(apt-cache policy golang-go 2>/dev/null | awk '/Candidate/ {print $2}'))." >&2
    echo "  Install a Go release from https://go.dev/dl/ into /usr/local/go and run this again." >&2
    exit 1
  fi
fi
