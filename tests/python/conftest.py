import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_configure(config):
    config.addinivalue_line("markers", "heavy: needs gigabytes of memory and minutes "
                            "(-m 'not heavy' leaves it out)")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter that imports the module from the same
    place as this one; returns the completed process."""

    def run(code, env_extra=None, interpreter=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        env.update(env_extra or {})
        return subprocess.run([interpreter or sys.executable, "-c", code], env=env,
                              capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture
def he():
    """An initialised clear-value simulator context with 8 slots."""
    import _pynorvanta_cppwrappers as m
    ctx = m.MockupContext()
    ctx.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    return ctx


@pytest.fixture
def enc(he):
    import _pynorvanta_cppwrappers as m
    return m.Encoder(he)
