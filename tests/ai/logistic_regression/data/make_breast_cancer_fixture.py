"""Makes the breast-cancer fixture of the logistic-regression tests (run in a separate
venv with scikit-learn 1.7; the tests read only the committed outputs).

scikit-learn's default fit on the unscaled features of the training part (398
samples) of the usual 70/30 split, as a user first tries it: its margins reach far
beyond the range of the sigmoid polynomials. The first 64 samples of the test part are
written with their labels and scikit-learn's margins.
"""
import json
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

X, y = load_breast_cancer(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=42)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", ConvergenceWarning)
    clf = LogisticRegression().fit(X_train, y_train)

with open("breast_cancer_lr.json", "w") as f:
    json.dump({"coef_": clf.coef_.tolist(), "intercept_": clf.intercept_.tolist()}, f)
# The features have at most five significant digits: %.6g keeps them exactly.
X_test, y_test = X_test[:64], y_test[:64]
np.savetxt("breast_cancer_test_x.csv", X_test, delimiter=",", fmt="%.6g")
np.savetxt("breast_cancer_test_y_margin.csv",
           np.column_stack([y_test, clf.decision_function(X_test)]), delimiter=",", fmt="%.17g")
