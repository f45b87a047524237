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
