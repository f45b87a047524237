"""The fractional bits asked are kept: a precision set below or above the default asks that
values keep that many fractional bits past the noise of the ring's products and rotations,
and compile takes a context whose values keep them, or, where no context of the backend
that holds the model does, says so in a PrecisionWarning. The default asks nothing more,
left unset or written out.

The network of tests/ai/nn/data/small_conv_classifier.onnx (Conv 3x3 on 6x6x2, square,
AveragePool, Gemm 12->8, square, Gemm 8->3; outputs to 5.8), asked for 18 fractional bits
at batch 64, took SEAL's context of 4096 slots at 22 fractional bits, whose noise takes all
of them: its 64 rows came back off by up to 6.0."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "nn", "data")
BACKENDS = [("SEAL_CKKS", "SealCkksContext"), ("OpenFHE_CKKS", "OpenFheCkksContext"),
            ("Lattigo_CKKS", "LattigoContext")]
FEWER = re.compile(r"values of magnitude up to 1 keep (about (?P<kept>\d+)|none of their) "
                   r"fractional bits, fewer than the (?P<asked>\d+) asked")


def network():
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(),
                          [os.path.join(DATA, "small_conv_classifier.onnx")])
    x = np.loadtxt(os.path.join(DATA, "small_conv_classifier_x.csv"), delimiter=",")
    want = np.loadtxt(os.path.join(DATA, "small_conv_classifier_expected.csv"), delimiter=",")
    x = x.reshape(-1, 2, 6, 6)
    # The rows it predicts, recorded: compile takes the integer bits that hold them.
    plain.record_value_ranges([x])
    return plain, x, want


def compile_caught(plain, backend, fractional, toy=True, batch=16, raise_bits=True):
    """The profile compiled for batch (on a toy ring with toy), and the PrecisionWarnings.
    With raise_bits false, compile takes no more fractional bits than keep those asked."""
    req = m.HeRunRequirements()
    req.set_he_context_options([backend])
    req.optimize_for_batch_size(batch)
    if toy:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.SecurityWarning)
            req.set_not_secure()
    if fractional is not None:
        req.set_fractional_part_precision(fractional, raise_bits)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    return profile, [str(w.message) for w in caught if w.category is m.PrecisionWarning]


def kept_bits(cls, profile):
    """The fractional bits that values of magnitude up to 1 keep in the profile's context."""
    noise = getattr(m, cls)().get_operation_noise(profile.get_he_config_requirement())
    return int(np.floor(-np.log2(noise)))


def predict(plain, profile, x):
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
    io.encode_encrypt(inputs, [x])
    model.predict(outputs, inputs)
    return np.asarray(io.decrypt_decode_output(outputs)).reshape(len(x), -1)


@pytest.mark.parametrize("fractional", [18, 20])
@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_every_row_keeps_the_fractional_bits_asked(backend, cls, fractional):
    """Optimised for 64 samples at a secure ring, SEAL took 4096 slots at 22 fractional bits,
    which keep none; at a toy ring, asked for 18 fractional bits and no more, compile took 18
    on SEAL and lattigo (which keep 1 and 5) and 32 on OpenFHE (16), and every row came back
    off, by up to 2.9, 0.11 and 3.2e-5."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    plain, x, want = network()
    profile, said = compile_caught(plain, backend, fractional, toy=False, batch=64)
    assert profile is not None and said == []
    assert kept_bits(cls, profile) >= fractional
    # At a toy ring, where compile raises the bits at no cost to 50 unless told not to: the
    # fewest bits that keep those asked.
    profile, said = compile_caught(plain, backend, fractional, raise_bits=False)
    assert profile is not None and said == []
    assert kept_bits(cls, profile) >= fractional
    # Every row on the backend, and on the simulator that stands for it: values of magnitude
    # up to 1 keep the bits asked, and this network's outputs, within 8 (5.8), at most three
    # bits fewer (its layers amplify the noise 1.2 to 4.2 times).
    bound = 2.0 ** (3 - fractional)
    for simulated in (False, True):
        if simulated:
            profile.set_not_secure_mockup()
        error = np.abs(predict(plain, profile, x) - want)
        assert error.max() <= bound, (simulated, error.max(), int(np.sum(error.max(axis=1) > bound)))


@pytest.mark.parametrize("backend, cls", BACKENDS, ids=[b for b, _ in BACKENDS])
def test_precision_warnings_come_where_the_bits_asked_are_not_kept(backend, cls):
    """Over a table of precisions at a secure ring and a toy one, for a logistic regression of
    4 features: a warning of the bits kept comes exactly where the profile keeps fewer than
    were asked, and the default asks nothing whether it is left unset or written out (36
    written out was warned of on every profile, unset on none, with the same context and
    noise)."""
    if not hasattr(m, cls):
        pytest.skip(f"{backend} is not in the build")
    plain = logistic_regression()
    for toy in (True, False):
        said = {}
        for fractional in (None, 36, 18, 28, 40):
            profile, warned = compile_caught(plain, backend, fractional, toy)
            assert profile is not None, (toy, fractional)
            fewer = [FEWER.search(w) for w in warned if FEWER.search(w)]
            said[fractional] = (profile.get_he_config_requirement().fractional_part_precision,
                                warned)
            kept = kept_bits(cls, profile)
            if fractional in (None, 36):
                assert fewer == [], (toy, fractional, warned)
                continue
            assert len(fewer) == (1 if kept < fractional else 0), (toy, fractional, kept, warned)
            if fewer:
                assert int(fewer[0]["asked"]) == fractional
                assert int(fewer[0]["kept"] or 0) == max(kept, 0)
                assert f"No context of {backend} that holds this model keeps them" in warned[0]
        assert said[None] == said[36], toy
