"""Networks compiled with automatic bootstrapping on lattigo's bootstrappable preset, with
and without a sample batch's value ranges recorded on the plain network
(tests/ai/nn/data/make_square_activation_nets.py writes the networks and onnxruntime's
outputs): a 64-32-32-32-10 perceptron on digits with three squares, whose values grow to
hundreds and its logits to hundreds of thousands, and a deeper one scaled by its maker.
Compiling makes no key; the encrypted runs on lattigo take its insecure set for tests, and
its secure set with the long tests."""
import os
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(REPO, "tests", "ai", "nn", "data")


def rows(name):
    return np.loadtxt(os.path.join(DATA, name), delimiter=",", ndmin=2)


DIGITS = rows("square_mlp_digits_x.csv")


def plain_of(name, ranges):
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(DATA, name + ".onnx")])
    if ranges:
        plain.record_value_ranges([DIGITS])
    return plain


def compile_bootstrapping(plain, secure=True):
    """The profile on lattigo's bootstrappable chain of 15 levels bootstrapping
    automatically, for a batch of 16, and the precision warnings compile gave: on its
    secure set of 16384 slots, or its insecure set for tests of 2048."""
    req = (m.HeConfigRequirement(16384, 10, 31, 20, 128) if secure
           else m.HeConfigRequirement.insecure(2048, 10, 31, 20))
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    run_req = m.HeRunRequirements()
    run_req.set_he_context_options(["Lattigo_CKKS"])
    run_req.set_explicit_he_config_requirement(req)
    run_req.optimize_for_batch_size(16)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, run_req)
    assert profile is not None
    return profile, [str(w.message) for w in caught if issubclass(w.category, m.PrecisionWarning)]


def predict(plain, profile):
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [DIGITS])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    return enc.decrypt_decode_output(outputs)


needs_lattigo = pytest.mark.skipif(not hasattr(m, "LattigoContext"),
                                   reason="the build has no LattigoContext")


@needs_lattigo
def test_recorded_ranges_check_the_bootstrapped_values_and_state_a_precision():
    plain = plain_of("square_mlp_digits", ranges=False)
    assert plain.get_value_ranges() == []
    unchecked, said = compile_bootstrapping(plain)
    assert unchecked.get_bootstrap_range_status() == "unchecked"
    assert unchecked.get_precision_bound() is None
    assert any("not checked against the range Lattigo_CKKS's bootstrap keeps" in s for s in said)

    plain.record_value_ranges([DIGITS])
    ranges = plain.get_value_ranges()
    logits = np.abs(rows("square_mlp_digits_expected.csv")).max()
    assert any(r == pytest.approx(logits, rel=1e-5) for r in ranges)
    assert max(ranges) > 1000   # the last square's values
    checked, said = compile_bootstrapping(plain)
    assert said == []
    assert checked.get_bootstrap_range_status() == "checked"
    assert 0 < checked.get_precision_bound() < 0.01 * logits

    # The scaled network, run on the simulator, computes what onnxruntime does.
    checked.set_not_secure_mockup()
    expected = rows("square_mlp_digits_expected.csv")
    got = predict(plain, checked)[:len(expected)]
    assert np.abs(got - expected).max() <= 1e-6 * np.abs(expected).max()

    plain.clear_value_ranges()
    assert compile_bootstrapping(plain)[0].get_bootstrap_range_status() == "unchecked"


@needs_lattigo
def test_asked_for_compile_gives_the_profile_without_bootstrapping_where_one_fits():
    plain = plain_of("square_after_gemm", ranges=False)
    run_req = m.HeRunRequirements()
    run_req.set_he_context_options(["Lattigo_CKKS"])
    run_req.set_prefer_non_bootstrapping(True)
    profile = m.HeModel.compile(plain, run_req)
    assert profile is not None
    assert not profile.get_he_config_requirement().bootstrappable
    assert profile.get_bootstrap_range_status() == "no bootstrapping"


# The networks on lattigo: without ranges their logits come back wrong (bootstrapped
# values in the hundreds wrap); with them, within 1% of onnxruntime's largest logit and
# within the stated precision. The deeper network bootstraps more often to the same end.
# On the insecure set for tests in the test command; on the secure set, with the long
# tests: the shallower one peaked at 8.6 GB in about 100 s (bench measurements alone),
# the deeper one takes four to five minutes.
SECURE = [pytest.mark.heavy(gb=9), pytest.mark.long("two to five minutes at 9 GB")]


@needs_lattigo
@pytest.mark.parametrize("name, secure", [
    pytest.param("square_mlp_digits", False, id="square_mlp_digits"),
    pytest.param("square_mlp_deep", False, id="square_mlp_deep"),
    pytest.param("square_mlp_digits", True, id="square_mlp_digits-secure", marks=SECURE),
    pytest.param("square_mlp_deep", True, id="square_mlp_deep-secure", marks=SECURE)])
def test_a_bootstrapped_network_is_within_its_stated_precision_on_lattigo(name, secure):
    plain = plain_of(name, ranges=True)
    profile, _ = compile_bootstrapping(plain, secure)
    bound = profile.get_precision_bound()
    assert bound is not None
    expected = rows(name + "_expected.csv")
    got = predict(plain, profile)[:len(expected)]
    err = np.abs(got - expected).max()
    largest = np.abs(expected).max()
    assert np.array_equal(got.argmax(axis=1), expected.argmax(axis=1))
    assert err <= 0.01 * largest, (err, largest)
    assert err <= bound, (err, bound)
