"""Makes a regressor whose outputs pass the integer bits that a context keeps by default,
and onnxruntime's outputs for 16 inputs (run in the peers venv with onnx and
onnxruntime; the tests read only the committed files).

wide_output_regressor.onnx: x [N, 8] -> Gemm 16 -> square (Mul(h, h)) -> Gemm 1, with
outputs from about 4,000 to 16,000 on wide_output_regressor_x.csv (uniform in [-1, 1]);
wide_output_regressor_expected.csv holds one output a row.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(5)
X = rng.uniform(-1, 1, (16, 8)).astype(np.float32)
w1 = rng.uniform(-0.5, 0.5, (8, 16)).astype(np.float32)
b1 = rng.uniform(-0.1, 0.1, 16).astype(np.float32)
h = X @ w1 + b1
s = h * h
w2 = rng.uniform(0, 1, (16, 1)).astype(np.float32)
# Stretched so that the outputs span about 4,000 to 16,000.
raw = s @ w2
scale = np.float32(12000 / (raw.max() - raw.min()))
w2 = (w2 * scale).astype(np.float32)
b2 = np.array([4000 - (raw.min() * scale)], np.float32)

inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
         numpy_helper.from_array(w2, "w2"), numpy_helper.from_array(b2, "b2")]
nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"]),
         helper.make_node("Mul", ["h", "h"], ["s"]),
         helper.make_node("Gemm", ["s", "w2", "b2"], ["y"])]
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 8])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 1])
model = helper.make_model(helper.make_graph(nodes, "wide_output_regressor", [x], [y], inits),
                          opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, "wide_output_regressor.onnx")
out = ort.InferenceSession("wide_output_regressor.onnx", providers=["CPUExecutionProvider"]).run(
    None, {"x": X})[0]


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("wide_output_regressor_x.csv", X)
write_csv("wide_output_regressor_expected.csv", out)
print(f"outputs from {out.min():.1f} to {out.max():.1f}")
