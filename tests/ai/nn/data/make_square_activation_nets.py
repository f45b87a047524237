"""Makes the small networks with a square activation (Mul(a, a)) after each kind of
layer, and onnxruntime's outputs for 32 digit-like inputs (run in the peers venv with
onnx, onnxruntime and scikit-learn; the tests read only the committed files).

Each network <name>.onnx has one input "x" with a symbolic batch dimension;
<name>_expected.csv holds one row of outputs per input row of square_activation_x.csv.

Two deeper multilayer perceptrons read 16 of scikit-learn's digits (8x8 pixels of 0 to
16, square_mlp_digits_x.csv) and square after each hidden layer:
- square_mlp_digits: 64-32-32-32-10 with random weights (uniform, over the square root of
  the fan-in), whose values grow to hundreds after the first layer and to millions at
  the logits: more than a bootstrap keeps;
- square_mlp_deep: 64-32-32-32-32-32-10, each layer scaled so that its largest output on
  the digits is 0.5, which bootstraps several times under the smallest bootstrappable
  parameters;
- square_mlp_small: 64-32-10, scaled so, the network whose contexts compile weighs at
  fewer fractional bits.
<name>_expected.csv holds onnxruntime's outputs for the digits.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper
from sklearn.datasets import load_digits

rng = np.random.default_rng(7)
BATCH = 32
X = rng.uniform(0.0, 1.0, size=(BATCH, 1, 8, 8)).astype(np.float32)


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


def conv_nodes(tail):
    # x [N, 1, 8, 8] -> Conv 2 filters 3x3 -> <tail> -> Flatten -> Gemm 3
    inits = [weight("cw", (2, 1, 3, 3), 0.4), weight("cb", (2,), 0.1)]
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], kernel_shape=[3, 3])]
    last, features = tail(nodes, inits)
    inits += [weight("dw", (3, features), 0.3), weight("db", (3,), 0.1)]
    nodes += [helper.make_node("Flatten", [last], ["f"]),
              helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [BATCH, 1, 8, 8]


def square(nodes, src):
    nodes.append(helper.make_node("Mul", [src, src], ["sq"]))
    return "sq"


def after_conv(nodes, inits):
    return square(nodes, "c"), 2 * 6 * 6


def after_batch_norm(nodes, inits):
    inits += [numpy_helper.from_array(np.array(v, np.float32), n) for n, v in
              [("bs", [1.2, 0.8]), ("bb", [0.1, -0.2]), ("bm", [0.05, -0.1]), ("bv", [0.9, 1.1])]]
    nodes.append(helper.make_node("BatchNormalization", ["c", "bs", "bb", "bm", "bv"], ["bn"]))
    return square(nodes, "bn"), 2 * 6 * 6


def after_average_pool(nodes, inits):
    nodes.append(helper.make_node("AveragePool", ["c"], ["p"], kernel_shape=[2, 2], strides=[2, 2]))
    return square(nodes, "p"), 2 * 3 * 3


def dense_nodes(use_gemm):
    # x [N, 64] -> dense 64->8 -> square -> dense 8->3
    inits = [weight("w1", (64, 8), 0.2), weight("b1", (8,), 0.1),
             weight("w2", (8, 3), 0.4), weight("b2", (3,), 0.1)]
    if use_gemm:
        nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"])]
    else:
        nodes = [helper.make_node("MatMul", ["x", "w1"], ["m"]),
                 helper.make_node("Add", ["m", "b1"], ["h"])]
    square(nodes, "h")
    nodes.append(helper.make_node("Gemm", ["sq", "w2", "b2"], ["y"]))
    return nodes, inits, [BATCH, 64]


NETS = {
    "square_after_conv": lambda: conv_nodes(after_conv),
    "square_after_batch_norm": lambda: conv_nodes(after_batch_norm),
    "square_after_average_pool": lambda: conv_nodes(after_average_pool),
    "square_after_gemm": lambda: dense_nodes(True),
    "square_after_matmul_add": lambda: dense_nodes(False),
}


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("square_activation_x.csv", X.reshape(BATCH, -1))
for name, make in NETS.items():
    nodes, inits, shape = make()
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"] + shape[1:])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
    graph = helper.make_graph(nodes, name, [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    sess = ort.InferenceSession(name + ".onnx", providers=["CPUExecutionProvider"])
    out = sess.run(None, {"x": X.reshape(shape)})[0]
    write_csv(name + "_expected.csv", out)


# The multilayer perceptrons draw from their own generator, so that the networks above
# keep their weights.
mlp_rng = np.random.default_rng(11)
DIGITS = load_digits().data[:16].astype(np.float32)


def mlp(name, sizes, scaled):
    weights = [(mlp_rng.uniform(-1, 1, (a, b)) / np.sqrt(a)).astype(np.float32)
               for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [mlp_rng.uniform(-0.1, 0.1, b).astype(np.float32) for b in sizes[1:]]
    h = DIGITS.astype(np.float64)
    for k in range(len(weights)):
        pre = h @ weights[k] + biases[k]
        if scaled:
            f = np.float32(0.5 / np.abs(pre).max())
            weights[k] *= f
            biases[k] *= f
            pre = h @ weights[k] + biases[k]
        h = pre * pre if k + 1 < len(weights) else pre
    nodes, inits, last = [], [], "x"
    for k, (w, b) in enumerate(zip(weights, biases)):
        inits += [numpy_helper.from_array(w, f"w{k}"), numpy_helper.from_array(b, f"b{k}")]
        out = "y" if k + 1 == len(weights) else f"h{k}"
        nodes.append(helper.make_node("Gemm", [last, f"w{k}", f"b{k}"], [out]))
        if out != "y":
            nodes.append(helper.make_node("Mul", [out, out], [f"s{k}"]))
            last = f"s{k}"
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", sizes[0]])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", sizes[-1]])
    model = helper.make_model(helper.make_graph(nodes, name, [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    sess = ort.InferenceSession(name + ".onnx", providers=["CPUExecutionProvider"])
    write_csv(name + "_expected.csv", sess.run(None, {"x": DIGITS})[0])


with open("square_mlp_digits_x.csv", "w") as f:
    for row in DIGITS:
        f.write(",".join(str(int(v)) for v in row) + "\n")
mlp("square_mlp_digits", [64, 32, 32, 32, 10], False)
mlp("square_mlp_deep", [64, 32, 32, 32, 32, 32, 10], True)
mlp("square_mlp_small", [64, 32, 10], True)
