import os

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "hello_norvanta.py")


def test_end_to_end_example(run_python):
    if not os.path.exists(EXAMPLE):
        pytest.skip("examples are not next to the tests")
    res = run_python(open(EXAMPLE).read())
    assert res.returncode == 0, res.stdout + res.stderr
    assert "all results agree" in res.stdout
    if "Mockup/Mockup" in res.stdout:
        assert "SIMULATION, NOT ENCRYPTION" in res.stdout
    # lattigo is in every build with Go and comes first: real encryption.
    import _pynorvanta_cppwrappers as m
    if hasattr(m, "LattigoContext"):
        assert "context Lattigo/CKKS, 8192 slots" in res.stdout
