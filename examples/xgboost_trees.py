# needs: LattigoContext
# heavy: 3.1 GB at its peak
# short: NORVANTA_EXAMPLE_SHORT=1
"""xgboost models from their JSON files, predicting on encrypted inputs.

A model saved with xgboost's save_model("....json") is read as it is:
examples/data/models/xgboost_binary.json (a classifier, objective binary:logistic) and
xgboost_regression.json (objective reg:squarederror), both trained with xgboost's
defaults, with xgboost's margins (predict(output_margin=True)), probabilities and
predictions for 16 samples stored beside them (make_models.py). The trees are encoded,
not encrypted (set_model_encrypted(False)): the server holds them in the clear and the
client's inputs stay encrypted. Each comparison with a threshold runs as a polynomial
approximation of a step. The feature ranges bin values and thresholds (125 bins of each
range): a comparison is exact unless the value lies less than one bin below the
threshold (the stored samples do not), and the model chooses how sharp the step is
(grep and frep) so that every comparison of binned values is right: 4 and 2 here.
Prediction takes about a minute per model on lattigo, 3.1 GB at its peak; time and
memory grow with the leaves (the table of docs/models-trees.md gives more sizes). With
NORVANTA_EXAMPLE_SHORT=1, as the tests run it, the same calls run in seconds on an
insecure toy ring of 1024 slots: for trying the code only, never for real data.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/xgboost_trees.py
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
SHORT = os.environ.get("NORVANTA_EXAMPLE_SHORT", "0") not in ("", "0")


def load(name: str) -> npt.NDArray[np.float64]:
    return np.loadtxt(os.path.join(DATA, name), delimiter=",")


def run(model_file: str, x: npt.NDArray[np.float64]) -> tuple[
        npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The plain model's prediction and the decrypted encrypted one."""
    hp = nv.PlainModelHyperParams()
    hp.feature_ranges = [(0.0, 1.0)] * x.shape[1]   # the range each feature takes
    plain = nv.XGBoostPlain()
    plain.init_from_files(hp, [os.path.join(DATA, model_file)])
    precision = plain.get_comparison_precision()    # the sharpness it chose, and its bound
    print(f"{model_file}: grep {precision['grep']}, frep {precision['frep']}, margins within "
          f"{precision['margin_error_bound']:.2g} of the plain model's through the comparisons")
    req = nv.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    req.optimize_for_batch_size(len(x))
    req.set_model_encrypted(False)      # the trees stay with the server: encoded, not encrypted
    if SHORT:
        req.set_not_secure()            # security level 0: a toy ring, for trying only
        req.set_fixed_num_slots(1024)
    profile = nv.HeModel.compile(plain, req)
    if profile is None:
        # compile answers None when no context option of the requirements can hold the
        # model: its depth, batch size, security level or precision fit none of them.
        sys.exit("No HE context option can hold this model: widen the context options or "
                 "relax the run requirements.")
    he = nv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs = nv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = nv.EncryptedData(he)
    model.predict(outputs, inputs)
    return plain.predict([x])[0], encoder.decrypt_decode_output(outputs)


def main() -> int:
    x = load("xgboost_inputs.csv")
    # The library predicts margins: the sum of the leaves plus the objective's base
    # margin. A classifier's probability is the logistic function of its margin,
    # computed by the client after decryption.
    cases = [("binary", "xgboost_binary.json", "xgboost_binary_margins.csv"),
             ("regression", "xgboost_regression.json", "xgboost_regression_predictions.csv")]
    ok = True
    for name, model_file, expected_file in cases:
        expected = load(expected_file)
        plain, encrypted = (a.ravel() for a in run(model_file, x))
        err_plain = np.max(np.abs(plain - expected))
        err_he = np.max(np.abs(encrypted - expected))
        print(f"{name}: margins against xgboost: max error {err_plain:.2g} plain, "
              f"{err_he:.2g} on encrypted inputs")
        ok = ok and err_plain < 1e-4 and err_he < 1e-3
        if name == "binary":
            proba = 1 / (1 + np.exp(-encrypted))
            err = np.max(np.abs(proba - load("xgboost_binary_proba.csv")))
            print(f"binary: probabilities against xgboost's predict_proba: max error {err:.2g}")
            ok = ok and err < 0.02
    print("xgboost example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
