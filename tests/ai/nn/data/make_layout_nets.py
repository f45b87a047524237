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
- channels_last_flatten_1, channels_last_flatten_3: the graph tf2onnx writes for a Keras
  Conv2D followed by Flatten over NHWC images [N, 8, 8, C] of 1 and 3 channels: Transpose
  (0, 3, 1, 2) to channels-first, Conv 3 filters 3x3, square, Transpose (0, 2, 3, 1) back
  to channels-last, Reshape [-1, 108], Gemm 3 (whose weight rows are in channels-last
  order). The first has a bias on the Conv and the Gemm, the second on neither.
  channels_last_1_x.csv (N x 64), channels_last_3_x.csv (N x 192), and
  <name>_expected.csv.
- channels_last_flatten_matmul: the same over 3 channels with the Dense layer written as
  tf2onnx writes it, MatMul then Add of the bias. channels_last_3_x.csv.
- channels_last_reshape_out: the same Transpose back, then a Reshape [-1, 12, 9] that
  keeps no layer's order and is the network's output [N, 12, 9]. channels_last_3_x.csv.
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


def channels_last_conv(channels, conv_bias):
    """x [N, 8, 8, channels] -> channels-first -> Conv 3 filters 3x3 -> square -> back to
    channels-last [N, 6, 6, 3]."""
    inits = [weight("cw", (3, channels, 3, 3), 0.4)]
    inits += [weight("cb", (3,), 0.1)] if conv_bias else []
    nodes = [helper.make_node("Transpose", ["x"], ["nchw"], perm=[0, 3, 1, 2]),
             helper.make_node("Conv", ["nchw", "cw"] + (["cb"] if conv_bias else []), ["c"],
                              kernel_shape=[3, 3]),
             helper.make_node("Mul", ["c", "c"], ["sq"]),
             helper.make_node("Transpose", ["sq"], ["nhwc"], perm=[0, 2, 3, 1])]
    return nodes, inits


def channels_last_flatten(channels, bias):
    nodes, inits = channels_last_conv(channels, bias)
    inits += [shape_of("flat", [-1, 108]), weight("dw", (108, 3), 0.2)]
    inits += [weight("db", (3,), 0.1)] if bias else []
    nodes += [helper.make_node("Reshape", ["nhwc", "flat"], ["f"], name="flatten"),
              helper.make_node("Gemm", ["f", "dw"] + (["db"] if bias else []), ["y"])]
    return nodes, inits, [8, 8, channels], rng.uniform(0, 1, size=(BATCH, 8, 8, channels))


def channels_last_flatten_matmul():
    nodes, inits = channels_last_conv(3, True)
    inits += [shape_of("flat", [-1, 108]), weight("dw", (108, 3), 0.2), weight("db", (3,), 0.1)]
    nodes += [helper.make_node("Reshape", ["nhwc", "flat"], ["f"], name="flatten"),
              helper.make_node("MatMul", ["f", "dw"], ["m"]),
              helper.make_node("Add", ["m", "db"], ["y"])]
    return nodes, inits, [8, 8, 3], None


def channels_last_reshape_out():
    nodes, inits = channels_last_conv(3, True)
    inits += [shape_of("rows", [-1, 12, 9])]
    nodes += [helper.make_node("Reshape", ["nhwc", "rows"], ["y"], name="rows")]
    return nodes, inits, [8, 8, 3], None


NETS = {"three_to_three": (three_to_three, "three_to_three_x"),
        "nhwc_reshape_conv": (nhwc_reshape_conv, "nhwc_x"),
        "nhwc_reshape_two_channels": (nhwc_reshape_two_channels, "nhwc2_x"),
        "raised_order": (raised_order, "raised_order_x"),
        "channels_last_flatten_1": (lambda: channels_last_flatten(1, True), "channels_last_1_x"),
        "channels_last_flatten_3": (lambda: channels_last_flatten(3, False), "channels_last_3_x"),
        "channels_last_flatten_matmul": (channels_last_flatten_matmul, "channels_last_3_x"),
        "channels_last_reshape_out": (channels_last_reshape_out, "channels_last_3_x")}
OUTPUTS = {"channels_last_reshape_out": [12, 9]}

inputs = {}
for name, (make, x_name) in NETS.items():
    nodes, inits, shape, x = make()
    # A net without inputs of its own reads those of the net before it of its shape.
    x = inputs[x_name] if x is None else x.astype(np.float32)
    inputs[x_name] = x
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"] + shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"] + OUTPUTS.get(name, [3]))],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    y = ort.InferenceSession(name + ".onnx").run(None, {"x": x})[0]
    np.savetxt(x_name + ".csv", x.reshape(BATCH, -1), delimiter=",", fmt="%.8g")
    np.savetxt(name + "_expected.csv", y.reshape(BATCH, -1), delimiter=",", fmt="%.8g")
