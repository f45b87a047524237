"""The same models on every backend of the build: a 4-feature logistic regression, a small
xgboost model (its thresholds stored, and with default settings) and a small
square-activation network compile at the default 128-bit security on SEAL, OpenFHE and
lattigo, and each predicts for real within its stated bound of plain.

The default-settings trees need depth 19: at 128 bits that takes rings of 2^15 and more,
where a prediction takes tens of seconds, so the predictions run without security on
rings of 2^11 (1024 slots), the smallest these models fit, which compute the same; compile
at 128 bits is checked on its own, and its profile names no measure the backend's file
lacks without saying so in words."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

pytestmark = pytest.mark.backends

HERE = os.path.dirname(os.path.abspath(__file__))
TREES = os.path.join(HERE, "..", "ai", "decision_tree", "data")
NETS = os.path.join(HERE, "..", "ai", "nn", "data")

BACKENDS = [name for name, cls in (("SEAL_CKKS", "SealCkksContext"),
                                   ("OpenFHE_CKKS", "OpenFheCkksContext"),
                                   ("Lattigo_CKKS", "LattigoContext")) if hasattr(m, cls)]

MEASURE_KEY = re.compile(r"\b(?:time|time_gpu|size)\.[A-Za-z]+\.\d+\.\d+")


def rows(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


def logistic_regression():
    """Fixed weights whose margins stay inside the sigmoid polynomial's range for inputs in
    [-1, 1]: the plain model computes the same polynomial, so the two meet up to CKKS's
    error."""
    plain = m.LogisticRegressionPlain()
    plain.init(m.PlainModelHyperParams(),
               [b'{"coef_": [[0.8, -0.5, 0.3, 1.1]], "intercept_": [0.2]}'], ["w.json"])
    x = np.random.default_rng(3).uniform(-1, 1, (16, 4))
    return plain, x, plain.predict([x])[0], 1e-3


def xgboost(store_thresholds):
    """xgboost's binary:logistic model of 3 trees on 4 features, against the plain margins,
    within the comparisons' stated margin_error_bound."""
    x = rows(os.path.join(TREES, "objectives_x.csv"))
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(float(lo), float(hi)) for lo, hi in zip(x.min(axis=0), x.max(axis=0))]
    hp.store_thresholds = store_thresholds
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(TREES, "xgboost_binary_logistic.json")])
    bound = plain.get_comparison_precision()["margin_error_bound"]
    return plain, x, plain.predict([x])[0], bound + 1e-6


def square_network():
    """64-8-3 with a square between the layers, against onnxruntime's outputs, within 1e-3
    of the largest (the network does not bootstrap: the error is CKKS's alone)."""
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(NETS, "square_after_gemm.onnx")])
    x = rows(os.path.join(NETS, "square_activation_x.csv"))[:16]
    expected = rows(os.path.join(NETS, "square_after_gemm_expected.csv"))[:16]
    return plain, x, expected, 1e-3 * np.abs(expected).max()


MODELS = {
    "logistic-regression": (logistic_regression, 16),
    "xgboost-stored-thresholds": (lambda: xgboost(True), None),
    "xgboost-default": (lambda: xgboost(False), None),
    "square-network": (square_network, 16),
}


def requirements(backend, batch):
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    if batch is not None:
        req.optimize_for_batch_size(batch)
    return req


def compiled(plain, req):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    said = [str(w.message) for w in caught if w.category is m.CompileWarning]
    assert profile is not None, said
    return profile


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("model", MODELS)
def test_every_model_compiles_at_128_bits(backend, model):
    make, batch = MODELS[model]
    profile = compiled(make()[0], requirements(backend, batch))
    assert profile.get_he_config_requirement().security_level >= 128
    # What the backend's measures lacked is said in words, never by a key.
    for figure in profile.get_estimated_figures():
        assert not MEASURE_KEY.search(figure), figure
    assert not MEASURE_KEY.search(str(profile))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("model", MODELS)
def test_every_model_predicts_within_its_bound_of_plain(backend, model):
    make, batch = MODELS[model]
    plain, x, expected, bound = make()
    req = requirements(backend, batch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    req.set_fixed_num_slots(1024)
    profile = compiled(plain, req)
    he = m.HeModel.create_context(profile)
    model_he = plain.get_empty_he_model(he)
    model_he.encode_encrypt(plain, profile)
    encoder = model_he.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model_he.predict(outputs, inputs)
    got = np.asarray(encoder.decrypt_decode_output(outputs)).reshape(np.shape(expected))
    err = np.abs(got - expected).max()
    assert err <= bound, (err, bound)
