"""Makes the fixtures of the tests of trees compiled at fewer fractional bits (run in the
peers venv with xgboost 3.4.1 and scikit-learn; the tests read only the committed
outputs).

Two classifiers of 4 trees of depth 3 on scikit-learn's make_classification data of 6
features: a binary one and one of 3 classes, each trained on the rows after the first 150
and tested on those 150 (fewer_bits_<kind>_x.csv), with xgboost's margins for them
(predict with output_margin) in fewer_bits_<kind>_expected.csv.
"""
import numpy as np
import xgboost
from sklearn.datasets import make_classification

TEST_ROWS = 150


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


for kind, classes, seed in [("binary", 2, 0), ("three_classes", 3, 1)]:
    x, y = make_classification(n_samples=600, n_features=6, n_informative=4, n_classes=classes,
                               random_state=seed)
    model = xgboost.XGBClassifier(n_estimators=4, max_depth=3, random_state=0)
    model.fit(x[TEST_ROWS:], y[TEST_ROWS:])
    model.save_model(f"fewer_bits_{kind}.json")
    test = x[:TEST_ROWS]
    write_csv(f"fewer_bits_{kind}_x.csv", test)
    write_csv(f"fewer_bits_{kind}_expected.csv",
              model.predict(test, output_margin=True).reshape(TEST_ROWS, -1))
