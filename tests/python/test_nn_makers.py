"""The neural-network files that the makers' libraries write, read as the makers compute
them: scikit-learn MLPs converted by skl2onnx, and the files of Keras 3 and Keras 2
(written by the scripts beside the fixtures, in the fixture venv of
tests/fixtures/make_peers_venvs.sh). Plain prediction is compared with the maker's own
outputs, encrypted prediction on the simulator with plain, and nothing is written to
standard error on the way. A file the importers cannot read is refused by a sentence
that names what it holds."""
import os
import re
import warnings

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import encrypted_on_simulator, requirements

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


# Convolutions of 2 groups (two channels and three filters a group), of 3 groups of one
# filter, and of 3 groups of one channel and two filters, in one network written with
# the onnx helper API.
def test_grouped_convolutions_predict_as_onnxruntime_and_the_same_encrypted(capfd):
    plain, _ = load([os.path.join(NN, "grouped_conv.onnx")])
    expected = rows(os.path.join(NN, "grouped_conv_expected.csv"))
    x = rows(os.path.join(NN, "grouped_conv_x.csv")).reshape(-1, 4, 6, 6)
    expect_as_maker_and_encrypted(plain, x, expected, 1e-5, capfd)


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


# The files of each Keras that users save: (architecture, weights) beside net.
KERAS_FILES = [
    pytest.param("k2.json", "k2.h5", id="keras2-save_weights"),
    pytest.param("k3.json", "k2.h5", id="keras3-json-keras2-weights"),
    pytest.param("k2.json", "k2_model.h5", id="keras2-save"),
    pytest.param("k3.json", "k3.weights.h5", id="keras3-save_weights"),
    pytest.param("k3.json", "k3_legacy.h5", id="keras3-save-h5"),
]
# Both networks replace a ReLU by its polynomial, which holds within 0.03 on the
# inputs the fixture chose (every ReLU input in [-8, 8]).
KERAS_TOLERANCE = 0.03
# net: the shape of its inputs, whether it has a ReLU (replaced by a polynomial).
KERAS_NETS = {
    "dense": ((-1, 64), True),
    "cnn": ((-1, 8, 8, 1), True),
    "kinds_cnn": ((-1, 8, 8, 2), False),
    "kinds_dense": ((-1, 6), True),
}


def keras_net(net, architecture, weights):
    plain, warned = load([os.path.join(KERAS, f"{net}_{weights}"),
                          os.path.join(KERAS, f"{net}_{architecture}")])
    shape, relu = KERAS_NETS[net]
    assert any("the activation relu is replaced by" in w for w in warned) == relu, warned
    return plain, rows(os.path.join(KERAS, net + "_x.csv")).reshape(shape)


@pytest.mark.parametrize("net", ["dense", "cnn"])
@pytest.mark.parametrize("architecture, weights", KERAS_FILES)
def test_keras_files_predict_as_keras(net, architecture, weights):
    plain, x = keras_net(net, architecture, weights)
    expected = rows(os.path.join(KERAS, net + "_expected.csv"))[:, :10]
    got = plain.predict([x])[0]
    assert np.abs(got - expected).max() <= KERAS_TOLERANCE
    assert np.array_equal(got.argmax(axis=1), expected.argmax(axis=1))
    # Every file holds the same weights: the same network to the last bit.
    reference, _ = keras_net(net, "k2.json", "k2.h5")
    assert np.array_equal(got, reference.predict([x])[0])


# Every layer kind and setting that the importer reads, in networks of random weights
# (make_keras_nets.py: Conv2D "same" without bias, DepthwiseConv2D, Conv2D of groups,
# BatchNormalization without beta, gamma or both, average pooling, Add, Concatenate,
# the user's own activation layers and functions, an Activation layer of relu), from
# every file kind: kinds_cnn as Keras computes in single precision (outputs up to 2.5e3),
# kinds_dense within the error of the polynomial that replaces its last layer, a ReLU
# (0.016 on [-8, 8]).
@pytest.mark.parametrize("net, tolerance", [("kinds_cnn", 1e-6), ("kinds_dense", 0.016)])
@pytest.mark.parametrize("architecture, weights", KERAS_FILES)
def test_every_layer_kind_predicts_as_keras(net, tolerance, architecture, weights):
    plain, x = keras_net(net, architecture, weights)
    expected = rows(os.path.join(KERAS, net + "_expected.csv"))
    got = plain.predict([x])[0]
    assert np.abs(got - expected).max() <= tolerance * max(1, np.abs(expected).max())


