"""Makes the regressors whose margins pass the integer bits that a context keeps by
default (run once in each of two fixture venvs of tests/fixtures/make_peers_venvs.sh;
the tests read only the committed outputs):

    for venv in /opt/peers-xgb-1.7.6 /opt/peers-xgb-2.1.4; do
        (cd tests/ai/decision_tree/data && $venv/bin/python make_wide_margin_fixtures.py)
    done

Each release writes wide_margins/<version>/margins_<b>.json with save_model and
margins_<b>.csv, xgboost's output_margin=True prediction of wide_margins/x.csv, for b in
10, 15 and 20: 5 trees of depth 3 of reg:squarederror, fitted to scikit-learn's
make_regression target stretched so that the margins pass 2^b, with the release's
default base_score. The same 32 samples for all, drawn as the training samples are.
"""
import os

import numpy as np
import xgboost
from sklearn.datasets import make_regression

VERSION = xgboost.__version__
OUT = os.path.join("wide_margins", VERSION)

X, y = make_regression(n_samples=400, n_features=4, noise=5.0, random_state=0)
TEST = X[-32:]
X, y = X[:-32], y[:-32]
z = (y - y.mean()) / y.std()


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


os.makedirs(OUT, exist_ok=True)
write_csv(os.path.join("wide_margins", "x.csv"), TEST)
for bits in (10, 15, 20):
    # Margins from about -2^b to 1.5 * 2^b: past 2^b on both sides of the base score.
    target = 2.0 ** bits * (0.25 + 0.6 * z)
    model = xgboost.XGBRegressor(n_estimators=5, max_depth=3, objective="reg:squarederror",
                                 random_state=0)
    model.fit(X, target)
    name = os.path.join(OUT, f"margins_{bits}")
    model.save_model(name + ".json")
    margins = model.predict(TEST, output_margin=True)
    write_csv(name + ".csv", margins.reshape(len(TEST), -1))
    assert np.abs(margins).max() > 2.0 ** bits, (bits, np.abs(margins).max())
    print(f"xgboost {VERSION}: margins_{bits} from {margins.min():.1f} to {margins.max():.1f}")
