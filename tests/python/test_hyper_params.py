"""The hyper-parameter classes: every default, how values convert on their way in and
out, the nested training parameters, and loading from files and buffers."""
import json
import math
import sys

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

A = m.LRActivation
D = m.LRDistribution

DEFAULTS = {
    "verbose": False, "trainable": False, "init_random_weights": False, "min_rand_value": -0.5,
    "max_rand_value": 0.5, "sparse_rate": 0.0, "number_of_features": -1, "model_subclass": "",
    "logistic_regression_activation": A.SIGMOID_POLY_9, "number_of_classes": 2,
    "use_linear_regression_estimator": True,
    "linear_regression_distribution_x": D.LR_UNIFORM_DISTRIBUTION,
    "linear_regression_min_x": 0.0, "linear_regression_max_x": 1.0,
    "linear_regression_mean_x": 0.0, "linear_regression_std_x": 1.0,
    "inverse_approximation_precision": 5, "negate_sigmoid_input": False, "p": 1, "d": 0, "q": 1,
    "num_values_used_for_prediction": -1, "num_samples": -1, "mu": math.nan,
    "theta1": math.nan, "varw": math.nan, "num_centers": -1, "features_scale_target": 500.0,
    "features_bin_size": 4, "feature_ranges": [], "grep": 3, "frep": 1,
    "number_of_cached_nodes": 10, "store_thresholds": False,
    "round_before_storing_thresholds": False, "read_all_trees": False,
    "model_specified_fixed_batch_size": False,
    "num_accounts": 0, "aml_delta": 0.5, "aml_iterations": 1,
    "plain_poly_activation_coeffs_in_encrypted_nn": False,
    "plain_batch_norm_in_encrypted_nn": False,
}
FIT_DEFAULTS = {"fit_batch_size": None, "learning_rate": 0.1, "number_of_iterations": 1,
                "number_of_epochs": 1}


def same(a, b):
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or (
        a == b and type(a) is type(b))


def test_every_default():
    hp = m.PlainModelHyperParams()
    for name, value in DEFAULTS.items():
        assert same(getattr(hp, name), value), name
    for name, value in FIT_DEFAULTS.items():
        assert same(getattr(hp.fit_hyper_params, name), value), name
    phi = hp.get_phi()
    assert phi.dtype == np.float64 and phi.shape == (0,)


def test_values_read_back_in_their_python_types():
    hp = m.PlainModelHyperParams()
    fit = hp.fit_hyper_params
    fit.fit_batch_size = 32
    assert fit.fit_batch_size == 32
    fit.fit_batch_size = None
    assert fit.fit_batch_size is None
    fit.learning_rate = 1
    assert same(fit.learning_rate, 1.0)
    hp.verbose = np.True_
    assert hp.verbose is True
    with pytest.raises(TypeError, match="verbose must be of type bool, not NoneType"):
        hp.verbose = None
    assert hp.verbose is True
    hp.sparse_rate = 1  # an int where a float is taken
    assert same(hp.sparse_rate, 1.0)
    hp.model_subclass = "résumé"
    assert hp.model_subclass == "résumé"
    hp.feature_ranges = [(0, 1), [-5, 5]]
    assert hp.feature_ranges == [(0.0, 1.0), (-5.0, 5.0)]
    assert all(type(x) is float for pair in hp.feature_ranges for x in pair)
    hp.set_phi(np.array([[1, 2], [3, 4]]))
    assert hp.get_phi().tolist() == [1.0, 2.0, 3.0, 4.0]


def test_enumeration_properties():
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = A.DEFAULT
    assert hp.logistic_regression_activation == A.SIGMOID_POLY_9
    assert hp.logistic_regression_activation.name == "SIGMOID_POLY_9"
    hp.logistic_regression_activation = A.SIGN
    with pytest.raises(ValueError, match=r"\b9\b"):
        hp.logistic_regression_activation = A(9)
    assert hp.logistic_regression_activation == A.SIGN
    hp.linear_regression_distribution_x = D.LR_NORMAL_DISTRIBUTION
    with pytest.raises(ValueError, match=r"\b7\b"):
        hp.linear_regression_distribution_x = D(7)
    assert hp.linear_regression_distribution_x == D.LR_NORMAL_DISTRIBUTION


@pytest.mark.parametrize("name, value", [
    ("number_of_classes", 1.5), ("p", 2**31), ("p", None), ("model_subclass", 3),
    ("learning_rate", "x"), ("logistic_regression_activation", 2),
    ("logistic_regression_activation", None), ("linear_regression_distribution_x", A.NONE),
    ("feature_ranges", [(1, 2, 3)]), ("min_rand_value", "0.5"),
])
def test_a_value_that_does_not_convert_is_a_type_error_and_changes_nothing(name, value):
    hp = m.PlainModelHyperParams()
    owner = hp.fit_hyper_params if name == "learning_rate" else hp
    before = getattr(owner, name)
    with pytest.raises(TypeError):
        setattr(owner, name, value)
    after = getattr(owner, name)
    assert same(after, before)


