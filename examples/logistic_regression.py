# needs: LattigoContext
"""A scikit-learn logistic regression, through its JSON weights, on encrypted inputs.

The library reads a logistic regression from a JSON object holding the fitted
attributes under their scikit-learn names: "coef_" (the weights, a list or a list of
one row) and "intercept_" (a list of one number, or the number). Write it from a fitted
LogisticRegression `clf`:

    json.dump({"coef_": clf.coef_.tolist(), "intercept_": clf.intercept_.tolist()}, f)

examples/data/models/logistic_regression.json was written so (make_models.py), with
scikit-learn's predict_proba for 16 samples beside it. The library's sigmoid is a
polynomial on [-7.8, 7.8] (degree 9 by default; the hyper-parameter
logistic_regression_activation chooses another), in the plain model as under
encryption, so its probabilities differ from scikit-learn's by up to about 0.02. The
margins x.w + b must stay in that range (these features are scaled, so they do): the
plain prediction names the samples outside it, and for them predict with the activation
NONE and apply the sigmoid after decryption. A few seconds, well under 1 GB, on lattigo.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/logistic_regression.py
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

import _pynorvanta_cppwrappers as nv

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "models")


def main() -> int:
    x = np.loadtxt(os.path.join(DATA, "logistic_regression_inputs.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(DATA, "logistic_regression_sklearn_proba.csv"), delimiter=",")

    plain = nv.LogisticRegressionPlain()
    plain.init_from_files(nv.PlainModelHyperParams(),
                          [os.path.join(DATA, "logistic_regression.json")])
    plain_proba = plain.predict([x])[0].ravel()
    print(f"plain probabilities against scikit-learn: max error "
          f"{np.max(np.abs(plain_proba - expected)):.2g}")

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

    encoder = model.create_model_io_encoder()
    inputs = nv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = nv.EncryptedData(he)
    model.predict(outputs, inputs)
    proba = encoder.decrypt_decode_output(outputs).ravel()
    err_plain = np.max(np.abs(proba - plain_proba))
    err_sklearn = np.max(np.abs(proba - expected))
    agree = np.mean((proba > 0.5) == (expected > 0.5))
    print(f"encrypted probabilities: max error {err_plain:.2g} against the plain model, "
          f"{err_sklearn:.2g} against scikit-learn; same class for {agree:.0%} of the samples")
    ok = err_plain < 1e-3 and err_sklearn < 0.03 and agree >= 0.9
    print("logistic regression example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
