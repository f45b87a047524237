"""Real data against the ranges of the polynomial activations: a logistic regression
fitted by scikit-learn on unscaled breast-cancer features, and a ReLU network on the
digits. The plain models name the samples that leave a range, and a fit that runs off
stops with an error instead of returning NaN weights."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import requirements

A = m.LRActivation
DATA = os.path.join(os.path.dirname(__file__), "..", "ai")
LR_DATA = os.path.join(DATA, "logistic_regression", "data")
NN_DATA = os.path.join(DATA, "nn", "data")


def breast_cancer():
    x = np.loadtxt(os.path.join(LR_DATA, "breast_cancer_test_x.csv"), delimiter=",")
    y_margin = np.loadtxt(os.path.join(LR_DATA, "breast_cancer_test_y_margin.csv"), delimiter=",")
    return x, y_margin[:, :1], y_margin[:, 1]


def reported_samples(err):
    """The sample indices that a warning names: "samples 3, 17 and 40 of the batch of n",
    the first ten followed by "and <n> more" past ten."""
    listed = re.search(r"samples? ([0-9, and]+?)( and \d+ more)? of the batch", err).group(1)
    return [int(w) for w in re.split(r", | and ", listed)]


def warned(call, category=m.PrecisionWarning):
    """call's result and the text of the warnings it raised, each of category."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    assert all(issubclass(w.category, category) for w in caught), caught
    return result, "".join(f"{w.message}\n" for w in caught)


def test_the_bounds_of_each_activation():
    bound = m.LogisticRegressionPlain.activation_input_bound
    assert [bound(a) for a in (A.SIGMOID_POLY_3, A.SIGMOID_POLY_7, A.SIGMOID_POLY_9, A.SIGN)] \
        == [7.0, 7.7, 7.8, 2000.0]
    assert bound(A.NONE) == float("inf") and bound(A.DEFAULT) == 7.8


@pytest.mark.parametrize("activation", [A.SIGMOID_POLY_3, A.SIGMOID_POLY_9, A.NONE])
def test_unscaled_breast_cancer_names_the_samples_outside_the_sigmoid(activation):
    x, _, margin = breast_cancer()
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    plain = m.LogisticRegressionPlain()
    plain.init_from_files(hp, [os.path.join(LR_DATA, "breast_cancer_lr.json")])
    (out,), err = warned(lambda: plain.predict([x]))
    bound = m.LogisticRegressionPlain.activation_input_bound(activation)
    outside = np.flatnonzero(np.abs(margin) > bound).tolist()
    if activation == A.NONE:
        assert err == "" and np.allclose(out.ravel(), margin)
        return
    assert len(outside) >= 10   # scikit-learn's margins run to -32 here
    assert f"{len(outside)} of 64 samples have a margin x.w + b outside" in err
    assert f"the range of the activation {activation.name.lower()}_approximation" in err
    assert reported_samples(err) == outside[:10]
    # Inside the range the polynomial is the sigmoid within 0.1.
    inside = np.abs(margin) <= bound
    assert np.max(np.abs(out.ravel()[inside] - 1 / (1 + np.exp(-margin[inside])))) < 0.1
    # What it costs the others under encryption, and the advice: the sigmoid after
    # decryption, on the margins of activation NONE.
    assert "every sample packed into the same ciphertexts as one of these is lost" in err
    assert "predict with the activation none and apply the sigmoid after decryption" in err


def test_a_fit_at_learning_rate_one_stops_before_nan_weights():
    x, y, _ = breast_cancer()
    hp = m.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 30
    hp.logistic_regression_activation = A.SIGMOID_POLY_9
    hp.fit_hyper_params.learning_rate = 1.0
    hp.fit_hyper_params.number_of_epochs = 10
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    with pytest.raises(RuntimeError, match=r"^LogisticRegressionPlain\.fit diverged: step 1 of 1 "
                       r"of the epoch, at learning rate 1, would make the weights NaN or "
                       r"infinite .*Use a smaller learning rate, or scale the features"):
        plain.fit([x, y])
    assert np.isfinite(plain.get_weights()).all() and np.isfinite(plain.get_bias()).all()
    # Scaled features train at a smaller rate.
    scaled = (x - x.mean(axis=0)) / x.std(axis=0)
    hp.fit_hyper_params.learning_rate = 0.1
    hp.fit_hyper_params.number_of_epochs = 20
    fresh = m.LogisticRegressionPlain()
    fresh.init(hp, [], [])
    fresh.fit([scaled, y])
    margin = scaled @ fresh.get_weights().ravel() + fresh.get_bias().ravel()
    assert np.mean((margin > 0) == (y.ravel() > 0.5)) > 0.95


