"""Makes the fixtures of the tests on scikit-learn's bundled data sets (run in a separate
venv with xgboost 3.0.2 and scikit-learn 1.7; the tests read only the committed outputs).

Each data set is split as scikit-learn's examples split it (30 % for testing, seed 0),
and each model is trained with xgboost's defaults except for its number of trees, kept
small so that the encrypted tests stay quick. xgboost compares in single precision, so
many test samples sit exactly on a threshold: their expected margins are xgboost's own.

The stumps are one split on diabetes' "sex" column, whose value 0.05068011873981862 is
the split's threshold in single precision. xgboost sends missing values right when it
saw none in training; the second stump is the first with its default direction set to
left, and its expected margins are those xgboost computes from the edited file.
"""
import json

import numpy as np
import xgboost
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris
from sklearn.model_selection import train_test_split


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


X, y = load_diabetes(return_X_y=True)
sex = X[:, [1]]
stump_x = np.array([[0.05068011873981862], [-0.044641636506989144], [np.nan]])
stump = xgboost.XGBRegressor(n_estimators=1, max_depth=1).fit(sex, y)
stump.save_model("diabetes_sex_stump.json")
write_csv("diabetes_sex_stump_expected.csv", stump.predict(stump_x, output_margin=True).reshape(-1, 1))
with open("diabetes_sex_stump.json") as f:
    edited = json.load(f)
edited["learner"]["gradient_booster"]["model"]["trees"][0]["default_left"][0] = 1
with open("diabetes_sex_stump_left.json", "w") as f:
    json.dump(edited, f)
left = xgboost.Booster(model_file="diabetes_sex_stump_left.json")
write_csv("diabetes_sex_stump_left_expected.csv",
          left.predict(xgboost.DMatrix(stump_x), output_margin=True).reshape(-1, 1))
write_csv("diabetes_sex_stump_x.csv", stump_x)
write_csv("diabetes_sex_ranges.csv", [[sex.min(), sex.max()]])

for name, load, kind in [("breast_cancer", load_breast_cancer, xgboost.XGBClassifier),
                         ("iris", load_iris, xgboost.XGBClassifier),
                         ("diabetes", load_diabetes, xgboost.XGBRegressor)]:
    X, y = load(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X, y, test_size=0.3, random_state=0)
    model = kind(n_estimators=4).fit(X_train, y_train)
    model.save_model(name + "_xgb4.json")
    write_csv(name + "_test_x.csv", X_test)
    write_csv(name + "_xgb4_expected.csv", model.predict(X_test, output_margin=True).reshape(len(X_test), -1))
    # The ranges that a user states for the features: those of the training split.
    write_csv(name + "_ranges.csv", np.stack([X_train.min(axis=0), X_train.max(axis=0)], axis=1))
