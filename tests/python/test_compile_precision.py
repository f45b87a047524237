"""The precision asked decides the profile: fewer fractional bits let compile choose a
cheaper context where one holds the model, the encrypted prediction keeps the bits asked,
and a backend that keeps no fewer than some number of bits is asked for those."""
import json
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "nn", "data")
TREES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree", "data")
BACKENDS = [("Lattigo_CKKS", "LattigoContext"), ("SEAL_CKKS", "SealCkksContext"),
            ("OpenFHE_CKKS", "OpenFheCkksContext")]


def mnist():
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(DATA, "mnist_tutorial.onnx")])
    x = np.loadtxt(os.path.join(DATA, "mnist_tutorial_x.csv"), delimiter=",")[:1]
    return plain, x.reshape(1, 1, 28, 28)


def compile_for(plain, backend, fractional=None):
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    req.optimize_for_batch_size(1)
    if fractional is not None:
        req.set_fractional_part_precision(fractional)
    return m.HeModel.compile(plain, req)


def predict_error(plain, profile, x):
    """The largest difference between the encrypted and the plain prediction."""
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    io.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    got = np.ravel(io.decrypt_decode_output(outputs))
    want = np.ravel(plain.predict([x])[0])
    return float(np.max(np.abs(got[:want.size] - want)))


def predict_cost(profile):
    return int(json.loads(profile.to_string())["measures"]["predict_cpu_time"])


def logistic_regression():
    """A logistic regression of 4 random weights: depth 6 with its default sigmoid."""
    hp = m.PlainModelHyperParams()
    hp.number_of_features, hp.init_random_weights = 4, True
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def compile_saying(plain, backend, fractional=None, integer=None, security=None):
    """The profile compiled at batch 16, and what its CompileWarnings said of the context
    chosen for the precision asked."""
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    req.optimize_for_batch_size(16)
    if security == 0:
        req.set_not_secure()
    elif security is not None:
        req.set_security_level(security)
    if fractional is not None:
        req.set_fractional_part_precision(fractional)
    if integer is not None:
        req.set_integer_part_precision(integer)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    said = [str(w.message) for w in caught
            if w.category is m.CompileWarning and "At the precision asked" in str(w.message)]
    return profile, said


def chosen(backend, r, fractional, integer, kept=None):
    """How compile says which context it chose for the precision asked, and, where it kept
    the fractional bits asked, what the values keep."""
    text = (f"At the precision asked, {fractional} fractional and {integer} integer bits (36 "
            f"and 10 unless set), compile chose {backend}'s context of {r.num_slots} slots at "
            f"multiplication depth {r.multiplication_depth}, which keeps "
            f"{r.fractional_part_precision} fractional and {r.integer_part_precision} integer "
            "bits")
    if kept is not None:
        text += (f", where values of magnitude up to 1 keep {kept} of them past the noise of "
                 "its products and rotations (up to ")
    return text


def kept_bits(cls, profile):
    """The fractional bits that values of magnitude up to 1 keep in the profile's context."""
    noise = getattr(m, cls)().get_operation_noise(profile.get_he_config_requirement())
    return int(np.floor(-np.log2(noise)))


