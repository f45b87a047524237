"""Makes the model files the examples import, and what the library that made each
model predicts for the examples' inputs. Run it with onnx, onnxruntime, scikit-learn,
xgboost and h5py installed (none of them is needed to run the examples):

    python examples/data/models/make_models.py [group ...]

Every file is written beside this script; the draws are seeded, so a run with the
same library versions writes the same files. Named groups (network, keras_dense,
logistic_regression, xgboost_models, xgboost_stumps, kmeans) are written alone, so that
adding one leaves the others' files as the versions that wrote them made them.
"""

import json
import os
import sys

import h5py
import numpy as np
import onnx
import onnxruntime
import xgboost
from onnx import TensorProto, helper, numpy_helper
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression

HERE = os.path.dirname(os.path.abspath(__file__))


def path(name):
    return os.path.join(HERE, name)


def save_csv(name, a):
    np.savetxt(path(name), np.atleast_2d(a), delimiter=",", fmt="%.17g")


def network():
    """Gemm, square (x * x), Gemm: 8 features in, 3 scores out, any batch size."""
    rng = np.random.default_rng(1)
    w1 = rng.uniform(-0.5, 0.5, (6, 8)).astype(np.float32)
    b1 = rng.uniform(-0.1, 0.1, 6).astype(np.float32)
    w2 = rng.uniform(-0.5, 0.5, (3, 6)).astype(np.float32)
    b2 = rng.uniform(-0.1, 0.1, 3).astype(np.float32)
    nodes = [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"], name="dense1", transB=1),
             helper.make_node("Mul", ["h", "h"], ["sq"], name="square"),
             helper.make_node("Gemm", ["sq", "w2", "b2"], ["y"], name="dense2", transB=1)]
    graph = helper.make_graph(
        nodes, "small_net",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 3])],
        [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(b1, "b1"),
         numpy_helper.from_array(w2, "w2"), numpy_helper.from_array(b2, "b2")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, path("net.onnx"))
    x = rng.uniform(-1, 1, (16, 8)).astype(np.float32)
    y = onnxruntime.InferenceSession(path("net.onnx")).run(None, {"x": x})[0]
    save_csv("net_inputs.csv", x)
    save_csv("net_onnxruntime_outputs.csv", y)


def keras_dense():
    """A Keras model of two Dense layers (square activation between them): its
    architecture JSON as model.to_json() writes it, and its weights in the layout of
    model.save_weights (group layer/layer, data sets kernel:0 and bias:0). The
    expected outputs are the same layers computed in numpy."""
    rng = np.random.default_rng(2)
    k1 = rng.uniform(-0.5, 0.5, (4, 5))
    b1 = rng.uniform(-0.1, 0.1, 5)
    k2 = rng.uniform(-0.5, 0.5, (5, 2))
    b2 = rng.uniform(-0.1, 0.1, 2)
    arch = {"class_name": "Sequential", "config": {"name": "small_dense", "layers": [
        {"class_name": "InputLayer", "config": {"name": "input", "batch_input_shape": [None, 4]}},
        {"class_name": "Dense", "config": {"name": "dense1", "units": 5, "use_bias": True,
                                           "activation": "linear"}},
        {"class_name": "SquareActivation", "config": {"name": "square"}},
        {"class_name": "Dense", "config": {"name": "dense2", "units": 2, "use_bias": True,
                                           "activation": "linear"}}]}}
    with open(path("keras_dense.json"), "w") as f:
        json.dump(arch, f, indent=1)
    with h5py.File(path("keras_dense.h5"), "w") as f:
        for name, k, b in (("dense1", k1, b1), ("dense2", k2, b2)):
            g = f.create_group(name).create_group(name)
            g.create_dataset("kernel:0", data=k)
            g.create_dataset("bias:0", data=b)
    x = rng.uniform(-1, 1, (16, 4))
    save_csv("keras_inputs.csv", x)
    save_csv("keras_numpy_outputs.csv", ((x @ k1 + b1) ** 2) @ k2 + b2)


def logistic_regression():
    rng = np.random.default_rng(3)
    x = rng.normal(0, 1, (200, 5))
    y = (x @ np.array([1.0, -2.0, 0.5, 0.0, 1.5]) + 0.3 + rng.normal(0, 0.5, 200) > 0)
    clf = LogisticRegression().fit(x, y)
    # The keys are the fitted attributes' own names.
    with open(path("logistic_regression.json"), "w") as f:
        json.dump({"coef_": clf.coef_.tolist(), "intercept_": clf.intercept_.tolist()}, f)
    xt = rng.normal(0, 1, (16, 5))
    save_csv("logistic_regression_inputs.csv", xt)
    save_csv("logistic_regression_sklearn_proba.csv", clf.predict_proba(xt)[:, 1])


