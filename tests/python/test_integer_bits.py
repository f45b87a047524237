"""Values past the integer bits of a context come back wrong on every real backend: a value
at chain index 0 comes back modulo the first prime over the scale, 2^bits in slot units,
so n integer bits hold values within 2^(n - 1). Compile takes the integer bits that a
model's output range needs, and the simulator wraps a value past them as the real
backends do, so that a simulated run shows the real one.

Regressors whose margins pass 2^10, 2^15 and 2^20 (xgboost files of two releases,
make_wide_margin_fixtures.py), a logistic regression without activation and a network
whose outputs pass the default 10 bits, each on the simulator and on every real backend
at toy rings, equal their maker within the stated bound."""
import json
import os
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

pytestmark = pytest.mark.backends

HERE = os.path.dirname(os.path.abspath(__file__))
TREES = os.path.join(HERE, "..", "ai", "decision_tree", "data", "wide_margins")
NETS = os.path.join(HERE, "..", "ai", "nn", "data")

BACKENDS = [name for name, cls in (("SEAL_CKKS", "SealCkksContext"),
                                   ("OpenFHE_CKKS", "OpenFheCkksContext"),
                                   ("Lattigo_CKKS", "LattigoContext")) if hasattr(m, cls)]


def rows(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


def compiled(plain, backend, batch=None, fractional_bits=None):
    """The profile of plain for backend at a toy ring, and compile's warnings."""
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    if batch is not None:
        req.optimize_for_batch_size(batch)
    if fractional_bits is not None:
        req.set_fractional_part_precision(fractional_bits)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    req.set_fixed_num_slots(512)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    said = [str(w.message) for w in caught if w.category is m.CompileWarning]
    assert profile is not None, said
    return profile, said


def predicted(plain, profile, x):
    """The decrypted outputs of x, run on the context that profile names."""
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    return np.asarray(encoder.decrypt_decode_output(outputs)).reshape(len(x), -1)


def real_and_simulated(plain, profile, x):
    """The rows of the real backend, then those of the simulator imitating it."""
    real = predicted(plain, profile, x)
    profile.set_not_secure_mockup()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        simulated = predicted(plain, profile, x)
    return real, simulated


# (release, margins past 2^bits, store_thresholds): both releases, every width, both
# ways of comparing.
TREE_CASES = [("2.1.4", 10, True), ("1.7.6", 10, False), ("1.7.6", 15, True), ("2.1.4", 20, False)]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("version, bits, store_thresholds", TREE_CASES)
def test_trees_with_wide_margins_give_xgboosts_margins(backend, version, bits, store_thresholds):
    x = rows(os.path.join(TREES, "x.csv"))
    want = rows(os.path.join(TREES, version, f"margins_{bits}.csv"))
    hp = m.PlainModelHyperParams()
    hp.store_thresholds = store_thresholds
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(TREES, version, f"margins_{bits}.json")])
    assert np.abs(want).max() > 2 ** bits
    precision = plain.get_comparison_precision()
    # Binning may send a sample to another leaf: such samples are held to the bound of
    # binning as well.
    bound = np.full(len(x), precision["margin_error_bound"])
    if not store_thresholds:
        bound[plain.binning_report(x)["moved_samples"]] += precision["binning_margin_bound"]
    profile, said = compiled(plain, backend)
    # Compile says why it took more integer bits than asked, naming the range.
    taken = profile.get_he_config_requirement().integer_part_precision
    assert taken >= bits + 2
    assert any("integer bits where 10 were asked" in s and "the model's outputs lie in" in s
               for s in said), said
    for got in real_and_simulated(plain, profile, x):
        beyond = np.abs(got - want).ravel() > bound
        assert not beyond.any(), (np.flatnonzero(beyond), (got - want).ravel()[beyond])


def scaled_trees(version, bits, factor, folder):
    """xgboost's model of margins past 2^bits with its base score and every leaf times
    factor, a power of two, so that its margins are xgboost's times factor exactly."""
    with open(os.path.join(TREES, version, f"margins_{bits}.json")) as f:
        model = json.load(f)
    learner = model["learner"]
    learner["learner_model_param"]["base_score"] = repr(
        float(learner["learner_model_param"]["base_score"]) * factor)
    for tree in learner["gradient_booster"]["model"]["trees"]:
        for node, left in enumerate(tree["left_children"]):
            if left == -1:
                tree["split_conditions"][node] *= factor
                tree["base_weights"][node] *= factor
    path = os.path.join(folder, f"margins_{bits}_times_{factor}.json")
    with open(path, "w") as f:
        json.dump(model, f)
    return path, rows(os.path.join(TREES, version, f"margins_{bits}.csv")) * factor


