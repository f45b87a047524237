"""Makes the digits ReLU network fixture (run in a separate venv with scikit-learn 1.7
and h5py; the tests read only the committed outputs).

A 64-16-10 network with a ReLU between its Dense layers, trained by scikit-learn's
MLPClassifier on the 8x8 digits (pixels / 16), written as Keras writes a model: the
architecture as model.to_json() does and the weights in the layout of
model.save_weights. The batch holds 32 test images: 31 whose ReLU inputs all lie in
[-8, 8], the range of the ReLU approximation, and at index 13 the test image whose
largest ReLU input is the largest of the test split (8.61). Beside each image:
scikit-learn's class and the largest magnitude of its ReLU inputs.
"""
import json
import warnings

import h5py
import numpy as np
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

X, y = load_digits(return_X_y=True)
X = X / 16
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", ConvergenceWarning)
    clf = MLPClassifier(hidden_layer_sizes=(16,), random_state=0, max_iter=300).fit(X_train, y_train)
(k1, k2), (b1, b2) = clf.coefs_, clf.intercepts_

arch = {"class_name": "Sequential", "config": {"name": "digits_relu", "layers": [
    {"class_name": "InputLayer", "config": {"name": "input", "batch_input_shape": [None, 64]}},
    {"class_name": "Dense", "config": {"name": "dense1", "units": 16, "use_bias": True,
                                       "activation": "relu"}},
    {"class_name": "Dense", "config": {"name": "dense2", "units": 10, "use_bias": True,
                                       "activation": "linear"}}]}}
with open("digits_relu.json", "w") as f:
    json.dump(arch, f, indent=1)
with h5py.File("digits_relu.h5", "w") as f:
    for name, k, b in (("dense1", k1, b1), ("dense2", k2, b2)):
        g = f.create_group(name).create_group(name)
        g.create_dataset("kernel:0", data=k)
        g.create_dataset("bias:0", data=b)

largest = np.abs(X_test @ k1 + b1).max(axis=1)
inside = np.flatnonzero(largest <= 8)[:31]
batch = list(inside[:13]) + [int(np.argmax(largest))] + list(inside[13:])
np.savetxt("digits_relu_batch.csv", X_test[batch], delimiter=",", fmt="%.6g")
np.savetxt("digits_relu_expected.csv",
           np.column_stack([clf.predict(X_test[batch]), largest[batch]]), delimiter=",",
           fmt="%.17g")
