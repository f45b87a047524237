"""Makes the breast-cancer fixtures of the logistic-regression tests (run with
/opt/peers-venv/bin/python, which has scikit-learn; the tests read only the
committed outputs).

breast_cancer_scaled.csv: the 569 samples, one a row, the 30 features then the
0/1 label. Each feature is standardised and divided by its largest magnitude,
so it lies in [-1, 1] (four decimals), and the linear scores of the trained model stay within
the range of the degree-9 sigmoid approximation (|z| <= 10).

breast_cancer_plain_fit.csv: the weights (30, then the bias) after each of STEPS
full-batch gradient steps at learning rate RATE from zero weights, one row a step,
with the degree-9 sigmoid approximation the models use: the plain fits that an
encrypted fit is compared with.
"""
import numpy as np
from sklearn.datasets import load_breast_cancer

STEPS = 20
RATE = 0.5
# The degree-9 approximation of the sigmoid on [-10, 10], in powers of z / 10.
SIG9 = [0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0,
        -58.559563142590484, 0, 34.36770115907552]

X, y = load_breast_cancer(return_X_y=True)
X = (X - X.mean(axis=0)) / X.std(axis=0)
# Four decimals keep the file small; the plain fit below reads the rounded values.
X = np.round(X / np.abs(X).max(axis=0), 4)


def sigmoid9(z):
    t = 0.1 * z
    return sum(c * t**i for i, c in enumerate(SIG9))


w = np.zeros(X.shape[1])
b = 0.0
fits = []
for _ in range(STEPS):
    d = sigmoid9(X @ w + b) - y
    w -= RATE * 2 / len(y) * (X.T @ d)
    b -= RATE * 2 / len(y) * d.sum()
    fits.append(np.append(w, b))


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("breast_cancer_scaled.csv", np.column_stack([X, y]))
write_csv("breast_cancer_plain_fit.csv", np.array(fits))