def test_one_digit_outside_the_relu_range_is_named_before_encryption():
    plain = m.NeuralNetPlain()
    _, err = warned(lambda: plain.init_from_files(m.PlainModelHyperParams(),
                                                  [os.path.join(NN_DATA, "digits_relu.h5"),
                                                   os.path.join(NN_DATA, "digits_relu.json")]))
    assert "the activation relu is replaced by" in err
    x = np.loadtxt(os.path.join(NN_DATA, "digits_relu_batch.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(NN_DATA, "digits_relu_expected.csv"), delimiter=",")
    outside = np.flatnonzero(expected[:, 1] > 8).tolist()
    assert outside == [13]
    assert plain.samples_outside_activation_ranges([x]) == outside
    assert plain.samples_outside_activation_ranges([np.delete(x, 13, axis=0)]) == []
    (scores,), err = warned(lambda: plain.predict([x]))
    assert "in sample 13 of the batch of 32; " in err
    assert "every sample packed into the same ciphertexts as one of these is lost as well" in err
    # In plain the approximation still classifies the others as scikit-learn does.
    agree = np.argmax(scores, axis=1) == expected[:, 0]
    assert np.delete(agree, 13).mean() >= 0.9


def test_the_layers_whose_values_leave_a_bootstrap_range_are_named():
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(NN_DATA, "digits_relu.h5"),
                           os.path.join(NN_DATA, "digits_relu.json")])
    x = np.loadtxt(os.path.join(NN_DATA, "digits_relu_batch.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(NN_DATA, "digits_relu_expected.csv"), delimiter=",")
    # The pixels lie in [0, 1]; the first layer's outputs leave it in every sample, and
    # so does every later layer.
    unit = plain.layers_outside_range([x])
    assert [r["layer"] for r in unit] == ["Fully_Connected (dense1)", "PolyApprox (dense1/relu)",
                                          "Fully_Connected (dense2)"]
    assert len(unit[0]["samples"]) == 32
    # Beyond 8 the first layer holds only sample 13's largest ReLU input.
    first = plain.layers_outside_range([x], 8)[0]
    assert (first["layer"], first["samples"], first["values"]) == \
        ("Fully_Connected (dense1)", [13], 1)
    assert first["largest"] == pytest.approx(expected[13, 1], abs=1e-4)
    largest = max(r["largest"] for r in unit)
    assert plain.layers_outside_range([x], largest) == []
    for bound in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="the bound must be positive and finite"):
            plain.layers_outside_range([x], bound)


def standard_breast_cancer():
    """scikit-learn's usual recipe, StandardScaler and LogisticRegression: the scaled test
    samples, and scikit-learn's margins and probabilities."""
    x = np.loadtxt(os.path.join(LR_DATA, "breast_cancer_standard_test_x.csv"), delimiter=",")
    y = np.loadtxt(os.path.join(LR_DATA, "breast_cancer_standard_test_y_margin_proba.csv"),
                   delimiter=",")
    return x, y[:, 1], y[:, 2]


def unscaled_breast_cancer():
    x, _, margin = breast_cancer()
    return x, margin, 1 / (1 + np.exp(-margin))


@pytest.mark.parametrize("weights, data", [
    ("breast_cancer_standard_lr.json", standard_breast_cancer),
    ("breast_cancer_lr.json", unscaled_breast_cancer),
], ids=["standard-scaler", "unscaled"])
def test_decrypted_probabilities_are_right_or_named(weights, data):
    x, margin, proba = data()
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = A.SIGMOID_POLY_9
    plain = m.LogisticRegressionPlain()
    plain.init_from_files(hp, [os.path.join(LR_DATA, weights)])
    profile = m.HeModel.compile(plain, requirements(batch=64))
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    enc.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    out, err = warned(lambda: enc.decrypt_decode_output(outputs))
    out = out.ravel()[:len(x)]
    # A client holding only the saved encoder is warned alike.
    loaded = m.load_io_encoder(he, enc.save_to_buffer())
    assert warned(lambda: loaded.decrypt_decode_output(outputs))[1] == err
    # The samples named are those whose outputs left [0, 1] by more than the polynomial
    # does on its range; every output off scikit-learn's probability is among them.
    low, high = map(float, re.search(r"outside \[(\S+), (\S+)\]", err).groups())
    assert -0.02 < low < 0 and 1 < high < 1.02
    beyond = np.flatnonzero((out < low) | (out > high)).tolist()
    assert beyond and reported_samples(err) == beyond[:10]
    assert f"{len(beyond)} of 64 decrypted samples have outputs outside" in err
    assert "predict with the activation none and apply the sigmoid after decryption" in err
    wrong = np.flatnonzero(np.abs(out - proba) >= 0.1).tolist()
    assert wrong and set(wrong) <= set(beyond)
    assert all(abs(margin[i]) > 7.8 for i in beyond)
    # Samples inside the range decrypt without a word.
    inside = m.EncryptedData(he)
    enc.encode_encrypt(inside, [x[np.abs(margin) <= 7.8][:8]])
    again = m.EncryptedData(he)
    model.predict(again, inside)
    _, quiet = warned(lambda: enc.decrypt_decode_output(again))
    assert quiet == ""
    assert warned(lambda: loaded.decrypt_decode_output(again))[1] == ""


def test_compile_with_a_recorded_batch_checks_the_margins_against_the_activation():
    x, margin, _ = standard_breast_cancer()
    plain = m.LogisticRegressionPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(LR_DATA, "breast_cancer_standard_lr.json")])
    _, quiet = warned(lambda: m.HeModel.compile(plain, requirements(batch=64)))
    assert quiet == ""
    plain.record_value_ranges([x[np.abs(margin) <= 7.8]])
    _, quiet = warned(lambda: m.HeModel.compile(plain, requirements(batch=64)))
    assert quiet == ""
    plain.record_value_ranges([x])
    assert plain.get_largest_recorded_margin() == pytest.approx(np.abs(margin).max())
    profile, err = warned(lambda: m.HeModel.compile(plain, requirements(batch=64)))
    outside = int(np.sum(np.abs(margin) > 7.8))
    assert profile is not None and err.count("\n") == 1
    assert (f"{outside} of the {64 + 64 - outside} samples recorded have a margin x.w + b "
            "outside [-7.8, 7.8], the range of the activation sigmoid_poly_9_approximation") in err
    assert "predict with the activation none and apply the sigmoid after decryption" in err
    plain.clear_value_ranges()
    _, quiet = warned(lambda: m.HeModel.compile(plain, requirements(batch=64)))
    assert quiet == "" and plain.get_largest_recorded_margin() == 0
