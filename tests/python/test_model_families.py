"""The Python classes of every model family, on the simulator: their bases and
constructors, and the members of their own."""
import struct

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

# The test command runs this file again without the optional backends.
pytestmark = pytest.mark.backends


@pytest.fixture
def big(he):
    """A simulator context with room for a completely random forest's samples."""
    ctx = m.MockupContext()
    ctx.init(m.HeConfigRequirement.insecure(64, 6, 30, 10))
    return ctx


@pytest.mark.parametrize("he_cls, plain_cls", [
    ("XGBoost", "XGBoostPlain"), ("KMeans", "KMeansPlain"), ("Arima", "ArimaPlain"),
    ("Aml", "AmlPlain"), ("LogisticRegression", "LogisticRegressionPlain"),
    ("NeuralNet", "NeuralNetPlain")])
def test_each_family_is_an_he_model_or_a_plain_model(he, he_cls, plain_cls):
    cls, plain = getattr(m, he_cls), getattr(m, plain_cls)
    for model in (cls(), cls(he)):
        assert isinstance(model, m.HeModel) and isinstance(model, m.Saveable)
    assert isinstance(plain(), m.PlainModel) and isinstance(plain(), m.Printable)
    if plain_cls != "XGBoostPlain":  # which needs its trees first
        assert type(plain().get_empty_he_model(he)) is cls
    for bad in ("text", None, 3):
        with pytest.raises(TypeError):
            cls(bad)
    with pytest.raises(TypeError):
        plain(he)


def test_xgboost_text_lists_both_constructors():
    with pytest.raises(TypeError, match=r"(?s)1\. .*XGBoost\(\)\n.*2\. .*XGBoost\(he: .*HeContext\)"):
        m.XGBoost("text")


def test_crf_constant_and_new_objects(he):
    assert m.CRF_NUM_CATEGORIES == 2 and type(m.CRF_NUM_CATEGORIES) is int
    crf = m.Crf(he)
    assert isinstance(crf, m.Saveable) and crf.are_hyper_params_set() is False
    msg = "^hyperparameters are not set. Can not fit.$"
    with pytest.raises(RuntimeError, match=msg):
        crf.encode_encrypt_input(np.zeros(3), np.zeros(3))  # before any shape check
    with pytest.raises(RuntimeError, match="^model is not fit yet. Can not decrypt and post process.$"):
        crf.decrypt_decode()
    plain = m.CrfPlain()
    assert plain.get_num_input_cols() == 0
    plain.set_prediction_method()
    plain.set_nan_handling_method("nan")
    plain.set_nan_handling_method("value", [0.2, 0.8])
    plain.set_category_weights((1.0, 2.0))
    with pytest.raises(ValueError, match="^Unsupported prediction method$"):
        plain.set_prediction_method("Sum")
    with pytest.raises(ValueError, match="^Unsupported nan handling method$"):
        plain.set_nan_handling_method("average")
    with pytest.raises(ValueError):
        plain.predict(np.zeros((2, 3)))


@pytest.mark.parametrize("categorical, ordinal, error", [
    ([[0, 1]], [], TypeError),
    ([{0, 1.5}], [], TypeError),
    ("ab", [], TypeError),
    ([], [], ValueError),
    ([set()], [], ValueError),
    ([{0, 1}, {2, 3}], [{3, 4}], ValueError),
    ([{0, 1}], [{3, 4}], ValueError),
])
def test_crf_refuses_predictors(he, categorical, ordinal, error):
    crf = m.Crf(he)
    with pytest.raises(error) as info:
        crf.set_hyper_params(2, 2, categorical, ordinal)
    assert crf.are_hyper_params_set() is False
    if categorical == [{0, 1}, {2, 3}]:
        assert "indexes 2 and 1" in str(info.value)


def one_hot(rng, n):
    """n samples of three predictors over columns {0,1}, {2,3,4} and {5,6}, labelled by
    a rule of the first two predictors."""
    x = np.zeros((n, 7))
    y = np.zeros((n, 1))
    for s in range(n):
        a, b, c = rng.integers(0, 2), rng.integers(0, 3), rng.integers(0, 2)
        x[s, a] = x[s, 2 + b] = x[s, 5 + c] = 1
        y[s, 0] = float(a == 1 or b == 2)
    return x, y


