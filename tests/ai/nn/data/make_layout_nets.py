"""Makes the small networks whose inputs and outputs, or whose first layout change, a
user meets unawares, and onnxruntime's outputs for 32 inputs (run in the peers venv with
onnx and onnxruntime; the tests read only the committed files).

- three_to_three: x [N, 3] -> Gemm 3 -> square -> Gemm 3: its encrypted inputs have the
  shape of its encrypted outputs. three_to_three_x.csv, three_to_three_expected.csv.
- nhwc_reshape_conv: the graph tf2onnx writes for a Keras Conv2D over 1-channel images:
  the NHWC input [N, 8, 8, 1] reshaped to [-1, 1, 8, 8] (with one channel the Transpose
  (0, 3, 1, 2) it stands for moves no value), then Conv 2 filters 3x3 -> square ->
  Flatten -> Gemm 3. nhwc_x.csv holds the images flattened row by row (N x 64);
  nhwc_reshape_conv_expected.csv the outputs.
- nhwc_reshape_two_channels: the same Reshape over a 2-channel input [N, 4, 4, 2] to
  [-1, 2, 4, 4], which moves values between channels and positions (unlike the Transpose),
  then Flatten -> Gemm 3. nhwc2_x.csv (N x 32), nhwc_reshape_two_channels_expected.csv.
- raised_order: x [N, 4] -> Mul by 2 -> Reshape [-1, 1, 4] -> Reshape [-1, 4] -> Gemm 3, a
  reshape that raises the order of a tensor whose packing has no dimension for it.
  raised_order_x.csv, raised_order_expected.csv.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(11)
BATCH = 32


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


def shape_of(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def three_to_three():
    inits = [weight("w1", (3, 3), 0.8), weight("b1", (3,), 0.1),
             weight("w2", (3, 3), 0.8), weight("b2", (3,), 0.1)]
    nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"]),
             helper.make_node("Mul", ["h", "h"], ["sq"]),
             helper.make_node("Gemm", ["sq", "w2", "b2"], ["y"])]
    return nodes, inits, [3], rng.uniform(-1, 1, size=(BATCH, 3))


def nhwc_reshape_conv():
    inits = [shape_of("to_nchw", [-1, 1, 8, 8]), weight("cw", (2, 1, 3, 3), 0.4),
             weight("cb", (2,), 0.1), weight("dw", (3, 2 * 6 * 6), 0.2), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Reshape", ["x", "to_nchw"], ["nchw"]),
             helper.make_node("Conv", ["nchw", "cw", "cb"], ["c"], kernel_shape=[3, 3]),
             helper.make_node("Mul", ["c", "c"], ["sq"]),
             helper.make_node("Flatten", ["sq"], ["f"]),
             helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [8, 8, 1], rng.uniform(0, 1, size=(BATCH, 8, 8, 1))


def nhwc_reshape_two_channels():
    inits = [shape_of("to_nchw", [-1, 2, 4, 4]), weight("dw", (3, 32), 0.3),
             weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Reshape", ["x", "to_nchw"], ["nchw"]),
             helper.make_node("Flatten", ["nchw"], ["f"]),
             helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [4, 4, 2], rng.uniform(-1, 1, size=(BATCH, 4, 4, 2))


def raised_order():
    inits = [numpy_helper.from_array(np.array(2.0, np.float32), "two"),
             shape_of("raised", [-1, 1, 4]), shape_of("lowered", [-1, 4]),
             weight("dw", (3, 4), 0.5), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Mul", ["x", "two"], ["d"]),
             helper.make_node("Reshape", ["d", "raised"], ["r"]),
             helper.make_node("Reshape", ["r", "lowered"], ["l"]),
             helper.make_node("Gemm", ["l", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [4], rng.uniform(-1, 1, size=(BATCH, 4))


NETS = {"three_to_three": (three_to_three, "three_to_three_x"),
        "nhwc_reshape_conv": (nhwc_reshape_conv, "nhwc_x"),
        "nhwc_reshape_two_channels": (nhwc_reshape_two_channels, "nhwc2_x"),
        "raised_order": (raised_order, "raised_order_x")}

for name, (make, x_name) in NETS.items():
    nodes, inits, shape, x = make()
    x = x.astype(np.float32)
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"] + shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    y = ort.InferenceSession(name + ".onnx").run(None, {"x": x})[0]
    np.savetxt(x_name + ".csv", x.reshape(BATCH, -1), delimiter=",", fmt="%.8g")
    np.savetxt(name + "_expected.csv", y, delimiter=",", fmt="%.8g")
