"""The test command's closing list of skipped tests reads the reasons out of ctest's log
and pytest's summary."""
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "list_skips.py")

# Three ctest records: a skipped case, a passed one that mentions a skip in passing,
# and a shared fixture of which two cases skipped for one reason.
CTEST_LOG = """\
1/3 Testing: SealBackend.Skipped
1/3 Test: SealBackend.Skipped
Output:
----------------------------------------------------------
[ RUN      ] SealBackend.Skipped
../tests/hebase/seal/SealCkksSkipTest.cpp:5: Skipped
SEAL backend not in the build (SEAL 3.6 not found)
[  SKIPPED ] SealBackend.Skipped (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\\[  SKIPPED \\]]
----------------------------------------------------------

2/3 Testing: Passing.Case
2/3 Test: Passing.Case
Output:
----------------------------------------------------------
a line that says Skipped
[       OK ] Passing.Case (0 ms)
<end of output>
Test Passed.
----------------------------------------------------------

3/3 Testing: LattigoBootstrapTest
3/3 Test: LattigoBootstrapTest
Output:
----------------------------------------------------------
[ RUN      ] LattigoBootstrapTest.One
tests/x.cpp:20: Skipped
needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB),
6.0 GB available (the memory cgroup's limit less its usage)
[  SKIPPED ] LattigoBootstrapTest.One (1 ms)
[ RUN      ] LattigoBootstrapTest.Two
tests/x.cpp:20: Skipped
needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB),
6.0 GB available (the memory cgroup's limit less its usage)
[  SKIPPED ] LattigoBootstrapTest.Two (1 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[...]
----------------------------------------------------------
"""

PYTEST_OUT = """\
..s.ss
=========================== short test summary info ============================
SKIPPED [23] tests/python/test_seal.py:6: SEAL backend not in the build
SKIPPED [1] tests/python/test_readme.py:140: needs 14.0 GB of available memory, 6.0 GB
1 failed, 902 passed, 24 skipped in 277.18s
"""


def test_the_skips_of_both_runs_are_listed_with_their_reasons(tmp_path):
    (tmp_path / "LastTest.log").write_text(CTEST_LOG)
    (tmp_path / "pytest.txt").write_text(PYTEST_OUT)
    res = subprocess.run([sys.executable, SCRIPT, "--ctest", str(tmp_path / "LastTest.log"),
                          "--pytest", str(tmp_path / "pytest.txt")],
                         capture_output=True, text=True, check=True)
    assert res.stdout.splitlines() == [
        "Skipped tests:",
        "  C++: 2 skipped:",
        "    SealBackend.Skipped: SEAL backend not in the build (SEAL 3.6 not found)",
        "    LattigoBootstrapTest: needs 14.0 GB of available memory (a peak of 13.0 GB and a "
        "margin of 1.0 GB), 6.0 GB available (the memory cgroup's limit less its usage)",
        "  Python: 2 skipped:",
        "    tests/python/test_seal.py:6 (23 tests): SEAL backend not in the build",
        "    tests/python/test_readme.py:140: needs 14.0 GB of available memory, 6.0 GB",
    ]


def test_a_missing_log_is_named(tmp_path):
    res = subprocess.run([sys.executable, SCRIPT, "--ctest", str(tmp_path / "none.log")],
                         capture_output=True, text=True, check=True)
    assert f"C++: no log at {tmp_path / 'none.log'}" in res.stdout
