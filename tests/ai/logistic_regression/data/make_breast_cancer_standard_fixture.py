"""Makes the fixture of scikit-learn's usual logistic-regression recipe on breast cancer
(run with /opt/peers-venv/bin/python, which has scikit-learn; the tests read only the
committed outputs).

StandardScaler, then LogisticRegression with its defaults, fitted on the training part
(398 samples) of the usual 70/30 split. The weights are written as the guide says
(coef_ and intercept_, which act on the scaled features); the first 64 samples of the
test part are written scaled, to six significant digits, with their labels and
scikit-learn's margins and probabilities for those rounded values.
"""
import json

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

X, y = load_breast_cancer(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=42)
scaler = StandardScaler().fit(X_train)
clf = LogisticRegression().fit(scaler.transform(X_train), y_train)

with open("breast_cancer_standard_lr.json", "w") as f:
    json.dump({"coef_": clf.coef_.tolist(), "intercept_": clf.intercept_.tolist()}, f)
x = np.array([[float(f"{v:.6g}") for v in row] for row in scaler.transform(X_test[:64])])
np.savetxt("breast_cancer_standard_test_x.csv", x, delimiter=",", fmt="%.6g")
np.savetxt("breast_cancer_standard_test_y_margin_proba.csv",
           np.column_stack([y_test[:64], clf.decision_function(x), clf.predict_proba(x)[:, 1]]),
           delimiter=",", fmt="%.17g")
