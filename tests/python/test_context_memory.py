"""The context memory that compile states for a profile against what the context made for
that profile holds: the growth of the process's resident size while it is made, in a
process of its own, so that no pool of an earlier test lends it memory."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _pynorvanta_cppwrappers as m

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = textwrap.dedent("""
    import ctypes, json, sys
    sys.path.insert(0, {here!r})
    import _pynorvanta_cppwrappers as m
    from he_models import logistic_regression, requirements

    def resident():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    profile = m.HeModel.compile(logistic_regression({features}),
                                requirements([{option!r}], batch={batch}))
    stated = int(json.loads(profile.to_string())["measures"]["context_memory"])
    # What compile freed goes back to the system, lest the context reuse it unseen.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    before = resident()
    he = m.HeModel.create_context(profile)
    print(json.dumps({{"stated": stated, "held": resident() - before,
                       "slots": profile.get_he_config_requirement().num_slots,
                       "depth": profile.get_he_config_requirement().multiplication_depth}}))
""")

# (option, context class, features, batch): a model that rotates nothing, whose context
# holds its relinearisation key alone, and one whose sums rotate.
CASES = [
    ("SEAL_CKKS", "SealCkksContext", 4, 16),
    ("SEAL_CKKS", "SealCkksContext", 64, 4096),
    ("OpenFHE_CKKS", "OpenFheCkksContext", 4, 16),
    ("OpenFHE_CKKS", "OpenFheCkksContext", 64, 4096),
]


@pytest.mark.parametrize("option,cls,features,batch", CASES)
def test_stated_context_memory_covers_what_the_made_context_holds(option, cls, features, batch):
    if not hasattr(m, cls):
        pytest.skip(f"{option} is not in this build")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer's shadow memory and quarantine are resident beside "
                    "the context, which the estimate does not count")
    code = CHILD.format(here=HERE, option=option, features=features, batch=batch)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, OMP_NUM_THREADS="8"), timeout=600)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.strip().splitlines()[-1])
    # The estimates were fitted within about a tenth on eight threads (fewer threads
    # leave less in SEAL's pools). The saved bytes stated an eighth to two thirds.
    assert got["stated"] >= 0.8 * got["held"], got
    assert got["stated"] <= 1.5 * got["held"], got
