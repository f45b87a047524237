"""The model files that each xgboost release writes (make_release_fixtures.py beside the
fixtures): for every supported objective and every feature that changes what a file
means, the library predicts xgboost's own margins, or refuses the file naming what it
does not read."""
import os
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator, xgboost_from

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree", "data")
RELEASES = os.path.join(DATA, "xgboost_releases")
VERSIONS = ["1.7.6", "2.0.3", "2.1.4", "3.4.1"]
X = np.loadtxt(os.path.join(RELEASES, "x.csv"), delimiter=",")
# What the library refuses, and the words that name it.
REFUSED = {"categorical": "categorical split",
           "gblinear": r"a linear booster \(gblinear\): its margin is a weighted sum of the features"}
CASES = [(version, name[:-len(".json")]) for version in VERSIONS
         for name in sorted(os.listdir(os.path.join(RELEASES, version))) if name.endswith(".json")]


def path_of(version, case):
    return os.path.join(RELEASES, version, case + ".json")


def expected(version, case):
    return np.loadtxt(os.path.join(RELEASES, version, case + "_margins.csv"), delimiter=",").reshape(len(X), -1)


def test_every_release_wrote_every_supported_objective():
    # The objectives that the library reads, as its refusal of another lists them.
    with pytest.raises(ValueError, match="supported objectives are") as refused:
        doc = open(path_of("3.4.1", "reg_squarederror")).read().replace('"reg:squarederror"', '"reg:gamma"')
        m.XGBoostPlain().init(m.PlainModelHyperParams(), [doc.encode()], ["m.json"])
    supported = re.search(r"supported objectives are (.*)", str(refused.value)).group(1).split(", ")
    assert len(supported) == 8
    for version in VERSIONS:
        cases = {case for v, case in CASES if v == version}
        assert {s.replace(":", "_") for s in supported} <= cases, version


@pytest.mark.parametrize("version, case", CASES)
def test_release_files_give_xgboosts_margins_or_are_refused_by_name(version, case):
    if case in REFUSED:
        with pytest.raises((ValueError, RuntimeError), match=REFUSED[case]):
            xgboost_from(path_of(version, case))
        return
    want = expected(version, case)
    for settings in ({}, {"store_thresholds": True}):
        got = xgboost_from(path_of(version, case), **settings).predict([X])[0]
        assert got.shape == want.shape
        assert np.max(np.abs(got - want)) <= 1e-6, (settings, got - want)


@pytest.mark.parametrize("version, case", [
    ("1.7.6", "binary_logitraw"),       # the base score 0.5 is a margin
    ("2.0.3", "two_targets"),           # one tree a target
    ("2.1.4", "class_without_trees"),   # the class predicts its base score
    ("3.4.1", "multi_softprob"),        # a base score a class
    ("3.4.1", "vector_leaves"),         # one tree for three classes
    ("3.4.1", "two_targets_vector_leaves"),
    ("1.7.6", "dart"),                  # each tree scaled by its weight_drop entry
    ("3.4.1", "dart_multi_softprob"),   # the weights in the model, a tree a class and round
])
def test_encrypted_prediction_gives_xgboosts_margins(version, case):
    model_plain = xgboost_from(path_of(version, case), store_thresholds=True)
    bound = model_plain.get_comparison_precision()["margin_error_bound"]
    _, he, model = encrypted_on_simulator(model_plain, batch=len(X))
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [X])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = encoder.decrypt_decode_output(outputs)
    want = expected(version, case)
    assert got.shape == want.shape
    assert np.max(np.abs(got - want)) <= bound + 1e-6


@pytest.mark.parametrize("version", ["1.7.6", "2.0.3"])
def test_binning_report_measures_from_xgboosts_margins(version):
    # Ten bins a range: several samples lie within a bin of a threshold.
    ranges = [(0.0, 1.0)] * 3 + [(0.0, 4.0)]
    model = xgboost_from(path_of(version, "binary_logitraw"), feature_ranges=ranges, features_scale_target=40)
    with pytest.warns(m.PrecisionWarning):
        got = model.predict([X])[0]
    change = np.abs(got - expected(version, "binary_logitraw")).max(axis=1)
    report = model.binning_report(X)
    assert report["samples_moved"] == int(np.sum(change > 1e-6)) > 0
    assert report["largest_margin_change"] == pytest.approx(change.max(), abs=1e-6)
    assert change.max() <= model.get_comparison_precision()["binning_margin_bound"]


def test_a_ubjson_file_is_refused_saying_how_to_save_json(tmp_path):
    path = tmp_path / "model.ubj"
    path.write_bytes(b"{L\x00\x00\x00\x00\x00\x00\x00\x07learner{}}")
    words = r"xgboost's UBJSON format, which is not read: save the model with save_model\(\"x.json\"\)"
    with pytest.raises(RuntimeError, match=words):
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    with pytest.raises(RuntimeError, match=words):
        m.XGBoostPlain().init(m.PlainModelHyperParams(), [path.read_bytes()], ["model.ubj"])
