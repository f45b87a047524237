"""Mistakes a new user makes, each refused by a sentence that names what is wrong and
what to do: a file that is missing or of another model kind, a value of the wrong type
or that is not a number, pickling, and the smaller cases (bytes after a secret key, an
empty NORVANTA_TEMP_DIR, a compare value beyond 32 bits, compile for a simulator)."""
import errno
import json
import os
import pickle
import re

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

HERE = os.path.dirname(os.path.abspath(__file__))
KERAS = os.path.join(HERE, "..", "ai", "nn", "data", "keras")
XGB_DATA = os.path.join(HERE, "..", "ai", "decision_tree", "data")
LR_WEIGHTS = b'{"coef_": [[0.5, -1.0, 2.0]], "intercept_": [0.25]}'


def mockup():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    return he


def logistic_regression():
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 3
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [LR_WEIGHTS], ["w.json"])
    return plain


# Each loader that takes a path, given one that names nothing.
MISSING = {
    "XGBoostPlain": lambda p: m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(),
                                                               [p + ".json"]),
    "LogisticRegressionPlain": lambda p: m.LogisticRegressionPlain().init_from_files(
        m.PlainModelHyperParams(), [p + ".json"]),
    # The import names its stage and nests the cause.
    "NeuralNetPlain ONNX": lambda p: m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(),
                                                                       [p + ".onnx"]),
    "load_ctile_from_file": lambda p: m.load_ctile_from_file(mockup(), p),
    "HeContext.load_from_file": lambda p: m.MockupContext().load_from_file(p),
}


@pytest.mark.parametrize("loader", list(MISSING))
def test_a_missing_file_is_both_file_not_found_and_runtime_error(loader, tmp_path):
    path = str(tmp_path / "absent")
    with pytest.raises(FileNotFoundError) as e:
        MISSING[loader](path)
    assert isinstance(e.value, RuntimeError) and type(e.value) is m.MissingFileError
    assert e.value.errno == errno.ENOENT
    assert e.value.filename.startswith(path)
    assert f"Failed to open file {e.value.filename}" in str(e.value)


# A file that exists but cannot be opened stays a plain RuntimeError.
def test_a_file_that_cannot_be_opened_is_not_missing(tmp_path):
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(tmp_path)])
    assert not isinstance(e.value, FileNotFoundError)


XGB_MODEL = open(os.path.join(XGB_DATA, "diabetes_sex_stump.json")).read()
KERAS_ARCH = open(os.path.join(KERAS, "dense_k3.json")).read()
XGB_KIND = 'holds an xgboost model (its top level holds "learner"), which XGBoostPlain reads'
LR_KIND = ('the weights of a logistic regression ("coef_" and "intercept_"), which '
           'LogisticRegressionPlain reads')
KERAS_KIND = ('the architecture of a Keras model ("class_name" and "config"), which NeuralNetPlain '
              'reads with its weights')
NN_READS = ("NeuralNetPlain reads a network: an ONNX file, or a Keras architecture (model.to_json()) "
            "with its weights in HDF5 (model.save_weights); the file named ")
LR_READS = ('LogisticRegressionPlain reads the weights of a logistic regression of one class: a JSON '
            'file of "coef_" and "intercept_"')
KMEANS_READS = ("KMeansPlain reads the centroids of a k-means model from a CSV file, one centroid a "
                "row (scikit-learn's cluster_centers_")


