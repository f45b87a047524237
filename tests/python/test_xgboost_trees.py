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
from he_models import encrypted_on_simulator, requirements, xgboost_from

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree", "data")
# One split on diabetes' "sex" column; its first sample equals the threshold in single
# precision, the last is missing (the node sends it right).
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


def test_default_settings_take_the_ranges_from_the_thresholds():
    # One threshold: a narrow range around it, sharp enough for its half bin.
    plain = stump()
    p = plain.get_comparison_precision()
    assert (p["grep"], p["frep"]) == (4, 2)
    assert 0 < p["margin_error_bound"] < 1e-3
    assert np.allclose(plain.predict([SAMPLES])[0].ravel(), EXPECTED, atol=1e-4)
    _, he, model = encrypted_on_simulator(plain)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [SAMPLES])  # the missing value goes right, as xgboost sends it
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    assert np.allclose(got, EXPECTED, atol=p["margin_error_bound"] + 1e-4)
    with pytest.raises(RuntimeError, match="chosen when the model is initialised"):
        m.XGBoostPlain().get_comparison_precision()


def test_values_beyond_a_range_that_leaves_a_threshold_out_are_refused_at_encryption():
    # The threshold 0.0507 lies above the range: a value between the two would be binned
    # above it. Below the range, where no threshold lies, values are sound.
    plain = stump([(-0.04, 0.04)])
    _, he, model = encrypted_on_simulator(plain)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    x = np.array([[-0.5], [0.0], [0.045], [0.0507], [0.5]])
    with pytest.raises(ValueError, match=r"values of feature 0 in rows 2, 3, 4 \(3 of 5\) lie outside "
                                         r"its range \[-0.04, 0.04\] \(feature_ranges\).*"
                                         r"widen the feature's range.*store_thresholds"):
        encoder.encode_encrypt(inputs, [x])
    assert inputs.get_num_batches() == 0
    encoder.encode_encrypt(inputs, [x[:2]])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    assert np.allclose(got, EXPECTED[[1, 1]], atol=plain.get_comparison_precision()["margin_error_bound"] + 1e-4)
    # Saved and loaded, the encoder still knows which side is open.
    loaded = m.load_io_encoder(he, encoder.save_to_buffer())
    with pytest.raises(ValueError, match="lie outside its range"):
        loaded.encode_encrypt(m.EncryptedData(he), [x])


def test_default_settings_compare_thresholds_far_apart(tmp_path):
    # Thresholds 30 apart, and values far beyond both: once refused, now binned.
    with open(STUMP) as f:
        doc = json.load(f)
    trees = doc["learner"]["gradient_booster"]["model"]
    far = copy.deepcopy(trees["trees"][0])
    far["split_conditions"][0] = 30.5
    trees["trees"].append(far)
    trees["tree_info"].append(0)
    path = tmp_path / "two.json"
    path.write_text(json.dumps(doc))
    plain = stump(path=str(path))
    x = np.array([[-1e4], [-1.0], [0.06], [30.5], [1e6]])
    # Stored thresholds compare exactly, as xgboost does.
    want = stump(store=True, path=str(path)).predict([x])[0].ravel()
    assert np.allclose(plain.predict([x])[0].ravel(), want, atol=1e-4)
    _, he, model = encrypted_on_simulator(plain)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    assert np.allclose(got, want, atol=plain.get_comparison_precision()["margin_error_bound"] + 1e-4)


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
    assert re.search(rf"binning .* moves the margins of {moved} of 133 samples from xgboost's, "
                     rf"by up to {change.max():.4g}\d*, in the plain and the encrypted prediction "
                     rf"alike: samples ", warning), warning
    r = plain.binning_report(x)
    assert (r["samples"], r["samples_moved"]) == (133, moved)
    assert r["moved_samples"] == np.flatnonzero(change > 1e-3).tolist()
    assert ", ".join(map(str, r["moved_samples"][:10])) in warning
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
                                       "samples_moved": 0, "largest_margin_change": 0,
                                       "moved_samples": []}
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


# xgboost's models on scikit-learn's raw data sets, read with default settings (see
# data/make_defaults_fixtures.py): a few trees of depth 2, 16 test samples each.
DEFAULTS = os.path.join(DATA, "defaults")
DATA_SETS = ["breast_cancer", "diabetes", "iris", "wine"]


def _fixture(name):
    x = np.loadtxt(os.path.join(DEFAULTS, name + "_x.csv"), delimiter=",", ndmin=2)
    want = np.loadtxt(os.path.join(DEFAULTS, name + "_expected.csv"), delimiter=",", ndmin=2)
    return x, want.reshape(len(x), -1)


def _default_model(name, **settings):
    hp = m.PlainModelHyperParams()
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(DEFAULTS, name + ".json")])
    return plain


