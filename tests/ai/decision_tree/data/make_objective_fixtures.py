"""Makes the fixtures of the objective and base-score tests (run in a separate venv
with xgboost 3.0.2; the tests read only the committed outputs).

Each model keeps xgboost's default base_score, which xgboost 2 and later estimate from
the labels, so the expected margins hold only when the reader adds the base margin of
the model's objective.
"""
import numpy as np
import xgboost

rng = np.random.default_rng(0)
X = np.round(rng.uniform(0, 10, (24, 4)), 3)
binary = (X[:, 0] > 6).astype(int)
regression = X[:, 1] * 3 + 2
classes = (X[:, 0] + X[:, 1] > 10).astype(int) + (X[:, 2] > 7)


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("objectives_x.csv", X)
for name, model, y in [
    ("binary_logistic", xgboost.XGBClassifier(objective="binary:logistic"), binary),
    ("squared_error", xgboost.XGBRegressor(objective="reg:squarederror"), regression),
    ("multi_softprob", xgboost.XGBClassifier(objective="multi:softprob"), classes),
]:
    model.set_params(n_estimators=3, max_depth=2, random_state=0)
    model.fit(X, y)
    model.save_model("xgboost_" + name + ".json")
    margins = model.predict(X, output_margin=True)
    write_csv("xgboost_" + name + "_expected.csv", margins.reshape(len(X), -1))
