"""Makes the models whose costs bench_model_costs.py and bench_cost_estimates.py measure,
of the sizes users train: xgboost's default classifier and regressor (100 trees of depth
up to 6) and smaller ones, on the data of examples/xgboost_trees.py (4 features), dense
ONNX networks (784-32-10, 64-32-10 and 64-16-4, the square as activation), random weights, and
xgboost's default classifier on scikit-learn's breast cancer and default regressor on its
diabetes data (the training split of 70 %, seed 0; the test split's samples, 171 and 133,
and the training split's samples and ranges beside them, with xgboost's margins for both). Run it
with a Python that has xgboost, onnx, scikit-learn and numpy (none of them is a
dependency of the library), e.g.

    /opt/peers-venv/bin/python bench/make_cost_models.py OUT_DIR

Seeded: a run with the same library versions writes the same files.
"""
import os
import sys

import numpy as np
import onnx
import xgboost
from onnx import TensorProto, helper, numpy_helper

# (trees, depth): the example's size, a middle one, and xgboost's defaults.
TREE_SIZES = [(3, 2), (10, 3), (10, 6), (100, 6)]
NETWORKS = [(64, 16, 4), (64, 32, 10), (784, 32, 10)]


def trees(out):
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 1, (300, 4))
    y_bin = ((x[:, 0] + 0.5 * x[:, 1] > 0.8) ^ (rng.uniform(size=300) < 0.1)).astype(int)
    y_reg = 2 * x[:, 0] - x[:, 2] + 0.1 * rng.normal(size=300)
    for n, depth in TREE_SIZES:
        xgboost.XGBClassifier(n_estimators=n, max_depth=depth).fit(x, y_bin).save_model(
            os.path.join(out, f"xgboost_classifier_{n}x{depth}.json"))
        xgboost.XGBRegressor(n_estimators=n, max_depth=depth).fit(x, y_reg).save_model(
            os.path.join(out, f"xgboost_regressor_{n}x{depth}.json"))
    np.savetxt(os.path.join(out, "tree_inputs.csv"), rng.uniform(0, 1, (16, 4)), delimiter=",")


def network(out, sizes):
    rng = np.random.default_rng(1)
    n_in, hidden, n_out = sizes
    w1 = rng.uniform(-1, 1, (hidden, n_in)).astype(np.float32) / np.sqrt(n_in)
    w2 = rng.uniform(-1, 1, (n_out, hidden)).astype(np.float32) / np.sqrt(hidden)
    b1, b2 = np.zeros(hidden, np.float32), np.zeros(n_out, np.float32)
    nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"], transB=1),
             helper.make_node("Mul", ["h", "h"], ["sq"]),
             helper.make_node("Gemm", ["sq", "w2", "b2"], ["y"], transB=1)]
    graph = helper.make_graph(
        nodes, "dense", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", n_in])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", n_out])],
        [numpy_helper.from_array(a, name) for a, name in
         ((w1, "w1"), (b1, "b1"), (w2, "w2"), (b2, "b2"))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "dense_{}_{}_{}.onnx".format(*sizes)))


def data_set(out, name, load, model):
    """xgboost's default model on a scikit-learn data set (the training split of 70 %, seed
    0): the test split's inputs, the training split's inputs and ranges, and xgboost's
    margins for both."""
    from sklearn.model_selection import train_test_split
    x, y = load(return_X_y=True)
    x_train, x_test, y_train, _ = train_test_split(x, y, test_size=0.3, random_state=0)
    model.fit(x_train, y_train).save_model(os.path.join(out, f"xgboost_{name}_100x6.json"))
    np.savetxt(os.path.join(out, f"{name}_inputs.csv"), x_test, delimiter=",")
    np.savetxt(os.path.join(out, f"{name}_train_inputs.csv"), x_train, delimiter=",")
    for part, rows in (("inputs", x_test), ("train_inputs", x_train)):
        np.savetxt(os.path.join(out, f"{name}_{part}_margins.csv"),
                   model.predict(rows, output_margin=True).reshape(len(rows), -1), delimiter=",")
    np.savetxt(os.path.join(out, f"{name}_ranges.csv"),
               np.stack([x_train.min(axis=0), x_train.max(axis=0)], axis=1), delimiter=",")


def data_sets(out):
    from sklearn.datasets import load_breast_cancer, load_diabetes
    data_set(out, "breast_cancer", load_breast_cancer, xgboost.XGBClassifier())
    data_set(out, "diabetes", load_diabetes, xgboost.XGBRegressor())


def main(out):
    os.makedirs(out, exist_ok=True)
    trees(out)
    data_sets(out)
    for sizes in NETWORKS:
        network(out, sizes)


if __name__ == "__main__":
    main(sys.argv[1])
