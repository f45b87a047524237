"""Every class and function of the module, called with wrong types and wrong values, and
every attribute set to them: each call returns or raises an ordinary exception whose
message is a sentence: no crash, no assertion text, no source path. What reaches the
screen names the calls as Python spells them: no message, warning or task of a progress
report names a C++ call ("Class::method"), but the texts whose words the C++ API fixes,
and those with the Python name beside them.

The calls are read from the signatures pybind11 writes into each docstring; each
argument in turn gets values wrong for its type while the others stay valid. Each
group runs in a fresh interpreter, so that a crash fails only its own group and the
last line of its output names the call."""
import os
import subprocess
import sys

import pytest

import _pynorvanta_cppwrappers as m

HARNESS = r'''
import math, os, re, sys, tempfile, warnings
import numpy as np
import _pynorvanta_cppwrappers as m
from he_contexts import mockup
from he_models import complete_trees
os.chdir(tempfile.mkdtemp())

# What reaches the screen besides exceptions, each with the call that made it: the
# warnings and the tasks that progress reports name.
label = "set-up"
said = []
warnings.showwarning = lambda message, category, *rest, **kw: said.append(
    (label, category.__name__, str(message)))
warnings.simplefilter("always")
m.set_progress_callback(lambda r: said.append((label, "progress task", r.task)))

# The model classes are swept on an encrypted model and the context it was made for,
# which every other valid object then shares; the rest on a small simulator context.
MODELS = {"HeModel", "LogisticRegression", "ModelIoEncoder", "PlainModel",
          "LogisticRegressionPlain", "HeProfile"}
models = {}
if MODELS & set(sys.argv[1:]):
    from he_models import encrypted_on_simulator, logistic_regression, requirements
    plain = logistic_regression()
    profile, he, model = encrypted_on_simulator(plain)
    models = {"PlainModel": plain, "LogisticRegressionPlain": plain, "HeModel": model,
              "LogisticRegression": model, "ModelIoEncoder": model.create_model_io_encoder(),
              "HeProfile": profile, "HeRunRequirements": requirements()}
else:
    he = mockup()
SLOTS = he.slot_count()
other, mp = mockup(SLOTS), mockup(multi_party=True)
enc, other_enc = m.Encoder(he), m.Encoder(other)
tenc = m.TTEncoder(he)
c, p = enc.encode_encrypt([0.5] * SLOTS), enc.encode([0.5] * SLOTS)
shape = m.TTShape([SLOTS, 1])
t = tenc.encode_encrypt(shape, np.full((4, 1), 0.5))
pt = tenc.encode(shape, np.full((4, 1), 0.5))
req = m.HeConfigRequirement.insecure(SLOTS, 3, 30, 10)

# A valid object of each class (by the name pybind11 writes in signatures), and
# objects of the class that are wrong in another way: empty, or of another context.
VALID = {
    "HeContext": he, "MockupContext": he, "TrackingContext": he, "Encoder": enc,
    "TTEncoder": tenc, "CTile": c, "PTile": p, "Tile": c, "CTileTensor": t,
    "PTileTensor": pt, "TileTensor": t, "TTShape": shape, "TTDim": shape.get_dim(0),
    "CTileVector": m.CTileVector([c]), "CTileTensorVector": m.CTileTensorVector([t]),
    "HeConfigRequirement": req, "FunctionEvaluator": m.FunctionEvaluator(he),
    "TTFunctionEvaluator": m.TTFunctionEvaluator(he),
    "NativeFunctionEvaluator": m.NativeFunctionEvaluator(he),
    "PublicFunctions": m.PublicFunctions(), "BootstrapConfig": m.BootstrapConfig(),
    "MultiPartyConfig": m.MultiPartyConfig(), "ProtocolMessage": m.ProtocolMessage(he),
    "ProtocolMessageVector": m.ProtocolMessageVector(), "InitProtocol": m.InitProtocol(mp),
    "DecryptProtocol": m.DecryptProtocol(mp), "EncryptedData": m.EncryptedData(he),
    "EncryptedBatch": m.EncryptedBatch(he), "Padding2d": m.Padding2d(),
    "PrintOptions": m.get_print_options(), "GenericPackingConfig": m.GenericPackingConfig(),
}
VALID.update(models)
if models:
    data = m.EncryptedData(he)
    models["ModelIoEncoder"].encode_encrypt(data, [np.full((4, 4), 0.5)])
    VALID["EncryptedData"], VALID["EncryptedBatch"] = data, data.get_batch(0)
# Contexts of the other backends, uninitialised: their queries and checks run without
# keys.
for backend in ("SealCkksContext", "LattigoContext", "OpenFheCkksContext", "OpenFheBgvContext"):
    if hasattr(m, backend):
        VALID[backend] = getattr(m, backend)()

def write(name, text):
    with open(name, "w") as f:
        f.write(text)
    return os.path.abspath(name)

def rl_config():
    c = m.RecordLinkageConfig()
    c.set_records_fields(["first", "last", "year"], "first")
    c.set_num_bands_and_size_bands(4, 2)
    return c

def rl_rule():
    r = m.RecordLinkageRule(valid("RecordLinkageConfig"))
    r.set_field("last", m.RL_RULE_EQUAL)
    return r

def rl_manager():
    rl = m.RecordLinkageManager(valid("RecordLinkageConfig"))
    rl.init_records_from_file(write("rl.csv", "alice,smith,1980\nbob,jones,1975\n"), -1)
    return rl

def hyper_params(**settings):
    hp = m.PlainModelHyperParams()
    for key, value in settings.items():
        setattr(hp, key, value)
    return hp

def plain_model(cls, files=(), **settings):
    plain = getattr(m, cls)()
    if files:
        plain.init_from_files(hyper_params(**settings), list(files))
    else:
        plain.init(hyper_params(**settings), [], [])
    return plain

def kmeans_plain():
    plain = m.KMeansPlain()
    plain.set_centroids(np.array([[0.0, 1.0], [1.0, 0.0]]))
    return plain

def deep():
    """A context as deep as the statistics' default settings need."""
    if "deep" not in VALID:
        VALID["deep"] = m.MockupContext()
        VALID["deep"].init(m.HeConfigRequirement.insecure(SLOTS, 16, 30, 10))
    return VALID["deep"]

def analysis_data():
    data = m.AnalysisData(deep())
    data.encode_encrypt(valid("AnalysisDataPlain"))
    return data

# Valid objects of the other classes, made when a group first needs them.
MAKERS = {
    "Table": lambda: m.Table(he, write("t.csv", "a:NUM,b:HYBRID_BITWISE;8\n1,3\n2,5\n3,5\n")),
    "Field": lambda: valid("Table").create_compare_value(5, "b"),
    "FieldVector": lambda: m.FieldVector([valid("Field")]),
    "RecordLinkageConfig": rl_config, "RecordLinkageRule": rl_rule,
    "RecordLinkageManager": rl_manager,
    "RecordLinkagePackage": lambda: m.RecordLinkagePackage(valid("RecordLinkageRule")),
    "AnalysisDataPlain": lambda: m.AnalysisDataPlain(write("s.csv", "x,y\n1,2\n3,4\n5,7\n")),
    "AnalysisData": analysis_data,
    "AnalysisMetadata": lambda: valid("AnalysisData").get_metadata(),
    "StatisticsCalculator": lambda: m.StatisticsCalculator(deep(), {"simpleStats": {}}),
    "SimpleStats": lambda: m.SimpleStats(deep()), "Histogram": lambda: m.Histogram(deep()),
    "Heatmap": lambda: m.Heatmap(deep()), "Statistic": lambda: m.SimpleStats(deep()),
    "HeRunRequirements": m.HeRunRequirements, "HeProfile": m.HeProfile,
    "XGBoostPlain": lambda: plain_model("XGBoostPlain", [complete_trees(os.getcwd(), 2, 1)]),
    "ArimaPlain": lambda: plain_model("ArimaPlain", trainable=True, num_samples=6, p=1, d=0,
                                      num_values_used_for_prediction=6),
    "CrfPlain": m.CrfPlain, "AmlPlain": m.AmlPlain, "NeuralNetPlain": m.NeuralNetPlain,
    "NeuralNetConfig": lambda: valid("NeuralNetPlain").get_neural_net_config(),
    "PlainModelHyperParams": m.PlainModelHyperParams,
    "FitHyperParams": lambda: m.PlainModelHyperParams().fit_hyper_params,
    "KMeansPlain": kmeans_plain,
    "XGBoost": lambda: m.XGBoost(he), "KMeans": lambda: m.KMeans(he),
    "Arima": lambda: m.Arima(he), "Aml": lambda: m.Aml(he), "Crf": lambda: m.Crf(he),
    "NeuralNet": lambda: m.NeuralNet(he),
    "LinearRegressionEstimator": lambda: m.LinearRegressionEstimator(he),
    "TrainingSetMetadata": lambda: m.TrainingSetMetadata(he), "KMeansOpt": m.KMeansOpt,
    "DoubleTensor": lambda: m.DoubleTensor(np.ones((2, 2))), "NumberConfig": m.NumberConfig,
    "PlainShape": m.PlainShape, "FileStorage": lambda: m.FileStorage(os.path.abspath("fs"), True),
    "SimpleStatsOutput": lambda: m.SimpleStatsOutput(deep()),
    "HistogramOutput": lambda: m.HistogramOutput(deep()),
    "HeatmapOutput": lambda: m.HeatmapOutput(deep()),
}
def valid(name):
    if name not in VALID:
        VALID[name] = MAKERS[name]()
    return VALID[name]

OTHER = {
    "HeContext": [m.MockupContext()], "Encoder": [other_enc],
    "CTile": [m.CTile(he), other_enc.encode_encrypt([1.0])], "PTile": [other_enc.encode([1.0])],
    "Tile": [m.CTile(he)], "CTileTensor": [m.CTileTensor(he), m.TTEncoder(other).encode_encrypt(
        shape, np.ones((4, 1)))], "TileTensor": [m.CTileTensor(he)],
    "PTileTensor": [m.PTileTensor(he)], "TTShape": [m.TTShape()],
    "CTileVector": [m.CTileVector()], "CTileTensorVector": [m.CTileTensorVector()],
    "HeConfigRequirement": [m.HeConfigRequirement(1 << 20, 99, 99, 99)],
}
NAN, INF = math.nan, math.inf
SCALARS = {
    "int": (1, [-1, 0, -2**31, 2**31, 2**63, 1.5, "1"]),
    "float": (0.5, [NAN, INF, -INF, -1.0, 0.0, 1e308, "0.5"]),
    "complex": (0.5 + 0j, [complex(NAN, 0), complex(0, INF)]),
    "bool": (False, [2, "x"]),
    "str": ("x", ["", "a\0b", "/nonexistent/dir/x", 5]),
    "bytes": (b"", [b"\0" * 16, b"garbage" * 9, "x"]),
}
ARRAYS = ([0.5], [[], [NAN], [1e308], [[1.0], [2.0, 3.0]], "x", np.array([]), np.full(3, INF)])
# Texts of the library's internals: assertions, source paths, and what the standard
# library, the JSON reader or the backends say without naming the input.
BAD_TEXT = re.compile(r"[Aa]ssert(?! Equals Failed)|\.cpp\b|\.hpp?\b|\.go\b|/norvanta/|/src/|(?<!valid at )(?<!JSON at )\bline \d+|map::at|"
                      r"\bsto(?:i|l|ll|ul|ull|f|d|ld)\b|_M_range_check|unknown exception|unspecified file|"
                      r"No such node|basic_string|vector::|bad_cast|bad_any_cast")

ALIASES = {"SupportsFloat": "float", "SupportsIndex": "int", "SupportsInt": "int",
           "SupportsComplex": "complex", "PathLike": "str", "Buffer": "bytes"}

def kind(annotation):
    a = annotation.strip()
    if a.startswith("Optional["):
        a = a[len("Optional["):-1]
    first = a.split(" | ")[0].strip()
    name = first.split(".")[-1]
    name = ALIASES.get(name, name)
    if name in SCALARS:
        return SCALARS[name]
    if name in VALID or name in MAKERS:
        return valid(name), OTHER.get(name, []) + [None, 7, "x"]
    if "list" in a.lower() or "ndarray" in a or "Sequence" in a or "ArrayLike" in a:
        return ARRAYS
    if hasattr(m, name) and hasattr(getattr(m, name), "__members__"):
        members = list(getattr(m, name).__members__.values())
        return members[0], [7, "x", None]
    return None, [object()]

def split_params(text):
    depth, cur, out = 0, "", []
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur)
    params = []
    for prm in out:
        prm = prm.strip()
        if prm in ("*", "/") or prm.startswith("*"):
            continue
        name, _, rest = prm.partition(":")
        params.append((name.strip(), rest.split("=")[0].strip()))
    return params

def overloads(fn, name):
    doc = getattr(fn, "__doc__", None) or ""
    found = []
    for line in doc.splitlines():
        mt = re.match(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\)(?: -> .*)?$", line.strip())
        if mt and mt.group(1) != "*args, **kwargs":
            found.append(split_params(mt.group(1)))
    return found

problems = []

# A message names a call as Python spells it (Class.method). A C++ name ("Class::method")
# stands only in the texts whose words the C++ API fixes, and there with the call's Python
# name after it, "(Class.method in Python)".
FIXED = re.compile(r"^(?:Abstract\w*Protocol::\w+ - |\w+::executeRound - Invalid round number|"
                   r"FunctionEvaluator::signInPlace - given gRep and fRep are invalid|"
                   r"PlainModel::compareWeights - not implemented|\w+::fit was called with |"
                   r"Internal error: \w+::\w+ is not implemented)")
BESIDE = re.compile(r" \((\w+)\.(\w+) in Python\)$")
# The library type that sort_along_dim takes, which the module binds no class for.
UNBOUND = "norvanta::SortNetwork"

def names_cpp(text):
    """Whether text names a C++ call where the Python one belongs."""
    text = text.replace(UNBOUND, "")
    if "::" not in text:
        return False
    beside = BESIDE.search(text)
    return not (FIXED.match(text) and beside and
                hasattr(getattr(m, beside.group(1), None), beside.group(2)))

def call(what, fn, args):
    global label
    label = what
    print(label, flush=True)
    try:
        fn(*args)
    except Exception as e:
        text = str(e)
        # A refusal for memory names the work and what was available; a bare
        # MemoryError is an allocation that a wrong value let through.
        if isinstance(e, SystemError) or isinstance(e, MemoryError) and "available (" not in text:
            problems.append(f"{label}: {type(e).__name__}: {text}")
            return
        if names_cpp(text):
            problems.append(f"{label}: {type(e).__name__}: {text}")
        # pybind11's own list of the accepted signatures names the members.
        if "incompatible function arguments" in text or "incompatible constructor" in text:
            return
        if BAD_TEXT.search(text):
            problems.append(f"{label}: {type(e).__name__}: {text}")

def sweep(label, fn, params):
    # The first parameter of a method is self, bound already.
    given = [kind(a)[0] for _, a in params]
    for i, (pname, annotation) in enumerate(params):
        for wrong in kind(annotation)[1] + [object()]:
            args = list(given)
            args[i] = wrong
            call(f"{label}({pname}={wrong!r:.40})", fn, args)

def sweep_property(label, obj, attr, prop):
    returns = (prop.fget.__doc__ or "").splitlines()[0].rsplit("-> ", 1)[-1]
    try:
        before = getattr(obj, attr)
    except Exception:
        return
    for wrong in kind(returns)[1] + [object()]:
        call(f"{label} = {wrong!r:.40}", lambda v: setattr(obj, attr, v), [wrong])
        try:
            setattr(obj, attr, before)
        except Exception:
            pass

SKIP = {"init", "bootstrap", "sleep", "wakeup", "set_automatic_bootstrapping", "print_signature",
        "debug_print", "get_print_options"}

def sweep_class(name):
    cls = getattr(m, name)
    if hasattr(cls, "__members__"):  # an enumeration
        for wrong in (99, -1, "x", None, 2**40):
            call(f"{name}({wrong!r})", cls, [wrong])
        return
    for params in overloads(cls.__init__, "__init__"):
        sweep(name, cls, params[1:])
    obj = valid(name) if name in MAKERS else VALID.get(name)
    for attr in sorted(vars(cls)):
        if attr.startswith("_") and attr not in ("__getitem__", "__setitem__", "__delitem__"):
            continue
        if attr in SKIP:
            continue
        raw = vars(cls)[attr]
        if isinstance(raw, staticmethod) or type(raw).__name__ == "builtin_function_or_method":
            fn = getattr(cls, attr)
            for params in overloads(fn, attr):
                sweep(f"{name}.{attr}", fn, params)
        elif isinstance(raw, property):
            if obj is not None and raw.fset is not None:
                sweep_property(f"{name}.{attr}", obj, attr, raw)
        elif obj is not None and callable(getattr(obj, attr, None)):
            fn = getattr(obj, attr)
            for params in overloads(fn, attr):
                sweep(f"{name}.{attr}", fn, params[1:])

for target in sys.argv[1:]:
    if isinstance(getattr(m, target), type):
        sweep_class(target)
    else:
        fn = getattr(m, target)
        for params in overloads(fn, target):
            sweep(target, fn, params)

m.set_progress_callback(None)
problems += [f"{where}: {what}: {text}" for where, what, text in said if names_cpp(text)]
print("PROBLEMS", len(problems))
for pr in problems:
    print(pr)
sys.exit(1 if problems else 0)
'''


def _targets():
    names = [n for n in dir(m) if not n.startswith("_")]
    classes = [n for n in names if isinstance(getattr(m, n), type)]
    functions = [n for n in names if callable(getattr(m, n)) and n not in classes]
    # Classes one group each; functions in a few groups.
    return [[n] for n in sorted(classes)] + [functions[i::4] for i in range(4)]


@pytest.mark.parametrize("targets", _targets(), ids=lambda t: t[0] if len(t) == 1 else
                         "functions-" + t[0])
def test_wrong_types_and_values_raise_sentences(targets):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    res = subprocess.run([sys.executable, "-c", HARNESS] + targets, env=env,
                         capture_output=True, text=True, timeout=600)
    last = res.stdout.strip().splitlines()[-1:]
    assert res.returncode in (0, 1), f"crashed (code {res.returncode}) at {last}: {res.stderr}"
    assert res.returncode == 0, res.stdout[res.stdout.find("PROBLEMS"):]