@pytest.mark.parametrize("net", list(KERAS_NETS))
def test_keras_3_files_predict_the_same_encrypted(net, capfd):
    plain, x = keras_net(net, "k3.json", "k3.weights.h5")
    got = plain.predict([x])[0]
    assert np.abs(predict_encrypted(plain, x) - got).max() <= 1e-6
    assert capfd.readouterr().err == ""


# A Sequential network without an Input layer as fit() builds it, which writes its batch
# size (16) into the input shape, with an Activation("linear"), a Conv2D of 2 groups and
# an output Activation("softmax"), in each Keras trained by its own: read with a batch of
# any size, the softmax left out with a warning, the logits' softmax is Keras's
# prediction (single precision), and encrypted on the simulator the logits are plain's.
@pytest.mark.parametrize("keras, weights", [("k3", "k3.weights.h5"), ("k2", "k2.h5")])
def test_a_sequential_network_built_by_fit_predicts_as_keras(keras, weights, capfd):
    plain, warned = load([os.path.join(KERAS, f"fit_sequential_{weights}"),
                          os.path.join(KERAS, f"fit_sequential_{keras}.json")])
    assert warned == ["Keras layer probabilities: the activation softmax is left out; the network "
                      "outputs its logits, whose largest entry is the same"]
    x = rows(os.path.join(KERAS, "fit_sequential_x.csv")).reshape(-1, 8, 8, 1)
    expected = rows(os.path.join(KERAS, f"fit_sequential_{keras}_expected.csv"))
    logits = plain.predict([x])[0]
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    assert np.abs(shifted / shifted.sum(axis=1, keepdims=True) - expected).max() <= 1e-5
    assert np.array_equal(logits.argmax(axis=1), expected.argmax(axis=1))
    assert np.abs(predict_encrypted(plain, x) - logits).max() <= 1e-6
    assert capfd.readouterr().err == ""


# Keras 3's default model.save("x.keras"), a zip archive, is refused by its name.
@pytest.mark.parametrize("files, refusal", [
    (["dense.keras"], "dense.keras is a Keras 3 archive (.keras, a zip file), which is not "
                      "read; give the weights as Keras writes them with "
                      "model.save_weights(\"model.weights.h5\") and the architecture as "
                      "model.to_json() writes it"),
    (["dense.keras", "dense_k3.json"], "dense.keras is a Keras 3 archive"),
    # Weights of another network: what each layout holds is named.
    (["dense_k3.weights.h5", "cnn_k3.json"],
     "The weight file, Keras 3's save_weights, has no group layers/conv2d/vars, where Keras "
     "keeps the variables of the Conv2D layer conv1 (number 1 of its class in the model); "
     "layers holds dense, dense_1"),
    (["dense_k3_legacy.h5", "cnn_k3.json"],
     "The weight file, a whole model saved to .h5, has no group model_weights/conv1 for layer "
     "conv1; model_weights holds dense1, dense2, top_level_model_weights"),
    (["dense_k2.h5", "cnn_k2.json"],
     "The weight file has no group conv1/conv1 for layer conv1 in the layout of Keras 2's "
     "save_weights, nor the groups of the other layouts Keras writes (model_weights for a whole "
     "model saved to .h5; layers and vars for Keras 3's save_weights); its top level holds "
     "dense1, dense2, top_level_model_weights"),
])
def test_keras_files_the_importer_cannot_read_are_refused_by_name(files, refusal):
    with pytest.raises(RuntimeError) as e:
        load([os.path.join(KERAS, f) for f in files])
    assert refusal in str(e.value)


