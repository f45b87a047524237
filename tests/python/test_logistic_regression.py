"""Logistic regression from Python: its enumerations and its model classes, on the
simulator."""
import os
import pickle
import sys

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

A = m.LRActivation
D = m.LRDistribution


def test_activation_enumeration():
    assert A.DEFAULT == A.SIGMOID_POLY_9 and int(A.DEFAULT) == 2
    assert A.DEFAULT.name == "SIGMOID_POLY_9" and "SIGMOID_POLY_9" in repr(A.DEFAULT)
    assert len(A.__members__) == 6
    assert [int(A.__members__[n]) for n in ("SIGMOID_POLY_3", "SIGMOID_POLY_7", "SIGN", "NONE")] \
        == [0, 1, 3, 4]
    for enum, wrong in ((A, 9), (A, -1), (D, 7)):
        with pytest.raises(ValueError, match=f"^{wrong} is not a valid {enum.__name__}: "
                           "expected one of "):
            enum(wrong)
    assert pickle.loads(pickle.dumps(A.SIGN)) == A.SIGN


def test_distribution_enumeration():
    assert D(0) == D.LR_UNKNOWN_DISTRIBUTION
    assert int(D.LR_NORMAL_DISTRIBUTION) == 2 and int(D.LR_UNIFORM_DISTRIBUTION) == 1
    assert list(D.__members__) == ["LR_NORMAL_DISTRIBUTION", "LR_UNIFORM_DISTRIBUTION",
                                   "LR_UNKNOWN_DISTRIBUTION"]


def test_new_models_hold_the_defaults(he):
    for model in (m.LogisticRegression(), m.LogisticRegression(he)):
        assert model.get_activation() == A.NONE
        assert model.get_num_features() == 0 and model.get_negate_sigmoid() is False
    with pytest.raises(TypeError):
        m.LogisticRegression("he")
    plain = m.LogisticRegressionPlain()
    assert plain.get_activation() == A.NONE
    for arr in (plain.get_weights(), plain.get_bias()):
        assert arr.dtype == np.float64 and arr.shape == (0,)


def test_an_initialised_plain_model(he):
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 3
    hp.init_random_weights = True
    hp.logistic_regression_activation = A.SIGMOID_POLY_3
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    assert plain.get_activation() == A.SIGMOID_POLY_3 and not plain.is_fit_mode()
    w, b = plain.get_weights(), plain.get_bias()
    assert w.shape == (3, 1, 1) and b.shape == (1, 1, 1)
    w[:] = 7.0  # the arrays are copies
    b[:] = 7.0
    assert not (plain.get_weights() == 7.0).any() and not (plain.get_bias() == 7.0).any()
    (out,) = plain.predict([np.zeros((5, 3), dtype=np.int64)])
    assert out.shape[0] == 5 and out.dtype == np.float64
    with pytest.raises(RuntimeError, match=r"^PlainModel::compareWeights - not implemented "
                       r"\(PlainModel\.compare_weights in Python\)$"):
        plain.compare_weights(plain, False, 0.1)
    refs = sys.getrefcount(he)
    empty = plain.get_empty_he_model(he)
    assert type(empty) is m.LogisticRegression and sys.getrefcount(he) == refs + 1


def test_a_trainable_model_is_in_fit_mode():
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 2
    hp.trainable = True
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    assert plain.is_fit_mode() is True
    copy = plain.get_hyper_params()
    copy.trainable = False
    assert plain.is_fit_mode() is True and plain.get_hyper_params().trainable is True


def test_a_plain_model_from_a_weight_buffer_predicts_its_linear_score():
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = A.NONE
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [b'{"coef_": [[0.5, -1.0, 2.0]], "intercept_": [0.25]}'], ["w.json"])
    assert plain.get_weights().reshape(-1).tolist() == [0.5, -1.0, 2.0]
    x = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [0.0, 0.0, 1.0]])
    (out,) = plain.predict([x])
    assert np.allclose(out.reshape(-1), x @ [0.5, -1.0, 2.0] + 0.25)