# Each family given another's file names what it reads and what the file holds: random
# weights for an xgboost model would make a random network, and an extension alone says
# nothing of the kind expected.
@pytest.mark.parametrize("family, name, content, told", [
    ("XGBoostPlain", "model.json", LR_WEIGHTS.decode(),
     ['XGBoostPlain reads an xgboost model saved as JSON (Booster.save_model("model.json")), '
      'whose top level holds "learner"; this file\'s holds coef_, intercept_: ' + LR_KIND]),
    ("XGBoostPlain", "model.json", KERAS_ARCH, ["this file's holds", KERAS_KIND]),
    ("NeuralNetPlain", "model.json", XGB_MODEL, [NN_READS, XGB_KIND]),
    ("NeuralNetPlain", "model.json", LR_WEIGHTS.decode(), [NN_READS, "holds " + LR_KIND]),
    ("NeuralNetPlain", "centers.csv", "1,2\n3,4\n", [NN_READS, "holds a CSV table, from which "
                                                     "KMeansPlain reads centroids"]),
    ("LogisticRegressionPlain", "model.json", XGB_MODEL,
     ['LogisticRegressionPlain: the JSON has no "coef_"', "; the file " + XGB_KIND]),
    ("LogisticRegressionPlain", "model.json", KERAS_ARCH, ["; the file holds " + KERAS_KIND]),
    ("LogisticRegressionPlain", "model.onnx", "", [LR_READS, "; the file holds an ONNX network, "
                                                "which NeuralNetPlain reads"]),
    ("KMeansPlain", "model.json", XGB_MODEL, [KMEANS_READS, "; the file " + XGB_KIND]),
    ("KMeansPlain", "model.json", LR_WEIGHTS.decode(), [KMEANS_READS, "; the file holds " + LR_KIND]),
])
def test_a_file_of_another_model_kind_names_the_kind_expected(family, name, content, told, tmp_path):
    path = tmp_path / name
    path.write_text(content)
    hp = m.PlainModelHyperParams()
    with pytest.raises((RuntimeError, ValueError)) as e:
        getattr(m, family)().init_from_files(hp, [str(path)])
    for text in told:
        assert text in str(e.value)
    if family == "NeuralNetPlain":  # and not a random network instead
        hp.init_random_weights = True
        with pytest.raises(RuntimeError, match="NeuralNetPlain reads a network") as e:
            m.NeuralNetPlain().init_from_files(hp, [str(path)])
        assert "random" not in str(e.value)


@pytest.mark.parametrize("name, tail", [
    ("model.pkl", "the extension .pkl, a pickled Python object, which is not read: load it in "
                  "Python and save its booster with save_model(\"model.json\") (a scikit-learn "
                  "model's is get_booster())"),
    ("model.onnx", "the extension .onnx"),
    ("model", "no extension"),
])
def test_a_file_xgboost_plain_cannot_read_is_told_what_it_reads(name, tail, tmp_path):
    path = tmp_path / name
    path.write_bytes(b"\x80\x04K\x01.")
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    assert str(e.value) == ("XGBoostPlain reads an xgboost model saved as JSON (a .json file, "
                            "written by save_model(\"model.json\")); the provided file named "
                            f"{path} has {tail}")


# What dump_model writes lists the trees for reading, without what a prediction needs.
@pytest.mark.parametrize("name, says", [
    ("diabetes_sex_stump_dump.json", "this file is a dump of the trees, as dump_model(..., "
     "dump_format=\"json\") writes them for reading: it lacks the objective and the base score "
     "a prediction needs. Save the model with save_model(\"model.json\") instead"),
    ("diabetes_sex_stump_dump.txt", "the extension .txt, most likely a text dump of the trees "
     "(dump_model), which lacks the objective and the base score a prediction needs: save the "
     "model with save_model(\"model.json\") instead"),
])
def test_an_xgboost_dump_is_named_with_save_model_as_the_remedy(name, says):
    path = os.path.join(XGB_DATA, name)
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [path])
    assert says in str(e.value)
    # The same bytes given as a buffer are told the same.
    if name.endswith(".json"):
        with pytest.raises(RuntimeError, match="is a dump of the trees"):
            m.XGBoostPlain().init(m.PlainModelHyperParams(), [open(path, "rb").read()],
                                  ["model.json"])


# An xgboost model whose trees are not a list, as a hand edit can leave it.
def test_a_model_without_its_list_of_trees_says_where_xgboost_writes_it(tmp_path):
    with open(os.path.join(XGB_DATA, "diabetes_sex_stump.json")) as f:
        model = json.load(f)
    model["learner"]["gradient_booster"]["model"]["trees"] = {}
    path = tmp_path / "model.json"
    path.write_text(json.dumps(model))
    with pytest.raises(RuntimeError) as e:
        m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [str(path)])
    assert str(e.value) == ("XGBoostPlain: the file has no list of the trees at "
                            "learner.gradient_booster.model.trees, where xgboost's save_model "
                            f"writes one; the file is not a model as xgboost writes it (file {path})")


