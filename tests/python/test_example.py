import os

import pytest

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "hello_norvanta.py")


def test_end_to_end_example(run_python):
    if not os.path.exists(EXAMPLE):
        pytest.skip("examples are not next to the tests")
    res = run_python(script=EXAMPLE)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "all results agree" in res.stdout
    if "Mockup/Mockup" in res.stdout:
        assert "SIMULATION, NOT ENCRYPTION" in res.stdout
    # lattigo is in every build with Go and comes first: real encryption.
    import _pynorvanta_cppwrappers as m
    if hasattr(m, "LattigoContext"):
        assert "context Lattigo/CKKS, 8192 slots" in res.stdout


def _other_interpreter():
    for cand in ["/usr/bin/python3.11", "/usr/bin/python3.13"]:
        if os.access(cand, os.X_OK):
            return cand
    return None


# Run by another Python or without the module path, an example says what it needs
# and how to run it, before numpy or the module fail to import.
@pytest.mark.parametrize("other_python, path, expected", [
    (True, None, "This is Python 3.1"),
    (False, "", "The module _pynorvanta_cppwrappers is neither installed in this environment "
               "nor on the module path (PYTHONPATH)"),
])
def test_an_example_run_wrongly_says_how_to_run_it(run_python, other_python, path, expected):
    interpreter = _other_interpreter() if other_python else None
    if other_python and interpreter is None:
        pytest.skip("no interpreter of another version is installed")
    import _pynorvanta_cppwrappers as m
    if not other_python and "site-packages" in m.__file__:
        pytest.skip(f"the module is installed ({m.__file__}): an example finds it without a path")
    env = {} if path is None else {"PYTHONPATH": path}
    res = run_python(script=EXAMPLE, interpreter=interpreter, env_extra=env)
    assert res.returncode == 1, res.stdout + res.stderr
    assert res.stderr.startswith(expected), res.stderr
    assert res.stderr.endswith("run the examples from the repository's root, after bash "
                               "scripts/build.sh, as\n    PYTHONPATH=build/python "
                               "\"$(bash scripts/find-python.sh)\" examples/hello_norvanta.py\n"), \
        res.stderr


def test_an_example_copied_out_of_examples_runs_with_the_module_alone(run_python, tmp_path):
    if not os.path.exists(EXAMPLE):
        pytest.skip("examples are not next to the tests")
    copy = tmp_path / "hello_norvanta.py"
    with open(EXAMPLE, encoding="utf-8") as f:
        copy.write_text(f.read())
    res = run_python(script=str(copy))
    assert res.returncode == 0, res.stdout + res.stderr
    assert "all results agree" in res.stdout
