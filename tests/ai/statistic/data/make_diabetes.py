"""Makes diabetes.csv, the ten standardised features of scikit-learn's diabetes data
(442 rows, each column of a standard deviation near 0.048), for the tests of statistics
over columns of small numbers. Run with scikit-learn installed; the tests read only the
committed output."""
from sklearn.datasets import load_diabetes

data = load_diabetes()
with open("diabetes.csv", "w") as f:
    f.write(",".join(data.feature_names) + "\n")
    for row in data.data:
        f.write(",".join(f"{v:.6g}" for v in row) + "\n")