def test_crf_trains_on_encrypted_data_and_decrypts_into_a_plain_forest(big):
    x, y = one_hot(np.random.default_rng(3), 32)
    forests = []
    for _ in range(2):
        crf = m.Crf(big)
        crf.set_hyper_params(4, 3, [{0, 1}, frozenset({2, 3, 4})], ({5, 6},), 7)
        assert crf.are_hyper_params_set() is True
        xt, yt = crf.encode_encrypt_input(x.astype(np.int64), y)
        assert isinstance(xt, m.CTileTensor) and isinstance(yt, m.CTileTensor) and xt is not yt
        crf.fit(xt, yt)
        forests.append(crf.decrypt_decode())
    plain = forests[0]
    assert type(plain) is m.CrfPlain and plain.get_num_input_cols() == 7
    proba = plain.predict_proba(x)
    assert proba.shape == (32, 2) and np.allclose(proba.sum(axis=1), 1)
    assert plain.predict(x).shape == (32, 1)
    assert plain.predict_count_all_trees(x).shape == (4, 32, 2)
    assert np.array_equal(forests[1].predict_proba(x), proba)
    with pytest.raises(ValueError):
        plain.predict(x[0])


def test_linear_regression_estimator():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(128, 45, 40, 10))
    est = m.LinearRegressionEstimator(he)
    assert isinstance(est, m.SaveableBasic) and est.decrypt_decode_phi() == []
    saved = est.save_to_buffer()
    assert len(saved) == 44 and struct.unpack("<i", saved[-4:]) == (5,)
    est.set_inverse_approximation_precision(8)
    saved = est.save_to_buffer()
    assert struct.unpack("<i", saved[-4:]) == (8,)
    other = m.LinearRegressionEstimator(he)
    other.load_from_buffer(saved)
    assert other.save_to_buffer() == saved

    rng = np.random.default_rng(5)
    x = rng.normal(1, 1, (100, 2))
    y = (0.5 + 2 * x[:, 0] - x[:, 1]).reshape(100, 1)
    for bad in ([x], [x, y, y]):
        with pytest.raises(ValueError):
            est.encode_encrypt(bad)
    with pytest.raises(TypeError):
        est.encode_encrypt("xy")
    tensors = est.encode_encrypt((x, y))
    assert len(tensors) == 2 and all(isinstance(t, m.CTileTensor) for t in tensors)
    with pytest.raises(ValueError):
        est.fit_multiple_linear_regression(tensors[:1])
    with pytest.raises(TypeError, match="None"):
        est.fit_multiple_linear_regression([tensors[0], None])
    assert est.decrypt_decode_phi() == []
    est.fit_multiple_linear_regression(tensors)
    phi = est.decrypt_decode_phi()
    assert len(phi) == 3 and np.allclose(phi, [0.5, 2, -1], atol=0.05)


def test_kmeans(he):
    plain = m.KMeansPlain()
    with pytest.raises(ValueError, match=r"takes a matrix .* shape \[3\] was given$"):
        plain.set_centroids(np.zeros(3))
    plain.set_centroids([[0.0, 1.0], [1.0, 0.0]])
    rows = [[1, 1, 0, 0], [1, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 1], [0, 0, 0, 1], [0, 0, 1, 1]]
    labels, sizes = m.KMeansOpt.kmeans_hamming(2, np.array(rows, dtype=float), 6, 4, 10, 2, 0)
    assert labels.dtype == sizes.dtype == np.int32 and labels.shape == sizes.shape == (6,)
    assert set(labels.tolist()) <= {0, 1} and sizes[:2].sum() == 6 and not sizes[2:].any()
    zeros = m.KMeansOpt().kmeans_hamming(2, rows, 6, 4, 0, 2, 5)
    assert not zeros[0].any() and not zeros[1].any()
    for args in ((2, rows, 6, 4, 10, 0, 0), (7, rows, 6, 4, 10, 2, 0), (2, rows[:3], 6, 4, 10, 2, 0)):
        with pytest.raises(ValueError):
            m.KMeansOpt.kmeans_hamming(*args)
    with pytest.raises(TypeError):
        m.KMeansOpt.kmeans_hamming(2.0, rows, 6, 4, 10, 2, 0)


def test_neural_net_plain_config():
    net = m.NeuralNetPlain()
    assert isinstance(net, m.PlainModel)
    cfg = net.get_neural_net_config()
    assert (cfg.get_channels_last(), cfg.get_clear_for_physical_padding(),
            cfg.get_normalize_poly_activation(), cfg.get_poly_activation_eval_type(),
            cfg.get_extra_low_memory()) == (True, True, None, None, False)
    cfg.set_normalize_poly_activation(False)
    cfg.set_poly_activation_eval_type(m.EvalType.NUMERICAL_STABILITY)
    cfg.set_extra_low_memory(True)
    again = net.get_neural_net_config()
    assert again.get_normalize_poly_activation() is False
    assert again.get_poly_activation_eval_type() == m.EvalType.NUMERICAL_STABILITY
    assert again.get_extra_low_memory() is True
    del net
    assert cfg.get_extra_low_memory() is True  # the configuration keeps its network
    with pytest.raises(TypeError):
        m.NeuralNetConfig()
    assert m.set_neural_net_verbosity_level(m.Verbosity.VERBOSITY_NONE) is None
    with pytest.raises(TypeError):
        m.set_neural_net_verbosity_level(3)
