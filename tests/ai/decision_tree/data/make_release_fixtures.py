"""Makes the model files that each xgboost release writes, with that release's own
margins, for the tests that compare the library with them (the tests read only the
committed outputs). Run it once in each fixture venv of tests/fixtures/make_peers_venvs.sh:

    for venv in /opt/peers-xgb-1.7.6 /opt/peers-xgb-2.0.3 /opt/peers-xgb-2.1.4 /opt/peers-venv; do
        (cd tests/ai/decision_tree/data && $venv/bin/python make_release_fixtures.py)
    done

Each release writes xgboost_releases/<version>/<case>.json with save_model and
<case>_margins.csv, xgboost's output_margin=True prediction of xgboost_releases/x.csv (the
same 20 samples for all, some values missing). The cases are one model per supported
objective, with the release's default base_score (later releases estimate it from the
labels), and the features that change what a file means: categorical splits, two
targets, vector leaves (multi_output_tree, from 2.0), a multi-class model that lost
one class's trees (edited by hand, from 2.0, whose iteration_indptr keeps the rounds;
xgboost 1.7 counts whole rounds of num_class trees and predicts such a file otherwise),
trees trained with dropout, whose margins weigh each tree by its weight_drop entry
(booster="dart", which 3.x deprecates for gbtree with the same rate_drop; before 3.0
the file keeps the trees under gradient_booster.gbtree) and a linear booster
(gblinear, no trees).
The models are tiny (3 rounds, depth 2) so that the files stay small.
"""
import json
import os

import numpy as np
import xgboost

VERSION = xgboost.__version__
MAJOR = int(VERSION.split(".")[0])
OUT = os.path.join("xgboost_releases", VERSION)

rng = np.random.default_rng(0)
# Three numeric features and one of five categories (a number unless a case says otherwise).
X = np.column_stack([rng.uniform(0, 1, (200, 3)), rng.integers(0, 5, 200)]).astype(np.float64)
TEST = np.column_stack([rng.uniform(0, 1, (20, 3)), rng.integers(0, 5, 20)]).astype(np.float64)
TEST[[3, 11], 0] = np.nan
TEST[[5, 11], 1] = np.nan
TEST[17, 3] = np.nan
noise = rng.normal(0, 0.1, 200)

LABELS = {
    "binary": ((X[:, 0] + 0.5 * X[:, 1] + noise > 0.8)).astype(float),
    "regression": 3 * X[:, 0] + X[:, 1] ** 2 + noise,
    "fraction": np.clip(X[:, 0] + 0.5 * noise, 0, 1),
    "classes": np.minimum((X[:, 0] + X[:, 1]) * 1.5, 2).astype(int).astype(float),
    "targets": np.column_stack([3 * X[:, 0] + X[:, 1], X[:, 2] - X[:, 0]]),
    "categories": np.isin(X[:, 3], [1, 3]) * 2.0 + X[:, 0] + noise,
}

COMMON = {"max_depth": 2, "eta": 0.3, "seed": 0}
LINEAR = {"eta": 0.3, "seed": 0}
# case: (labels, parameters, whether feature 3 is categorical)
CASES = {
    "binary_logistic": ("binary", {"objective": "binary:logistic"}, False),
    "binary_logitraw": ("binary", {"objective": "binary:logitraw"}, False),
    "reg_logistic": ("fraction", {"objective": "reg:logistic"}, False),
    "reg_squarederror": ("regression", {"objective": "reg:squarederror"}, False),
    "reg_pseudohubererror": ("regression", {"objective": "reg:pseudohubererror"}, False),
    "reg_absoluteerror": ("regression", {"objective": "reg:absoluteerror"}, False),
    "multi_softprob": ("classes", {"objective": "multi:softprob", "num_class": 3}, False),
    "multi_softmax": ("classes", {"objective": "multi:softmax", "num_class": 3}, False),
    "categorical": ("categories", {"objective": "reg:squarederror", "tree_method": "hist",
                                   "max_cat_to_onehot": 1}, True),
    "two_targets": ("targets", {"objective": "reg:squarederror", "tree_method": "hist"}, False),
}
# Dropout at every round (skip_drop 0) of 5, so that the trees' weights differ from 1.
DROPOUT = {"booster": "dart" if MAJOR < 3 else "gbtree", "rate_drop": 0.5, "skip_drop": 0}
CASES["dart"] = ("regression", {"objective": "reg:squarederror", **DROPOUT}, False)
CASES["dart_multi_softprob"] = ("classes", {"objective": "multi:softprob", "num_class": 3, **DROPOUT},
                                False)
CASES["gblinear"] = ("regression", {"objective": "reg:squarederror", "booster": "gblinear"}, False)
if MAJOR >= 2:
    CASES["vector_leaves"] = ("classes", {"objective": "multi:softprob", "num_class": 3,
                                          "tree_method": "hist",
                                          "multi_strategy": "multi_output_tree"}, False)
    CASES["two_targets_vector_leaves"] = ("targets", {"objective": "reg:squarederror",
                                                      "tree_method": "hist",
                                                      "multi_strategy": "multi_output_tree"}, False)


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def matrix(x, labels=None, categorical=False):
    if categorical:
        return xgboost.DMatrix(x, labels, feature_types=["q", "q", "q", "c"], enable_categorical=True)
    return xgboost.DMatrix(x, labels)


def margins(booster, categorical=False):
    return booster.predict(matrix(TEST, categorical=categorical), output_margin=True).reshape(len(TEST), -1)


def without_class(path, dropped):
    """The model file with the trees of one class removed, as xgboost 2 and later still
    load it: the rounds of iteration_indptr shrink with it."""
    with open(path) as f:
        doc = json.load(f)
    model = doc["learner"]["gradient_booster"]["model"]
    keep = [k for k, c in enumerate(model["tree_info"]) if c != dropped]
    model["trees"] = [dict(model["trees"][k], id=i) for i, k in enumerate(keep)]
    model["tree_info"] = [model["tree_info"][k] for k in keep]
    model["gbtree_model_param"]["num_trees"] = str(len(keep))
    bounds = model["iteration_indptr"]
    model["iteration_indptr"] = [sum(1 for k in keep if k < b) for b in bounds]
    return doc


os.makedirs(OUT, exist_ok=True)
test_path = os.path.join("xgboost_releases", "x.csv")
write_csv(test_path, TEST)
for case, (labels, params, categorical) in CASES.items():
    common = LINEAR if params.get("booster") == "gblinear" else COMMON
    rounds = 5 if "rate_drop" in params else 3
    booster = xgboost.train({**common, **params}, matrix(X, LABELS[labels], categorical),
                            num_boost_round=rounds)
    path = os.path.join(OUT, case + ".json")
    booster.save_model(path)
    write_csv(os.path.join(OUT, case + "_margins.csv"), margins(booster, categorical))
    if case == "multi_softprob" and MAJOR >= 2:
        edited = os.path.join(OUT, "class_without_trees.json")
        with open(edited, "w") as f:
            json.dump(without_class(path, 2), f)
        write_csv(os.path.join(OUT, "class_without_trees_margins.csv"),
                  margins(xgboost.Booster(model_file=edited)))
print(f"xgboost {VERSION}: {len(os.listdir(OUT)) // 2} models in {OUT}")