def _encrypted_margins(plain, x, on_lattigo, secure=False):
    req = requirements(batch=None)
    if on_lattigo and not secure:
        # A toy ring holds the same trees, comparisons and chain in a tenth of the
        # memory and time; the secure sets run with the long tests.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.SecurityWarning)
            req.set_not_secure()
        req.set_fixed_num_slots(1024)
    profile = m.HeModel.compile(plain, req)
    if not on_lattigo:
        profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    return encoder.decrypt_decode_output(outputs)


def _check_against_xgboost(name, on_lattigo, secure=False):
    x, want = _fixture(name)
    plain = _default_model(name)
    p = plain.get_comparison_precision()
    bound = p["margin_error_bound"]
    assert 0 < bound < 1e-2, p
    # The plain model predicts as xgboost does (which sums in single precision).
    slack = 1e-6 * (1 + np.abs(want))
    assert np.all(np.abs(plain.predict([x])[0] - want) <= slack)
    # The encrypted model bins the values; the plain one says which samples that moves.
    moved = np.array([plain.binning_report(x[i:i + 1])["samples_moved"] == 1 for i in range(len(x))])
    got = _encrypted_margins(plain, x, on_lattigo, secure)
    assert got.shape == want.shape
    error = np.abs(got - want)
    assert np.all(error[~moved] <= bound + slack[~moved]), (error[~moved].max(), bound)
    assert np.all(error[moved] <= bound + p["binning_margin_bound"] + slack[moved])
    return error, moved


@pytest.mark.parametrize("name", DATA_SETS)
def test_default_settings_on_raw_data_keep_the_stated_bound_simulated(name):
    _check_against_xgboost(name, on_lattigo=False)


# Every data set runs on the simulator above; on lattigo the classifier and the regressor
# on an insecure ring, and on the secure sets with the long tests.
@pytest.mark.parametrize("name, secure", [
    ("breast_cancer", False), ("diabetes", False),
    pytest.param("breast_cancer", True, marks=[pytest.mark.heavy(gb=4),
                                               pytest.mark.long("90 s at 4 GB")]),
    pytest.param("diabetes", True, marks=[pytest.mark.heavy(gb=4),
                                          pytest.mark.long("two minutes at 4 GB")])],
    ids=["breast_cancer", "diabetes", "breast_cancer-secure", "diabetes-secure"])
def test_default_settings_on_raw_data_keep_the_stated_bound_on_lattigo(name, secure):
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    _check_against_xgboost(name, on_lattigo=True, secure=secure)


def test_missing_values_follow_the_trees_or_are_refused_with_the_remedy():
    # Trained with a fifth of its values missing: every used feature but 27 sends them
    # one way at all its nodes; 27 sends them left at one node and right at another.
    x = np.loadtxt(os.path.join(DEFAULTS, "missing_x.csv"), delimiter=",")
    want = np.loadtxt(os.path.join(DEFAULTS, "missing_expected.csv"), delimiter=",")
    plain = _default_model("missing")
    assert np.allclose(plain.predict([x])[0].ravel(), want, atol=1e-5)
    mixed = np.isnan(x[:, 27])
    assert mixed.sum() == 1
    _, he, model = encrypted_on_simulator(plain, batch=None)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    row = int(np.flatnonzero(mixed)[0])
    with pytest.raises(ValueError, match=rf"missing values \(NaN\) of feature 27 in row {row} "
                                         rf"\(1 of {len(x)}\) cannot be encrypted: .*both ways.*"
                                         r"Impute them before encrypting") as refused:
        encoder.encode_encrypt(inputs, [x])
    # Each node's own default way, which no release sets alike: xgboost 1.7's models and
    # those of tree_method="exact" send missing values left (xgboost_releases/1.7.6).
    assert str(refused.value).endswith(
        "(each node sends them its own default way, \"default_left\" in the model file: xgboost "
        "learns it from the missing values of the training data, and a node that saw none sends "
        "them left under tree_method=\"exact\", xgboost 1.7's choice on small data, right under "
        "\"hist\", the default from 2.0)")
    assert inputs.get_num_batches() == 0  # nothing encrypted
    # Imputed, the row is accepted; the others follow the trees' default directions.
    imputed = x.copy()
    imputed[row, 27] = x[-1, 27]
    want[row] = plain.predict([imputed[row:row + 1]])[0][0, 0]
    encoder.encode_encrypt(inputs, [imputed])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs).ravel()
    bound = plain.get_comparison_precision()["margin_error_bound"]
    assert np.all(np.abs(got - want) <= bound + 1e-5)


def _early(**settings):
    return _default_model("early_stopping", **settings)


