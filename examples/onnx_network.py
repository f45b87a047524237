# needs: LattigoContext
"""A small neural network from an ONNX file, predicting on encrypted inputs.

The network (examples/data/models/net.onnx: Gemm, x * x, Gemm; 8 features in, 3 scores
out) was written with onnx.helper, and onnxruntime's outputs for 16 samples are stored
beside it (make_models.py made both). This script needs neither: it imports the file,
compares the plain prediction with onnxruntime's, then compiles the network for
encrypted prediction, encrypts the samples, predicts under encryption and compares the
decrypted scores too. A few seconds, well under 1 GB, on lattigo.
"""

import os
import sys

import numpy as np

import _pynorvanta_cppwrappers as nv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def main():
    x = np.loadtxt(os.path.join(DATA, "net_inputs.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(DATA, "net_onnxruntime_outputs.csv"), delimiter=",")

    plain = nv.NeuralNetPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [os.path.join(DATA, "net.onnx")])
    plain_err = np.max(np.abs(plain.predict([x])[0] - expected))
    print(f"plain prediction against onnxruntime: max error {plain_err:.2g}")

    req = nv.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    req.optimize_for_batch_size(len(x))
    profile = nv.HeModel.compile(plain, req)
    he = nv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)

    encoder = model.create_model_io_encoder()      # the client's side
    inputs = nv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])            # a list: one array per model input
    outputs = nv.EncryptedData(he)
    model.predict(outputs, inputs)
    scores = encoder.decrypt_decode_output(outputs)
    he_err = np.max(np.abs(scores - expected))
    print(f"encrypted prediction ({he.get_library_name()}, {he.slot_count()} slots) "
          f"against onnxruntime: max error {he_err:.2g}")
    ok = plain_err < 1e-5 and he_err < 1e-3
    print("onnx example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
