"""Makes the tutorial-shape MNIST network with random weights (convolution 7x7 stride 3,
4 filters -> square -> dense 256 -> 64 -> square -> dense 64 -> 10) and onnxruntime's
outputs for four digit-like images (run in the peers venv with onnx and onnxruntime; the
benchmark reads only the committed files).
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(11)


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


inits = [weight("cw", (4, 1, 7, 7), 0.15), weight("cb", (4,), 0.05),
         weight("w1", (64, 256), 0.1), weight("b1", (64,), 0.05),
         weight("w2", (10, 64), 0.2), weight("b2", (10,), 0.05)]
nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["c"], kernel_shape=[7, 7], strides=[3, 3]),
         helper.make_node("Mul", ["c", "c"], ["s1"]),
         helper.make_node("Flatten", ["s1"], ["f"]),
         helper.make_node("Gemm", ["f", "w1", "b1"], ["h"], transB=1),
         helper.make_node("Mul", ["h", "h"], ["s2"]),
         helper.make_node("Gemm", ["s2", "w2", "b2"], ["y"], transB=1)]
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, 28, 28])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 10])
model = helper.make_model(helper.make_graph(nodes, "mnist_tutorial", [x], [y], inits),
                          opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, "mnist_tutorial.onnx")

# Strokes on a dark ground, as MNIST's images look after scaling to [0, 1].
images = np.zeros((4, 1, 28, 28), np.float32)
for i in range(4):
    images[i, 0, 4 + 2 * i:24, 10 + i:13 + i] = 1.0
    images[i, 0, 6:9, 6:22 - i] = 0.8
sess = ort.InferenceSession("mnist_tutorial.onnx", providers=["CPUExecutionProvider"])
out = sess.run(None, {"x": images})[0]
with open("mnist_tutorial_x.csv", "w") as f:
    for row in images.reshape(4, -1):
        f.write(",".join(repr(float(v)) for v in row) + "\n")
with open("mnist_tutorial_expected.csv", "w") as f:
    for row in out:
        f.write(",".join(repr(float(v)) for v in row) + "\n")
