"""The guide's encrypted logistic-regression fit (4 features in [-1, 1], steps of 16
samples at learning rate 1) gives the plain fit's weights on every backend of the build,
compiled at a toy ring of 1024 slots, with each sigmoid and with no activation, at 4 and
8 steps: within ten times the noise of one product or rotation of the context that
compile took (HeContext.get_operation_noise), on the real backend and on its simulator
alike. Where no context holds the fit, compile refuses it, naming why."""
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

BACKENDS = [name for name, cls in (("SEAL_CKKS", "SealCkksContext"),
                                   ("OpenFHE_CKKS", "OpenFheCkksContext"),
                                   ("Lattigo_CKKS", "LattigoContext")) if hasattr(m, cls)]
ACTIVATIONS = ["SIGMOID_POLY_3", "SIGMOID_POLY_7", "SIGMOID_POLY_9", "NONE"]
# SEAL bootstraps the degree-9 sigmoid's 8 steps at 1024 slots (a minute), whose
# bootstrapped steps LogisticRegressionSealTest follows; the bound here is that of a fit
# without bootstraps.
BOOTSTRAPPED = {("SEAL_CKKS", "SIGMOID_POLY_9", 8)}
CASES = [(b, a, s) for b in BACKENDS for a in ACTIVATIONS for s in (4, 8)
         if (b, a, s) not in BOOTSTRAPPED]
BATCH = 16


def samples(steps):
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, (steps * BATCH, 4))
    return x, (x @ [1.5, -2.0, 0.5, 1.0] > 0).astype(float)


def untrained(activation, steps):
    hp = m.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = 4
    hp.logistic_regression_activation = getattr(m.LRActivation, activation)
    # Without an activation the fit takes the same gradient steps, not the closed form.
    hp.use_linear_regression_estimator = False
    hp.fit_hyper_params.fit_batch_size = BATCH
    hp.fit_hyper_params.number_of_iterations = steps
    hp.fit_hyper_params.learning_rate = 1.0
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def weights_of(model):
    return np.append(model.get_weights().ravel(), model.get_bias().ravel())


def encrypted_fit(profile, activation, steps, x, y):
    he = m.HeModel.create_context(profile)
    start = untrained(activation, steps)
    model = start.get_empty_he_model(he)
    model.encode_encrypt(start, profile)
    data = m.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, y])
    model.fit(data)
    return weights_of(model.decrypt_decode()), he


@pytest.mark.parametrize("backend, activation, steps", CASES)
def test_the_guides_fit_gives_the_plain_fits_weights(backend, activation, steps):
    x, y = samples(steps)
    plain = untrained(activation, steps)
    plain.fit([x, y])
    want = weights_of(plain)
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        req.set_not_secure()
        req.set_fixed_num_slots(1024)
        profile = m.HeModel.compile(untrained(activation, steps), req)
    said = [str(w.message) for w in caught if w.category is m.CompileWarning]
    if profile is None:
        assert any(t.startswith(f"Couldn't find any feasible HE profile for {backend}: ")
                   for t in said), said
        return
    requirement = profile.get_he_config_requirement()
    assert not requirement.bootstrappable
    got, he = encrypted_fit(profile, activation, steps, x, y)
    bound = 10 * he.get_operation_noise(requirement, True)
    assert np.abs(got - want).max() <= bound, (got, want, bound)
    profile.set_not_secure_mockup()
    simulated, _ = encrypted_fit(profile, activation, steps, x, y)
    assert np.abs(simulated - want).max() <= bound, (simulated, want, bound)
