"""The include check of the test command refuses an include that reaches up a layer."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check_includes.py")


def run_check(src):
    return subprocess.run([sys.executable, CHECK, "--root", str(src)], capture_output=True,
                          text=True)


@pytest.fixture(scope="module")
def scratch_src(tmp_path_factory):
    dst = tmp_path_factory.mktemp("tree") / "src"
    shutil.copytree(os.path.join(ROOT, "src"), dst,
                    ignore=shutil.ignore_patterns("*.py", "*.txt", "*.go", "*.mod", "*.sum"))
    return dst


def test_the_tree_passes():
    res = run_check(os.path.join(ROOT, "src"))
    assert res.returncode == 0, res.stderr


def test_the_tests_are_checked_beside_the_sources():
    res = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    check = load_check()
    files = {f for f, *_ in check.test_includes(os.path.join(ROOT, "tests"))}
    assert "tests/math/protocol/MultiPartyHarness.h" in files
    assert "tests/hebase/conformance/BackendConformanceTest.cpp" in files


def load_check():
    spec = importlib.util.spec_from_file_location("check_includes", CHECK)
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    return check


def test_an_upward_include_is_allowed_file_by_file():
    # A folder-wide permission would let every later include between the two folders pass
    # unseen.
    check = load_check()
    assert check.ALLOWED_UP_PAIRS
    assert [pair for pair in check.ALLOWED_UP_PAIRS if any("*" in p for p in pair)] == []


def test_a_backend_is_reached_file_by_file_but_from_the_python_module():
    # The Python module binds every backend; any other layer names the file that reaches a
    # backend and the header it reaches.
    check = load_check()
    assert [pair for pair in check.ALLOWED_BACKEND_PAIRS if any("*" in p for p in pair)] == [
        ("python/*", "norvanta/hebase/*")]


def test_the_folder_graph_has_no_arrow_back_up():
    res = subprocess.run([sys.executable, CHECK, "--graph"], capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "0 back up, no circle" in res.stdout
    assert "BACK UP" not in res.stdout


def test_the_folder_graph_shows_an_arrow_back_up_and_a_circle(scratch_src):
    path = scratch_src / "norvanta" / "base" / "Planted.cpp"
    path.write_text('#include "norvanta/hebase/HeContext.h"\n')
    try:
        res = subprocess.run([sys.executable, CHECK, "--graph", "--root", str(scratch_src)],
                             capture_output=True, text=True)
    finally:
        path.unlink()
    assert res.returncode == 1
    assert "-> the HE core: 1 include, BACK UP" in res.stdout
    assert "a circle through" in res.stdout


# (file planted in, header it includes, words of the rule it breaks)
PLANTED = [
    ("norvanta/base/Planted.cpp", "norvanta/hebase/HeContext.h",
     "the foundation may include nothing of the HE core"),
    ("norvanta/hebase/Planted.cpp", "norvanta/hebase/seal/SealCkksContext.h",
     "the HE core may include no backend"),
    ("norvanta/hebase/Planted.cpp", "norvanta/circuit/Runner.h",
     "the HE core may include nothing of the circuit engine"),
    ("norvanta/hebase/lattigo/Planted.cpp", "norvanta/hebase/seal/SealCkksContext.h",
     "a backend includes no other backend"),
    ("norvanta/math/Planted.cpp", "norvanta/math/tiletensor/CTileTensor.h",
     "the plain tensors may include nothing of the tile tensors"),
    ("norvanta/math/tiletensor/Planted.cpp", "norvanta/math/evaluator/FunctionEvaluator.h",
     "the tile tensors and layout operations may include nothing of the evaluators"),
    ("norvanta/math/evaluator/Planted.cpp", "norvanta/circuit/Runner.h",
     "the evaluators may include nothing of the circuit engine"),
    ("norvanta/math/aes/Planted.cpp", "norvanta/circuit/Runner.h",
     "AES transciphering may include nothing of the circuit engine"),
    ("norvanta/circuit/Planted.cpp", "norvanta/ai/Model.h",
     "the circuit engine may include nothing of the models"),
    ("norvanta/circuit/Planted.cpp", "norvanta/hebase/seal/SealCkksContext.h",
     "the circuit engine may include no backend"),
    ("norvanta/math/evaluator/Planted.cpp", "norvanta/db/Table.h",
     "the evaluators may include nothing of the encrypted tables"),
    ("norvanta/db/Planted.cpp", "norvanta/circuit/Runner.h",
     "the encrypted tables may include nothing of the circuit engine"),
    ("norvanta/db/Planted.cpp", "norvanta/ai/Model.h",
     "the encrypted tables may include nothing of the models"),
    ("norvanta/db/Planted.cpp", "norvanta/hebase/seal/SealCkksContext.h",
     "the encrypted tables may include no backend"),
    ("norvanta/ai/Planted.cpp", "er/Hash256.h",
     "the models may include nothing of record linkage"),
    ("norvanta/ai/Planted.cpp", "norvanta/ai/compile/HeProfileOptimizer.h",
     "the models may include nothing of the profile optimiser"),
    ("norvanta/ai/compile/Planted.cpp", "norvanta/ai/tc/TcNode.h",
     "the profile optimiser may include nothing of the tensor circuit"),
    ("norvanta/ai/tc/Planted.cpp", "norvanta/ai/nn/NeuralNet.h",
     "the tensor circuit may include nothing of the networks and the model families"),
    # A node reaches the pass that packs it only through TcPacking.
    ("norvanta/ai/tc/nodes/Planted.cpp", "norvanta/ai/tc/steps/StepPacking.h",
     "the tensor circuit may include nothing of the tensor-circuit passes"),
    ("norvanta/ai/tc/steps/Planted.cpp", "norvanta/ai/nn/NeuralNet.h",
     "the tensor-circuit passes may include nothing of the networks and the model families"),
    ("norvanta/ai/decision_tree/Planted.cpp", "norvanta/ai/trainable_xgboost/TrainableXGBoost.h",
     "the networks and the model families may include nothing of the training of "
     "gradient-boosted trees"),
    ("norvanta/ai/trainable_xgboost/Planted.cpp", "er/Hash256.h",
     "the training of gradient-boosted trees may include nothing of record linkage"),
    ("norvanta/hebase/bootstrap/Planted.cpp", "norvanta/hebase/seal/SealCkksContext.h",
     "bootstrapping may include no backend"),
    ("norvanta/hebase/bootstrap/Planted.cpp", "norvanta/math/tiletensor/CTileTensor.h",
     "bootstrapping may include nothing of the tile tensors and layout operations"),
    ("norvanta/hebase/Planted.cpp", "norvanta/hebase/bootstrap/seal/FFTLayer.h",
     "the HE core may include nothing of bootstrapping"),
    ("norvanta/math/tiletensor/Planted.cpp", "norvanta/math/protocol/Protocol.h",
     "the tile tensors and layout operations may include nothing of the multi-party protocols"),
    ("norvanta/math/protocol/Planted.cpp", "norvanta/math/evaluator/FunctionEvaluator.h",
     "the multi-party protocols may include nothing of the evaluators"),
    # A backend does its part of the protocols on the core's MultiPartyBackend.
    ("norvanta/hebase/openfhe/Planted.cpp", "norvanta/math/protocol/impl/AbstractInitProtocol.h",
     "the backends may include nothing of the multi-party protocols"),
    ("norvanta/hebase/mockup/Planted.cpp", "norvanta/math/protocol/Protocol.h",
     "the backends may include nothing of the multi-party protocols"),
    ("norvanta/hebase/Planted.cpp", "norvanta/math/protocol/impl/AbstractProtocol.h",
     "the HE core may include nothing of the multi-party protocols"),
    ("norvanta/base/Planted.cpp", "norvanta/circuit/recording/CircuitContext.h",
     "the foundation may include nothing of the circuit engine"),
    ("norvanta/math/evaluator/Planted.cpp", "norvanta/circuit/recording/CircuitContext.h",
     "the evaluators may include nothing of the circuit engine"),
    # The counting base stands below every backend and above the core.
    ("norvanta/hebase/counting/Planted.cpp", "norvanta/hebase/mockup/MockupContext.h",
     "the counting base may include no backend"),
    ("norvanta/hebase/counting/Planted.cpp", "norvanta/circuit/Runner.h",
     "the counting base may include nothing of the circuit engine"),
    ("norvanta/hebase/Planted.cpp", "norvanta/hebase/counting/EmptyContext.h",
     "the HE core may include nothing of the counting base"),
    ("norvanta/math/evaluator/Planted.cpp", "norvanta/hebase/mockup/MockupContext.h",
     "the evaluators may include no backend"),
    ("norvanta/ai/compile/Planted.cpp", "norvanta/hebase/mockup/MockupContext.h",
     "the profile optimiser may include no backend"),
    ("norvanta/circuit/recording/Planted.cpp", "norvanta/hebase/mockup/MockupContext.h",
     "the circuit engine may include no backend"),
    ("er/Planted.cpp", "python/PyBindings.h",
     "record linkage may include nothing of the Python module"),
]


@pytest.mark.parametrize("file,header,rule", PLANTED)
def test_a_planted_upward_include_fails_naming_the_file_and_the_rule(scratch_src, file, header,
                                                                    rule):
    path = scratch_src / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#include "%s"\n' % header)
    try:
        res = run_check(scratch_src)
    finally:
        path.unlink()
    assert res.returncode == 1
    assert "check-includes: %s includes %s: %s" % (file, header, rule) in res.stderr, res.stderr


# Tests are ranked like the code: (file planted under tests/, what it includes, words of
# the rule it breaks). A name without "norvanta/" is a test helper, planted beside it.
PLANTED_IN_TESTS = [
    ("hebase/mockup/Planted.cpp", "norvanta/math/protocol/Protocol.h",
     "tests of the backends may include nothing of the multi-party protocols"),
    ("hebase/Planted.cpp", "norvanta/hebase/mockup/MockupContext.h",
     "tests of the HE core may include nothing of the backends"),
    ("hebase/bootstrap/seal/Planted.cpp", "norvanta/hebase/counting/EmptyContext.h",
     "tests of bootstrapping may include nothing of the counting base"),
    ("hebase/seal/Planted.cpp", "norvanta/hebase/openfhe/OpenFheCkksContext.h",
     "a backend's tests include no other backend"),
    ("math/tiletensor/Planted.cpp", "norvanta/circuit/recording/CircuitContext.h",
     "tests of the tile tensors and layout operations may include nothing of the circuit engine"),
    ("math/Planted.cpp", "math/tiletensor/Helper.h",
     "tests of the plain tensors may include nothing of the tile tensors and layout operations"),
    ("ai/Planted.cpp", "ai/nn/Helper.h",
     "tests of the models may include nothing of the networks and the model families"),
    ("hebase/conformance/Planted.cpp", "norvanta/ai/Model.h",
     "tests of the circuit engine may include nothing of the models"),
]


@pytest.mark.parametrize("file,header,rule", PLANTED_IN_TESTS)
def test_a_planted_upward_include_of_a_test_fails_naming_the_file_and_the_rule(
        scratch_src, tmp_path, file, header, rule):
    tests = tmp_path / "tests"
    path = tests / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#include "%s"\n' % header)
    shown = header
    if not header.startswith("norvanta/"):
        (tests / header).parent.mkdir(parents=True, exist_ok=True)
        (tests / header).write_text("")
        shown = "tests/" + header
    res = subprocess.run([sys.executable, CHECK, "--root", str(scratch_src), "--tests", str(tests)],
                         capture_output=True, text=True)
    assert res.returncode == 1
    assert "check-includes: tests/%s includes %s: %s" % (file, shown, rule) in res.stderr, \
        res.stderr


def test_a_test_of_a_backend_may_compare_with_the_simulator_and_a_test_above_with_any(
        scratch_src, tmp_path):
    tests = tmp_path / "tests"
    for file, header in [("hebase/seal/A.cpp", "norvanta/hebase/mockup/DebugContext.h"),
                         ("math/protocol/B.cpp", "norvanta/hebase/openfhe/OpenFheCkksContext.h"),
                         ("ai/nn/C.cpp", "norvanta/hebase/lattigo/LattigoContext.h")]:
        (tests / file).parent.mkdir(parents=True, exist_ok=True)
        (tests / file).write_text('#include "%s"\n' % header)
    res = subprocess.run([sys.executable, CHECK, "--root", str(scratch_src), "--tests", str(tests)],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr


def test_a_folder_without_a_layer_is_refused(scratch_src):
    path = scratch_src / "norvanta" / "newroom" / "Planted.h"
    path.parent.mkdir(parents=True)
    path.write_text("")
    try:
        res = run_check(scratch_src)
    finally:
        shutil.rmtree(path.parent)
    assert res.returncode == 1
    assert "norvanta/newroom/Planted.h" in res.stderr and "has no layer" in res.stderr


def _check_module():
    spec = importlib.util.spec_from_file_location("check_includes", CHECK)
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    return check


def test_a_unity_batch_holds_only_sources_that_may_include_the_same_headers(tmp_path):
    # A source in a batch sees its batch-mates' includes without naming them: the check
    # would miss an upward include leaned on that way, so sources of two layers, two
    # backends, or with different exceptions never share a batch.
    check = _check_module()
    src = tmp_path / "src"
    names = ["norvanta/hebase/A.cpp", "norvanta/hebase/B.cpp", "norvanta/hebase/C.cpp",
             "norvanta/hebase/HeContext.cpp", "norvanta/hebase/CTile.cpp",
             "norvanta/hebase/impl/D.cpp", "norvanta/hebase/mockup/E.cpp",
             "norvanta/hebase/mockup/F.cpp", "norvanta/hebase/seal/G.cpp",
             "norvanta/math/H.cpp", "norvanta/math/impl/I.cpp", "norvanta/base/Lone.cpp",
             "elsewhere/J.cpp"]
    groups = check.unity_groups(str(src), [str(src / n) for n in names], 8)
    group = {n: groups.get(str(src / n)) for n in names}
    assert group["norvanta/hebase/A.cpp"] == group["norvanta/hebase/B.cpp"] == \
        group["norvanta/hebase/C.cpp"] == group["norvanta/hebase/impl/D.cpp"]
    # The two sources allowed to include the bootstrap evaluator batch apart from the rest.
    assert group["norvanta/hebase/HeContext.cpp"] == group["norvanta/hebase/CTile.cpp"]
    assert group["norvanta/hebase/HeContext.cpp"] != group["norvanta/hebase/A.cpp"]
    assert group["norvanta/hebase/mockup/E.cpp"] == group["norvanta/hebase/mockup/F.cpp"]
    assert group["norvanta/hebase/mockup/E.cpp"] != group["norvanta/hebase/A.cpp"]
    assert group["norvanta/math/H.cpp"] == group["norvanta/math/impl/I.cpp"]
    assert group["norvanta/math/H.cpp"] != group["norvanta/hebase/A.cpp"]
    # Alone in its key, or outside every layer: compiled alone.
    for alone in ("norvanta/hebase/seal/G.cpp", "norvanta/base/Lone.cpp", "elsewhere/J.cpp"):
        assert group[alone] is None, alone


def test_unity_batches_stay_within_their_size_and_near_equal(tmp_path):
    check = _check_module()
    src = tmp_path / "src"
    files = [str(src / "norvanta" / "base" / f"S{i:02d}.cpp") for i in range(19)]
    groups = check.unity_groups(str(src), files, 8)
    sizes = sorted(list(groups.values()).count(g) for g in set(groups.values()))
    assert sizes == [6, 6, 7]


def test_the_library_sources_all_find_a_batch_or_compile_alone():
    res = subprocess.run([sys.executable, CHECK, "--unity-groups", "8",
                          *[os.path.join(d, f) for d, _, fs in os.walk(os.path.join(ROOT, "src"))
                            for f in fs if f.endswith(".cpp")]],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines and all(len(line.split(" ", 1)) == 2 for line in lines)
