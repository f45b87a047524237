"""Makes a network of the shape of a CIFAR-10 classifier with random weights, deeper than
a bootstrappable parameter set holds: x [N, 3, 32, 32] -> Conv 8 3x3 -> square ->
AveragePool 2x2 -> Conv 16 3x3 -> square -> AveragePool 2x2 -> Conv 16 3x3 -> square ->
Flatten -> Gemm 10; and onnxruntime's outputs for two images (run in the peers venv with
onnx and onnxruntime; the tests read only the committed files).

Each layer's weights are scaled so that its largest output on the images is about 0.5:
bootstrapping refreshes values in [-1, 1] only.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(23)
IMAGES = 2
# Pixels of two decimals keep the committed images short.
X = (rng.integers(-50, 51, size=(IMAGES, 3, 32, 32)) / 100).astype(np.float32)

SHAPES = {"w1": (8, 3, 3, 3), "b1": (8,), "w2": (16, 8, 3, 3), "b2": (16,),
          "w3": (16, 16, 3, 3), "b3": (16,), "wd": (10, 256), "bd": (10,)}
weights = {k: rng.uniform(-1.0, 1.0, size=s).astype(np.float32) for k, s in SHAPES.items()}

nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3]),
         helper.make_node("Mul", ["c1", "c1"], ["s1"]),
         helper.make_node("AveragePool", ["s1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
         helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], kernel_shape=[3, 3]),
         helper.make_node("Mul", ["c2", "c2"], ["s2"]),
         helper.make_node("AveragePool", ["s2"], ["p2"], kernel_shape=[2, 2], strides=[2, 2]),
         helper.make_node("Conv", ["p2", "w3", "b3"], ["c3"], kernel_shape=[3, 3]),
         helper.make_node("Mul", ["c3", "c3"], ["s3"]),
         helper.make_node("Flatten", ["s3"], ["f"]),
         helper.make_node("Gemm", ["f", "wd", "bd"], ["y"], transB=1)]


def model(outputs):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 32, 32])
    outs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs]
    outs[-1] = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 10])
    inits = [numpy_helper.from_array(v, k) for k, v in weights.items()]
    m = helper.make_model(helper.make_graph(nodes, "cifar_shaped", [x], outs, inits),
                          opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def run(m, names):
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    return dict(zip(names, sess.run(None, {"x": X})))


# Layer by layer, each scaled on the outputs of the ones before it.
for out, (w, b) in [("c1", ("w1", "b1")), ("c2", ("w2", "b2")), ("c3", ("w3", "b3")),
                    ("y", ("wd", "bd"))]:
    names = [out] if out == "y" else [out, "y"]
    largest = float(np.abs(run(model(names), names)[out]).max())
    weights[w] *= np.float32(0.5 / largest)
    weights[b] *= np.float32(0.5 / largest)

final = model(["y"])
onnx.checker.check_model(final)
onnx.save(final, "cifar_shaped.onnx")
expected = run(final, ["y"])["y"]


def write_csv(path, rows, digits):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(f"{float(v):.{digits}g}" for v in row) + "\n")


write_csv("cifar_shaped_x.csv", X.reshape(IMAGES, -1), 2)
write_csv("cifar_shaped_expected.csv", expected, 9)
