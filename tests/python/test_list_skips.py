"""The test command's closing list of skipped tests reads the reasons out of the JUnit
reports of ctest and pytest."""
import importlib.util
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "list_skips.py")

# A ctest report: a skipped case, a passed one that mentions a skip in passing, and a
# shared fixture of which two cases skipped for one reason.
CTEST_JUNIT = """\
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="build" tests="3" failures="0" disabled="0" skipped="2" time="1">
  <testcase name="SealBackend.Skipped" classname="SealBackend.Skipped" time="0" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] SealBackend.Skipped
../tests/hebase/seal/SealCkksSkipTest.cpp:5: Skipped
SEAL backend not in the build (SEAL 3.6 not found)
[  SKIPPED ] SealBackend.Skipped (0 ms)
</system-out>
  </testcase>
  <testcase name="Passing.Case" classname="Passing.Case" time="0" status="run">
    <system-out>a line that says Skipped
[       OK ] Passing.Case (0 ms)
</system-out>
  </testcase>
  <testcase name="LattigoBootstrapTest" classname="LattigoBootstrapTest" time="0" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] LattigoBootstrapTest.One
tests/x.cpp:20: Skipped
needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB),
6.0 GB available (the memory cgroup&apos;s limit less its usage)
[  SKIPPED ] LattigoBootstrapTest.One (1 ms)
[ RUN      ] LattigoBootstrapTest.Two
tests/x.cpp:20: Skipped
needs 14.0 GB of available memory (a peak of 13.0 GB and a margin of 1.0 GB),
6.0 GB available (the memory cgroup&apos;s limit less its usage)
[  SKIPPED ] LattigoBootstrapTest.Two (1 ms)
</system-out>
  </testcase>
</testsuite>
"""


def pytest_junit(skips):
    """A pytest report with a passed case and a case for each (file:line, reason)."""
    cases = ['<testcase classname="tests.python.test_ok" name="test_ok" time="0.1" />']
    for i, (where, reason) in enumerate(skips):
        cases.append(f'<testcase classname="c" name="t{i}" time="0"><skipped type="pytest.skip" '
                     f'message="{reason}">{where}: {reason}</skipped></testcase>')
    return ('<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">'
            + "".join(cases) + "</testsuite></testsuites>")


PYTEST_JUNIT = pytest_junit([("tests/python/test_seal.py:6", "SEAL backend not in the build")] * 23
                            + [("tests/python/test_readme.py:140",
                                "needs 14.0 GB of available memory, 6.0 GB")])


def test_the_skips_of_both_runs_are_listed_with_their_reasons(tmp_path):
    (tmp_path / "ctest.xml").write_text(CTEST_JUNIT)
    (tmp_path / "pytest.xml").write_text(PYTEST_JUNIT)
    res = subprocess.run([sys.executable, SCRIPT, "--ctest-junit", str(tmp_path / "ctest.xml"),
                          "--pytest-junit", str(tmp_path / "pytest.xml")],
                         capture_output=True, text=True, check=True)
    assert res.stdout.splitlines() == [
        "Skipped tests:",
        "  C++: 3 skipped:",
        "    SealBackend.Skipped: SEAL backend not in the build (SEAL 3.6 not found)",
        "    LattigoBootstrapTest (2 tests): needs 14.0 GB of available memory (a peak of 13.0 GB and a "
        "margin of 1.0 GB), 6.0 GB available (the memory cgroup's limit less its usage)",
        "  Python: 24 skipped:",
        "    tests/python/test_seal.py:6 (23 tests): SEAL backend not in the build",
        "    tests/python/test_readme.py:140: needs 14.0 GB of available memory, 6.0 GB",
    ]


# ctest's console names the signal of a killed test; its report keeps the memory lines
# that the heavy test printed before it died.
CTEST_CONSOLE = """\
 1/3 Test #1: LattigoBootstrapTest .............Subprocess killed***Exception: 312.04 sec
The following tests FAILED:
\t  1 - LattigoBootstrapTest (Subprocess killed)
\t  2 - Crashing.Case (SEGFAULT)
\t  3 - Failing.Case (Failed)
\t  4 - Slow.Case (Timeout)
Errors while running CTest
"""

