"""Every file loader reachable from Python, each with a way to write a good file of its
kind, and the ways a file gets damaged: the table that test_damaged_files.py walks.
Run as a program, it prints each refusal with its class (clear: the object, the file and
the cause; cause only; neither) and the counts by class."""
import json
import os
import re
import sys
import warnings

import numpy as np

import _pynorvanta_cppwrappers as m
from he_models import kmeans, logistic_regression, requirements, xgboost_from

HERE = os.path.dirname(os.path.abspath(__file__))
NN_DATA = os.path.join(HERE, "..", "ai", "nn", "data")
TREE_DATA = os.path.join(HERE, "..", "ai", "decision_tree", "data")


def _insecure(name, slots, depth=2):
    def make():
        req = m.HeConfigRequirement.insecure(slots, depth, 30, 10)
        if name.startswith("OpenFHE"):
            req.public_functions.set_string("rotate", "default")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return m.HeContext.create(name, req)
    return make


def _bgv():
    req = m.HeConfigRequirement.insecure(1024, 2, 40, 10)
    req.security_level = 0
    req.plaintext_modulus = 65537
    he = m.OpenFheBgvContext()
    he.init(req)
    return he


def backends():
    """(name, maker) of a small context of every backend in the build."""
    made = [("simulator", _insecure("Mockup_Mockup", 16))]
    if hasattr(m, "SealCkksContext"):
        made.append(("SEAL", _insecure("SEAL_CKKS", 1024)))
    if hasattr(m, "OpenFheCkksContext"):
        made.append(("OpenFHE", _insecure("OpenFHE_CKKS", 1024)))
        made.append(("OpenFHE BGV", _bgv))
    if hasattr(m, "LattigoContext"):
        made.append(("lattigo", lambda: m.HeContext.create(
            "Lattigo_CKKS", m.HeConfigRequirement(4096, 2, 30, 3))))
    return made


# ---------------------------------------------------------------- good files of each kind
#
# Each writer takes a context (or None), a path, and writes a good file there; each
# loader takes the same context and the path and loads it. The words are what a user
# calls the object, one of which the refusal must say.

def _xgb_plain():
    return xgboost_from(os.path.join(TREE_DATA, "diabetes_sex_stump.json"))


_MODEL_CONTEXTS = {}


def _model_and_context(family):
    """(context, model) of a family, encrypted on the simulator with its own profile."""
    if family not in _MODEL_CONTEXTS:
        plain = {"logistic regression": logistic_regression, "k-means": kmeans,
                 "xgboost": _xgb_plain}[family]()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            profile = m.HeModel.compile(plain, requirements())
        profile.set_not_secure_mockup()
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        _MODEL_CONTEXTS[family] = (he, model)
    return _MODEL_CONTEXTS[family]


def _fresh(he):
    """he loaded again, without its secret key."""
    again = type(he)()
    again.load_from_buffer(he.save_to_buffer())
    return again


def _ctile(he):
    return m.Encoder(he).encode_encrypt([0.25] * 4)


