import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
