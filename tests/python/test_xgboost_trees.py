"""Gradient-boosted trees from Python: comparisons as xgboost makes them, the sharpness
that the model chooses and states, and refusals that name the Python settings."""
import copy
import json
import math
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree", "data")
# One split on diabetes' "sex" column; its first sample equals the threshold in single
# precision, the last is missing (xgboost sends it right).
STUMP = os.path.join(DATA, "diabetes_sex_stump.json")
SAMPLES = np.loadtxt(os.path.join(DATA, "diabetes_sex_stump_x.csv"), delimiter=",").reshape(-1, 1)
EXPECTED = np.loadtxt(os.path.join(DATA, "diabetes_sex_stump_expected.csv"), delimiter=",")


def stump(ranges=None, store=False, path=STUMP):
    hp = m.PlainModelHyperParams()
    hp.grep, hp.frep = 3, 1
    if ranges:
        hp.feature_ranges = ranges
    hp.store_thresholds = store
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [path])
    return plain


@pytest.mark.parametrize("ranges, store, chosen", [
    ([(-0.05, 0.06)], False, (4, 2)),  # half a bin of 4 on 500: grep 3 falls short
    (None, True, (1, 2)),              # one stored threshold: 1 / 4 or more apart
])
def test_mapped_comparisons_are_chosen_sharp_enough_and_stated(ranges, store, chosen):
    plain = stump(ranges, store)
    p = plain.get_comparison_precision()
    assert (p["grep"], p["frep"]) == chosen
    assert 0 < p["comparison_error"] < 1e-6
    assert 0 < p["margin_error_bound"] < 1e-3
    assert np.allclose(plain.predict([SAMPLES])[0].ravel(), EXPECTED, atol=1e-4)
    _, he, model = encrypted_on_simulator(plain)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [SAMPLES])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    assert np.allclose(got, EXPECTED, atol=p["margin_error_bound"] + 1e-3)


def test_unmapped_comparisons_keep_the_settings_and_state_no_bound():
    p = stump().get_comparison_precision()
    assert (p["grep"], p["frep"], p["gap"]) == (3, 1, 0)
    assert math.isnan(p["comparison_error"]) and math.isnan(p["margin_error_bound"])
    with pytest.raises(RuntimeError, match="chosen when the model is initialised"):
        m.XGBoostPlain().get_comparison_precision()


def test_unmapped_refusals_name_the_python_settings(tmp_path):
    plain = stump()
    _, he, model = encrypted_on_simulator(plain)
    inputs = m.EncryptedData(he)
    with pytest.raises(ValueError, match=r"feature_ranges or store_thresholds in Python"):
        model.create_model_io_encoder().encode_encrypt(inputs, [SAMPLES])  # the missing value
    # Thresholds 30 apart: no unmapped value is within reach of both.
    with open(STUMP) as f:
        doc = json.load(f)
    trees = doc["learner"]["gradient_booster"]["model"]
    far = copy.deepcopy(trees["trees"][0])
    far["split_conditions"][0] = 30.5
    trees["trees"].append(far)
    trees["tree_info"].append(0)
    path = tmp_path / "two.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match=r"set featureRanges or storeThresholds "
                                         r"\(feature_ranges or store_thresholds in Python\)"):
        encrypted_on_simulator(stump(path=str(path)))


def _diabetes(**settings):
    """xgboost's regressor on diabetes (4 trees), initialised with the given settings."""
    hp = m.PlainModelHyperParams()
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(DATA, "diabetes_xgb4.json")])
    return plain


def test_binning_states_what_it_moves_against_xgboost():
    x = np.loadtxt(os.path.join(DATA, "diabetes_test_x.csv"), delimiter=",")
    xgboost = np.loadtxt(os.path.join(DATA, "diabetes_xgb4_expected.csv"), delimiter=",")
    ranges = [tuple(r) for r in np.loadtxt(os.path.join(DATA, "diabetes_ranges.csv"), delimiter=",")]
    plain = _diabetes(feature_ranges=ranges)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = plain.predict([x])[0].ravel()
    change = np.abs(got - xgboost)
    moved = int(np.sum(change > 1e-3))
    assert moved > 0
    # The prediction says so, and the report gives the same figures.
    assert [w.category for w in caught] == [m.PrecisionWarning], caught
    warning = str(caught[0].message)
    assert re.search(rf"binning .* moves the margins of {moved} of 133 samples from xgboost's "
                     rf"\(by up to {change.max():.4g}", warning), warning
    r = plain.binning_report(x)
    assert (r["samples"], r["samples_moved"]) == (133, moved)
    assert r["largest_margin_change"] == pytest.approx(change.max(), abs=1e-3)
    assert moved <= r["samples_near_threshold"] <= 133
    p = plain.get_comparison_precision()
    assert change.max() <= p["binning_margin_bound"]
    # A sample binning does not move keeps xgboost's margin, and says nothing.
    still = x[change <= 1e-3][:3]
    assert plain.binning_report(still)["samples_moved"] == 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain.predict([still])
    assert not caught
    # Stored thresholds compare exactly: nothing to report.
    exact = _diabetes(store_thresholds=True)
    assert exact.binning_report(x) == {"samples": 133, "samples_near_threshold": 0,
                                       "samples_moved": 0, "largest_margin_change": 0}
    assert exact.get_comparison_precision()["binning_margin_bound"] == 0
    with pytest.raises(ValueError, match=r"samples by 10 features, while its shape is \[133,9\]"):
        plain.binning_report(x[:, :9])


def test_the_plain_report_of_a_batch_is_what_its_encrypted_prediction_moved():
    # The encrypted prediction carries no report (the server holds bins, the client's
    # encoder no threshold): the owner of the plain model reports on the same batch.
    x = np.loadtxt(os.path.join(DATA, "diabetes_test_x.csv"), delimiter=",")
    xgboost = np.loadtxt(os.path.join(DATA, "diabetes_xgb4_expected.csv"), delimiter=",")
    ranges = np.loadtxt(os.path.join(DATA, "diabetes_ranges.csv"), delimiter=",")
    plain = _diabetes(feature_ranges=[tuple(r) for r in ranges])
    report = plain.binning_report(x)
    _, he, model = encrypted_on_simulator(plain, batch=None)  # the trees fix the batch
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    # The comparisons' error, and the leaves' rounding to single precision.
    bound = plain.get_comparison_precision()["margin_error_bound"] + 1e-4
    change = np.abs(got - xgboost)
    moved = change > bound
    # Every move is far wider than that, so the two counts cannot blur.
    assert np.all((change < bound) | (change > 2 * bound + 1e-3))
    assert (x.shape[0], int(moved.sum())) == (report["samples"], report["samples_moved"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.PrecisionWarning)  # the plain prediction's report
        binned = plain.predict([x])[0].ravel()
    assert np.array_equal(moved, np.abs(binned - xgboost) > bound)
    assert change.max() == pytest.approx(report["largest_margin_change"], abs=bound + 1e-3)
