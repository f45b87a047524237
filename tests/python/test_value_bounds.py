"""The integer bits that compile takes hold every value of a model's encrypted run for the
inputs it may be given: compile carries the range of the inputs recorded
(record_value_ranges) through the model with its weights, and the encoder warns, before
it encrypts them, of the samples outside the range those bits hold. A model that bounds
nothing beyond its weights (nothing recorded) is warned of at compile.

Each case runs on every real backend at a toy ring and on the simulator imitating it,
against the plain model (whose outputs equal onnxruntime's in the networks' own tests)
or the margins numpy computes."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

pytestmark = pytest.mark.backends

HERE = os.path.dirname(os.path.abspath(__file__))
NETS = os.path.join(HERE, "..", "ai", "nn", "data")

BACKENDS = [name for name, cls in (("SEAL_CKKS", "SealCkksContext"),
                                   ("OpenFHE_CKKS", "OpenFheCkksContext"),
                                   ("Lattigo_CKKS", "LattigoContext")) if hasattr(m, cls)]

# One batch of the encoder: each is encrypted alone, so that a warning names its samples.
BATCH = 8


def rows(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


def compiled(plain, backend, batch):
    """The profile of plain for backend at a toy ring, and compile's warnings by category."""
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    req.optimize_for_batch_size(batch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    req.set_fixed_num_slots(512)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    said = {}
    for w in caught:
        said.setdefault(w.category, []).append(str(w.message))
    assert profile is not None, said
    return profile, said


def run_batches(plain, profile, x, simulated):
    """The decrypted outputs of x, encrypted BATCH samples at a time, and per batch the
    samples (rows of x) that the encoder named before encrypting it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        if simulated:
            profile.set_not_secure_mockup()
        he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    outputs, named = [], []
    for start in range(0, len(x), BATCH):
        inputs = m.EncryptedData(he)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            encoder.encode_encrypt(inputs, [x[start:start + BATCH]])
        said = [str(w.message) for w in caught if w.category is m.PrecisionWarning]
        samples = set()
        for text in said:
            assert "record_value_ranges" in text and "integer bits" in text, text
            listed = re.search(r"samples? ([\d, and]+) of the batch", text).group(1)
            samples |= {start + int(s) for s in re.findall(r"\d+", listed)}
        named.append(samples)
        out = m.EncryptedData(he)
        with warnings.catch_warnings():
            # The simulator says where a value wrapped; what counts here is the encoder's word.
            warnings.simplefilter("ignore", m.PrecisionWarning)
            model.predict(out, inputs)
            outputs.append(np.asarray(encoder.decrypt_decode_output(out)).reshape(-1))
    return np.concatenate(outputs), named


def linear_series():
    """skl2onnx's MLPRegressor 64 -> 32 -> 1 without activation (two dense layers) on
    digits scaled as a series grows: row r times 200 (r + 1), and 15 times more past the
    first batch (outputs to about 5e5)."""
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(NETS, "skl2onnx_mlp_regressor.onnx")])
    x = rows(os.path.join(NETS, "skl2onnx_mlp_x.csv"))[:24]
    r = np.arange(len(x))
    return plain, x * (200.0 * (r + 1) * np.where(r < BATCH, 1, 15))[:, None]


def square_series():
    """A dense 8 -> 16, a square and a dense 16 -> 1 (outputs 4,000 to 16,000 on its own
    rows), on its rows, those past the first batch times 8 (outputs to about 1e6)."""
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(NETS, "wide_output_regressor.onnx")])
    x = rows(os.path.join(NETS, "wide_output_regressor_x.csv"))
    return plain, x * np.where(np.arange(len(x)) < BATCH, 1.0, 8.0)[:, None]


SERIES = {"linear": linear_series, "square": square_series}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("series", SERIES)
def test_rows_past_the_range_recorded_come_back_right_or_are_named_before_encryption(
        backend, series):
    plain, x = SERIES[series]()
    # Recorded on the first batch only: the series grows past it.
    plain.record_value_ranges([x[:BATCH]])
    want = plain.predict([x])[0].ravel()
    profile, _ = compiled(plain, backend, BATCH)
    bits = profile.get_he_config_requirement().integer_part_precision
    # The series passes what the bits hold: some rows must be named.
    assert np.abs(want).max() > 2 ** (bits - 1)
    for simulated in (False, True):
        got, named = run_batches(plain, profile, x, simulated)
        tolerance = 1e-6 * np.abs(want).max()
        for b, samples in enumerate(named):
            batch = range(b * BATCH, min(len(x), (b + 1) * BATCH))
            wrong = [r for r in batch if not abs(got[r] - want[r]) <= tolerance]
            # A batch is encrypted without a word only where every row comes back right;
            # a sample past the range takes the others of its ciphertexts with it.
            assert samples or not wrong, (simulated, b, wrong, got[wrong], want[wrong])
            assert samples <= set(batch)
        # The first batch is the one recorded.
        assert not named[0]
        assert any(named), (simulated, bits)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_network_with_nothing_recorded_is_warned_of_at_compile(backend):
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(NETS, "wide_output_regressor.onnx")])
    # Its outputs pass 2^10, which the default bits hold.
    assert rows(os.path.join(NETS, "wide_output_regressor_expected.csv")).max() > 2 ** 10
    profile, said = compiled(plain, backend, BATCH)
    bits = profile.get_he_config_requirement().integer_part_precision
    warned = [s for s in said.get(m.PrecisionWarning, []) if "nothing was recorded" in s]
    assert len(warned) == 1, said
    assert "record_value_ranges" in warned[0]
    assert f"It takes {bits} integer bits, which hold values within 2^{bits - 1}" in warned[0]


def intercept_past_the_margins():
    """A regression without activation whose intercept, 11,140, passes its margins: x in
    [0.8, 1] times four weights of -3,000 gives margins from about -860 to 1,540."""
    hp = m.PlainModelHyperParams()
    hp.logistic_regression_activation = m.LRActivation.NONE
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [b'{"coef_": [[-3000.0, -3000.0, -3000.0, -3000.0]], "intercept_": [11140.0]}'],
               ["w.json"])
    x = np.random.default_rng(4).uniform(0.8, 1.0, (64, 4))
    return plain, x, x @ np.full(4, -3000.0) + 11140.0


@pytest.mark.parametrize("backend", BACKENDS)
def test_compile_takes_the_bits_of_an_intercept_past_the_margins_recorded(backend):
    plain, x, want = intercept_past_the_margins()
    assert np.abs(want).max() < 2 ** 11
    plain.record_value_ranges([x])
    profile, said = compiled(plain, backend, len(x))
    raised = " ".join(said.get(m.CompileWarning, []))
    # The margins recorded, stated by their two ends.
    assert "the outputs recorded lie in [%g, %g]" % (want.min(), want.max()) in raised, raised
    assert 2 ** (profile.get_he_config_requirement().integer_part_precision - 1) >= 2 * 11140
    for simulated in (False, True):
        got, named = run_batches(plain, profile, x, simulated)
        assert not any(named)
        assert np.abs(got - want).max() <= 1e-6 * 11140


@pytest.mark.skipif(not BACKENDS, reason="no real backend in the build")
def test_a_saved_encoder_and_a_saved_profile_warn_of_the_same_samples():
    plain, x = linear_series()
    plain.record_value_ranges([x[:BATCH]])
    profile, _ = compiled(plain, BACKENDS[0], BATCH)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        profile.set_not_secure_mockup()
        he = m.HeModel.create_context(profile)
    late = [x[-BATCH:]]

    def said(encoder):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            encoder.encode_encrypt(m.EncryptedData(he), late)
        return [str(w.message) for w in caught if w.category is m.PrecisionWarning]

    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    first = said(encoder)
    assert len(first) == 1 and "samples to encrypt leave the range" in first[0], first
    assert said(m.load_io_encoder(he, encoder.save_to_buffer())) == first
    # A profile read back from its text builds a model whose encoder warns alike.
    again = m.HeProfile()
    again.from_string(profile.to_string())
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, again)
    assert said(model.create_model_io_encoder()) == first
