"""The library's warnings arrive through Python's warnings module, in categories of the
module's own: filtered, caught, or turned into errors like any other warning, attributed
to the Python line that made the call, and never printed by the library itself."""
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

CATEGORIES = [m.PrecisionWarning, m.PerformanceWarning, m.SecurityWarning, m.DataWarning,
              m.ConversionWarning, m.MemoryWarning, m.CompileWarning]

# A logistic regression whose margin for the first sample (100) leaves every sigmoid
# approximation's range.
STEEP_LR = {"coef_": [[100.0]], "intercept_": [0.0]}
BATCH = np.array([[1.0], [0.01]])


def steep_lr(tmp_path):
    path = tmp_path / "lr.json"
    path.write_text(json.dumps(STEEP_LR))
    plain = m.LogisticRegressionPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [str(path)])
    return plain


def test_the_categories_are_user_warnings_under_one_base():
    for category in CATEGORIES:
        assert issubclass(category, m.NorvantaWarning) and issubclass(category, UserWarning)
        assert category.__module__ == "_pynorvanta_cppwrappers" and category.__doc__


def test_an_out_of_range_batch_warns_once_per_call_site_attributed_to_the_caller(tmp_path, capfd):
    plain = steep_lr(tmp_path)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(3):
            plain.predict([BATCH])   # one site, one cause: shown once
    assert len(caught) == 1, [str(w.message) for w in caught]
    (w,) = caught
    assert w.category is m.PrecisionWarning and w.filename == __file__
    assert str(w.message).startswith("LogisticRegressionPlain: 1 of 2 samples have a margin")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        plain.predict([BATCH])
    # Nothing went to the process's own streams.
    assert capfd.readouterr() == ("", "")


def test_pytest_W_error_turns_the_precision_warning_into_a_failure(tmp_path):
    test = tmp_path / "test_steep.py"
    test.write_text(
        "import json\nimport numpy as np\nimport _pynorvanta_cppwrappers as m\n\n"
        "def test_predict(tmp_path):\n"
        "    path = tmp_path / 'lr.json'\n"
        f"    path.write_text(json.dumps({STEEP_LR!r}))\n"
        "    plain = m.LogisticRegressionPlain()\n"
        "    plain.init_from_files(m.PlainModelHyperParams(), [str(path)])\n"
        "    plain.predict([np.array([[1.0], [0.01]])])\n")

    def pytest_run(*args):
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                               *args, str(test)], cwd=str(tmp_path), capture_output=True,
                              text=True, timeout=300)

    failed = pytest_run("-W", "error::_pynorvanta_cppwrappers.PrecisionWarning")
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert "_pynorvanta_cppwrappers.PrecisionWarning: LogisticRegressionPlain: 1 of 2 samples" \
        in failed.stdout, failed.stdout
    passed = pytest_run()
    assert passed.returncode == 0, passed.stdout + passed.stderr
    assert "PrecisionWarning" in passed.stdout   # in the warnings summary


def test_a_warning_turned_into_an_error_leaves_the_call_as_a_python_exception(tmp_path):
    plain = steep_lr(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", m.PrecisionWarning)
        with pytest.raises(m.PrecisionWarning, match="1 of 2 samples have a margin"):
            plain.predict([BATCH])
    # The model is still usable afterwards.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        (out,) = plain.predict([BATCH])
    assert out.shape[0] == 2


@pytest.fixture
def overflow_checks():
    flags = m.norvanta_internal_flags()
    old = flags.get_bool("mockupOverflowWarning")
    flags.set_bool("mockupOverflowWarning", True)
    yield
    flags.set_bool("mockupOverflowWarning", old)


def test_the_simulator_overflow_reaches_the_call_that_caused_it(overflow_checks, capfd):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 3, 30, 10))
    # Eight tiles: the product runs over them on several threads.
    big = m.TTEncoder(he).encode_encrypt(m.TTShape([16, 1]), np.full((128, 1), 2.0 ** 6))
    small = m.TTEncoder(he).encode_encrypt(m.TTShape([16, 1]), np.full((128, 1), 0.5))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        big.multiply(big)   # 2^12, above the range of 2^10
    assert caught and {w.category for w in caught} == {m.PrecisionWarning}, caught
    assert all(w.filename == __file__ for w in caught)
    assert all("MockupCiphertext overflow detected" in str(w.message) for w in caught)
    # A later call within the range hears nothing of it.
    with warnings.catch_warnings(record=True) as later:
        warnings.simplefilter("always")
        small.multiply(small)
    assert later == []
    assert capfd.readouterr() == ("", "")


def test_the_overflow_check_is_off_in_the_shipped_configuration():
    assert m.norvanta_internal_flags().get_bool("mockupOverflowWarning") is False