@pytest.mark.parametrize("backend", BACKENDS)
def test_trees_whose_margins_pass_the_fractional_bits_keep_their_bound(backend, tmp_path):
    # Margins to 3.6e7 at 32 fractional bits, which the context keeps to 2^-21 of them:
    # errors of tens, within the bound stated. OpenFHE's own decoding refused every row
    # once its error passed 2^-5 of the scale, whatever the values' magnitude.
    path, want = scaled_trees("2.1.4", 20, 32, str(tmp_path))
    assert np.abs(want).max() > 3e7
    x = rows(os.path.join(TREES, "x.csv"))
    hp = m.PlainModelHyperParams()
    hp.store_thresholds = True
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [path])
    bound = plain.get_comparison_precision()["margin_error_bound"]
    # 16 bits kept past the noise, which each backend meets at 512 slots with a scale of
    # 32 bits (32 kept asks for more than OpenFHE's scale of 32 keeps, and takes 50).
    profile, _ = compiled(plain, backend, fractional_bits=16)
    assert profile.get_he_config_requirement().fractional_part_precision == 32
    for got in real_and_simulated(plain, profile, x):
        assert np.abs(got - want).max() <= bound


def wide_logistic_regression():
    """Margins x.w + b from 960 to 1,200, without activation: the outputs are the margins,
    as scikit-learn's decision_function gives them. 256 samples fill the output tiles, so
    that their mean passes what 10 bits hold."""
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = m.LRActivation.NONE
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [b'{"coef_": [[300.0, 300.0, 300.0, 300.0]], "intercept_": [0.0]}'], ["w.json"])
    x = np.random.default_rng(3).uniform(0.8, 1.0, (256, 4))
    return plain, x, x @ [300.0, 300.0, 300.0, 300.0]


def wide_network():
    """onnxruntime's outputs of a square-activation regressor, from 4,000 to 16,000
    (make_wide_output_net.py)."""
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(NETS, "wide_output_regressor.onnx")])
    x = rows(os.path.join(NETS, "wide_output_regressor_x.csv"))
    return plain, x, rows(os.path.join(NETS, "wide_output_regressor_expected.csv")).ravel()


WIDE_MODELS = {"logistic-regression": wide_logistic_regression, "network": wide_network}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("model", WIDE_MODELS)
def test_a_sample_batch_gives_compile_the_integer_bits_of_the_outputs(backend, model):
    plain, x, want = WIDE_MODELS[model]()
    assert np.abs(want).max() > 2 ** 10
    # Within 1e-6 of the largest output: CKKS's error at the default precision.
    bound = 1e-6 * np.abs(want).max()
    plain.record_value_ranges([x])
    profile, said = compiled(plain, backend, batch=len(x))
    # Twice the largest output within what the bits hold.
    assert 2 ** (profile.get_he_config_requirement().integer_part_precision - 1) >= 2 * np.abs(want).max()
    assert any("sample batch recorded" in s for s in said), said
    for got in real_and_simulated(plain, profile, x):
        assert np.abs(got.ravel() - want).max() <= bound


@pytest.mark.parametrize("backend", BACKENDS)
def test_without_a_sample_batch_the_simulator_shows_the_rows_a_real_backend_gives(backend):
    # Compile knows no range: the outputs pass the default bits and wrap, on the real
    # backend and on the simulator alike, and the simulator says so.
    plain, x, want = wide_logistic_regression()
    profile, _ = compiled(plain, backend, batch=len(x))
    assert profile.get_he_config_requirement().integer_part_precision == 10
    real = predicted(plain, profile, x).ravel()
    profile.set_not_secure_mockup()
    with pytest.warns(m.PrecisionWarning, match=r"wrapped by multiples of 2\^10, as a real backend"):
        simulated = predicted(plain, profile, x).ravel()
    wrong = np.abs(real - want) > 1
    assert wrong.any()
    # The same rows, wrapped by the same multiples of 2^10 (a backend's first prime over
    # its scale differs from 2^10 by a part in 10^4).
    assert np.abs(simulated - real).max() <= 1e-3 * np.abs(want).max()