def test_early_stopping_reads_the_trees_the_wrapper_predicts_with():
    x = np.loadtxt(os.path.join(DEFAULTS, "early_stopping_x.csv"), delimiter=",")
    wrapper = np.loadtxt(os.path.join(DEFAULTS, "early_stopping_wrapper_margin.csv"), delimiter=",")
    proba = np.loadtxt(os.path.join(DEFAULTS, "early_stopping_wrapper_proba.csv"), delimiter=",")
    booster = np.loadtxt(os.path.join(DEFAULTS, "early_stopping_booster_margin.csv"), delimiter=",")
    assert np.abs(wrapper - booster).max() > 0.1  # the two readings differ
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain = _early(store_thresholds=True)
    assert [w.category for w in caught] == [m.ConversionWarning], caught
    assert re.search(r"early stopping \(\"best_iteration\" 30\): its first 31 of 34 trees are read.*"
                     r"read_all_trees", str(caught[0].message))
    got = plain.predict([x])[0].ravel()
    assert np.abs(got - wrapper).max() <= 1e-5
    assert np.abs(1 / (1 + np.exp(-got)) - proba).max() <= 1e-6
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        whole = _early(store_thresholds=True, read_all_trees=True)
    assert not caught
    assert np.abs(whole.predict([x])[0].ravel() - booster).max() <= 1e-5


def test_a_best_iteration_that_is_no_round_count_is_refused(tmp_path):
    with open(os.path.join(DEFAULTS, "early_stopping.json")) as f:
        doc = json.load(f)
    doc["learner"]["attributes"]["best_iteration"] = "3.5"
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    plain = m.XGBoostPlain()
    with pytest.raises(ValueError, match=r"\"best_iteration\" is \"3.5\", not a whole decimal "
                                         r"number of rounds; set read_all_trees"):
        plain.init_from_files(m.PlainModelHyperParams(), [str(path)])
    hp = m.PlainModelHyperParams()
    hp.read_all_trees = True
    plain.init_from_files(hp, [str(path)])


# scikit-learn's wrappers of 10 trees of depth 3 (a binary classifier on breast cancer, a
# regressor on diabetes' unscaled target, a 3-class classifier on wine), trained on the
# training split and asked for the margins of every row of their data set
# (data/make_all_rows_fixtures.py); breast cancer's and wine's rows are the shared data
# sets' (tests/fixtures/datasets).
ALL_ROWS = os.path.join(DATA, "all_rows")
DATA_SET_ROWS = {
    "breast_cancer": os.path.join(DATA, "..", "..", "..", "fixtures", "datasets", "breast_cancer.csv"),
    "diabetes": os.path.join(ALL_ROWS, "diabetes_x.csv"),
    "wine": os.path.join(DATA, "..", "..", "..", "fixtures", "datasets", "wine.csv"),
}


def _all_rows(name):
    path = DATA_SET_ROWS[name]
    x = np.loadtxt(path, delimiter=",", skiprows=0 if name == "diabetes" else 1)
    want = np.loadtxt(os.path.join(ALL_ROWS, name + "_margins.csv"), delimiter=",", ndmin=2)
    return x, want.reshape(len(x), -1)


