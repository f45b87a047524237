"""Makes the fixture of the external-data import test (run in a separate venv with onnx
1.17 and onnxruntime 1.20.1; the test reads only the committed outputs): a Gemm over a
symbolic batch whose weights onnx saves in one file beside the model, each tensor with
its location, offset and length, and the outputs of onnxruntime for a few inputs."""
import numpy as np
import onnx
import onnxruntime
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(0)
W = rng.uniform(-1, 1, (4, 3)).astype(np.float32)
B = rng.uniform(-1, 1, 3).astype(np.float32)
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
graph = helper.make_graph([helper.make_node("Gemm", ["x", "W", "B"], ["y"], name="fc")], "g", [x], [y],
                          [numpy_helper.from_array(W, "W"), numpy_helper.from_array(B, "B")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
onnx.save_model(model, "net.onnx", save_as_external_data=True, all_tensors_to_one_file=True,
                location="weights.bin", size_threshold=0)

X = rng.uniform(-1, 1, (5, 4)).astype(np.float32)
out = onnxruntime.InferenceSession("net.onnx").run(None, {"x": X})[0]
for name, rows in (("x.csv", X), ("expected.csv", out)):
    with open(name, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")
