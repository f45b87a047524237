"""Makes a small convolutional classifier with random weights: x [N, 2, 6, 6] -> Conv 3
filters 3x3 -> square -> AveragePool 2x2 -> Flatten -> Gemm 12->8 -> square -> Gemm 8->3,
whose outputs on its 64 inputs reach about 5.8, and its outputs computed in float64 with
numpy from the float32 weights of the file, checked against onnxruntime's (run in the peers
venv with onnx and onnxruntime; the tests read only the committed files).

Each layer is scaled on the inputs: the convolution and the first Gemm so that their
largest output is 1.5, the last Gemm so that its largest output is 5.8.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(41)
ROWS = 64
# Inputs of two decimals keep the committed rows short.
X = (rng.integers(-100, 101, size=(ROWS, 2, 6, 6)) / 100).astype(np.float32)

SHAPES = {"cw": (3, 2, 3, 3), "cb": (3,), "w1": (8, 12), "b1": (8,), "w2": (3, 8), "b2": (3,)}
weights = {k: rng.uniform(-1.0, 1.0, size=s).astype(np.float32) for k, s in SHAPES.items()}


def forward(w, x):
    """The network in float64 from the float32 weights, layer by layer."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = x.astype(np.float64)
    conv = np.zeros((len(x), 3, 4, 4))
    for i in range(4):
        for j in range(4):
            conv[:, :, i, j] = np.einsum("ncij,fcij->nf", x[:, :, i:i + 3, j:j + 3], w["cw"])
    conv += w["cb"][None, :, None, None]
    pooled = (conv ** 2).reshape(len(x), 3, 2, 2, 2, 2).mean(axis=(3, 5))
    hidden = pooled.reshape(len(x), 12) @ w["w1"].T + w["b1"]
    return conv, hidden, (hidden ** 2) @ w["w2"].T + w["b2"]


for name, bias, layer, largest in [("cw", "cb", 0, 1.5), ("w1", "b1", 1, 1.5), ("w2", "b2", 2, 5.8)]:
    scale = largest / float(np.abs(forward(weights, X)[layer]).max())
    weights[name] = (weights[name] * scale).astype(np.float32)
    weights[bias] = (weights[bias] * scale).astype(np.float32)

nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], kernel_shape=[3, 3]),
         helper.make_node("Mul", ["c", "c"], ["s1"]),
         helper.make_node("AveragePool", ["s1"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
         helper.make_node("Flatten", ["p"], ["f"]),
         helper.make_node("Gemm", ["f", "w1", "b1"], ["h"], transB=1),
         helper.make_node("Mul", ["h", "h"], ["s2"]),
         helper.make_node("Gemm", ["s2", "w2", "b2"], ["y"], transB=1)]
graph = helper.make_graph(
    nodes, "small_conv_classifier",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 2, 6, 6])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])],
    [numpy_helper.from_array(v, k) for k, v in weights.items()])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, "small_conv_classifier.onnx")

expected = forward(weights, X)[2]
session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
peer = session.run(None, {"x": X})[0]
assert np.abs(peer - expected).max() < 1e-5, np.abs(peer - expected).max()


def write_csv(path, rows, digits):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(f"{float(v):.{digits}g}" for v in row) + "\n")


write_csv("small_conv_classifier_x.csv", X.reshape(ROWS, -1), 2)
write_csv("small_conv_classifier_expected.csv", expected, 17)
print("largest output", np.abs(expected).max())
