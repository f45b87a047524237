"""The neural-network files that the makers' libraries write, read as the makers compute
them: scikit-learn MLPs converted by skl2onnx, and the files of Keras 3 and Keras 2
(written by the scripts beside the fixtures, in the fixture venv of
tests/fixtures/make_peers_venvs.sh). Plain prediction is compared with the maker's own
outputs, encrypted prediction on the simulator with plain, and nothing is written to
standard error on the way. A file the importers cannot read is refused by a sentence
that names what it holds."""
import os
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator

NN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "nn", "data")
KERAS = os.path.join(NN, "keras")
BATCH = 32


def rows(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


def load(files):
    """A plain network from files, and the warnings its import raised."""
    plain = m.NeuralNetPlain()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain.init_from_files(m.PlainModelHyperParams(), files)
    return plain, [str(w.message) for w in caught]


def predict_encrypted(plain, x):
    """x predicted by plain compiled for batch 32 and encrypted on the simulator."""
    _, he, model = encrypted_on_simulator(plain, batch=BATCH)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    return encoder.decrypt_decode_output(outputs)


def expect_as_maker_and_encrypted(plain, x, expected, tolerance, capfd):
    got = plain.predict([x])[0].reshape(expected.shape)
    assert np.abs(got - expected).max() <= tolerance
    encrypted = predict_encrypted(plain, x).reshape(expected.shape)
    assert np.abs(encrypted - got).max() <= 1e-6
    assert capfd.readouterr().err == ""


# skl2onnx writes each layer as MatMul and an Add of a [1, n] bias, and a regressor's
# output as Reshape [-1, 1].
@pytest.mark.parametrize("name", ["skl2onnx_mlp_regressor", "skl2onnx_mlp_two_layers"])
def test_onnx_files_predict_as_onnxruntime_and_the_same_encrypted(name, capfd):
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    expect_as_maker_and_encrypted(plain, rows(os.path.join(NN, "skl2onnx_mlp_x.csv")), expected,
                                  1e-5, capfd)


@pytest.mark.parametrize("name, refusal", [
    # Two targets reshaped to [-1, 1]: onnxruntime answers [2N, 1], a sample per two rows.
    ("skl2onnx_mlp_two_targets", "Cannot reshape into shape [-1,1]: a sample of its input holds "
                                 "2 values and the entries after the -1 hold 1, so the -1 would "
                                 "merge or split the samples of the batch"),
    ("skl2onnx_mlp_classifier", "currently-unsupported operator type(s): ArgMax, "
                                "ArrayFeatureExtractor, Relu, Softmax"),
])
def test_onnx_files_the_importer_cannot_read_are_refused_by_name(name, refusal):
    with pytest.raises(RuntimeError) as e:
        load([os.path.join(NN, name + ".onnx")])
    assert refusal in str(e.value)

