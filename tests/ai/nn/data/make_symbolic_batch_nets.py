"""Makes the files that the makers' default ONNX exports write for a small Keras CNN,
whose batch they leave symbolic, and onnxruntime's outputs for 16 images (run in the
peers venv of tests/fixtures/make_peers_venvs.sh, with Keras 3 on TensorFlow and
tf2onnx; the tests read only the committed files).

Each network is Conv2D 3 filters 3x3 (with a bias) over NHWC images [N, 6, 6, C] ->
optionally AveragePooling2D 2x2 -> Flatten -> Dense 3, with or without a bias:

- conv_1: 1 channel, no pooling, a bias on the Dense layer.
- conv_3_no_bias: 3 channels, no pooling, no bias on the Dense layer.
- pool_3: 3 channels, pooling, a bias.
- pool_1_no_bias: 1 channel, pooling, no bias.

Each is written twice, as users export it by default: tf2onnx_<net>.onnx by
tf2onnx.convert.from_function with the input signature TensorSpec((None, 6, 6, C)), and
keras_export_<net>.onnx by Keras's own model.export(path, format="onnx"). Both write the
Flatten as Transpose to channels-last, then a Reshape whose shape is computed from the
batch: Shape -> Gather -> Cast -> Slice -> Concat -> Cast. symbolic_batch_x<C>.csv holds
the images flattened (16 x 36C); <file>_expected.csv onnxruntime's outputs, which equal
Keras's within 1e-5.
"""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import keras
import numpy as np
import onnx
import onnxruntime as ort
import tensorflow as tf
import tf2onnx

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = 16
SIDE = 6
NETS = {"conv_1": (1, False, True), "conv_3_no_bias": (3, False, False),
        "pool_3": (3, True, True), "pool_1_no_bias": (1, True, False)}

keras.utils.set_random_seed(5)
rng = np.random.default_rng(5)
# Pixels of two decimals keep the committed images short.
inputs = {c: (rng.integers(0, 101, size=(IMAGES, SIDE, SIDE, c)) / 100).astype(np.float32)
          for c in (1, 3)}


def network(channels, pool, bias):
    layers = [keras.Input((SIDE, SIDE, channels)),
              keras.layers.Conv2D(3, 3, bias_initializer="random_uniform")]
    layers += [keras.layers.AveragePooling2D(2)] if pool else []
    layers += [keras.layers.Flatten(),
               keras.layers.Dense(3, use_bias=bias, bias_initializer="random_uniform")]
    net = keras.Sequential(layers)
    net(inputs[channels][:1])  # model.export asks for a network that has been called
    return net


def check_symbolic_flatten(path):
    graph = onnx.load(path).graph
    assert graph.input[0].type.tensor_type.shape.dim[0].dim_param, path
    ops = [n.op_type for n in graph.node]
    for op in ("Transpose", "Shape", "Gather", "Cast", "Slice", "Concat", "Reshape"):
        assert op in ops, (path, ops)


for c, x in inputs.items():
    np.savetxt(os.path.join(HERE, f"symbolic_batch_x{c}.csv"), x.reshape(IMAGES, -1),
               delimiter=",", fmt="%.2f")
for name, (channels, pool, bias) in NETS.items():
    net = network(channels, pool, bias)
    x = inputs[channels]
    files = {"tf2onnx": os.path.join(HERE, f"tf2onnx_{name}.onnx"),
             "keras_export": os.path.join(HERE, f"keras_export_{name}.onnx")}
    spec = (tf.TensorSpec((None, SIDE, SIDE, channels), tf.float32, name="x"),)
    tf2onnx.convert.from_function(tf.function(lambda images: net(images)),
                                  input_signature=spec, output_path=files["tf2onnx"])
    net.export(files["keras_export"], format="onnx", verbose=False)
    for path in files.values():
        check_symbolic_flatten(path)
        session = ort.InferenceSession(path)
        y = session.run(None, {session.get_inputs()[0].name: x})[0]
        assert np.abs(y - net(x).numpy()).max() <= 1e-5, path
        np.savetxt(path[:-len(".onnx")] + "_expected.csv", y, delimiter=",", fmt="%.8g")