def test_fewer_fractional_bits_choose_a_cheaper_profile_that_keeps_them():
    """The default (40 fractional bits at 16384 slots) keeps 21 bits of values of magnitude
    1; asked to keep 16, compile takes lattigo's set of 8192 slots and 34 bits, which keeps
    17. Asked for 26, it took that set too, which keeps 17 of them."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("Lattigo_CKKS is not in the build")
    plain, x = mnist()
    default = compile_for(plain, "Lattigo_CKKS")
    fewer = compile_for(plain, "Lattigo_CKKS", 16)
    d, f = default.get_he_config_requirement(), fewer.get_he_config_requirement()
    # The network's depth fits a ring of half the slots once the values keep 16 bits.
    assert f.num_slots < d.num_slots
    assert predict_cost(fewer) < predict_cost(default)
    assert kept_bits("LattigoContext", fewer) >= 16
    # An output's error is the noise over the scale times what the network does to it:
    # the default run shows the latter, and the cheaper run may lose no more than the
    # bits given up.
    amplification = predict_error(plain, default, x) * 2.0 ** d.fractional_part_precision
    assert 0 < predict_error(plain, fewer, x) <= amplification * 2.0 ** -16


def test_a_backend_that_keeps_more_bits_than_asked_is_asked_for_its_fewest():
    """Values of magnitude 1 keep 6 fractional bits at 26 on OpenFHE at 8192 slots, whose
    primes hold 28 at least."""
    if not hasattr(m, "OpenFheCkksContext"):
        pytest.skip("OpenFHE_CKKS is not in the build")
    plain, _ = mnist()
    with pytest.warns(m.CompileWarning, match="OpenFHE_CKKS offers no context of as few as 26 "
                      "fractional bits, which keep the 6 asked at 8192 slots; compile asks it "
                      "for 28, the fewest it keeps"):
        profile = compile_for(plain, "OpenFHE_CKKS", 6)
    assert profile is not None
    assert profile.get_he_config_requirement().fractional_part_precision >= 28
    assert kept_bits("OpenFheCkksContext", profile) >= 6


@pytest.mark.parametrize("fractional, integer", [(30, None), (None, 12), (None, None)])
def test_compile_says_which_context_the_precision_asked_chose(fractional, integer):
    if not hasattr(m, "LattigoContext"):
        pytest.skip("Lattigo_CKKS is not in the build")
    profile, said = compile_saying(logistic_regression(), "Lattigo_CKKS", fractional, integer)
    if fractional is None and integer is None:
        assert said == []   # the default precision chooses as it always did, without a word
        return
    assert len(said) == 1, said
    assert chosen("Lattigo_CKKS", profile.get_he_config_requirement(), fractional or 36,
                  integer or 10) in said[0]


def default_trees():
    """xgboost's 3 trees read with default settings: comparisons of depth 19."""
    x = np.loadtxt(os.path.join(TREES, "objectives_x.csv"), delimiter=",", ndmin=2)
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(float(lo), float(hi)) for lo, hi in zip(x.min(axis=0), x.max(axis=0))]
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(TREES, "xgboost_binary_logistic.json")])
    return plain


@pytest.mark.parametrize("model", [logistic_regression, default_trees])
@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_fewer_fractional_bits_never_refuse_what_the_default_compiles(backend, cls, model):
    """Down to the fewest compile offers (20), asking less precision compiles what the
    default compiles, at least as precise as asked. SEAL refused 20 bits (and the trees 21)
    as "more than the 41 it allows": its primes are 1 modulo twice the ring degree, and
    20 bits hold too few of them for such chains at any ring the modulus allows."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        assert m.HeModel.compile(model(), req) is not None
        for bits in (20, 21):
            req.set_fractional_part_precision(bits)
            profile = m.HeModel.compile(model(), req)
            assert profile is not None, bits
            assert profile.get_he_config_requirement().fractional_part_precision >= bits


def chain_bits(r):
    """The bits of OpenFHE's modulus chain for a requirement: a first prime of the integer
    and fractional bits, then one of the fractional bits per level."""
    return r.integer_part_precision + r.fractional_part_precision * (r.multiplication_depth + 1)


@pytest.mark.parametrize("security", [0, 192])
def test_openfhe_takes_the_smaller_context_fewer_fractional_bits_allow(security):
    """Asked to keep 12 fractional bits, OpenFHE takes 32 at 512 slots and 33 at 8192,
    which keep 16 and 13. Asked for 28, it took those contexts too, which keep fewer."""
    if not hasattr(m, "OpenFheCkksContext"):
        pytest.skip("OpenFHE_CKKS is not in the build")
    plain = logistic_regression()
    default, _ = compile_saying(plain, "OpenFHE_CKKS", security=security)
    fewer, said = compile_saying(plain, "OpenFHE_CKKS", 12, security=security)
    d, f = default.get_he_config_requirement(), fewer.get_he_config_requirement()
    kept = kept_bits("OpenFheCkksContext", fewer)
    assert len(said) == 1 and said[0].startswith(chosen("OpenFHE_CKKS", f, 12, 10, kept)), said
    assert kept >= 12 and f.fractional_part_precision >= 28
    if security == 192:
        # The depth fits the ring of half the slots once the primes hold 33 bits (7 of 33
        # bits and the special prime in the 305 bits allowed there).
        assert f.num_slots < d.num_slots
        assert chain_bits(f) < chain_bits(d)
        return
    # At level 0 every ring holds the chain: the same toy ring, and a shorter chain with
    # fewer special primes (4 of 60 bits where the default's 41 bits take 5), the
    # context the profile was priced for.
    assert f.num_slots == d.num_slots
    bits = [sum(np.log2(float(q)) for q in m.HeModel.create_context(p).get_modulus_chain())
            for p in (default, fewer)]
    assert bits[1] < bits[0] - 60
    x = np.random.default_rng(5).uniform(-1, 1, (16, 4))
    amplification = predict_error(plain, default, x) * 2.0 ** d.fractional_part_precision
    assert 0 < predict_error(plain, fewer, x) <= amplification * 2.0 ** -f.fractional_part_precision * 4


@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_the_default_search_finds_the_cheapest_context_of_fewer_fractional_bits(backend, cls):
    """Asked to keep 10 fractional bits (28 to 32 bits of scale at 4096 slots), the
    64-32-10 network fits a ring of half the slots, whose cheapest layout halves the first
    dimension, not the largest: the local search climbed to 8192 slots on SEAL and OpenFHE
    (0.33 s against 0.19 s on OpenFHE) where the exhaustive search found 4096."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(DATA, "square_mlp_small.onnx")])
    found = {}
    for exhaustive in (False, True):
        req = m.HeRunRequirements()
        req.set_he_context_options([backend])
        req.optimize_for_batch_size(16)
        req.set_fractional_part_precision(10)
        req.set_exhaustive_search(exhaustive)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.NorvantaWarning)
            profile = m.HeModel.compile(plain, req)
        found[exhaustive] = (predict_cost(profile), profile.get_he_config_requirement().num_slots)
    assert found[False] == found[True]
    assert found[True][1] == 4096


