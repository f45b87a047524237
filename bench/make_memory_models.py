"""Makes the models of bench_memory's rows that the repository holds nowhere else (run
with /opt/peers-venv/bin/python, which has xgboost, scikit-learn and onnx; the benchmark
reads only the committed files in bench/data/memory):

- breast_cancer_xgboost_default.json: xgboost's default classifier (100 trees of depth up
  to 6) on the training split of scikit-learn's breast-cancer set, split as the tree
  tests split it (30 % for testing, seed 0); the test split and the training split's
  ranges are tests/ai/decision_tree/data/breast_cancer_test_x.csv and _ranges.csv.
- iris_xgboost_50.json: xgboost's classifier with 50 trees a class (150 trees) on iris,
  split the same way (tests/ai/decision_tree/data/iris_test_x.csv and _ranges.csv).
- digits_mlp_3_squares.onnx: a 64-32-32-32-10 network for scikit-learn's digits with the
  square after each of its three hidden layers and random weights, and digits_x.csv,
  the first 16 images scaled to [0, 1].

    /opt/peers-venv/bin/python bench/make_memory_models.py bench/data/memory

Seeded: a run with the same library versions writes the same files.
"""
import os
import sys

import numpy as np
import onnx
import xgboost
from onnx import TensorProto, helper, numpy_helper
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import train_test_split


def trees(out):
    for name, load, n in [("breast_cancer_xgboost_default", load_breast_cancer, 100),
                          ("iris_xgboost_50", load_iris, 50)]:
        X, y = load(return_X_y=True)
        X_train, _, y_train, _ = train_test_split(X, y, test_size=0.3, random_state=0)
        xgboost.XGBClassifier(n_estimators=n).fit(X_train, y_train).save_model(
            os.path.join(out, name + ".json"))


def mlp(out):
    rng = np.random.default_rng(64)
    sizes = [64, 32, 32, 32, 10]
    nodes, inits, last = [], [], "x"
    for i, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
        w = (rng.uniform(-1, 1, (n_out, n_in)) / np.sqrt(n_in)).astype(np.float32)
        b = np.zeros(n_out, np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        nodes.append(helper.make_node("Gemm", [last, f"w{i}", f"b{i}"], [f"h{i}"], transB=1))
        last = f"h{i}"
        if i + 2 < len(sizes):
            nodes.append(helper.make_node("Mul", [last, last], [f"s{i}"]))
            last = f"s{i}"
    graph = helper.make_graph(
        nodes, "digits_mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 64])],
        [helper.make_tensor_value_info(last, TensorProto.FLOAT, ["N", 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "digits_mlp_3_squares.onnx"))
    X, _ = load_digits(return_X_y=True)
    np.savetxt(os.path.join(out, "digits_x.csv"), X[:16] / 16.0, delimiter=",", fmt="%.4f")


def main(out):
    os.makedirs(out, exist_ok=True)
    trees(out)
    mlp(out)


if __name__ == "__main__":
    main(sys.argv[1])