@pytest.mark.parametrize("target, attribute, value, text", [
    (m.PlainModelHyperParams, "number_of_features", "4",
     "PlainModelHyperParams.number_of_features must be of type int, not str ('4' given)"),
    (m.PlainModelHyperParams, "min_rand_value", "low",
     "PlainModelHyperParams.min_rand_value must be of type float, not str ('low' given)"),
    (m.PlainModelHyperParams, "trainable", "yes",
     "PlainModelHyperParams.trainable must be of type bool, not str ('yes' given)"),
    (lambda: m.HeConfigRequirement.insecure(8, 3, 30, 10), "num_slots", 2.5,
     "HeConfigRequirement.num_slots must be of type int, not float (2.5 given)"),
])
def test_a_value_of_the_wrong_type_names_the_attribute(target, attribute, value, text):
    obj = target()
    before = getattr(obj, attribute)
    with pytest.raises(TypeError) as e:
        setattr(obj, attribute, value)
    assert str(e.value) == text
    assert getattr(obj, attribute) == before


@pytest.mark.parametrize("data, where", [
    ([np.array([[1.0, "x", 2.0]])], "'x' at inputs[0][0][1]"),
    ([[[1.0, 2.0, 3.0], [4.0, 5.0, "six"]]], "'six' at inputs[0][1][2]"),
    ((np.zeros((2, 3)), np.array([[0.5, None, b"??"]], dtype=object)),
     "bytes(len=2) at inputs[1][0][2]"),
])
def test_a_value_that_is_not_a_number_is_named_with_its_position(data, where):
    with pytest.raises(TypeError) as e:
        logistic_regression().predict(list(data))
    assert str(e.value) == (f"predict(): the value {where} is not a number: the data must hold "
                            "numbers only (ints, floats or numeric strings)")


# Numeric strings convert as numpy converts them, so the data is read.
def test_numeric_strings_are_read_as_numbers():
    plain = logistic_regression()
    got = plain.predict([np.array([["1", "0.5", "-2"]])])[0]
    assert np.allclose(got, plain.predict([np.array([[1.0, 0.5, -2.0]])])[0])


SAVED_FORM = ("save it with save_to_buffer() and load the bytes with load_from_buffer(), or use "
              "save_to_file() and load_from_file()")


@pytest.mark.parametrize("make, advice", [
    (logistic_regression, "a plain model is read from its model files: keep them (or their "
                          "bytes) and read them again with init_from_files() (or init()); "
                          "compiled and encrypted, the model (an HeModel) saves with "
                          "save_to_buffer()"),
    (mockup, SAVED_FORM),
    (lambda: m.Encoder(mockup()).encode_encrypt([1.0] * 8), SAVED_FORM),
    (m.HeProfile, "write it with to_string() and read it back with from_string()"),
])
def test_pickling_points_to_the_saved_form(make, advice):
    obj = make()
    with pytest.raises(TypeError) as e:
        pickle.dumps(obj)
    assert str(e.value) == f"cannot pickle '{type(obj).__name__}' object: {advice}"


@pytest.mark.parametrize("backend", ["SEAL_CKKS", "OpenFHE_CKKS"])
@pytest.mark.parametrize("extra", [1, 7, 64, None], ids=["1", "7", "64", "a second key"])
def test_bytes_after_a_secret_key_are_refused_by_their_count(backend, extra):
    try:
        he = m.HeContext.create(backend, m.HeConfigRequirement.insecure(1024, 2, 40, 20))
    except RuntimeError as e:
        pytest.skip(f"{backend} not in this build: {e}")
    key = he.save_secret_key()
    after = key if extra is None else bytes(range(extra))
    fresh = m.load_he_context(he.save_to_buffer())
    with pytest.raises(RuntimeError) as e:
        fresh.load_secret_key(key + after)
    assert str(e.value) == (f"The buffer holds {len(after)} bytes after the object loaded from "
                            f"its first {len(key)} bytes")


@pytest.mark.parametrize("value, text", [
    (2 ** 31, "The value to seek 2147483648 must fit in 32 bits (-2147483648 to 2147483647)"),
    (-2 ** 31 - 1, "The value to seek -2147483649 must fit in 32 bits (-2147483648 to 2147483647)"),
])
def test_a_compare_value_beyond_32_bits_names_the_range(value, text):
    table = m.Table(mockup())
    with pytest.raises(ValueError) as e:
        table.create_compare_value(value, 8)
    assert str(e.value) == text


def test_compile_for_a_simulator_says_what_to_compile_for():
    req = m.HeRunRequirements()
    req.set_he_context_options(["Mockup_Mockup"])
    with pytest.raises(RuntimeError) as e:
        m.HeModel.compile(logistic_regression(), req)
    assert ("The Mockup_Mockup context states no range of slot counts, which compile needs to "
            "choose its parameters: compile for a context that states one (Lattigo_CKKS or "
            "OpenFHE_CKKS), then run on a simulator with the profile found "
            "(profile.set_not_secure_mockup())") in str(e.value)


