"""Makes the multi-class fixture of the logistic-regression tests (run in the peers' venv,
/opt/peers-venv, made by tests/fixtures/make_peers_venvs.sh; the tests read only the
committed output): scikit-learn's LogisticRegression on the three classes of iris, saved
as the binary models are, its coef_ (3 by 4) and intercept_ (3), which the library
refuses rather than read as one class.
"""
import json

from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression

X, y = load_iris(return_X_y=True)
clf = LogisticRegression(max_iter=1000).fit(X, y)
with open("iris_3_class_lr.json", "w") as f:
    json.dump({"coef_": clf.coef_.tolist(), "intercept_": clf.intercept_.tolist()}, f)
print(clf.coef_.shape, clf.intercept_.shape)
