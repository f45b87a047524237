"""The ctest labels that tests/CMakeLists.txt gives by suite fall on the cases of the
suites it names, whole, however gtest prefixes their names: "backends", which the test
command's pass without the optional backends runs, and "beside", the heavy suites that
the long run's heavy lane starts beside the light ones. A suite whose name only starts
like a listed one stays out."""
import json
import os
import re
import shutil
import subprocess

import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build tree the module comes from (build/python), where ctest finds its tests.
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(m.__file__)))


def listed_suites(variable):
    with open(os.path.join(REPO, "tests", "CMakeLists.txt")) as f:
        text = f.read()
    body = re.search(r"set\(%s\s+([^)]*)\)" % variable, text).group(1)
    return set(body.split())


# A light program's ctest test is a whole suite, named as gtest names it, or one case of a
# suite that keeps a process per case.
CASE = re.compile(r"^(?:[A-Za-z_]\w*/)?([A-Za-z_]\w*)(?:/\d+)?(?:\.|$)")


def suite_of(test):
    """gtest's suite of a case or a suite: "Prefix/Suite.Case/0", "Suite/0.Case" and
    "Prefix/Suite" name "Suite"."""
    return CASE.match(test).group(1)


def test_the_suites_are_read_from_the_names_of_their_cases():
    assert suite_of("HeModelTest.Predicts") == "HeModelTest"
    assert suite_of("Security/HeContextTest.Keys/128") == "HeContextTest"
    assert suite_of("HeModelTest/1.Predicts") == "HeModelTest"
    assert suite_of("Security/HeContextTest") == "HeContextTest"
    assert suite_of("HeModelTest/1") == "HeModelTest"


@pytest.mark.parametrize("label, variable", [
    ("backends", "NORVANTA_BACKEND_DEPENDENT_SUITES"),
    ("beside", "NORVANTA_HEAVY_BESIDE_SUITES")])
def test_the_label_falls_on_the_listed_suites_by_whole_name(label, variable):
    if shutil.which("ctest") is None or not os.path.exists(os.path.join(BUILD, "CTestTestfile.cmake")):
        pytest.skip(f"the module's build tree {BUILD} holds no ctest tests")
    res = subprocess.run(["ctest", "--show-only=json-v1"], cwd=BUILD, capture_output=True,
                         text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    labelled, others = set(), set()
    for test in json.loads(res.stdout)["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        if not CASE.match(test["name"]):
            assert label not in labels, test["name"]
            continue
        (labelled if label in labels else others).add(suite_of(test["name"]))
    listed = listed_suites(variable)
    assert labelled == listed, (sorted(labelled - listed), sorted(listed - labelled))
    if label == "backends":
        # The heavy suites' light instances (on toy rings) share their names.
        assert not labelled & others, sorted(labelled & others)
