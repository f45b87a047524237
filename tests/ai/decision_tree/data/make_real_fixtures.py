"""Makes the real-model fixtures of the tree tests (run in a separate venv with
scikit-learn 1.9.1 and xgboost 3.4.1; the tests read only the committed outputs).

The breast-cancer data stay float64, as scikit-learn gives them: xgboost rounds them to
single precision before it compares them with its thresholds, as the library does.
"""
import json

import numpy as np
import xgboost
from sklearn.datasets import load_breast_cancer
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True)
X = X.astype(np.float64)


def write_csv(path, rows):
    with open(path, "w") as f:
        for row in np.atleast_2d(rows):
            f.write(",".join(repr(float(v)) for v in row) + "\n")


write_csv("breast_cancer_x.csv", X)

tree = DecisionTreeClassifier(max_depth=4, random_state=0).fit(X, y)
t = tree.tree_
nodes = [[int(t.children_left[i]), int(t.children_right[i]), int(t.feature[i]), float(t.threshold[i]),
          float(t.impurity[i]), int(t.n_node_samples[i]), float(t.weighted_n_node_samples[i])]
         for i in range(t.node_count)]
values = [[[float(v) for v in t.value[i][0]]] for i in range(t.node_count)]
with open("breast_cancer_dtree.json", "w") as f:
    json.dump({"n_features_": int(tree.n_features_in_),
               "tree_": {"node_count": int(t.node_count), "max_depth": int(t.max_depth),
                         "nodes": nodes, "values": values}}, f)
write_csv("breast_cancer_dtree_expected.csv", tree.predict_proba(X)[:, 1].reshape(-1, 1))

booster = xgboost.XGBClassifier(n_estimators=5, max_depth=3, base_score=0.5, random_state=0).fit(X, y)
booster.save_model("breast_cancer_xgboost.json")
write_csv("breast_cancer_xgboost_expected.csv", booster.predict(X, output_margin=True).reshape(-1, 1))
