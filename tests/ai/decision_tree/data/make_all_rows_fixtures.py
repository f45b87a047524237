"""Makes the fixtures of the tests that run every row of a data set through xgboost models
read with default settings: a binary classifier on breast cancer, a regressor on
diabetes' unscaled target and a 3-class classifier on wine, each of 10 trees of depth 3
(xgboost's defaults otherwise), trained by scikit-learn's wrapper on the 70 % training
split (seed 0) and asked for the margins of every row of its data set. Run in the peers'
venv (/opt/peers-venv: xgboost and scikit-learn) from this folder; the tests read only the
committed outputs in all_rows/, and the rows of breast cancer and wine from
tests/fixtures/datasets/ (the same values, written by the script there).
"""
import os

import numpy as np
import xgboost
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.model_selection import train_test_split

OUT = "all_rows"
os.makedirs(OUT, exist_ok=True)


def write_csv(name, rows):
    with open(os.path.join(OUT, name), "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


for name, load, model in [
        ("breast_cancer", load_breast_cancer, xgboost.XGBClassifier(n_estimators=10, max_depth=3)),
        ("diabetes", load_diabetes, xgboost.XGBRegressor(n_estimators=10, max_depth=3)),
        ("wine", load_wine, xgboost.XGBClassifier(n_estimators=10, max_depth=3))]:
    X, y = load(return_X_y=True)
    X_train, _, y_train, _ = train_test_split(X, y, test_size=0.3, random_state=0)
    model.fit(X_train, y_train)
    model.save_model(os.path.join(OUT, name + ".json"))
    if name == "diabetes":  # not among the shared data sets
        write_csv(name + "_x.csv", X)
    write_csv(name + "_margins.csv", model.predict(X, output_margin=True).reshape(len(X), -1))
    print(f"{name}: {len(X)} rows, xgboost {xgboost.__version__}")
