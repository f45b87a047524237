"""Models and run requirements that the Python tests share."""
import warnings

import pytest

import _pynorvanta_cppwrappers as m


def logistic_regression(features=4):
    """A plain logistic regression over features inputs with random weights."""
    hp = m.PlainModelHyperParams()
    hp.number_of_features = features
    hp.init_random_weights = True
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    return plain


def kmeans():
    """A plain k-means of 2 centres over 4 features with random centres."""
    hp = m.PlainModelHyperParams()
    hp.number_of_features, hp.num_centers, hp.init_random_weights = 4, 2, True
    plain = m.KMeansPlain()
    plain.init(hp, [], [])
    return plain


def xgboost_from(path, **settings):
    """A plain xgboost model read from path with the given hyper-parameters set."""
    hp = m.PlainModelHyperParams()
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [path])
    return plain


def requirements(options=("Lattigo_CKKS",), batch=16):
    """Run requirements for the given context options, optimised for batch (None: for no
    batch size, as a model with a fixed batch size needs)."""
    req = m.HeRunRequirements()
    req.set_he_context_options(list(options))
    if batch is not None:
        req.optimize_for_batch_size(batch)
    return req


def skip_as_the_child_did(stderr):
    """Skips with the reason of a child process whose set-up skipped, as the tests in this
    process would (encrypted_on_simulator where the memory here holds no profile): there is
    then nothing of the child's to check."""
    skipped = [line for line in stderr.splitlines() if line.startswith("Skipped: ")]
    if skipped:
        pytest.skip(skipped[-1][len("Skipped: "):])


def encrypted_on_simulator(plain, batch=16):
    """(profile, context, model): plain compiled for lattigo (optimised for batch, or for
    none), then encrypted on the simulator with that profile. Skips, as the heavy tests
    do, when compile finds no profile for lack of memory here."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, requirements(batch=batch))
    short = [str(w.message) for w in caught if w.category is m.MemoryWarning]
    if profile is None and short:
        pytest.skip(short[-1])
    # Everything else goes on to the caller's own filters.
    for w in caught:
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return profile, he, model


def complete_trees(folder, trees, depth, seed=0):
    """The path of an xgboost regressor written into folder: trees complete trees of the
    given depth over one feature in [-1, 1], each node at a threshold of its own, so that
    every node is a comparison of its tree's own and all cost alike."""
    import json
    import os

    import numpy as np
    rng = np.random.default_rng(seed)
    inner = 2 ** depth - 1
    n = 2 * inner + 1
    made = []
    for t in range(trees):
        made.append({
            "base_weights": [0.0] * n, "categories": [], "categories_nodes": [],
            "categories_segments": [], "categories_sizes": [], "default_left": [0] * n, "id": t,
            "left_children": [2 * i + 1 if i < inner else -1 for i in range(n)],
            "right_children": [2 * i + 2 if i < inner else -1 for i in range(n)],
            "loss_changes": [1.0] * inner + [0.0] * (n - inner),
            "parents": [2147483647] + [(i - 1) // 2 for i in range(1, n)],
            # Thresholds apart from one another and from the other trees', leaf values.
            "split_conditions": [float(v) for v in rng.permutation(
                np.linspace(-0.9, 0.9, trees * inner)[t::trees])] +
                                [float(v) for v in rng.uniform(-1, 1, n - inner)],
            "split_indices": [0] * n, "split_type": [0] * n, "sum_hessian": [1.0] * n,
            "tree_param": {"num_deleted": "0", "num_feature": "1", "num_nodes": str(n),
                           "size_leaf_vector": "1"}})
    model = {"learner": {
        "attributes": {"scikit_learn": "{\"_estimator_type\": \"regressor\"}"},
        "feature_names": [], "feature_types": [],
        "gradient_booster": {"model": {
            "gbtree_model_param": {"num_parallel_tree": "1", "num_trees": str(trees)},
            "iteration_indptr": list(range(trees + 1)), "tree_info": [0] * trees,
            "trees": made}, "name": "gbtree"},
        "learner_model_param": {"base_score": "0.0", "boost_from_average": "1",
                                "num_class": "0", "num_feature": "1", "num_target": "1"},
        "objective": {"name": "reg:squarederror", "reg_loss_param": {"scale_pos_weight": "1"}}},
        "version": [3, 0, 2]}
    path = os.path.join(folder, f"trees_{trees}x{depth}.json")
    with open(path, "w") as f:
        json.dump(model, f)
    return path
