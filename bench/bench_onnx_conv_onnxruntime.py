"""onnxruntime peer of bench_onnx_conv: one run of the ONNX test model test_operator_conv,
raised to a current opset by onnx.version_converter, on a [BATCH,16,50,40] input.

Usage: bench_onnx_conv_onnxruntime.py MODEL BATCH (served through numpy_peer.py: it
prints "ready", then the seconds of one run per line read). Prints nothing when
onnxruntime is missing.

onnxruntime and onnx are peers, never dependencies: they live in a benchmark
environment,
  python3 -m venv ~/.venvs/onnxruntime && ~/.venvs/onnxruntime/bin/pip install onnxruntime onnx
named by NORVANTA_ONNXRUNTIME_PYTHON=~/.venvs/onnxruntime/bin/python.
"""
import os
import sys

try:
    import numpy as np
    import onnx
    import onnxruntime as ort
    from onnx import version_converter
except ImportError:
    peer = os.environ.get("NORVANTA_ONNXRUNTIME_PYTHON")
    if peer and os.path.realpath(peer) != os.path.realpath(sys.executable):
        os.execv(peer, [peer] + sys.argv)
    sys.exit(0)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from numpy_peer import serve  # noqa: E402


def main():
    path, batch = sys.argv[1], int(sys.argv[2])
    model = version_converter.convert_version(onnx.load(path), 17)
    # The model fixes a batch of 20; a quick run uses a smaller one.
    for value in list(model.graph.input) + list(model.graph.output):
        value.type.tensor_type.shape.dim[0].dim_param = "batch"
    # Both sides use the machine's threads: onnxruntime keeps its default pool.
    session = ort.InferenceSession(model.SerializeToString(),
                                   providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    x = ((np.arange(batch * 16 * 50 * 40) % 101) / 101.0 - 0.5).astype(np.float32)
    x = x.reshape(batch, 16, 50, 40)
    serve(lambda: session.run(None, {name: x}))


if __name__ == "__main__":
    main()