def xgboost_models():
    """The library predicts margins (the sum of the leaves plus the base margin of the
    objective): they are stored too, and a classifier's probabilities beside them."""
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 1, (300, 4))
    y_bin = ((x[:, 0] + 0.5 * x[:, 1] > 0.8) ^ (rng.uniform(size=300) < 0.1)).astype(int)
    y_reg = 2 * x[:, 0] - x[:, 2] + 0.1 * rng.normal(size=300)
    # Trained with xgboost's defaults (base_score and objective as xgboost sets them).
    clf = xgboost.XGBClassifier(n_estimators=3, max_depth=2).fit(x, y_bin)
    clf.save_model(path("xgboost_binary.json"))
    reg = xgboost.XGBRegressor(n_estimators=3, max_depth=2).fit(x, y_reg)
    reg.save_model(path("xgboost_regression.json"))
    # Samples at least 0.02 from every threshold of both models: the example's cheap
    # comparisons (grep 3) resolve gaps down to 1 % of a feature's range.
    thresholds = [[] for _ in range(4)]
    for name in ("xgboost_binary.json", "xgboost_regression.json"):
        with open(path(name)) as f:
            trees = json.load(f)["learner"]["gradient_booster"]["model"]["trees"]
        for t in trees:
            for left, feature, cond in zip(t["left_children"], t["split_indices"],
                                           t["split_conditions"]):
                if left != -1:
                    thresholds[feature].append(cond)
    rows = []
    while len(rows) < 16:
        r = rng.uniform(0, 1, 4)
        if all(not th or np.min(np.abs(np.array(th) - v)) >= 0.02 for th, v in zip(thresholds, r)):
            rows.append(r)
    xt = np.array(rows)
    save_csv("xgboost_inputs.csv", xt)
    save_csv("xgboost_binary_margins.csv", clf.predict(xt, output_margin=True))
    save_csv("xgboost_binary_proba.csv", clf.predict_proba(xt)[:, 1])
    save_csv("xgboost_regression_predictions.csv", reg.predict(xt))


def xgboost_stumps():
    """Two one-split trees, small enough for the tree page of the guide to hold the file
    as xgboost wrote it, and xgboost's margins for the four samples that page predicts."""
    rng = np.random.default_rng(6)
    x = rng.uniform(0, 1, (300, 2))
    y = ((x[:, 0] + x[:, 1] > 1) ^ (rng.uniform(size=300) < 0.1)).astype(int)
    booster = xgboost.train({"objective": "binary:logistic", "max_depth": 1},
                            xgboost.DMatrix(x, label=y), num_boost_round=2)
    booster.save_model(path("xgboost_stumps.json"))
    xt = np.array([[0.2, 0.9], [0.7, 0.1], [0.9, 0.8], [0.1, 0.1]])
    save_csv("xgboost_stumps_inputs.csv", xt)
    save_csv("xgboost_stumps_margins.csv",
             booster.predict(xgboost.DMatrix(xt), output_margin=True))


def kmeans():
    rng = np.random.default_rng(5)
    centres = np.array([[0.0, 0.0, 1.0], [1.0, 1.0, 0.0], [-1.0, 0.5, 0.5]])
    x = np.concatenate([c + 0.15 * rng.normal(size=(60, 3)) for c in centres])
    km = KMeans(n_clusters=3, n_init=4, random_state=0).fit(x)
    save_csv("kmeans_centroids.csv", km.cluster_centers_)
    xt = np.concatenate([c + 0.15 * rng.normal(size=(4, 3)) for c in centres])
    save_csv("kmeans_inputs.csv", xt)
    save_csv("kmeans_sklearn_labels.csv", km.predict(xt))


GROUPS = {f.__name__: f for f in (network, keras_dense, logistic_regression, xgboost_models,
                                   xgboost_stumps, kmeans)}

if __name__ == "__main__":
    unknown = [g for g in sys.argv[1:] if g not in GROUPS]
    if unknown:
        sys.exit(f"no group {', '.join(unknown)}; the groups are {', '.join(GROUPS)}")
    for group in sys.argv[1:] or GROUPS:
        GROUPS[group]()
    print("written to", HERE)