CTEST_KILLED_JUNIT = """\
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="build" tests="2" failures="2" disabled="0" skipped="0" time="1">
  <testcase name="LattigoBootstrapTest" classname="LattigoBootstrapTest" time="312" status="fail">
    <failure message=""/>
    <system-out>[ RUN      ] LattigoBootstrapTest.One
memory: needs a peak of 13.0 GB; 14.5 GB available at the start (the machine&apos;s MemAvailable)
memory: 0.9 GB available (the machine&apos;s MemAvailable) while this test holds 9.8 GB
memory: 0.2 GB available (the machine&apos;s MemAvailable) while this test holds 10.4 GB
</system-out>
  </testcase>
  <testcase name="Crashing.Case" classname="Crashing.Case" time="0" status="fail">
    <failure message=""/>
    <system-out>[ RUN      ] Crashing.Case
</system-out>
  </testcase>
</testsuite>
"""

# A pytest run that the kernel killed: no report, a shell status of 128 + 9.
PYTEST_STATE = """\
test: tests/python/test_model_families.py::test_trees[xgboost]
number: 190 of 903
available: 0.3 GB
limit: the machine's MemAvailable
held: 12.4 GB resident (its peak 12.5 GB)
"""


def list_skips(tmp_path, *args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          check=True, cwd=tmp_path).stdout.splitlines()


def test_killed_tests_are_named_with_their_signal_and_memory(tmp_path):
    (tmp_path / "heavy.xml").write_text(CTEST_KILLED_JUNIT)
    (tmp_path / "light.xml").write_text(CTEST_JUNIT)
    (tmp_path / "ctest.txt").write_text(CTEST_CONSOLE)
    (tmp_path / "state.txt").write_text(PYTEST_STATE)
    assert list_skips(tmp_path, "--ctest-junit", "light.xml", "--ctest-junit", "heavy.xml",
                      "--ctest-output", "ctest.txt",
                      "--pytest-junit", "pytest.xml", "--pytest-status", "137",
                      "--pytest-state", "state.txt") == [
        "Killed tests:",
        "  C++: 2 killed:",
        "    LattigoBootstrapTest: killed by signal 9 (SIGKILL) during LattigoBootstrapTest.One; "
        "at its start it printed: "
        "needs a peak of 13.0 GB; 14.5 GB available at the start (the machine's "
        "MemAvailable); its last memory line: 0.2 GB available (the machine's MemAvailable) "
        "while this test holds 10.4 GB",
        "    Crashing.Case: killed by signal 11 (SIGSEGV); it printed no memory figures",
        "  Python: the run was killed by signal 9 (SIGKILL) during "
        "tests/python/test_model_families.py::test_trees[xgboost] (test 190 of 903); then "
        "0.3 GB available (the machine's MemAvailable); the run held 12.4 GB resident (its peak 12.5 GB)",
        "Skipped tests:",
        "  C++: 3 skipped:",
        "    SealBackend.Skipped: SEAL backend not in the build (SEAL 3.6 not found)",
        "    LattigoBootstrapTest (2 tests): needs 14.0 GB of available memory (a peak of 13.0 GB and a "
        "margin of 1.0 GB), 6.0 GB available (the memory cgroup's limit less its usage)",
        "  Python: not known: the run was killed by signal 9 (SIGKILL) during "
        "tests/python/test_model_families.py::test_trees[xgboost] (test 190 of 903); then "
        "0.3 GB available (the machine's MemAvailable); the run held 12.4 GB resident (its peak 12.5 GB)",
    ]