def polynomial_slots(coefficients, slots):
    """The slots of the real polynomial of the given coefficients (in slot units) at the
    roots of exponent 5^k of the ring of degree 2 slots, as lattigo and OpenFHE order them:
    the real parts, a polynomial of half those coefficients and their mirror images."""
    degree = 2 * slots
    exponents = [1]
    for _ in range(slots - 1):
        exponents.append(exponents[-1] * 5 % (2 * degree))
    roots = np.exp(1j * np.pi * np.array(exponents) / degree)
    return np.polynomial.polynomial.polyval(roots, coefficients).real


@pytest.mark.parametrize("backend", ["Mockup_Mockup"] + BACKENDS)
def test_a_value_past_the_integer_bits_wraps_as_the_real_backends_wrap_it(backend):
    slots = 512
    he = m.HeContext.create(backend, m.HeConfigRequirement.insecure(slots, 2, 30, 10))
    enc = m.Encoder(he)
    rng = np.random.default_rng(1)
    # A mean of 700 past the 512 that 10 bits hold: every slot less 1024, on every
    # backend. Then coefficients of 1400 and -1300 beside a small mean: each takes its
    # own pattern over the slots, in the slot order of lattigo and OpenFHE (SEAL orders
    # its slots by powers of 3).
    coefficients = np.zeros(2 * slots)
    coefficients[[0, 3, 10]] = [100, 1400, -1300]
    cases = [(700 + rng.uniform(-150, 150, slots), None),
             (polynomial_slots(coefficients, slots), backend != "SEAL_CKKS")]
    # What the first prime cannot hold with its sign is refused where it is encoded.
    with pytest.raises((ValueError, RuntimeError), match="too large"):
        enc.encode(np.full(slots, 600.0), 0)
    for values, patterned in cases:
        c = enc.encode_encrypt(np.ones(slots), 2)
        c.multiply_plain(enc.encode(values, 2))
        c.multiply(enc.encode_encrypt(np.ones(slots), 1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.PrecisionWarning)
            got = np.asarray(enc.decrypt_decode_double(c))
        if patterned is None:
            assert np.abs(got - (values - 1024)).max() <= 0.2
        elif patterned:
            # The real parts hold half of each coefficient at X^j and its negative at
            # X^(2n - j): 700 and -650 pass 512 and come back less and plus 1024.
            coefficients_back = coefficients.copy()
            coefficients_back[[3, 10]] += [-2048, 2048]
            assert np.abs(got - polynomial_slots(coefficients_back, slots)).max() <= 0.5


def test_compile_refuses_naming_the_range_that_no_context_holds():
    # Margins of 6e12 need 45 integer bits beside the 36 fractional ones asked.
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = m.LRActivation.NONE
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [b'{"coef_": [[3e12, 3e12]], "intercept_": [0.0]}'], ["w.json"])
    plain.record_value_ranges([np.ones((4, 2))])
    for backend in BACKENDS:
        req = m.HeRunRequirements()
        req.set_he_context_options([backend])
        req.optimize_for_batch_size(4)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            profile = m.HeModel.compile(plain, req)
        # A bootstrapping set, whose values never sit at the first prime alone, may hold
        # them where the memory here holds its keys; any other context is refused.
        if profile is not None:
            held = profile.get_he_config_requirement()
            assert held.bootstrappable and held.integer_part_precision >= 45, str(profile)
        said = " ".join(str(w.message) for w in caught if w.category is m.CompileWarning)
        assert ("45 integer bits where 10 were asked (set_integer_part_precision): the model's "
                "outputs lie in [6e+12, 6e+12]") in said, said
        # Fewer integer bits are never offered: they would wrap the outputs.
        assert "fewer integer bits" not in said, said


@pytest.mark.skipif("Lattigo_CKKS" not in BACKENDS, reason="lattigo backend not in the build")
def test_a_secure_lattigo_context_holds_the_integer_bits_asked():
    # Its 16384-slot set keeps 10 integer bits; 16 take a first prime of their own.
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement(16384, 2, 40, 16, 128))
    assert he.get_he_config_requirement().integer_part_precision >= 16
    enc = m.Encoder(he)
    # A mean of 20,000: every slot would move under the preset's 10 bits.
    values = 20000 + np.linspace(-5000, 5000, he.slot_count())
    c = enc.encode_encrypt(np.ones(he.slot_count()), 2)
    c.multiply_plain(enc.encode(values, 2))
    c.multiply(enc.encode_encrypt(np.full(he.slot_count(), 1.0), 1))
    assert c.get_chain_index() == 0
    assert np.abs(np.asarray(enc.decrypt_decode_double(c)) - values).max() <= 1e-6 * values.max()
