"""The OpenMP wait policy a process gets from the library: passive where the user set none,
the user's own where set, and the user's environment handed on to child processes."""
import os
import subprocess
import sys

import pytest

# OMP_DISPLAY_ENV=verbose makes the OpenMP runtime print, as it starts, the spin count it
# derived: 0 for the passive policy, 300000 for none, 3e10 for the active one.
SNIPPET = ("import os, _pynorvanta_cppwrappers\n"
           "os.system('echo child sees: ${OMP_WAIT_POLICY-unset}')\n")


def run(extra):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(extra, OMP_DISPLAY_ENV="verbose",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    res = subprocess.run([sys.executable, "-c", SNIPPET], env=env, capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    spin = [line.split("=")[1].strip(" '") for line in res.stderr.splitlines()
            if line.strip().startswith("GOMP_SPINCOUNT =")]
    return spin, res.stdout.strip()


@pytest.mark.parametrize("extra, spin, child", [
    # No policy set: the library chooses the passive one, and children see no variable.
    ({}, "0", "child sees: unset"),
    # The user's policy stands, and children see it.
    ({"OMP_WAIT_POLICY": "active"}, "30000000000", "child sees: active"),
    ({"OMP_WAIT_POLICY": "passive"}, "0", "child sees: passive"),
    # A spin count is a policy too.
    ({"GOMP_SPINCOUNT": "1000"}, "1000", "child sees: unset"),
])
def test_the_wait_policy_is_passive_unless_the_user_set_one(extra, spin, child):
    got_spin, got_child = run(extra)
    assert got_spin == [spin]
    assert got_child == child