# The test command's heavy lane writes a console and a pytest run of its own: a test
# killed there is named, and the skips of a complete run stand beside a killed one.
def test_the_reports_of_both_lanes_are_read_together(tmp_path):
    (tmp_path / "light.xml").write_text(CTEST_JUNIT)
    (tmp_path / "heavy.xml").write_text(CTEST_KILLED_JUNIT)
    (tmp_path / "ctest.txt").write_text("The following tests FAILED:\n\t  2 - Crashing.Case (SEGFAULT)\n")
    (tmp_path / "ctest-heavy.txt").write_text(
        "The following tests FAILED:\n\t  1 - LattigoBootstrapTest (Subprocess killed)\n")
    (tmp_path / "pytest.xml").write_text(PYTEST_JUNIT)
    (tmp_path / "heavy-state.txt").write_text(PYTEST_STATE)
    out = list_skips(tmp_path, "--ctest-junit", "light.xml", "--ctest-junit", "heavy.xml",
                     "--ctest-output", "ctest.txt", "--ctest-output", "ctest-heavy.txt",
                     "--pytest-junit", "pytest.xml", "--pytest-status", "0",
                     "--pytest-junit", "pytest-heavy.xml", "--pytest-status", "137",
                     "--pytest-state", "heavy-state.txt")
    killed_run = ("the run was killed by signal 9 (SIGKILL) during "
                  "tests/python/test_model_families.py::test_trees[xgboost] (test 190 of 903); then "
                  "0.3 GB available (the machine's MemAvailable); the run held 12.4 GB resident "
                  "(its peak 12.5 GB)")
    assert out[:5] == ["Killed tests:", "  C++: 2 killed:", out[2], out[3],
                       f"  Python: {killed_run}"]
    assert out[2].startswith("    Crashing.Case: killed by signal 11 (SIGSEGV)")
    assert out[3].startswith("    LattigoBootstrapTest: killed by signal 9 (SIGKILL) during "
                             "LattigoBootstrapTest.One; at its start")
    assert out[-3:] == [
        f"  Python: 24 skipped, and not known: {killed_run}:",
        "    tests/python/test_seal.py:6 (23 tests): SEAL backend not in the build",
        "    tests/python/test_readme.py:140: needs 14.0 GB of available memory, 6.0 GB",
    ]


# A run without its report is never counted as "0 skipped", whatever is known of it.
@pytest.mark.parametrize("args, state, expected", [
    (["--pytest-status", "137"], None, "the run was killed by signal 9 (SIGKILL)"),
    (["--pytest-status", "143"], "test: t.py::a\nneeds: a peak of 13 GB\n",
     "the run was killed by signal 15 (SIGTERM) during t.py::a; the test needs a peak of 13 GB"),
    (["--pytest-status", "3"], None, "the run ended with status 3 before its summary"),
    ([], None, "the run ended before its summary"),
])
def test_a_pytest_run_without_its_summary_says_how_it_ended(tmp_path, args, state, expected):
    (tmp_path / "pytest.xml").write_text("<testsuites><testsuite")  # cut short
    if state is not None:
        (tmp_path / "state.txt").write_text(state)
    out = list_skips(tmp_path, "--pytest-junit", "pytest.xml", "--pytest-state", "state.txt", *args)
    assert out == ["Killed tests:", f"  Python: {expected}", "Skipped tests:",
                   f"  Python: not known: {expected}"]


def test_a_stopped_ctest_run_is_not_counted_as_complete(tmp_path):
    (tmp_path / "light.xml").write_text(CTEST_JUNIT)
    assert list_skips(tmp_path, "--ctest-junit", "light.xml", "--ctest-junit", "heavy.xml")[1] == (
        "  C++: 3 skipped before a ctest run was stopped (no report at heavy.xml):")


def test_a_killed_pytest_run_leaves_its_test_and_memory_in_the_state_file(tmp_path):
    # A test that kills its own run, as the kernel's out-of-memory killer would, in a
    # pytest run with the Python tests' conftest.
    (tmp_path / "test_k.py").write_text(
        "import os, signal\n"
        "def test_first():\n    pass\n"
        "def test_killed():\n    os.kill(os.getpid(), signal.SIGKILL)\n")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, NORVANTA_PYTEST_STATE=str(tmp_path / "state.txt"),
               PYTHONPATH=os.pathsep.join([here] + [p for p in sys.path if p]))
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p",
                          "no:cacheprovider", "--rootdir", str(tmp_path), "test_k.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == -9, res.stdout + res.stderr
    out = list_skips(tmp_path, "--pytest-junit", "pytest.xml", "--pytest-status", "137",
                     "--pytest-state", "state.txt")
    assert out[1].startswith("  Python: the run was killed by signal 9 (SIGKILL) during "
                             "test_k.py::test_killed (test 2 of 2); then "), out
    assert " GB available (" in out[1] and "; the run held " in out[1], out


