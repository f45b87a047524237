"""Makes small networks whose Flatten is written in forms the converters write besides the
common one, and onnxruntime's outputs (run in the peers venv with onnx and onnxruntime;
the tests read only the committed files). Their nodes are left unnamed, as the onnx
helper leaves them.

- symbolic_flatten_no_gather: NHWC images [N, 6, 6, 3] at a symbolic batch -> Transpose
  (0, 3, 1, 2) -> Conv 3 filters 3x3 with a bias -> Mul (the square) -> Transpose
  (0, 2, 3, 1) back to channels-last -> Reshape to [batch, 48], its target computed from
  the batch without a Gather: Shape of the channels-last tensor -> Cast to int32 ->
  Slice of its first entry -> Concat with [48] -> Cast to int64 -> then MatMul by a
  weight [48, 3] and Add of a bias. Its inputs are symbolic_batch_x3.csv (16 images,
  make_symbolic_batch_nets.py writes them).
- flatten_of_reshape: x [N, 12] -> Reshape [-1, 3, 4] -> Flatten -> Gemm 3, a Flatten of a
  3-D tensor.
- flatten_of_matmul: x [N, 3, 4] -> MatMul by a weight [4, 5] -> Mul (the square) ->
  Flatten -> Gemm 3.
flatten_x.csv holds the 32 inputs of the last two (12 values a row); <name>_expected.csv
onnxruntime's outputs.
"""
import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(23)


def weight(name, shape, scale):
    return numpy_helper.from_array(rng.uniform(-scale, scale, size=shape).astype(np.float32), name)


def ints(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype), name)


def symbolic_flatten_no_gather():
    inits = [weight("cw", (3, 3, 3, 3), 0.4), weight("cb", (3,), 0.1),
             ints("features", [48], np.int32), ints("first", [0]), ints("one", [1]),
             weight("dw", (48, 3), 0.2), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Transpose", ["x"], ["nchw"], perm=[0, 3, 1, 2]),
             helper.make_node("Conv", ["nchw", "cw", "cb"], ["c"], kernel_shape=[3, 3]),
             helper.make_node("Mul", ["c", "c"], ["sq"]),
             helper.make_node("Transpose", ["sq"], ["nhwc"], perm=[0, 2, 3, 1]),
             helper.make_node("Shape", ["nhwc"], ["shape"]),
             helper.make_node("Cast", ["shape"], ["shape32"], to=TensorProto.INT32),
             helper.make_node("Slice", ["shape32", "first", "one", "first"], ["batch"]),
             helper.make_node("Concat", ["batch", "features"], ["target32"], axis=0),
             helper.make_node("Cast", ["target32"], ["target"], to=TensorProto.INT64),
             helper.make_node("Reshape", ["nhwc", "target"], ["flat"]),
             helper.make_node("MatMul", ["flat", "dw"], ["m"]),
             helper.make_node("Add", ["m", "db"], ["y"])]
    x = np.loadtxt("symbolic_batch_x3.csv", delimiter=",", ndmin=2).reshape(-1, 6, 6, 3)
    return nodes, inits, [6, 6, 3], x


def flatten_of_reshape():
    inits = [ints("cube", [-1, 3, 4]), weight("dw", (3, 12), 0.4), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("Reshape", ["x", "cube"], ["r"]),
             helper.make_node("Flatten", ["r"], ["f"]),
             helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [12], None


def flatten_of_matmul():
    inits = [weight("mw", (4, 5), 0.6), weight("dw", (3, 15), 0.4), weight("db", (3,), 0.1)]
    nodes = [helper.make_node("MatMul", ["x", "mw"], ["m"]),
             helper.make_node("Mul", ["m", "m"], ["sq"]),
             helper.make_node("Flatten", ["sq"], ["f"]),
             helper.make_node("Gemm", ["f", "dw", "db"], ["y"], transB=1)]
    return nodes, inits, [3, 4], None


flat_x = (rng.integers(-32, 33, size=(32, 12)) / 32).astype(np.float32)
np.savetxt("flatten_x.csv", flat_x, delimiter=",", fmt="%.8g")
for name, make in {"symbolic_flatten_no_gather": symbolic_flatten_no_gather,
                   "flatten_of_reshape": flatten_of_reshape,
                   "flatten_of_matmul": flatten_of_matmul}.items():
    nodes, inits, shape, x = make()
    x = (flat_x if x is None else x).astype(np.float32).reshape([-1] + shape)
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"] + shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, name + ".onnx")
    y = ort.InferenceSession(name + ".onnx", providers=["CPUExecutionProvider"]).run(
        None, {"x": x})[0]
    np.savetxt(name + "_expected.csv", y, delimiter=",", fmt="%.8g")