# Settings that Keras computes otherwise than the importer would, refused by name from
# the architecture of either Keras.
@pytest.mark.parametrize("keras", ["k3", "k2"])
@pytest.mark.parametrize("net, refusal", [
    ("refused_dilated", "Keras layer dilated has the dilation_rate [2,2]: a dilated convolution is not "
                        "read, only dilation_rate [1, 1]"),
    ("refused_depth_multiplier", "Keras layer depthwise has the depth_multiplier 2: a DepthwiseConv2D "
                                 "layer is read with one filter a channel, depth_multiplier 1"),
    ("refused_shared", "Keras layer twice is called 2 times (a shared layer), which is not read: each "
                       "layer is read with one call; give each call a layer of its own"),
    ("refused_activation", "Keras layer act is an Activation of tanh, which has no polynomial form here; "
                           "an Activation layer is read for square, relu (approximated), linear and "
                           "softmax (on the output, left out)"),
    ("refused_pool_padded", "Keras layer pool (AveragePooling2D, padding \"same\") pads its input: rows 1 "
                            "above and 1 below, columns 1 left and 1 right; Keras averages a window that "
                            "overlaps the padding over its cells inside the image, while this pooling "
                            "divides every window by its size, 9"),
    # Layer classes not read, refused by layer before the input shape a Conv1D implies.
    ("refused_conv1d", "operator type that is currently not supported: Conv1D, Keras layer conv "
                       "(the layer classes read are InputLayer, Dense, Conv2D"),
    ("refused_max_pooling", "currently not supported: MaxPooling2D, Keras layer pool (the layer "
                            "classes read are"),
])
def test_keras_settings_computed_otherwise_are_refused_by_name(keras, net, refusal):
    hp = m.PlainModelHyperParams()
    hp.init_random_weights = True
    with pytest.raises(RuntimeError) as e:
        m.NeuralNetPlain().init_from_files(hp, [os.path.join(KERAS, f"{net}_{keras}.json")])
    assert refusal in str(e.value)


# The graph tf2onnx writes for a Keras Conv2D over 1-channel images starts with a Reshape
# of the NHWC input [N, 8, 8, 1] into [-1, 1, 8, 8], which moves no value; a Reshape of two
# channels moves values between channels and positions, and is computed as plain computes
# it. A Conv2D followed by Flatten ends in a Transpose back to channels-last and a Reshape
# [-1, 108] before the dense layer (Gemm, or MatMul and Add as tf2onnx writes it), with
# and without biases. make_layout_nets.py writes them all, with onnxruntime's outputs.
LAYOUT_NETS = [
    ("nhwc_reshape_conv", "nhwc_x", (8, 8, 1)),
    ("nhwc_reshape_two_channels", "nhwc2_x", (4, 4, 2)),
    ("channels_last_flatten_1", "channels_last_1_x", (8, 8, 1)),
    ("channels_last_flatten_3", "channels_last_3_x", (8, 8, 3)),
    ("channels_last_flatten_matmul", "channels_last_3_x", (8, 8, 3)),
]


@pytest.mark.parametrize("name, x_name, shape", LAYOUT_NETS)
def test_the_layout_changes_tf2onnx_writes_predict_as_onnxruntime_encrypted(
        name, x_name, shape, capfd):
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, x_name + ".csv")).reshape((-1,) + shape)
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    got = plain.predict([x])[0].reshape(expected.shape)
    assert np.abs(got - expected).max() <= 1e-5
    encrypted = predict_encrypted(plain, x).reshape(expected.shape)
    assert np.abs(encrypted - got).max() <= 1e-3
    assert capfd.readouterr().err == ""


# The makers' default exports leave the batch symbolic and compute the Flatten's target
# from it (Shape -> Gather -> Cast -> Slice -> Concat -> Cast -> Reshape after the
# Transpose back to channels-last): tf2onnx's from_function at a None batch and Keras's
# own model.export, of Conv2D over 1 and 3 channels, with and without pooling, then a
# Dense layer (MatMul) with and without bias. make_symbolic_batch_nets.py writes them, with
# onnxruntime's outputs.
SYMBOLIC_BATCH_NETS = [("conv_1", 1), ("conv_3_no_bias", 3), ("pool_3", 3), ("pool_1_no_bias", 1)]


@pytest.mark.parametrize("exporter", ["tf2onnx", "keras_export"])
@pytest.mark.parametrize("net, channels", SYMBOLIC_BATCH_NETS)
def test_the_default_exports_at_a_symbolic_batch_predict_as_onnxruntime_encrypted(
        exporter, net, channels, capfd):
    name = f"{exporter}_{net}"
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, f"symbolic_batch_x{channels}.csv")).reshape(-1, 6, 6, channels)
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    expect_as_maker_and_encrypted(plain, x, expected, 1e-5, capfd)


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="the build has no LattigoContext")
@pytest.mark.parametrize("name, x_name, shape", LAYOUT_NETS[2:] + [
    ("keras_export_pool_3", "symbolic_batch_x3", (6, 6, 3))])