@pytest.mark.parametrize("name, values", [
    ("min_rand_value", [math.nan, math.inf, -math.inf]),
    ("max_rand_value", [math.nan, math.inf, -math.inf]),
    ("sparse_rate", [math.nan, math.inf, -0.5]),
    ("linear_regression_std_x", [math.nan, -1.0]),
    ("linear_regression_mean_x", [math.inf]),
    ("mu", [math.inf]), ("varw", [-1.0, math.inf]),
    ("features_scale_target", [-1.0, math.nan]), ("aml_delta", [-0.1, math.inf]),
    ("learning_rate", [math.nan, math.inf, -0.1]),
])
def test_a_number_that_makes_no_sense_is_refused_and_changes_nothing(name, values):
    hp = m.PlainModelHyperParams()
    owner = hp.fit_hyper_params if name == "learning_rate" else hp
    before = getattr(owner, name)
    for value in values:
        with pytest.raises(ValueError, match=f"hyper-parameter .* must be a finite.*, got "):
            setattr(owner, name, value)
        assert same(getattr(owner, name), before)
    # NaN stands for "not given" where the default is NaN.
    hp.varw = 2.0
    hp.varw = math.nan
    assert math.isnan(hp.varw)


def test_fit_hyper_params_takes_only_its_class():
    hp = m.PlainModelHyperParams()
    hp.fit_hyper_params.number_of_epochs = 4
    for wrong in (None, m.PlainModelHyperParams(), 4):
        with pytest.raises(TypeError):
            hp.fit_hyper_params = wrong
    assert hp.fit_hyper_params.number_of_epochs == 4


def test_the_nested_training_parameters():
    hp = m.PlainModelHyperParams()
    refs = sys.getrefcount(hp)
    nested = hp.fit_hyper_params
    assert sys.getrefcount(hp) == refs + 1
    del hp  # the nested object keeps its owner
    nested.number_of_epochs = 7
    assert nested.number_of_epochs == 7
    owner = m.PlainModelHyperParams()
    owner.fit_hyper_params.number_of_epochs = 3
    assert owner.fit_hyper_params.number_of_epochs == 3
    owner.fit_hyper_params = nested
    assert owner.fit_hyper_params.number_of_epochs == 7
    nested.number_of_epochs = 9  # the assigned object stays apart
    assert owner.fit_hyper_params.number_of_epochs == 7


def test_load_from_buffer_reads_training_then_own_keys():
    hp = m.PlainModelHyperParams()
    hp.load_from_buffer(b"")
    assert hp.verbose is False
    with pytest.raises(ValueError, match=r'^The first line of the hyper-parameters holds the '
                                         r'key "verbose" of PlainModelHyperParams, which go on '
                                         r'the second line$'):
        hp.load_from_buffer(b'{"verbose": true}\n')
    assert hp.verbose is False
    hp.load_from_buffer(b'\n{"verbose": true}\n')
    assert hp.verbose is True and hp.fit_hyper_params.learning_rate == 0.1
    hp.load_from_buffer(b'{"learningRate": 0.5}\n{"verbose": false}')
    assert hp.verbose is False and hp.fit_hyper_params.learning_rate == 0.5
    for wrong in ("{}", bytearray(b"{}")):
        with pytest.raises(TypeError):
            hp.load_from_buffer(wrong)


def test_load_from_file(tmp_path):
    f = tmp_path / "hp.json"
    f.write_text(json.dumps({"learningRate": 0.25, "verbose": True,
                             "logisticRegressionActivation": "none"}))
    hp = m.PlainModelHyperParams()
    hp.load(str(f))
    assert hp.fit_hyper_params.learning_rate == 0.25 and hp.verbose is True
    assert hp.logistic_regression_activation == A.NONE
    # A name outside the table, or a flag of another type, is refused where the file is
    # read, as the property refuses it (each was read as the table's fallback, or failed
    # later in the JSON library's words); the rows of test_setting_checks.py say more.
    for wrong in ({"logisticRegressionActivation": "relu"}, {"verbose": 1}):
        f.write_text(json.dumps(wrong))
        with pytest.raises(ValueError, match="^The hyper-parameter (logistic_regression_"
                                             "activation|verbose) must be "):
            hp.load(str(f))
    assert hp.verbose is True and hp.logistic_regression_activation == A.NONE