def load_script():
    spec = importlib.util.spec_from_file_location("list_skips", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The counts come with the list, not from reading its lines back.
@pytest.mark.parametrize("files, args, counts", [
    ({"ctest.xml": CTEST_JUNIT, "pytest.xml": PYTEST_JUNIT},
     ["--ctest-junit", "ctest.xml", "--pytest-junit", "pytest.xml"],
     {"killed": 0, "skipped": 27, "stopped": 0}),
    ({"light.xml": CTEST_JUNIT, "heavy.xml": CTEST_KILLED_JUNIT, "ctest.txt": CTEST_CONSOLE},
     ["--ctest-junit", "light.xml", "--ctest-junit", "heavy.xml", "--ctest-output", "ctest.txt",
      "--pytest-junit", "pytest.xml", "--pytest-status", "137"],
     {"killed": 3, "skipped": 3, "stopped": 1}),
    # A place whose name ends as a count of tests is one test.
    ({"pytest.xml": pytest_junit([("generated (7 tests)", "no backend")])},
     ["--pytest-junit", "pytest.xml"], {"killed": 0, "skipped": 1, "stopped": 0}),
])
def test_the_counts_are_returned_with_the_list(tmp_path, monkeypatch, capsys, files, args, counts):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    monkeypatch.chdir(tmp_path)
    assert load_script().main(args) == counts
    assert "skipped" in capsys.readouterr().out


def test_the_pass_without_the_optional_backends_is_listed_under_its_own_title(tmp_path):
    (tmp_path / "without.xml").write_text(CTEST_JUNIT)
    (tmp_path / "pytest-without.xml").write_text(pytest_junit([]))
    assert list_skips(tmp_path, "--title", " (again without SEAL,OpenFHE)",
                      "--ctest-junit", "without.xml", "--ctest-output", "none.txt",
                      "--pytest-junit", "pytest-without.xml", "--pytest-status", "0",
                      "--pytest-state", "none.txt")[:2] == [
        "Skipped tests (again without SEAL,OpenFHE):", "  C++: 3 skipped:"]


# A light program's ctest test runs a whole gtest suite in one process: the cases that
# skipped within a suite that passed are listed by name, a skip in the suite's set-up
# gives its reason to every case, and a killed suite is named with the case it was in.
SUITES_JUNIT = """\
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="build" tests="3" failures="1" disabled="0" skipped="1" time="1">
  <testcase name="Toy/HeModelTest" classname="Toy/HeModelTest" time="3" status="run">
    <system-out>[----------] 3 tests from Toy/HeModelTest
[ RUN      ] Toy/HeModelTest.Saves/0
[       OK ] Toy/HeModelTest.Saves/0 (10 ms)
[ RUN      ] Toy/HeModelTest.OnSeal/0
tests/ai/HeModelTest.cpp:40: Skipped
SEAL backend not in the build

[  SKIPPED ] Toy/HeModelTest.OnSeal/0 (0 ms)
[ RUN      ] Toy/HeModelTest.Loads/1
[       OK ] Toy/HeModelTest.Loads/1 (12 ms)
[----------] 3 tests from Toy/HeModelTest (22 ms total)
[==========] 3 tests from 1 test suite ran. (22 ms total)
[  PASSED  ] 2 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Toy/HeModelTest.OnSeal/0
</system-out>
  </testcase>
  <testcase name="OpenFheBackend" classname="OpenFheBackend" time="0" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[----------] 2 tests from OpenFheBackend
tests/hebase/openfhe/OpenFheTest.cpp:12: Skipped
OpenFHE backend not in the build

[ RUN      ] OpenFheBackend.Adds
[  SKIPPED ] OpenFheBackend.Adds (0 ms)
[ RUN      ] OpenFheBackend.Multiplies
[  SKIPPED ] OpenFheBackend.Multiplies (0 ms)
[----------] 2 tests from OpenFheBackend (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] OpenFheBackend.Adds
[  SKIPPED ] OpenFheBackend.Multiplies
</system-out>
  </testcase>
  <testcase name="TileTensorTest" classname="TileTensorTest" time="1" status="fail">
    <failure message=""/>
    <system-out>[ RUN      ] TileTensorTest.Adds
[       OK ] TileTensorTest.Adds (3 ms)
[ RUN      ] TileTensorTest.Rotates
</system-out>
  </testcase>
</testsuite>
"""


def test_the_skipped_cases_of_a_suite_run_in_one_process_are_named(tmp_path):
    (tmp_path / "ctest.xml").write_text(SUITES_JUNIT)
    (tmp_path / "ctest.txt").write_text("The following tests FAILED:\n\t  3 - TileTensorTest (SEGFAULT)\n")
    assert list_skips(tmp_path, "--ctest-junit", "ctest.xml", "--ctest-output", "ctest.txt") == [
        "Killed tests:",
        "  C++: 1 killed:",
        "    TileTensorTest: killed by signal 11 (SIGSEGV) during TileTensorTest.Rotates; "
        "it printed no memory figures",
        "Skipped tests:",
        "  C++: 3 skipped:",
        "    Toy/HeModelTest.OnSeal/0: SEAL backend not in the build",
        "    OpenFheBackend (2 tests): OpenFHE backend not in the build",
    ]


# A parallel pytest run (pytest-xdist): each worker keeps a state file of its own beside
# the named one. A worker that dies under a test leaves the run going on and the test in
# its report, named as killed with its worker's last figures, once however often it was
# tried again; a run that was killed itself names what each worker was doing.
def crashed_junit(tries):
    cases = ['<testcase classname="test_j" name="test_other" time="0.1" />']
    for worker in tries:
        text = f"worker '{worker}' crashed while running 'test_k.py::test_killed'"
        cases.append(f'<testcase classname="test_k" name="test_killed" time="0"><error '
                     f'message="failed on setup with &quot;{text}&quot;">{text}</error></testcase>')
    return ('<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest">'
            + "".join(cases) + "</testsuite></testsuites>")


def test_a_test_whose_worker_died_is_named_with_the_workers_figures(tmp_path):
    (tmp_path / "pytest.xml").write_text(crashed_junit(["gw1", "gw2"]))
    (tmp_path / "state-gw1.txt").write_text(
        "test: test_k.py::test_killed\nnumber: 3 of 9\navailable: 0.2 GB\n"
        "limit: the machine's MemAvailable\nheld: 6.1 GB resident (its peak 6.2 GB)\n")
    (tmp_path / "state-gw0.txt").write_text("test: test_j.py::test_other\n")
    assert list_skips(tmp_path, "--pytest-junit", "pytest.xml", "--pytest-status", "1",
                      "--pytest-state", "state.txt") == [
        "Killed tests:",
        "  Python: 1 killed:",
        "    test_k.py::test_killed: its worker gw1 died under it; then 0.2 GB available (the "
        "machine's MemAvailable); the run held 6.1 GB resident (its peak 6.2 GB)",
        "Skipped tests:",
        "  Python: 0 skipped",
    ]


def test_a_killed_parallel_run_names_what_each_worker_was_doing(tmp_path):
    (tmp_path / "state-gw0.txt").write_text("test: a.py::x\nnumber: 4 of 10\n")
    (tmp_path / "state-gw1.txt").write_text("test: b.py::y\nnumber: 2 of 7\n")
    assert list_skips(tmp_path, "--pytest-junit", "pytest.xml", "--pytest-status", "137",
                      "--pytest-state", "state.txt")[1] == (
        "  Python: the run was killed by signal 9 (SIGKILL); gw0: during a.py::x (test 4 of 10); "
        "gw1: during b.py::y (test 2 of 7)")


def test_a_worker_killed_in_a_parallel_run_is_reported_from_its_own_state_file(tmp_path):
    (tmp_path / "test_k.py").write_text(
        "import os, signal\n"
        "def test_killed():\n    os.kill(os.getpid(), signal.SIGKILL)\n")
    (tmp_path / "test_j.py").write_text("def test_other():\n    pass\n")
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, NORVANTA_PYTEST_STATE=str(tmp_path / "state.txt"),
               PYTHONPATH=os.pathsep.join([here] + [p for p in sys.path if p]))
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p",
                          "no:cacheprovider", "-n", "2", "--dist", "loadfile",
                          "--max-worker-restart", "1", "--junitxml", "pytest.xml",
                          "--rootdir", str(tmp_path), "test_k.py", "test_j.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert not (tmp_path / "state.txt").exists()
    out = list_skips(tmp_path, "--pytest-junit", "pytest.xml", "--pytest-status", "1",
                     "--pytest-state", "state.txt")
    assert out[:2] == ["Killed tests:", "  Python: 1 killed:"], out
    assert out[2].startswith("    test_k.py::test_killed: its worker gw"), out
    assert " GB available (" in out[2] and "; the run held " in out[2], out
