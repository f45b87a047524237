"""Makes scikit-learn MLPs converted to ONNX by skl2onnx, and onnxruntime's outputs for
32 digits (run in the peers venv made by tests/fixtures/make_peers_venvs.sh; the tests
read only the committed files). Run it from this folder.

skl2onnx writes each layer as MatMul, then Add of a bias initializer of shape [1, n].
  skl2onnx_mlp_regressor.onnx   MLPRegressor, hidden layer 32, identity activation:
                                64 -> 32 -> 1 and a Reshape to [N, 1]
  skl2onnx_mlp_two_layers.onnx  MLPRegressor, hidden layers 16 and 8, identity
                                activation: 64 -> 16 -> 8 -> 1
  skl2onnx_mlp_two_targets.onnx MLPRegressor, hidden layer 8, two targets: skl2onnx
                                closes it with Reshape [-1, 1], which puts the two
                                targets of a sample in two rows (onnxruntime answers
                                [2N, 1]), so it is refused
  skl2onnx_mlp_classifier.onnx  MLPClassifier, hidden layer 16, ReLU: its Relu, Softmax
                                and ArgMax have no polynomial form and are refused
  skl2onnx_mlp_x.csv            32 test digits (pixels / 16), one a row
  <name>_expected.csv           onnxruntime's outputs for them (scikit-learn's predict
                                equals them to 1e-5)
"""
import warnings

import numpy as np
import onnxruntime as ort
from skl2onnx import to_onnx
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier, MLPRegressor

BATCH = 32
X, y = load_digits(return_X_y=True)
X = (X / 16).astype(np.float32)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
x = X_test[:BATCH]
# Two targets: the digit and whether it is even.
Y2_train = np.column_stack([y_train, y_train % 2 == 0]).astype(np.float64)


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in rows:
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def fit(model, targets):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return model.fit(X_train, targets)


def write(name, model, options=None):
    onx = to_onnx(model, X_train[:1], options=options)
    with open(name + ".onnx", "wb") as f:
        f.write(onx.SerializeToString())
    return ort.InferenceSession(name + ".onnx", providers=["CPUExecutionProvider"])


write_csv("skl2onnx_mlp_x.csv", x)
for name, hidden, targets in (("skl2onnx_mlp_regressor", (32,), y_train),
                              ("skl2onnx_mlp_two_layers", (16, 8), y_train)):
    model = fit(MLPRegressor(hidden_layer_sizes=hidden, activation="identity", max_iter=200,
                             random_state=0), targets)
    out = write(name, model).run(None, {"X": x})[0]
    assert np.abs(out.reshape(BATCH, -1) - model.predict(x).reshape(BATCH, -1)).max() < 1e-5
    write_csv(name + "_expected.csv", out.reshape(BATCH, -1))

write("skl2onnx_mlp_two_targets",
      fit(MLPRegressor(hidden_layer_sizes=(8,), activation="identity", max_iter=200,
                       random_state=0), Y2_train))
classifier = fit(MLPClassifier(hidden_layer_sizes=(16,), max_iter=50, random_state=0), y_train)
write("skl2onnx_mlp_classifier", classifier, options={"zipmap": False})