def test_a_channels_last_flatten_predicts_for_real_on_lattigo(name, x_name, shape):
    """On lattigo's smallest ring, without security (they compute the same), 16 samples
    come out within 1e-3 of the largest plain output: the dense layer's weights follow the
    features as the encrypted layers hold them."""
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, x_name + ".csv")).reshape((-1,) + shape)[:16]
    expected = plain.predict([x])[0]
    req = requirements(batch=16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    req.set_fixed_num_slots(512)
    profile = m.HeModel.compile(plain, req)
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    got = np.asarray(encoder.decrypt_decode_output(outputs)).reshape(expected.shape)
    assert np.abs(got - expected).max() <= 1e-3 * np.abs(expected).max()


@pytest.mark.parametrize("name, x_name, shape, refusal", [
    # [N, 4] reshaped to [-1, 1, 4] raises the order of a tensor whose packing has no
    # dimension for it.
    ("raised_order", "raised_order_x", (4,),
     r"The reshape graph\.node\[1\] \(Reshape\) of \[-1 \(batch\), 4\] into "
     r"\[-1 \(batch\), 1, 4\] "),
    # A convolution's output back in channels-last order reshaped to [-1, 12, 9], which
    # no dense layer reads: its interleaved tiles cannot hold the rows.
    ("channels_last_reshape_out", "channels_last_3_x", (8, 8, 3),
     r"The reshape rows of \[-1 \(batch\), 6, 6, 3\] into \[-1 \(batch\), 12, 9\] "),
    # [N, 12] reshaped to [-1, 3, 4] and flattened back: the Reshape raises the order, and
    # the Flatten of the 3-D tensor is the Reshape into [-1, 12] that ONNX defines.
    ("flatten_of_reshape", "flatten_x", (12,),
     r"The reshape graph\.node\[0\] \(Reshape\) of \[-1 \(batch\), 12\] into "
     r"\[-1 \(batch\), 3, 4\] "),
])
def test_a_reshape_the_packing_cannot_follow_is_refused_by_name_and_shapes(
        name, x_name, shape, refusal):
    """Compile's dry run refuses it, naming the node and both shapes, never the packing's
    own terms; the plain network computes it as onnxruntime does."""
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, x_name + ".csv")).reshape((-1,) + shape)
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    assert np.abs(plain.predict([x])[0].reshape(expected.shape) - expected).max() <= 1e-5
    with pytest.raises(RuntimeError) as refused:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", m.NorvantaWarning)
            predict_encrypted(plain, x)
    text = str(refused.value)
    assert re.search(refusal + "cannot be computed under encryption", text), text
    for word in ("mapping", "plainToPacked", "packedOrder", "Assertion", "dim ["):
        assert word not in text, (word, text)


# Forms of Flatten that the onnx helper writes with unnamed nodes (make_flatten_nets.py):
# Keras 3's symbolic-batch Flatten without a Gather (Shape of the channels-last tensor ->
# Cast -> Slice -> Concat -> Cast -> Reshape), and the Flatten of a 3-D MatMul's output.
@pytest.mark.parametrize("name, x_name, shape", [
    ("symbolic_flatten_no_gather", "symbolic_batch_x3", (6, 6, 3)),
    ("flatten_of_matmul", "flatten_x", (3, 4)),
])
def test_other_forms_of_flatten_predict_as_onnxruntime_and_the_same_encrypted(
        name, x_name, shape, capfd):
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, x_name + ".csv")).reshape((-1,) + shape)
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    expect_as_maker_and_encrypted(plain, x, expected, 1e-5, capfd)


# Convolutions whose pads let windows reach into the padding past the image, at strides
# 1 to 3 (make_padded_conv_nets.py: name, channels, side); 16 samples, half the batch
# that compile saw.
@pytest.mark.parametrize("name, channels, side", [
    ("padded_conv_stride_3", 2, 6),
    ("padded_conv_stride_3_wide", 1, 5),
    ("padded_conv_asymmetric", 1, 9),
    ("padded_conv_stride_2", 1, 12),
    ("padded_conv_same_4", 2, 4),
])
def test_padded_convolutions_predict_as_onnxruntime_and_the_same_encrypted(
        name, channels, side, capfd):
    plain, _ = load([os.path.join(NN, name + ".onnx")])
    x = rows(os.path.join(NN, name + "_x.csv")).reshape(-1, channels, side, side)
    expected = rows(os.path.join(NN, name + "_expected.csv"))
    expect_as_maker_and_encrypted(plain, x, expected, 1e-5, capfd)