# The copy of a weight stream goes under NORVANTA_TEMP_DIR, else to the system's
# temporary directory: a variable that is empty or names nothing is refused, saying so.
@pytest.mark.parametrize("value, text", [
    ("", "NORVANTA_TEMP_DIR is set to the empty string, which names no directory: set it to a "
         "directory that exists, or unset it for the system's temporary directory"),
    ("/nonexistent/t9", "NORVANTA_TEMP_DIR names \"/nonexistent/t9\", which does not exist: "
                        "temporary directories are made in a directory that exists, which the "
                        "library does not create; create it, or unset the variable for the "
                        "system's temporary directory"),
])
def test_the_temporary_directory_of_a_weight_stream_is_refused_by_what_it_names(value, text,
                                                                                 monkeypatch):
    weights = open(os.path.join(KERAS, "dense_k2.h5"), "rb").read()
    arch = open(os.path.join(KERAS, "dense_k2.json"), "rb").read()
    monkeypatch.setenv("NORVANTA_TEMP_DIR", value)
    with pytest.raises(RuntimeError) as e:
        m.NeuralNetPlain().init(m.PlainModelHyperParams(), [weights, arch], ["w.h5", "a.json"])
    assert text in str(e.value)


# A value beyond the square root of a double's range makes the squares overflow, which is
# no noise: the refusal says so and asks for a smaller scale, never a larger one.
def test_statistics_of_a_column_whose_squares_overflow_say_so(tmp_path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    path = tmp_path / "d.csv"
    path.write_text("x,y\n1,2\n2,4.5\n3,1e300\n4,8.1\n5,9.7\n")
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(str(path)))
    stats = m.SimpleStats(he)
    stats.set_metadata(data.get_metadata())
    stats.add_data(data)
    out = stats.compute().decrypt_decode()
    assert out["variance"]["x"] == pytest.approx(2.5)
    assert out["variance"]["y"] is None
    assert out["refused"]["variance"]["y"] == (
        "The squares of column y exceed what a double holds (their sum is inf, the column's mean "
        "2e+299), so its variance, std, confidence interval, skewness and kurtosis are withheld. "
        "The moment scale used was 1; scale the column down before encrypting it, or compute the "
        "statistics again with a smaller \"moment_scales\" entry for y, about 5e-300.")


# A value of the wrong type names the parameter, the type it takes and what was given, in
# the form of the function that fits the call best, and no object shows as an address.
@pytest.mark.parametrize("call, says", [
    (lambda plain, hp: plain.init_from_files(hp, "model.json"),
     "files must be Sequence[str | os.PathLike[str]], not str ('model.json' given)"),
    (lambda plain, hp: plain.init_from_files(hp, ["a.json", 3]),
     "files[1] must be str | os.PathLike[str], not int (3 given)"),
    (lambda plain, hp: plain.init(hp, "x", []),
     "buffers must be Sequence[bytes], not str ('x' given)"),
    (lambda plain, hp: plain.init(3, [], []),
     "hyper_params must be PlainModelHyperParams, not int (3 given)"),
    # Three forms, each with the hyper-parameters first.
    (lambda plain, hp: m.PlainModel.create(3),
     "hyper_params must be PlainModelHyperParams, not int (3 given)"),
    (lambda plain, hp: m.HeModel.compile("plain", m.HeRunRequirements()),
     "plain must be PlainModel, not str ('plain' given)"),
    (lambda plain, hp: m.HeModel.compile(plain=plain, he_run_req=hp),
     "he_run_req must be HeRunRequirements, not PlainModelHyperParams"),
    (lambda plain, hp: plain.get_empty_he_model(None),
     "he_context must be HeContext, not NoneType (None given)"),
    # Forms that differ at the parameter name each type it takes.
    (lambda plain, hp: m.HeRunRequirements().set_he_context_options("Lattigo_CKKS"),
     "he_context_options must be Sequence[HeContext] or Sequence[str], not str "
     "('Lattigo_CKKS' given)"),
    (lambda plain, hp: m.HeConfigRequirement(4096, 3, 30.5, 3),
     "fractional_part_precision must be int, not float (30.5 given)"),
], ids=["list of names as a text", "a name not a text", "buffers as a text", "hyper-parameters",
        "overloads", "static", "keyword", "None", "alternatives", "constructor"])
