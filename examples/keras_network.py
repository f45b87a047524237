# needs: LattigoContext
"""A Keras network from its two files, predicting on encrypted inputs.

Keras saves a model as its architecture (model.to_json()) and its weights
(model.save_weights(...h5)): examples/data/models/keras_dense.json and keras_dense.h5
hold Dense(5), a square activation and Dense(2) over 4 features, with the outputs
of the same layers computed in numpy for 16 samples (make_models.py wrote them).
The files go in that order: the H5 weights first, the JSON architecture second. A few
seconds, well under 1 GB, on lattigo.
"""

import os
import sys

import numpy as np

import _pynorvanta_cppwrappers as nv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def main():
    x = np.loadtxt(os.path.join(DATA, "keras_inputs.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(DATA, "keras_numpy_outputs.csv"), delimiter=",")

    plain = nv.NeuralNetPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [os.path.join(DATA, "keras_dense.h5"),
                                                       os.path.join(DATA, "keras_dense.json")])
    plain_err = np.max(np.abs(plain.predict([x])[0] - expected))
    print(f"plain prediction against numpy: max error {plain_err:.2g}")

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
          f"against numpy: max error {he_err:.2g}")
    ok = plain_err < 1e-5 and he_err < 1e-3
    print("keras example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
