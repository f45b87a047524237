# needs: LattigoContext
"""Small neural networks from ONNX and from Keras files, predicting on encrypted inputs.

ONNX: examples/data/models/net.onnx (Gemm, x * x, Gemm; 8 features in, 3 scores out)
was written with onnx.helper, and onnxruntime's outputs for 16 samples are stored
beside it. Keras saves a model as its architecture (model.to_json()) and its weights
(model.save_weights(...h5)): keras_dense.json and keras_dense.h5 hold Dense(5), a
square activation and Dense(2) over 4 features, with the outputs of the same layers
computed in numpy for 16 samples; the files go in that order, the H5 weights first.
make_models.py wrote them all; this script needs none of the libraries that did. For
each network it compares the plain prediction with the stored outputs, then compiles
the network for encrypted prediction, encrypts the samples, predicts under encryption
and compares the decrypted scores too, after checking that no sample of the batch leaves
the range of an approximated activation. A few seconds per network, well under 1 GB, on
lattigo.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/neural_network.py
"""

try:
    # First: in the repository, names the Python and module path needed.
    import _environment  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_environment":
        raise
    # Copied out of examples/: the installed module is all it needs.

import os
import sys

import numpy as np
import numpy.typing as npt

import _pynorvanta_cppwrappers as nv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def predict(files: list[str], x: npt.NDArray[np.float64]) -> tuple[
        npt.NDArray[np.float64], npt.NDArray[np.float64], nv.HeContext]:
    """The plain network's prediction, the decrypted encrypted one and the context."""
    plain = nv.NeuralNetPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [os.path.join(DATA, f) for f in files])
    req = nv.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    req.optimize_for_batch_size(len(x))
    profile = nv.HeModel.compile(plain, req)
    if profile is None:
        # compile answers None when no context option of the requirements can hold the
        # model: its depth, batch size, security level or precision fit none of them.
        sys.exit("No HE context option can hold this model: widen the context options or "
                 "relax the run requirements.")
    he = nv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)

    encoder = model.create_model_io_encoder()      # the client's side
    inputs = nv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])            # a list: one array per model input
    outputs = nv.EncryptedData(he)
    model.predict(outputs, inputs)
    return plain.predict([x])[0], encoder.decrypt_decode_output(outputs), he


def samples_outside_ranges(files: list[str], x: npt.NDArray[np.float64]) -> list[int]:
    """The samples of x that take an approximated activation out of its range."""
    plain = nv.NeuralNetPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [os.path.join(DATA, f) for f in files])
    return plain.samples_outside_activation_ranges([x])


def run(name: str, files: list[str], inputs_file: str, expected_file: str) -> bool:
    x = np.loadtxt(os.path.join(DATA, inputs_file), delimiter=",")
    expected = np.loadtxt(os.path.join(DATA, expected_file), delimiter=",")
    # Under encryption a sample that takes an approximated activation (a ReLU) out of
    # its range spoils every sample packed with it: check the batch before encrypting it,
    # and leave such samples out (or encrypt them apart). These networks have none.
    outside = samples_outside_ranges(files, x)
    if outside:
        print(f"{name}: samples {outside} leave an activation's range; left out of the batch")
        x, expected = np.delete(x, outside, axis=0), np.delete(expected, outside, axis=0)
    plain, encrypted, he = predict(files, x)
    plain_err = np.max(np.abs(plain - expected))
    he_err = np.max(np.abs(encrypted - expected))
    print(f"{name}: max error against the stored outputs {plain_err:.2g} plain, {he_err:.2g} "
          f"encrypted ({he.get_library_name()}, {he.slot_count()} slots)")
    return bool(plain_err < 1e-5 and he_err < 1e-3)


def main() -> int:
    ok = run("ONNX network", ["net.onnx"], "net_inputs.csv", "net_onnxruntime_outputs.csv")
    ok = run("Keras network", ["keras_dense.h5", "keras_dense.json"], "keras_inputs.csv",
             "keras_numpy_outputs.csv") and ok
    print("neural network example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
