"""Makes small networks whose convolution pads its input at strides and sides where the
padding reaches past the image's last window, and onnxruntime's outputs for 16 inputs on
a grid of 1/32 (run in the peers venv with onnx and onnxruntime; the tests read only the
committed files).

Each network: x [N, C, H, W] (a symbolic batch) -> Conv 3 filters with a bias, pads and
strides as below -> Mul (the square) -> Flatten -> Gemm 3. Its nodes are left unnamed, as
the onnx helper leaves them.

- padded_conv_stride_3: 2 channels of 6x6, a 2x2 kernel at strides 3 with pads 1 on every
  side: 3x3 outputs, the last window reading the padding below and right of the image.
- padded_conv_stride_3_wide: 1 channel of 5x5, a 3x3 kernel at strides 3 with pads 2.
- padded_conv_asymmetric: 1 channel of 9x9, a 3x2 kernel at strides (2, 3) with pads
  (top, left, bottom, right) (0, 1, 2, 0).
- padded_conv_stride_2: 1 channel of 12x12, a 2x2 kernel at strides 2 with pads 1 above
  and left only.
- padded_conv_same_4: 2 channels of 4x4, a 3x3 kernel at strides 1 with pads 1.

<name>_x.csv holds the inputs flattened, one a row; <name>_expected.csv
onnxruntime's outputs.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(17)
BATCH = 16
# name: channels, side, kernel, strides, pads (top, left, bottom, right)
NETS = {
    "padded_conv_stride_3": (2, 6, (2, 2), (3, 3), (1, 1, 1, 1)),
    "padded_conv_stride_3_wide": (1, 5, (3, 3), (3, 3), (2, 2, 2, 2)),
    "padded_conv_asymmetric": (1, 9, (3, 2), (2, 3), (0, 1, 2, 0)),
    "padded_conv_stride_2": (1, 12, (2, 2), (2, 2), (1, 1, 0, 0)),
    "padded_conv_same_4": (2, 4, (3, 3), (1, 1), (1, 1, 1, 1)),
}


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


def output_side(side, kernel, stride, before, after):
    return (side + before + after - kernel) // stride + 1


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


for name, (channels, side, kernel, strides, pads) in NETS.items():
    rows = output_side(side, kernel[0], strides[0], pads[0], pads[2])
    cols = output_side(side, kernel[1], strides[1], pads[1], pads[3])
    features = 3 * rows * cols
    inits = [weight("w", (3, channels) + kernel, 0.5), weight("b", (3,), 0.1),
             weight("dw", (3, features), 0.3), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=list(kernel),
                              strides=list(strides), pads=list(pads)),
             helper.make_node("Mul", ["c", "c"], ["sq"]),
             helper.make_node("Flatten", ["sq"], ["f"]),
             helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    x_info = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", channels, side, side])
    y_info = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
    model = helper.make_model(helper.make_graph(nodes, name, [x_info], [y_info], inits),
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    x = (rng.integers(-32, 33, size=(BATCH, channels, side, side)) / 32).astype(np.float32)
    y = ort.InferenceSession(name + ".onnx", providers=["CPUExecutionProvider"]).run(
        None, {"x": x})[0]
    write_csv(name + "_x.csv", x.reshape(BATCH, -1))
    write_csv(name + "_expected.csv", y)
    print(f"{name}: {rows}x{cols} outputs a filter, outputs up to {np.abs(y).max():.3g}")
