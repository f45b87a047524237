"""Makes a small network of grouped convolutions and onnxruntime's outputs for 16 random
inputs on a grid of 1/32 (run in the peers venv with onnx and onnxruntime; the tests read only the
committed files).

grouped_conv.onnx, one input "x" [N, 4, 6, 6] with a symbolic batch dimension:
  Conv group 2, 4 channels to 6 filters 3x3, pads 1 (two channels and three filters a
  group), Mul (the square), Conv group 3, 6 channels to 3 filters 2x2 (one filter a
  group), Conv group 3, 3 channels to 6 filters 2x2 (one channel a group, two filters
  each), Flatten, Gemm 3.
grouped_conv_x.csv holds the inputs, one a row; grouped_conv_expected.csv onnxruntime's
outputs for them.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(3)
BATCH = 16
X = (rng.integers(-32, 33, size=(BATCH, 4, 6, 6)) / 32).astype(np.float32)


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


inits = [weight("w1", (6, 2, 3, 3), 0.4), weight("b1", (6,), 0.1),
         weight("w2", (3, 2, 2, 2), 0.4), weight("b2", (3,), 0.1),
         weight("w3", (6, 1, 2, 2), 0.5), weight("b3", (6,), 0.1),
         weight("dw", (3, 6 * 4 * 4), 0.2), weight("db", (3,), 0.1)]
nodes = [
    helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                     group=2),
    helper.make_node("Mul", ["c1", "c1"], ["sq"]),
    helper.make_node("Conv", ["sq", "w2", "b2"], ["c2"], kernel_shape=[2, 2], group=3),
    helper.make_node("Conv", ["c2", "w3", "b3"], ["c3"], kernel_shape=[2, 2], group=3),
    helper.make_node("Flatten", ["c3"], ["f"]),
    helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1),
]
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4, 6, 6])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
model = helper.make_model(helper.make_graph(nodes, "grouped_conv", [x], [y], inits),
                          opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, "grouped_conv.onnx")
sess = ort.InferenceSession("grouped_conv.onnx", providers=["CPUExecutionProvider"])
out = sess.run(None, {"x": X})[0]


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("grouped_conv_x.csv", X.reshape(BATCH, -1))
write_csv("grouped_conv_expected.csv", out)
print(f"grouped_conv: outputs up to {np.abs(out).max():.3g}")