def _tensor(he):
    return m.TTEncoder(he).encode_encrypt(m.TTShape([2, he.slot_count() // 2]),
                                          np.full((2, 3), 0.5))


def _data(he):
    batch = m.EncryptedBatch(he)
    batch.add_item(_tensor(he))
    data = m.EncryptedData(he)
    data.add_batch(batch)
    return data


class Path:
    """One load path: its name, the words for its object, whether it takes a context of
    a backend, how to write a good file and how to load one."""

    def __init__(self, name, words, write, load, per_backend=False, ext=".bin", not_on=()):
        self.name, self.words, self.write, self.load = name, words, write, load
        self.per_backend, self.ext, self.not_on = per_backend, ext, not_on


def _stat_output(he, path):
    csv = path + ".csv"
    with open(csv, "w") as f:
        f.write("x,y\n1,2\n2,4.5\n3,5.5\n")
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(csv))
    os.unlink(csv)
    stat = m.SimpleStats(he)
    stat.set_metadata(data.get_metadata())
    stat.add_data(data)
    stat.compute().save_to_file(path)


def _copy(source):
    def write(_, path):
        with open(source, "rb") as f, open(path, "wb") as g:
            g.write(f.read())
    return write


def _keras_pair(_, path):
    """A Keras network: its HDF5 weights at path, its architecture beside it."""
    _copy(os.path.join(NN_DATA, "digits_relu.h5"))(None, path)
    _copy(os.path.join(NN_DATA, "digits_relu.json"))(None, path + ".json")


def _model_path(family):
    return Path(f"{family} model", ["model"],
                lambda he, p: _model_and_context(family)[1].save_to_file(p),
                lambda he, p: m.load_he_model_from_file(_model_and_context(family)[0], p))


def paths():
    """Every load path, those of a context's objects once per backend."""
    return [
        Path("context", ["context"], lambda he, p: he.save_to_file(p),
             lambda he, p: m.load_he_context_from_file(p), per_backend=True,
             # The module's loader takes the registered backends only; a BGV context
             # loads into its class (the next path).
             not_on=("OpenFHE BGV",)),
        Path("context into a context", ["context"], lambda he, p: he.save_to_file(p),
             lambda he, p: type(he)().load_from_file(p), per_backend=True),
        Path("secret key", ["secret key"], lambda he, p: he.save_secret_key_to_file(p),
             lambda he, p: _fresh(he).load_secret_key_from_file(p),
             per_backend=True),
        Path("ciphertext tile", ["ciphertext", "tile"], lambda he, p: _ctile(he).save_to_file(p),
             lambda he, p: m.load_ctile_from_file(he, p), per_backend=True),
        Path("plaintext tile", ["plaintext", "tile"],
             lambda he, p: m.Encoder(he).encode([0.25] * 4).save_to_file(p),
             lambda he, p: m.load_ptile_from_file(he, p), per_backend=True,
             # OpenFHE saves only a plaintext that was never multiplied; an encoded one
             # is refused on save.
             not_on=("OpenFHE", "OpenFHE BGV")),
        Path("tile tensor", ["tile tensor", "tensor"], lambda he, p: _tensor(he).save_to_file(p),
             lambda he, p: m.load_ctiletensor_from_file(he, p), per_backend=True),
        Path("encrypted data", ["data set", "encrypted data"],
             lambda he, p: _data(he).save_to_file(p),
             lambda he, p: m.load_encrypted_data_from_file(he, p), per_backend=True),
        _model_path("logistic regression"),
        _model_path("k-means"),
        _model_path("xgboost"),
        Path("model encoder", ["encoder"],
             lambda he, p: _model_and_context("logistic regression")[1]
             .create_model_io_encoder().save_to_file(p),
             lambda he, p: m.load_io_encoder_from_file(
                 _model_and_context("logistic regression")[0], p)),
        Path("statistic output", ["statistic", "output"],
             lambda he, p: _stat_output(_model_and_context("logistic regression")[0], p),
             lambda he, p: m.load_statistic_output_from_file(
                 _model_and_context("logistic regression")[0], p)),
        Path("logistic regression weights (JSON)", ["LogisticRegressionPlain"],
             lambda he, p: open(p, "w").write(json.dumps(
                 {"coef_": [[0.5, -1.0, 2.0]], "intercept_": [0.25]})),
             lambda he, p: m.LogisticRegressionPlain().init_from_files(
                 m.PlainModelHyperParams(), [p]), ext=".json"),
        Path("xgboost model (JSON)", ["XGBoostPlain"],
             _copy(os.path.join(TREE_DATA, "diabetes_sex_stump.json")),
             lambda he, p: m.XGBoostPlain().init_from_files(m.PlainModelHyperParams(), [p]),
             ext=".json"),
        Path("ONNX network", ["NeuralNetPlain"], _copy(os.path.join(NN_DATA, "mnist_tutorial.onnx")),
             lambda he, p: m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(), [p]),
             ext=".onnx"),
        Path("Keras weights (HDF5)", ["NeuralNetPlain"], _keras_pair,
             lambda he, p: m.NeuralNetPlain().init_from_files(m.PlainModelHyperParams(),
                                                              [p, p + ".json"]),
             ext=".h5"),
    ]


# -------------------------------------------------------------------------- damage

def _flip(data, at):
    b = bytearray(data)
    b[at] ^= 0x10
    return bytes(b)