def trainable(activation=A.SIGMOID_POLY_3, features=2):
    hp = m.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = features
    hp.logistic_regression_activation = activation
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def separable(n=40):
    x = np.random.default_rng(3).uniform(-1, 1, (n, 2))
    return x, (x[:, 0] > x[:, 1]).astype(np.float64)


def test_a_fit_takes_labels_of_shape_n_or_n_by_1():
    x, y = separable()
    fitted = []
    for labels in (y, y.reshape(-1, 1)):
        plain = trainable()
        plain.fit([x, labels])
        fitted.append(np.concatenate([plain.get_weights().ravel(), plain.get_bias().ravel()]))
    assert np.array_equal(fitted[0], fitted[1]) and np.any(fitted[0] != 0)


@pytest.mark.parametrize("labels, found", [
    ([-1.0, 1.0], "-1, 1"),
    (list(range(16)), r"0, 1, 2, 3, 4, 5, 6, 7, 8, 9, \.\.\. \(16 values\)"),
    ([0.0, 0.5, 1.0], "0, 0.5, 1"),
    ([0.0, 2.0], "0, 2"),
])
def test_a_logistic_regression_refuses_labels_other_than_0_and_1(labels, found):
    x, _ = separable()
    y = np.resize(np.array(labels, dtype=np.float64), len(x))
    plain = trainable()
    before = plain.get_weights(), plain.get_bias()
    with pytest.raises(ValueError, match=rf"^LogisticRegressionPlain\.fit was given the labels "
                       rf"{found}: a logistic regression's labels must be 0 and 1\. Map the "
                       r"positive class to 1"):
        plain.fit([x, y])
    assert np.array_equal(plain.get_weights(), before[0])
    assert np.array_equal(plain.get_bias(), before[1])
    # A linear regression learns any value.
    trainable(A.NONE).fit([x, y])


LR_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "logistic_regression",
                       "data")
COMPUTES = ("while the model computes one class: a sigmoid of one margin x.w + b, from one row "
            "of weights and one intercept")


# A row of coef_ and an intercept a class (scikit-learn's 3-class model on iris), or rows and
# intercepts that disagree: read as the first row, such a model would answer for one class
# without a word.
@pytest.mark.parametrize("weights, shapes", [
    (open(os.path.join(LR_DATA, "iris_3_class_lr.json")).read(),
     '"coef_" has the shape (3, 4) and "intercept_" the shape (3,), ' + COMPUTES + r".*A model "
     "of 3 classes has a row and an intercept a class: give each class's row and intercept to a "
     "model of its own"),
    ('{"coef_": [[1, 2], [3, 4], [5, 6]], "intercept_": [0.5]}',
     '"coef_" has the shape (3, 2) and "intercept_" the shape (1,), ' + COMPUTES + r".*must "
     "agree in count, one each"),
    ('{"coef_": [[1, 2]], "intercept_": [0.5, 1, 2]}',
     '"coef_" has the shape (1, 2) and "intercept_" the shape (3,)'),
    ('{"coef_": [[1, 2], [3, 4]], "intercept_": 0.5}',
     '"coef_" has the shape (2, 2) and "intercept_" is a number'),
    ('{"coef_": [1, 2], "intercept_": [0.5, 1]}',
     '"coef_" has the shape (2,) and "intercept_" the shape (2,)'),
])
def test_weights_of_several_rows_or_intercepts_are_refused_naming_their_shapes(weights, shapes):
    plain = m.LogisticRegressionPlain()
    with pytest.raises(ValueError) as e:
        plain.init(m.PlainModelHyperParams(), [weights.encode()], ["w.json"])
    for part in shapes.split(".*"):
        assert part in str(e.value)
    # Refused, the model stays empty and takes a binary model's weights.
    plain.init(m.PlainModelHyperParams(), [b'{"coef_": [[1, 2]], "intercept_": [0.5]}'], ["w.json"])
    assert plain.get_weights().ravel().tolist() == [1, 2]