def test_a_wrong_argument_type_names_the_parameter_and_its_type(call, says):
    plain, hp = logistic_regression(), m.PlainModelHyperParams()
    with pytest.raises(TypeError) as e:
        call(plain, hp)
    text = str(e.value)
    assert re.search(r"incompatible (function|constructor) arguments: " + re.escape(says) +
                     r"\. The following argument types", text), text
    assert " object at 0x" not in text


def test_a_call_whose_mistake_is_not_plain_keeps_the_signatures():
    # An object that may or may not be a sequence of names: the message lists the forms as
    # pybind11 does. (A wrong count of arguments names itself: test_call_signatures.py.)
    with pytest.raises(TypeError) as e:
        m.HeRunRequirements().set_he_context_options(object())
    assert str(e.value).startswith("set_he_context_options(): incompatible function arguments. "
                                   "The following argument types are supported:\n    1. ")
    assert " object at 0x" not in str(e.value)


class _Frame:
    """What a data frame shows of itself, as pandas' DataFrame does: its columns, each
    reached by its label, and the array numpy makes of the whole."""
    def __init__(self, columns):
        self.columns = list(columns)
        self._data = {k: np.array(v, dtype=object) for k, v in columns.items()}
        self.dtypes = {k: v.dtype for k, v in self._data.items()}
        self.shape = (len(next(iter(self._data.values()))), len(self.columns))

    def __getitem__(self, label):
        return self._data[label]

    def __array__(self, dtype=None, copy=None):
        return np.column_stack(list(self._data.values())).astype(dtype or object)


def _frame_refusal(frame):
    with pytest.raises(TypeError) as e:
        logistic_regression().predict([frame])
    return str(e.value)


def test_a_frame_column_that_is_not_numbers_is_named_with_its_value():
    frame = _Frame({"age": [31, 45, 27], "city": ["3.5", "Oslo", "Rome"], "size": [1, 2, 3]})
    assert _frame_refusal(frame) == (
        "predict(): the value 'Oslo' at inputs[0]['city'][1], in the data frame's column "
        "'city' is not a number: the data must hold numbers only (ints, floats or numeric "
        "strings); convert or drop that column")


def test_a_pandas_frame_column_is_named_as_the_stand_in_is():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"age": [31, 45, 27], "city": ["3.5", "Oslo", "Rome"], "size": [1, 2, 3]})
    assert "at inputs[0]['city'][1], in the data frame's column 'city'" in _frame_refusal(frame)


def test_a_value_that_contradicts_a_hyper_parameter_names_it():
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 5
    with pytest.raises(ValueError, match=r"^LogisticRegressionPlain: the JSON file holds 3 "
                       r"weights, one a feature, but the hyper-parameter number_of_features is "
                       r"5: set number_of_features to 3, or leave it at -1 to take the file's "
                       r"count$"):
        m.LogisticRegressionPlain().init(hp, [LR_WEIGHTS], ["w.json"])


def test_an_uninitialised_plain_model_says_which_calls_initialise_it():
    with pytest.raises(RuntimeError, match=r"^LogisticRegressionPlain has not been initialized "
                       r"yet: call its init\(hyper_params, buffers, files\) or "
                       r"init_from_files\(hyper_params, files\) first$"):
        m.LogisticRegressionPlain().predict([np.zeros((2, 3))])


def test_a_load_into_another_context_names_both_backends_and_what_to_load():
    owner = mockup()
    saved = m.Encoder(owner).encode_encrypt([1.0]).save_to_buffer()
    lattigo = m.LattigoContext()
    lattigo.init(m.HeConfigRequirement.insecure(1024, 1, 30, 10))
    # Another backend, then the same backend's context made anew.
    for he, kind in ((lattigo, "Lattigo CKKS"), (mockup(), "Mockup")):
        with pytest.raises(RuntimeError) as e:
            m.load_ctile(he, saved)
        assert str(e.value) == (
            "loading failed due to mismatching contexts: the input was saved with the context "
            f"with id {owner.get_context_id()} (Mockup), and is loaded into the context with id "
            f"{he.get_context_id()} ({kind}). An object loads only into the context it was "
            "saved with: load it into that context, or into that context loaded again from its "
            "saved file (load_he_context_from_file); a context made anew, by init or "
            "create_context, has other keys and another id")
    # The context loaded again from its saved form takes it.
    again = m.load_he_context(owner.save_to_buffer())
    assert m.load_ctile(again, saved) is not None
