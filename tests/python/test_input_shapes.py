"""Inputs with a trailing axis of size 1, which the shape check lets a caller add or leave
out ("trailing dimensions of size 1 may be left out"), reach every family in the model's
own shape: predict, fit, record_value_ranges and encryption give what they give for the
same values without the axis, and never an internal assertion. An extra axis of another
size is refused by the check's sentence."""
import os
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator, kmeans, xgboost_from

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_TREES = os.path.join(HERE, "..", "ai", "decision_tree", "data", "all_rows", "wine.json")
ONNX_MLP = os.path.join(HERE, "..", "ai", "nn", "data", "skl2onnx_mlp_regressor.onnx")
RNG = np.random.default_rng(0)
X4 = RNG.uniform(-1, 1, (8, 4))
LABELS = (X4[:, :1] > X4[:, 1:2]).astype(np.float64)
WINE = RNG.uniform(0, 1, (5, 13)) * [14, 5, 3, 30, 160, 4, 5, 0.7, 3.6, 13, 1.7, 4, 1700]


def logistic_regression(trainable=False):
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 4
    if trainable:
        hp.trainable = True
        hp.fit_hyper_params.fit_batch_size = 8
        hp.fit_hyper_params.number_of_iterations = 1
    else:
        hp.init_random_weights = True
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def trees():
    return xgboost_from(WINE_TREES)


def network():
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [ONNX_MLP])
    return plain


def arima():
    hp = m.PlainModelHyperParams()
    hp.p, hp.d, hp.num_values_used_for_prediction = 1, 0, 6
    hp.mu, hp.theta1, hp.varw = 0.05, 0.3, 0.7
    hp.set_phi([0.4])
    plain = m.ArimaPlain()
    plain.init(hp, [], [])
    return plain


def aml():
    hp = m.PlainModelHyperParams()
    hp.trainable, hp.num_accounts, hp.aml_iterations = True, 4, 1
    plain = m.AmlPlain()
    plain.init(hp, [b"0,1,5\n1,2,7\n2,3,1\n"], ["transfers.csv"])
    return plain


def predicted(make):
    plain = make()
    return lambda inputs: plain.predict(inputs)[0]


def fitted_weights(inputs):
    plain = logistic_regression(trainable=True)
    plain.fit(inputs)
    return np.concatenate([plain.get_weights().ravel(), plain.get_bias().ravel()])


def fitted_aml(inputs):
    plain = aml()
    plain.fit(inputs)
    return plain


def recorded(make, what):
    plain = make()

    def run(inputs):
        plain.clear_value_ranges()
        plain.record_value_ranges(inputs)
        return what(plain)
    return run


MLP_X = RNG.uniform(0, 1, (3, 64))
SERIES = np.array([0.3, 0.1, 0.5, 0.2, 0.4, 0.6])
RISKS = np.array([0.1, 0.7, 0.2, 0.9]).reshape(1, 4, 1)


# (call, inputs as the model's shape says, the same values with a trailing axis added
# or left out, how the two results compare)
CASES = {
    "logistic regression predict": (predicted(logistic_regression), [X4], [X4[:, :, None]], "equal"),
    "logistic regression fit": (fitted_weights, [X4, LABELS], [X4[:, :, None], LABELS[:, :, None]],
                                "equal"),
    "logistic regression fit, labels (n,)": (fitted_weights, [X4, LABELS], [X4, LABELS.ravel()],
                                             "equal"),
    "logistic regression record": (recorded(logistic_regression,
                                            lambda p: p.get_largest_recorded_margin()),
                                   [X4], [X4[:, :, None]], "equal"),
    "trees predict": (predicted(trees), [WINE], [WINE[:, :, None]], "equal"),
    "trees record": (recorded(trees, lambda p: p.get_num_recorded_samples()), [WINE],
                     [WINE[:, :, None]], "equal"),
    "k-means predict": (predicted(kmeans), [X4], [X4[:, :, None]], "equal"),
    "network predict": (predicted(network), [MLP_X], [MLP_X[:, :, None]], "equal"),
    "arima predict": (predicted(arima), [SERIES.reshape(-1, 1)], [SERIES.reshape(-1, 1, 1)], "equal"),
    "arima predict, series (n,)": (predicted(arima), [SERIES.reshape(-1, 1)], [SERIES], "equal"),
    "aml fit": (fitted_aml, [RISKS], [RISKS[..., None]],
                lambda a, b: a.compare_weights(b, False, 0) is None),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_trailing_axis_of_size_1_is_read_as_the_models_shape(case):
    call, inputs, reshaped, same = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what a family says of the values themselves
        want, got = call(inputs), call(reshaped)
    if same == "equal":
        assert np.array_equal(got, want)
    else:
        assert same(got, want)


@pytest.mark.parametrize("make, x", [(logistic_regression, np.tile(X4, (2, 1))), (trees, WINE)],
                         ids=["logistic regression", "trees"])
def test_encryption_reads_a_trailing_axis_of_size_1_as_the_models_shape(make, x):
    plain = make()
    _, he, model = encrypted_on_simulator(plain, batch=16)
    encoder = model.create_model_io_encoder()
    results = []
    for given in (x, x[:, :, None]):
        inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
        encoder.encode_encrypt(inputs, [given])
        model.predict(outputs, inputs)
        results.append(encoder.decrypt_decode_output(outputs))
    assert np.array_equal(results[0], results[1])


@pytest.mark.parametrize("make, inputs, shape", [
    (trees, [WINE[:, :, None] * np.ones(2)], r"\[any,13\] but found \[5,13,2\]"),
    (logistic_regression, [X4[:, None, :]], r"\[any,4\] but found \[8,1,4\]"),
], ids=["trees", "logistic regression"])
def test_any_other_extra_axis_is_refused_by_the_shape_check(make, inputs, shape):
    with pytest.raises(RuntimeError, match=rf"^Expecting shape {shape}: .*trailing dimensions of "
                                           r"size 1 may be left out$"):
        make().predict(inputs)
