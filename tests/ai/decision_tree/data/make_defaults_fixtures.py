"""Makes the fixtures of the tests on xgboost models trained with default settings on
scikit-learn's raw (unscaled) data sets, with early stopping, and on data with missing
values. Run in the peers' venv (/opt/peers-venv: xgboost and scikit-learn) from this
folder; the tests read only the committed outputs in defaults/.

Every model is small (a few trees of depth 2) so that the encrypted tests stay quick;
each is trained with xgboost's defaults otherwise. Each data set is split as
scikit-learn's examples split it (30 % for testing, seed 0) and the first 16 test
samples are kept, with xgboost's own margins for them.
"""
import json
import os

import numpy as np
import xgboost
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, load_wine
from sklearn.model_selection import train_test_split

OUT = "defaults"
os.makedirs(OUT, exist_ok=True)


def write_csv(name, rows):
    with open(os.path.join(OUT, name), "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


def split(load):
    X, y = load(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0)


# Default settings: the margins xgboost computes for raw test samples.
for name, load, model in [
        ("breast_cancer", load_breast_cancer,
         xgboost.XGBClassifier(n_estimators=3, max_depth=2, objective="binary:logitraw")),
        ("diabetes", load_diabetes, xgboost.XGBRegressor(n_estimators=3, max_depth=2)),
        ("iris", load_iris, xgboost.XGBClassifier(n_estimators=1, max_depth=2)),
        ("wine", load_wine, xgboost.XGBClassifier(n_estimators=1, max_depth=2))]:
    X_train, X_test, y_train, _ = split(load)
    model.fit(X_train, y_train)
    model.save_model(os.path.join(OUT, name + ".json"))
    x = X_test[:16]
    write_csv(name + "_x.csv", x)
    write_csv(name + "_expected.csv", model.predict(x, output_margin=True).reshape(len(x), -1))

# Early stopping: the wrapper predicts with the trees up to best_iteration, a bare
# Booster with every tree.
X_train, X_test, y_train, y_test = split(load_breast_cancer)
early = xgboost.XGBClassifier(n_estimators=40, max_depth=2, early_stopping_rounds=3,
                              learning_rate=0.5)
early.fit(X_train, y_train, eval_set=[(X_test, y_test)], verbose=False)
assert early.best_iteration + 1 < 40, early.best_iteration
early.save_model(os.path.join(OUT, "early_stopping.json"))
write_csv("early_stopping_x.csv", X_test)
write_csv("early_stopping_wrapper_margin.csv", early.predict(X_test, output_margin=True).reshape(-1, 1))
write_csv("early_stopping_wrapper_proba.csv", early.predict_proba(X_test)[:, 1].reshape(-1, 1))
write_csv("early_stopping_booster_margin.csv",
          early.get_booster().predict(xgboost.DMatrix(X_test), output_margin=True).reshape(-1, 1))

# Missing values: a fifth of the training values missing at random, and test samples
# with a missing value in each feature that the trees test.
rng = np.random.default_rng(0)
X_train, X_test, y_train, _ = split(load_breast_cancer)
X_train = X_train.copy()
X_train[rng.random(X_train.shape) < 0.2] = np.nan
nan_model = xgboost.XGBClassifier(n_estimators=3, max_depth=2).fit(X_train, y_train)
nan_model.save_model(os.path.join(OUT, "missing.json"))
trees = json.loads(nan_model.get_booster().save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
used = sorted({f for tree in trees
               for f, left in zip(tree["split_indices"], tree["left_children"]) if left != -1})
x = np.repeat(X_test[:1], len(used) + 1, axis=0)
for row, f in enumerate(used):
    x[row, f] = np.nan
write_csv("missing_x.csv", x)
write_csv("missing_expected.csv", nan_model.predict(x, output_margin=True).reshape(-1, 1))
