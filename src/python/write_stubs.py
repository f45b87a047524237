"""Writes the type stubs of the module just built: _pynorvanta_cppwrappers.pyi beside it,
which editors read, and the stub package _pynorvanta_cppwrappers-stubs (its __init__.pyi
and py.typed), which type checkers find in an environment's site-packages, where a module
of one file cannot carry py.typed itself. Run by the build after linking the module:

    python write_stubs.py OUTPUT_DIR

where the module was just linked; the module is imported from there, and the rest of the
environment (PYTHONPATH among it, through which a build environment may reach
pybind11-stubgen) is kept as it is given. A signature that names a C++
type pybind11 could not translate stays in the stubs untyped; a public class or function
left out of them fails the step, so that stubs never silently go stale."""

import inspect
import logging
import os
import shutil
import sys
import tempfile

import pybind11_stubgen

MODULE = "_pynorvanta_cppwrappers"
# pybind11 prints these enumerations' members in default values by their names alone.
ENUMS_IN_DEFAULTS = ["ActionType", "Verbosity", "EvalType"]


def main(out):
    logging.disable(logging.WARNING)
    sys.path.insert(0, os.path.abspath(out))
    with tempfile.TemporaryDirectory() as tmp:
        argv = [MODULE, "-o", tmp, "--ignore-all-errors"]
        for enum in ENUMS_IN_DEFAULTS:
            argv += ["--enum-class-locations", f"{enum}:{MODULE}"]
        sys.argv = ["pybind11-stubgen", *argv]
        pybind11_stubgen.main()
        stub = open(os.path.join(tmp, MODULE + ".pyi")).read()
    module = __import__(MODULE)
    missing = [n for n in dir(module) if not n.startswith("_")
               and (inspect.isclass(getattr(module, n)) or callable(getattr(module, n)))
               and not any(f"{kind} {n}" in stub for kind in ("class", "def"))]
    if missing:
        sys.exit(f"write_stubs: the stubs leave out {', '.join(missing)}")
    with open(os.path.join(out, MODULE + ".pyi"), "w") as f:
        f.write(stub)
    package = os.path.join(out, MODULE + "-stubs")
    shutil.rmtree(package, ignore_errors=True)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.pyi"), "w") as f:
        f.write(stub)
    open(os.path.join(package, "py.typed"), "w").close()


if __name__ == "__main__":
    main(sys.argv[1])
