"""The examples type-check under mypy --strict against the module's stubs: a user who
annotates code written on their model meets no error that the examples hide, such as
passing compile's result on without the None it answers when nothing fits."""
import importlib.util
import os
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_examples_pass_mypy_strict_against_the_stubs(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this Python (scripts/install-deps.sh installs "
                    "the pinned release)")
    if not os.path.isdir(os.path.join(REPO, "examples")):
        pytest.skip("the module is tested away from its sources")
    stubs = os.path.dirname(m.__file__)
    if not os.path.isdir(os.path.join(stubs, "_pynorvanta_cppwrappers-stubs")):
        pytest.skip(f"no type stubs beside {m.__file__}")
    # Only the examples' own errors count here: what mypy says of the generated stubs
    # themselves (types the generator could not name) is not the examples' to mend. The
    # script under examples/data writes the fixtures with the peer libraries, which only
    # the fixture environments hold.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-_pynorvanta_cppwrappers]\nignore_errors = True\n")
    res = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config),
         "--cache-dir", str(tmp_path / "cache"), "--exclude", "examples/data/", "examples"],
        # An installed module's stub package is found in site-packages, which mypy refuses
        # to be named in its path.
        cwd=REPO, env=dict(os.environ, **({} if "site-packages" in stubs else {"MYPYPATH": stubs})),
        capture_output=True, text=True,
        timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
