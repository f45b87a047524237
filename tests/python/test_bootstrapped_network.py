"""A CIFAR-shaped network deeper than a bootstrappable parameter set holds (the ONNX file
that tests/ai/nn/data/make_cifar_shaped_net.py writes), compiled from Python with
automatic bootstrapping on an explicit requirement that leaves the bootstrap
configuration to the backend, and run encrypted on the context made from the profile:
its argmax is onnxruntime's and every logit is within 1% of the largest."""
import json
import os

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPO, "tests", "ai", "nn", "data")


def rows(name):
    return np.loadtxt(os.path.join(DATA, name), delimiter=",", ndmin=2)


def bootstrapping(req, config):
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    req.bootstrap_config = config
    return req


# (option, its class, requirement, measures file); the mark's peak memory in GB as
# measured by bench/bench_bootstrapped_network. The configuration is missing, or leaves
# both chain indexes at -1. SEAL and OpenFHE bootstrap on insecure rings of 512 slots,
# where their stored measures price a bootstrap: 23 s at 1.0 GB and 20 s at 0.4 GB
# (at 8192 slots the measures hold no bootstrap; SEAL's took 7 GB). Lattigo bootstraps on
# its insecure set for tests of 2048 slots, the chain of its secure set of 16384 (27 s at
# 0.8 GB); the secure set runs with the long tests.
BACKENDS = [
    pytest.param("Lattigo_CKKS", "LattigoContext",
                 lambda: bootstrapping(m.HeConfigRequirement.insecure(2048, 10, 31, 20), None),
                 "lattigo.json", id="lattigo"),
    pytest.param("Lattigo_CKKS", "LattigoContext",
                 lambda: bootstrapping(m.HeConfigRequirement(16384, 10, 31, 20, 128), None),
                 "lattigo.json", id="lattigo-secure",
                 marks=[pytest.mark.heavy(gb=15.5),
                        pytest.mark.long("five minutes at 15.5 GB")]),
    pytest.param("SEAL_CKKS", "SealCkksContext",
                 lambda: bootstrapping(m.HeConfigRequirement.insecure(512, 30, 50, 8),
                                       m.BootstrapConfig()),
                 "seal.json", id="seal"),
    pytest.param("OpenFHE_CKKS", "OpenFheCkksContext",
                 lambda: bootstrapping(m.HeConfigRequirement.insecure(512, 30, 50, 8),
                                       m.BootstrapConfig()),
                 "openfhe-ckks.json", id="openfhe"),
]


def prices_bootstraps(measures, slots):
    """Whether the stored measures hold the time of a bootstrap and the size of a
    bootstrappable context at the slot count: the search prices every candidate by them."""
    resources = os.environ.get("NORVANTA_RESOURCES_DIR", os.path.join(REPO, "resources"))
    with open(os.path.join(resources, "optimizer", measures)) as f:
        keys = json.load(f)
    return all(any(k.startswith(f"{kind}.{slots}.") for k in keys)
               for kind in ("time.bootstrap", "size.contextBs"))


@pytest.mark.parametrize("option, cls, make_req, measures", BACKENDS)
def test_a_network_deeper_than_the_chain_bootstraps_and_agrees_with_onnxruntime(
        option, cls, make_req, measures):
    if not hasattr(m, cls):
        pytest.skip(f"the build has no {cls}")
    req = make_req()
    # Measured by bench/write_*_measures.sh; without them compile finds no profile.
    assert prices_bootstraps(measures, req.num_slots), (
        f"{option}'s stored measures hold no bootstrap time or bootstrappable context size at "
        f"{req.num_slots} slots")
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(DATA, "cifar_shaped.onnx")])
    run_req = m.HeRunRequirements()
    run_req.set_he_context_options([option])
    run_req.set_explicit_he_config_requirement(req)
    profile = m.HeModel.compile(plain, run_req)
    assert profile is not None
    assert profile.get_he_config_requirement().automatic_bootstrapping

    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = model.create_model_io_encoder()
    x = rows("cifar_shaped_x.csv").reshape(-1, 3, 32, 32)
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = enc.decrypt_decode_output(outputs)

    expected = rows("cifar_shaped_expected.csv")
    assert got.shape == expected.shape
    assert np.array_equal(got.argmax(axis=1), expected.argmax(axis=1))
    largest = np.abs(expected).max(axis=1, keepdims=True)
    assert np.all(np.abs(got - expected) <= 0.01 * largest), np.abs(got - expected).max()


def test_a_requirement_the_backend_cannot_bootstrap_is_refused_by_sentence():
    if not hasattr(m, "SealCkksContext"):
        pytest.skip("the build has no SealCkksContext")
    run_req = m.HeRunRequirements()
    run_req.set_he_context_options(["SEAL_CKKS"])
    with pytest.raises(RuntimeError, match="^SEAL_CKKS cannot bootstrap with 16384 slots at "
                                           "depth 12 and security level 128: a bootstrap needs"):
        run_req.set_explicit_he_config_requirement(
            bootstrapping(m.HeConfigRequirement(16384, 12, 40, 4, 128), None))


def test_not_secure_run_requirements_reach_the_insecure_bootstrapping_set():
    """A fit too deep for any chain, compiled with set_not_secure(): compile takes lattigo's
    insecure bootstrapping set for tests, and the profile's print says it is insecure."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("the build has no LattigoContext")
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 30
    hp.init_random_weights = True
    hp.logistic_regression_activation = m.LRActivation.SIGMOID_POLY_9
    hp.trainable = True
    hp.fit_hyper_params.learning_rate = 0.5
    hp.fit_hyper_params.number_of_epochs = 5       # four steps fit the deepest chain
    hp.fit_hyper_params.fit_batch_size = 64
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    run_req = m.HeRunRequirements()
    run_req.set_he_context_options(["Lattigo_CKKS"])
    with pytest.warns(m.SecurityWarning):
        run_req.set_not_secure()
    # The bootstrapping sets keep 31 fractional bits.
    run_req.set_fractional_part_precision(30, True)
    profile = m.HeModel.compile(plain, run_req)
    assert profile is not None
    req = profile.get_he_config_requirement()
    assert req.bootstrappable and req.automatic_bootstrapping
    assert (req.security_level, req.num_slots, req.multiplication_depth) == (0, 2048, 15)
    assert "Security level: 0 (insecure)" in repr(profile).splitlines()