# Each damage maps the good bytes to damaged ones, or None where it does not apply.
DAMAGES = {
    "cut in half": lambda d: d[:len(d) // 2],
    "cut by one byte": lambda d: d[:-1],
    "byte flipped in the header": lambda d: _flip(d, min(13, len(d) - 1)),
    "byte flipped in the body": lambda d: _flip(d, len(d) * 2 // 3),
    "wrong magic": lambda d: b"\0\0\0\0" + d[4:],
    "empty": lambda d: b"",
    "another kind of file": None,  # the file of another load path
}


def cases():
    """(path name, backend, damage) of every load path, backend and damage."""
    return [(path.name, backend, damage)
            for path in paths()
            for backend in ([b for b, _ in backends() if b not in path.not_on]
                            if path.per_backend else [""])
            for damage in DAMAGES]


class Files:
    """Good and damaged files under tmp, each written when first asked for; contexts
    made once per backend."""

    def __init__(self, tmp):
        self.tmp, self.contexts, self.good = tmp, {}, {}
        self.paths = {p.name: p for p in paths()}
        self.makers = dict(backends())

    def context(self, backend):
        if backend not in self.contexts:
            self.contexts[backend] = self.makers[backend]() if backend else None
        return self.contexts[backend]

    def stem(self, name, backend):
        return re.sub(r"\W+", "_", f"{name} {backend}").strip("_")

    def good_file(self, name, backend):
        if (name, backend) not in self.good:
            file = os.path.join(self.tmp, self.stem(name, backend) + self.paths[name].ext)
            self.paths[name].write(self.context(backend), file)
            self.good[name, backend] = file
        return self.good[name, backend]

    def case(self, name, backend, damage):
        """(load, words, file): a call that loads the damaged file, the words of its
        object and the file's path."""
        path = self.paths[name]
        good = self.good_file(name, backend)
        file = os.path.join(self.tmp, self.stem(f"{name} {backend} {damage}", "") + path.ext)
        apply = DAMAGES[damage]
        if apply is None:
            # A context's file for everything else, a plaintext tile's for a context.
            he = self.context("simulator")
            data = (m.Encoder(he).encode([0.5]).save_to_buffer() if name.startswith("context")
                    else he.save_to_buffer())
        else:
            with open(good, "rb") as f:
                data = apply(f.read())
        with open(file, "wb") as f:
            f.write(data)
        if name == "Keras weights (HDF5)":
            _copy(good + ".json")(None, file + ".json")
        he = self.context(backend)
        return (lambda: path.load(he, file)), path.words, file


# ---------------------------------------------------------------------- classification

CAUSE = re.compile(r"damaged|cut short|ends|ended|end of|expected|not |no |invalid|holds|"
                   r"digest|unexpected|empty|malformed|unrecognized|corrupt|cannot|could not|"
                   r"fails|failed|wrong|too |beyond|exceeds|mismatch|unknown|missing|bad|"
                   r"refused|only|instead|neither|illegal|trying to read", re.I)


def refusal(load):
    """The text of the exception load raises (None when it loads)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            load()
    except Exception as e:  # noqa: BLE001 - every refusal is looked at
        return f"{type(e).__name__}: {e}"
    return None


def classify(text, words, file):
    """clear (the object, the file's name and a cause, and no class-qualified name of the
    code), cause only (a cause, short of the rest), neither; "loaded" when nothing was
    refused."""
    if text is None:
        return "loaded"
    if CAUSE.search(text) is None:
        return "neither"
    # The file's own name holds the object's words: they count only outside it.
    said = text.replace(file, "").replace(os.path.basename(file), "").lower()
    names_object = any(w.lower() in said for w in words)
    if names_object and os.path.basename(file) in text and "::" not in text:
        return "clear"
    return "cause only"


def main(tmp):
    import faulthandler
    faulthandler.enable()
    files = Files(tmp)
    counts = {}
    for name, backend, damage in cases():
        load, words, file = files.case(name, backend, damage)
        text = refusal(load)
        cls = classify(text, words, file)
        counts[cls] = counts.get(cls, 0) + 1
        print("\t".join([cls, name, backend, damage, str(text).replace(tmp + "/", "")]), flush=True)
    print(counts, file=sys.stderr)


if __name__ == "__main__":
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        main(tmp)
