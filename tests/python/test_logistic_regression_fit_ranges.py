"""The encrypted logistic-regression fit says what the plain fit says: the guide's fit (4
steps of 16 samples, features in [-1, 1]) at learning rates where the plain fit is quiet,
warns of margins outside the sigmoid's range, or diverges. Its values past the context's
integer bits would wrap around in the ciphertexts and come back as weights that look
trained, so the encoder runs the fit in the clear on the samples it encrypts: it warns of
the steps the plain fit warns of, and refuses a fit whose values pass the bound, naming a
learning rate that holds, which then trains to the plain fit's weights. On the simulator
and on lattigo at a toy ring, compiled once."""
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

STEPS, BATCH = 4, 16
rng = np.random.default_rng(7)
X = rng.uniform(-1, 1, (STEPS * BATCH, 4))
Y = (X @ [1.5, -2.0, 0.5, 1.0] > 0).astype(float)


def untrained(lr):
    hp = m.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 4
    hp.logistic_regression_activation = m.LRActivation.SIGMOID_POLY_3
    hp.fit_hyper_params.fit_batch_size = BATCH
    hp.fit_hyper_params.number_of_iterations = STEPS
    hp.fit_hyper_params.learning_rate = lr
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def recorded(call):
    """(what call returned or the exception it raised, the precision warnings' texts)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            res = call()
        except (ValueError, RuntimeError) as e:
            res = e
    return res, [str(w.message) for w in caught if w.category is m.PrecisionWarning]


def steps_named(texts):
    return [int(re.search(r"step (\d+) of 4", t).group(1)) for t in texts]


def weights_of(model):
    return np.append(model.get_weights().ravel(), model.get_bias().ravel())


@pytest.fixture(scope="module")
def contexts():
    """{backend: (profile, context)}, one profile compiled for lattigo at a toy ring."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req = m.HeRunRequirements()
        req.set_he_context_options(["Lattigo_CKKS"])
        req.set_not_secure()
        req.set_fixed_num_slots(1024)
        lattigo = m.HeModel.compile(untrained(1.0), req)
        simulator = m.HeModel.compile(untrained(1.0), req)
        simulator.set_not_secure_mockup()
        return {name: (p, m.HeModel.create_context(p))
                for name, p in (("simulator", simulator), ("lattigo", lattigo))}


def encrypted_fit(contexts, backend, lr, encoder_of=lambda model: model.create_model_io_encoder()):
    """(the trained plain model or the refusal, the precision warnings) of the guide's
    encrypted fit at lr."""
    profile, he = contexts[backend]
    start = untrained(lr)
    model = start.get_empty_he_model(he)
    model.encode_encrypt(start, profile)
    data = m.EncryptedData(he)
    refused, warned = recorded(lambda: encoder_of(model).encode_encrypt(data, [X, Y]))
    if refused is not None:
        return refused, warned
    model.fit(data)
    return model.decrypt_decode(), warned


@pytest.mark.parametrize("backend", ["simulator", "lattigo"])
@pytest.mark.parametrize("lr", [1.0, 8.0, 50.0, 1e4, 1e9])
def test_the_encrypted_fit_warns_or_refuses_as_the_plain_fit_does(contexts, backend, lr):
    plain = untrained(lr)
    plain_refused, plain_warned = recorded(lambda: plain.fit([X, Y]))
    trained, warned = encrypted_fit(contexts, backend, lr)
    if isinstance(trained, Exception):
        # Refused before anything is encrypted, naming a rate that holds: the plain fit
        # was not quiet either.
        assert plain_refused is not None or plain_warned, trained
        text = str(trained)
        assert isinstance(trained, ValueError) and text.startswith(
            f"ModelIoEncoder.encode_encrypt: the encrypted fit of these samples at learning "
            f"rate {lr:g} would pass the values that its ciphertexts hold: at step "), text
        assert "beyond [-512, 512], what the context's 10 integer bits hold" in text, text
        holding = float(re.search(r"The largest learning rate whose values stay within is "
                                  r"([0-9.e+-]+)", text).group(1))
        assert 0 < holding < lr
        # The rate named holds on this backend: the fit at it is the plain fit's.
        trained, warned = encrypted_fit(contexts, backend, holding)
        plain = untrained(holding)
        _, plain_warned = recorded(lambda: plain.fit([X, Y]))
    else:
        assert plain_refused is None
    assert not isinstance(trained, Exception), trained
    assert steps_named(warned) == steps_named(plain_warned), (warned, plain_warned)
    assert all(t.startswith("LogisticRegression: the encrypted fit of these samples, step ")
               for t in warned), warned
    assert np.allclose(weights_of(trained), weights_of(plain), rtol=1e-6, atol=1e-6)


def test_a_saved_encoder_runs_the_fit_too(contexts):
    _, he = contexts["simulator"]
    refused, _ = encrypted_fit(
        contexts, "simulator", 50.0,
        lambda model: m.load_io_encoder(he, model.create_model_io_encoder().save_to_buffer()))
    assert isinstance(refused, ValueError) and "would pass the values" in str(refused)


@pytest.mark.parametrize("weights, bias, refusal", [
    ([1.5, -2.0, 0.5, 1.0], 0.25, None),
    ([1.5, -2.0, 4541.36, 1.0], 0.25, "the trained weight 2 decrypts to 4541.36, beyond "
                                      "[-512, 512], what the context's 10 integer bits hold"),
    ([1.5, -2.0, 0.5, 1.0], -1100.0, "the trained bias decrypts to -1100, beyond"),
    ([np.inf, -2.0, 0.5, 1.0], 0.25, "the trained weight 0 decrypts to inf: the fit's values "
                                     "ran past every bound"),
])
def test_trained_weights_beyond_the_integer_bits_are_refused_at_decryption(contexts, weights,
                                                                           bias, refusal):
    profile, he = contexts["simulator"]
    start = untrained(1.0)
    model = start.get_empty_he_model(he)
    model.encode_encrypt(start, profile)
    internals = [np.array(weights).reshape(1, 1, 4), np.array([[[bias]]])]
    if refusal is None:
        plain = model.get_plain_model_from_decoded_internals(internals)
        assert np.array_equal(weights_of(plain), weights + [bias])
        return
    with pytest.raises(RuntimeError, match=re.escape(refusal)):
        model.get_plain_model_from_decoded_internals(internals)