def _compiled_and_run_on_simulator(plain, x):
    """The margins of x encrypted on the simulator, and compile's warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, requirements(batch=None))
    short = [str(w.message) for w in caught if w.category is m.MemoryWarning]
    if profile is None and short:
        pytest.skip(short[-1])  # as the heavy tests do: lattigo's estimate is held to the memory here
    assert profile is not None, [str(w.message) for w in caught]
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    return encoder.decrypt_decode_output(outputs), caught


@pytest.mark.parametrize("name", ["breast_cancer", "diabetes", "wine"])
def test_every_row_is_within_the_stated_bound_or_named_by_a_warning(name):
    x, want = _all_rows(name)
    slack = 1e-6 * (1 + np.abs(want).max())
    plain = xgboost_from(os.path.join(ALL_ROWS, name + ".json"))
    # The plain prediction gives xgboost's margins and names the rows whose encrypted
    # margins binning moves.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert np.abs(plain.predict([x])[0] - want).max() <= slack
    moved = plain.binning_report(x)["moved_samples"]
    assert moved  # the default grid moves some rows of every one of them
    said = [str(w.message) for w in caught if w.category is m.PrecisionWarning]
    assert len(said) == 1, said
    assert f"moves the margins of {len(moved)} of {len(x)} samples from xgboost's" in said[0]
    assert f"samples {moved[0]}, {moved[1]}" in said[0]
    bound = plain.get_comparison_precision()["margin_error_bound"]
    got, _ = _compiled_and_run_on_simulator(plain, x)
    beyond = np.flatnonzero(np.abs(got - want).max(axis=1) > bound + slack)
    assert len(beyond) and set(beyond) <= set(moved)
    # Recorded before compile, the rows take a grid on which binning moves none of them:
    # every row keeps within the bound then, and compile says what the grid costs.
    plain = xgboost_from(os.path.join(ALL_ROWS, name + ".json"))
    plain.record_value_ranges([x])
    got, caught = _compiled_and_run_on_simulator(plain, x)
    said = [str(w.message) for w in caught if w.category is m.PerformanceWarning
            and "compile chose features_scale_target" in str(w.message)]
    refused = [str(w.message) for w in caught if w.category is m.PrecisionWarning]
    if not said and len(refused) == 1 and "memory available" in refused[0]:
        # The finer grid's profile did not fit the memory here: the rows are named instead.
        assert f"moves the margins of {len(moved)} of {len(x)} samples recorded" in refused[0]
        pytest.skip(refused[0])
    assert len(said) == 1 and f"would move the margins of {len(moved)} of the {len(x)} samples recorded" in said[0]
    assert plain.get_hyper_params().features_scale_target > 500
    assert plain.binning_report(x)["samples_moved"] == 0
    bound = plain.get_comparison_precision()["margin_error_bound"]
    assert np.abs(got - want).max() <= bound + slack
    assert not [w for w in caught if w.category is m.PrecisionWarning]


BINNING_UNSAID = re.compile(
    r"^XGBoostPlain: binning the values into ranges taken from the model's thresholds .*, 125 "
    r"bins a feature, may move an encrypted margin from xgboost's by up to binning_margin_bound "
    r"\((?P<bound>[0-9.e+-]+)\), where margin_error_bound \([0-9.e+-]+\) holds only for the "
    r"samples binning does not move")


def _binning_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = call()
    return res, [str(w.message) for w in caught
                 if w.category is m.PrecisionWarning and BINNING_UNSAID.match(str(w.message))]


def test_binning_is_said_where_the_encrypted_path_meets_it_first():
    """xgboost's trees read with default settings and compiled without a sample batch:
    binning may move margins by binning_margin_bound, which nothing but the plain
    prediction said. compile warns once, naming the bound and the three remedies with their
    costs; so does encode_encrypt of a model that no compile here saw, and only once; a
    sample batch or stored thresholds leave nothing unsaid."""
    plain = _default_model("breast_cancer")
    bound = plain.get_comparison_precision()["binning_margin_bound"]
    assert bound > 1
    profile, said = _binning_warnings(lambda: m.HeModel.compile(plain, requirements(batch=None)))
    assert len(said) == 1, said
    assert math.isclose(float(BINNING_UNSAID.match(said[0])["bound"]), bound, rel_tol=1e-5)
    for remedy in ("(record_value_ranges)", "(store_thresholds)", "(features_scale_target)",
                   "3 levels", "every threshold of the model"):
        assert remedy in said[0], (remedy, said[0])
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    # The model compiled here was told; one that a server reads afresh is told at encode.
    for fresh, times in ((plain, 0), (_default_model("breast_cancer"), 1)):
        model = fresh.get_empty_he_model(he)
        _, said = _binning_warnings(lambda: model.encode_encrypt(fresh, profile))
        assert len(said) == times, said
        _, said = _binning_warnings(
            lambda: fresh.get_empty_he_model(he).encode_encrypt(fresh, profile))
        assert said == []
    stored = _default_model("breast_cancer", store_thresholds=True)
    _, said = _binning_warnings(lambda: m.HeModel.compile(stored, requirements(batch=None)))
    assert said == []
    recorded = _default_model("breast_cancer")
    recorded.record_value_ranges([_fixture("breast_cancer")[0][:16]])
    _, said = _binning_warnings(lambda: m.HeModel.compile(recorded, requirements(batch=None)))
    assert said == []


def test_a_grid_at_the_same_sign_steps_is_said_to_cost_none():
    """The early-stopping model's recorded samples move on the default grid and on none at
    250 bins a feature, whose comparisons take the same 6 sign steps: compile says so,
    rather than "6 sign steps instead of 6 ... and as much more time"."""
    plain = _default_model("early_stopping")
    plain.record_value_ranges([np.loadtxt(os.path.join(DEFAULTS, "early_stopping_x.csv"),
                                          delimiter=",", ndmin=2)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.HeModel.compile(plain, requirements(batch=None))
    said = [str(w.message) for w in caught if w.category is m.PerformanceWarning
            and str(w.message).startswith("XGBoostPlain: binning into the default grid")]
    assert len(said) == 1, [str(w.message) for w in caught]
    assert "compile chose features_scale_target 1000" in said[0], said[0]
    assert "Its comparisons take the same 6 sign steps (grep 4, frep 2)" in said[0], said[0]
    assert "instead of" not in said[0] and "more levels" not in said[0], said[0]
