# needs: LattigoContext
"""k-means from its centroids' CSV file, assigning encrypted samples to clusters.

The centroids of a fitted scikit-learn KMeans `km` go to a CSV file, one centroid per
line and no header: np.savetxt("centroids.csv", km.cluster_centers_, delimiter=",").
examples/data/models/kmeans_centroids.csv was written so (make_models.py), with
scikit-learn's labels for 12 samples beside it. Under encryption the model computes
every sample's squared distance to every centroid; the client's encoder picks the
nearest after decryption, so the key holder learns all the distances. A few seconds,
well under 1 GB, on lattigo.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/kmeans.py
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
    x = np.loadtxt(os.path.join(DATA, "kmeans_inputs.csv"), delimiter=",")
    expected = np.loadtxt(os.path.join(DATA, "kmeans_sklearn_labels.csv"), delimiter=",")

    plain = nv.KMeansPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [os.path.join(DATA, "kmeans_centroids.csv")])
    plain_labels = plain.predict([x])[0].ravel()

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
    labels = encoder.decrypt_decode_output(outputs).ravel()
    print(f"scikit-learn's labels: {expected.astype(int).tolist()}")
    print(f"plain model's labels:  {plain_labels.astype(int).tolist()}")
    print(f"encrypted samples:     {labels.astype(int).tolist()}")
    ok = np.array_equal(plain_labels, expected) and np.array_equal(labels, expected)
    print("k-means example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