FEWER_KEPT = re.compile(r"(?P<backend>\w+)'s context of (?P<slots>\d+) slots keeps (?P<frac>\d+) "
                        r"fractional bits, of which the noise of a product or rotation, up to "
                        r"(?P<noise>[0-9.e+-]+), takes about \d+: values of magnitude up to 1 keep "
                        r"about (?P<kept>\d+) fractional bits, fewer than the (?P<asked>\d+) asked")


@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_outputs_kept_to_fewer_bits_than_asked_are_said(backend, cls):
    """The fractional bits are the scale: the noise of each product and rotation takes
    some of them. Asked to keep 28, compile takes a context that keeps them, or, where none
    of the backend's holds the 64-32-10 network, says what its context keeps in a
    PrecisionWarning; at the default precision nothing. At 28 bits of scale its outputs
    erred by 1e-4 to 8e-3 on the digits, where compile said nothing."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(DATA, "square_mlp_small.onnx")])
    x = np.loadtxt(os.path.join(DATA, "square_mlp_digits_x.csv"), delimiter=",")
    for fractional in (None, 28):
        req = m.HeRunRequirements()
        req.set_he_context_options([backend])
        req.optimize_for_batch_size(16)
        if fractional is not None:
            req.set_fractional_part_precision(fractional)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            profile = m.HeModel.compile(plain, req)
        said = [FEWER_KEPT.search(str(w.message)) for w in caught if w.category is m.PrecisionWarning]
        said = [s for s in said if s]
        kept = kept_bits(cls, profile)
        if fractional is None or kept >= fractional:
            assert said == []
            continue
        assert len(said) == 1
        r = profile.get_he_config_requirement()
        noise = getattr(m, cls)().get_operation_noise(r)
        assert said[0]["backend"] == backend and int(said[0]["slots"]) == r.num_slots
        assert int(said[0]["frac"]) == r.fractional_part_precision
        assert float(said[0]["noise"]) == pytest.approx(noise, rel=1e-5)
        assert int(said[0]["kept"]) == kept < 28
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    io.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    err = np.abs(np.asarray(io.decrypt_decode_output(outputs)) - plain.predict([x])[0]).max()
    # What was said holds: the outputs keep about as many bits as the values (the digits'
    # pixels reach 16, and the layers amplify the noise a few bits more).
    assert err < 2.0 ** -(kept - 8)
