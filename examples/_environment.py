"""Imported first by every example: says which Python and which module path the examples
need, in a sentence, instead of "No module named 'numpy'" from another Python or "No
module named '_pynorvanta_cppwrappers'" from an unset module path. With the module
installed (pip install), an example runs from any directory and needs nothing of this."""

import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_SCRIPT = os.path.relpath(os.path.abspath(sys.argv[0]), _ROOT) \
    if sys.argv and sys.argv[0].endswith(".py") else "examples/<example>.py"
RUN = f'PYTHONPATH=build/python "$(bash scripts/find-python.sh)" {_SCRIPT}'


# Annotated without typing's NoReturn: this runs first under any Python, whose own typing
# module may not import with the path set for another version.
def _stop(problem: str) -> None:
    sys.exit(f"{problem}\nInstall the module into your Python 3.12 environment "
             f"(python -m pip install {_ROOT}) and run the examples with its python, or "
             f"run the examples from the repository's root, after bash scripts/build.sh, "
             f"as\n    {RUN}")


if sys.version_info[:2] != (3, 12):
    _stop(f"This is Python {sys.version_info.major}.{sys.version_info.minor} "
          f"({sys.executable}); the module _pynorvanta_cppwrappers is built for Python 3.12, "
          f"which scripts/find-python.sh finds.")
try:
    import numpy  # noqa: F401
except ModuleNotFoundError:
    _stop(f"numpy is not installed for {sys.executable} (scripts/install-deps.sh installs it).")
try:
    import _pynorvanta_cppwrappers  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_pynorvanta_cppwrappers":
        raise
    _stop("The module _pynorvanta_cppwrappers is neither installed in this environment nor "
          "on the module path (PYTHONPATH): the build puts it in build/python.")
