"""Trees compiled at fewer fractional bits keep the bound that compile states, on every
row and every backend: margin_error_bound follows the noise of the context compile chose,
and where that noise moves a tree by more than its comparisons may, a PrecisionWarning
gives the bound that holds. At 20 fractional bits the margins of a binary model strayed
by up to 0.02 from xgboost's on 148 of 150 rows on SEAL and 150 on lattigo (96 on
OpenFHE, which keeps 28 bits), where margin_error_bound said 2.3e-5, without a word."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "decision_tree", "data")
BACKENDS = [(name, cls) for name, cls in (("SEAL_CKKS", "SealCkksContext"),
                                          ("OpenFHE_CKKS", "OpenFheCkksContext"),
                                          ("Lattigo_CKKS", "LattigoContext"))]
BOUND_SAID = re.compile(r"margin_error_bound \((?P<bound>[0-9.e+-]+)\)")


def fixture(kind, suffix):
    return np.loadtxt(os.path.join(DATA, f"fewer_bits_{kind}{suffix}.csv"), delimiter=",", ndmin=2)


def encrypted_margins(plain, profile, x):
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    return np.asarray(encoder.decrypt_decode_output(outputs)).reshape(len(x), -1)


def toy_requirements(backend):
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    # A toy ring.
    req.set_fixed_num_slots(1024)
    return req


@pytest.mark.parametrize("fractional", [20, 36, "explicit"])
@pytest.mark.parametrize("kind", ["binary", "three_classes"])
@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_every_margin_keeps_the_bound_compile_states(backend, cls, kind, fractional):
    """Asked to keep 20 fractional bits, compile takes a context whose noise moves no tree
    by more than its comparisons may; given the context of 20 bits (28 on OpenFHE, its
    fewest) explicitly, where the noise of the products takes most of them, it says so."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    x, want = fixture(kind, "_x"), fixture(kind, "_expected")
    hp = m.PlainModelHyperParams()
    hp.store_thresholds = True
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(DATA, f"fewer_bits_{kind}.json")])
    req = toy_requirements(backend)
    if fractional == "explicit":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.NorvantaWarning)
            r = m.HeModel.compile(plain, req).get_he_config_requirement()
        r.fractional_part_precision = 28 if backend == "OpenFHE_CKKS" else 20
        req = m.HeRunRequirements()
        req.set_he_context_options([backend])
        req.set_explicit_he_config_requirement(r)
    else:
        req.set_fractional_part_precision(fractional, False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    assert profile is not None
    said = [str(w.message) for w in caught
            if w.category is m.PrecisionWarning and "margin_error_bound" in str(w.message)]
    bound = plain.get_comparison_precision()["margin_error_bound"]
    kept = profile.get_he_config_requirement()
    if fractional != "explicit":
        assert said == []   # the noise moves no tree by more than its comparisons may
    else:
        # The bound that holds is said, with the bits that would keep the trees.
        assert len(said) == 1, said
        assert float(BOUND_SAID.search(said[0])["bound"]) == pytest.approx(bound, rel=1e-5)
        assert f"at {kept.fractional_part_precision} fractional bits leaves a noise of up to" in said[0]
    # The simulator, which adds no noise, keeps the bound of the context it stands for.
    for simulated in (False, True):
        if simulated:
            profile.set_not_secure_mockup()
        got = encrypted_margins(plain, profile, x)
        assert got.shape == want.shape
        # xgboost sums in single precision.
        error = np.abs(got - want) - 1e-6 * (1 + np.abs(want))
        assert np.all(error <= bound), (int(np.sum(error > bound)), error.max(), bound)


@pytest.mark.long("half a minute at 1.3 GB per backend")
@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_a_secure_context_of_more_bits_than_asked_keeps_the_bound(backend, cls):
    """Compile's own choice at a secure ring: asked for 20 fractional bits, SEAL took 8192
    slots at 23 bits of scale, OpenFHE 16384 at 28, where the margins strayed by up to 0.02 (SEAL) and 0.003
    (OpenFHE) on 148 and 147 of 150 rows, beyond the 2.3e-5 stated."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    x, want = fixture("binary", "_x"), fixture("binary", "_expected")
    hp = m.PlainModelHyperParams()
    hp.store_thresholds = True
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(DATA, "fewer_bits_binary.json")])
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    req.set_fractional_part_precision(20, False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.PrecisionWarning)
        profile = m.HeModel.compile(plain, req)
    bound = plain.get_comparison_precision()["margin_error_bound"]
    error = np.abs(encrypted_margins(plain, profile, x) - want) - 1e-6 * (1 + np.abs(want))
    assert np.all(error <= bound), (int(np.sum(error > bound)), error.max(), bound)
