"""Encrypted data knows what it holds: encode_encrypt marks inputs, predict outputs, a fit's
internals intermediate data, and the mark is saved with the data. Where a model's inputs
have the shape of its outputs (a 1-feature logistic regression, a 3 -> 3 network), the
decryption of outputs refuses the inputs by their mark, naming both; nothing else would."""
import os
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator, logistic_regression

NN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ai", "nn", "data")
INPUTS_REFUSED = ("ModelIoEncoder.{call} was given encrypted inputs (written by "
                  "encode_encrypt), not encrypted outputs (written by predict): pass the data "
                  "set that predict wrote its results into")


def three_to_three():
    plain = m.NeuralNetPlain()
    plain.init_from_files(m.PlainModelHyperParams(), [os.path.join(NN, "three_to_three.onnx")])
    return plain


MODELS = {
    "1-feature logistic regression": (lambda: logistic_regression(1),
                                      lambda: np.linspace(-1, 1, 16).reshape(16, 1)),
    "3 -> 3 network": (three_to_three,
                       lambda: np.loadtxt(os.path.join(NN, "three_to_three_x.csv"),
                                          delimiter=",", ndmin=2)[:16]),
}


@pytest.fixture(params=list(MODELS))
def encrypted(request):
    make, x = MODELS[request.param]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        _, he, model = encrypted_on_simulator(make())
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x()])
    return he, model, encoder, inputs


def test_the_decryption_of_outputs_refuses_inputs_of_the_same_shape(encrypted):
    he, model, encoder, inputs = encrypted
    assert inputs.get_content() == m.EncryptedDataContent.INPUTS
    for call in ("decrypt_decode_output", "decrypt_decode_outputs"):
        with pytest.raises(ValueError) as refused:
            getattr(encoder, call)(inputs)
        assert str(refused.value) == INPUTS_REFUSED.format(call=call)
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    assert outputs.get_content() == m.EncryptedDataContent.OUTPUTS
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        assert encoder.decrypt_decode_output(outputs).shape[0] == 16


def test_predict_refuses_to_append_outputs_to_inputs(encrypted):
    he, model, encoder, inputs = encrypted
    with pytest.raises(ValueError, match=r"\.predict would add encrypted outputs to a data set "
                                         r"of 1 batch of encrypted inputs"):
        model.predict(inputs, inputs)
    assert inputs.get_num_batches() == 1
    assert inputs.get_content() == m.EncryptedDataContent.INPUTS


def test_the_mark_is_saved_and_data_built_by_hand_is_unknown(encrypted, tmp_path):
    he, model, encoder, inputs = encrypted
    path = str(tmp_path / "inputs.bin")
    inputs.save_to_file(path)
    back = m.load_encrypted_data_from_file(he, path)
    assert back.get_content() == m.EncryptedDataContent.INPUTS
    with pytest.raises(ValueError, match="was given encrypted inputs"):
        encoder.decrypt_decode_outputs(back)
    # Batches added by hand carry no mark: they are accepted, as before the mark.
    by_hand = m.EncryptedData(he)
    by_hand.add_batch(inputs.get_batch(0))
    assert by_hand.get_content() == m.EncryptedDataContent.UNKNOWN
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.NorvantaWarning)
        assert len(encoder.decrypt_decode_outputs(by_hand)) == 1
