#!/usr/bin/env python3
"""Fails on an include that runs the wrong way between the library's layers.

Every source under src/ belongs to one layer (the first pattern of LAYERS that matches
its path, relative to src/). A file may include its own layer and the layers below it;
an include that reaches up is refused unless ALLOWED_UP names that very pair. Among the
backends, each includes only itself: a backend's bootstrapping code under
math/bootstrap/<backend>/ counts as that backend, and the backend includes it only where
ALLOWED_UP says so, as it stands a layer above.

Usage: check_includes.py [--root SRC_DIR]
"""
import os
import re
import sys

BACKENDS = ("mockup", "seal", "openfhe", "lattigo")

# (rank, layer, patterns relative to src/), lowest first. The first match decides.
LAYERS = [
    # The recording context and its bootstrap evaluator belong to the circuit engine,
    # above the tile tensors that they label and imitate.
    (8, "the circuit engine", [
        "norvanta/hebase/mockup/Circuit*", "norvanta/math/bootstrap/mockup/Circuit*",
    ]),
    (0, "the foundation", [
        "norvanta/hebase/utils/*",
        # Plain type definitions and the file and buffer sources beside the HE core.
        "norvanta/hebase/Device.h", "norvanta/hebase/DeviceType.h",
        "norvanta/hebase/Buffer.*", "norvanta/hebase/Storage.*", "norvanta/hebase/FileStorage.*",
        # Numeric and random helpers.
        "norvanta/base/*",
    ]),
    (2, "the backends", ["norvanta/hebase/%s/*" % b for b in BACKENDS]),
    (1, "the HE core", ["norvanta/hebase/*"]),
    (3, "the plain tensors", [
        "norvanta/math/impl/Blas.*", "norvanta/math/impl/MatrixProduct.*",
        "norvanta/math/impl/PolyRootFinder.*", "norvanta/math/impl/FlatIndex.*",
        "norvanta/math/impl/LoweredConvolution.*",
        "norvanta/math/*.h", "norvanta/math/*.cpp",
    ]),
    (4, "the tile tensors and layout operations", [
        "norvanta/math/tiletensor/*", "norvanta/math/impl/*",
    ]),
    (5, "the evaluators and bootstrapping", [
        "norvanta/math/evaluator/*", "norvanta/math/bootstrap/*",
    ]),
    (6, "AES transciphering", ["norvanta/math/aes/*"]),
    # The encrypted tables stand on the HE core and the evaluators alone.
    (7, "the encrypted tables", ["norvanta/db/*"]),
    (8, "the circuit engine", ["norvanta/circuit/*"]),
    # The models, from the base every family shares (modes, profiles, run requirements,
    # hyper-parameters, the plain model and its registry, the I/O encoders) up through the
    # profile optimiser and the tensor circuit to the networks and the families.
    (12, "the profile optimiser", ["norvanta/ai/HeProfileOptimizer*"]),
    # The passes over the circuit stand above its nodes, which reach what they need of a
    # pass through the interfaces beside the node base (TcPacking).
    (14, "the tensor-circuit passes", ["norvanta/ai/tc/steps/*"]),
    (13, "the tensor circuit", ["norvanta/ai/tc/*", "norvanta/ai/TensorCircuitUtils*"]),
    # Encrypted training of the gradient-boosted trees builds on the tree family.
    (16, "the training of gradient-boosted trees", ["norvanta/ai/trainable_xgboost/*"]),
    # The weight reader's wire form, and the HDF5 reader program that speaks it.
    (9, "the models", ["h5reader/*"]),
    (15, "the networks and the model families", ["norvanta/ai/*/*"]),
    (9, "the models", ["norvanta/ai/*"]),
    (17, "record linkage", ["er/*"]),
    (18, "the Python module", ["python/*"]),
]

# Upward includes the layering allows: "file header", one a line.
ALLOWED_UP = """
# The context creates its backend's evaluators, and tiles bootstrap automatically.
norvanta/hebase/HeContext.cpp norvanta/math/bootstrap/BootstrapEvaluator.h
norvanta/hebase/CTile.cpp norvanta/math/bootstrap/BootstrapEvaluator.h
# A backend creates its bootstrap evaluators (its own under math/bootstrap/<backend>/)
# on their common base.
norvanta/hebase/mockup/* norvanta/math/bootstrap/impl/AbstractBootstrapEvaluator.h
norvanta/hebase/seal/* norvanta/math/bootstrap/impl/AbstractBootstrapEvaluator.h
norvanta/hebase/openfhe/* norvanta/math/bootstrap/impl/AbstractBootstrapEvaluator.h
norvanta/hebase/lattigo/* norvanta/math/bootstrap/impl/AbstractBootstrapEvaluator.h
# Tile tensors bootstrap automatically, and apply bitwise methods through the
# evaluator their context creates.
norvanta/math/tiletensor/CTileTensor.cpp norvanta/math/bootstrap/BootstrapEvaluator.h
norvanta/math/tiletensor/CTileTensor.cpp norvanta/math/evaluator/BitwiseEvaluator.h
# Each backend's context creates its own bootstrap evaluator.
norvanta/hebase/mockup/MockupContext.cpp norvanta/math/bootstrap/mockup/MockupBootstrapEvaluator.h
norvanta/hebase/mockup/EmptyContext.cpp norvanta/math/bootstrap/mockup/TrackingBootstrapEvaluator.h
norvanta/hebase/seal/SealCkksContext.cpp norvanta/math/bootstrap/seal/SealBootstrapEvaluator.h
norvanta/hebase/openfhe/OpenFheContext.cpp norvanta/math/bootstrap/openfhe/OpenFheBootstrapEvaluator.h
# The SEAL context asks its bootstrapping plan for the cost.
norvanta/hebase/seal/SealCkksContextParams.cpp norvanta/math/bootstrap/SealBootstrapUtils.h
# The multi-party protocols take and return tile tensors and encrypted data sets.
norvanta/hebase/DecryptProtocol.cpp norvanta/math/DoubleTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/tiletensor/CTileTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/DoubleTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/tiletensor/EncryptedData.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/tiletensor/PTileTensor.h
norvanta/hebase/impl/AbstractDecryptProtocol.cpp norvanta/math/tiletensor/TTEncoder.h
norvanta/hebase/impl/AbstractProtocolMessage.cpp norvanta/math/tiletensor/CTileTensor.h
norvanta/hebase/impl/AbstractProtocolMessage.cpp norvanta/math/tiletensor/EncryptedData.h
# A model compiles itself through the profile optimiser.
norvanta/ai/HeModelInit.cpp norvanta/ai/HeProfileOptimizer.h
# The plain gradient-boosted ensemble hands out its encrypted training model in fit mode.
norvanta/ai/decision_tree/XGBoostPlain.cpp norvanta/ai/trainable_xgboost/TrainableXGBoost.h
"""

# Layers above the backends reach a backend only here: by name, for the reason given.
ALLOWED_BACKEND = """
# The function evaluator plans its depth by dry runs on the no-op context.
norvanta/math/evaluator/* norvanta/hebase/mockup/EmptyContext.h
# The recording context is the circuit engine's own.
norvanta/circuit/* norvanta/hebase/mockup/Circuit*
# A profile is moved to the simulator by the registry key of a fresh simulator context.
norvanta/ai/HeProfile.cpp norvanta/hebase/mockup/MockupContext.h
# A model built for circuit execution records one run of itself on a recording context.
norvanta/ai/HeModelCircuit.cpp norvanta/hebase/mockup/CircuitContext.h
# The profile optimiser dry-runs candidate profiles on the no-op context and prices
# the operations it counted.
norvanta/ai/HeProfileOptimizer*.cpp norvanta/hebase/mockup/EmptyContext.h
norvanta/ai/HeProfileOptimizer*.cpp norvanta/hebase/mockup/RunStats.h
# Single nodes are simulated on a dry-run context that the simulator owns.
norvanta/ai/tc/SimulatorUtils.* norvanta/hebase/mockup/EmptyContext.h
# and counts the bootstraps that dry run made.
norvanta/ai/tc/SimulatorUtils.* norvanta/hebase/mockup/RunStats.h
# lattigo prices its key switching from the measured operation times, stored under the
# counters' keys.
norvanta/hebase/lattigo/LattigoContextParams.cpp norvanta/hebase/mockup/RunStats.h
# The Python module binds every backend.
python/* norvanta/hebase/*
"""

INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:norvanta|er|python)/[^"]*)"', re.M)


def pairs(text):
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip() if line.lstrip().startswith("#") else line.strip()
        if line:
            yield tuple(line.split())


ALLOWED_UP_PAIRS = list(pairs(ALLOWED_UP))
ALLOWED_BACKEND_PAIRS = list(pairs(ALLOWED_BACKEND))


def matches(path, pattern):
    """A pattern ending in "/*" holds its whole folder; elsewhere "*" stays in one folder."""
    regex = re.escape(pattern).replace(r"\*", "[^/]*")
    if pattern.endswith("/*"):
        regex = regex[: -len("[^/]*")] + ".*"
    return re.fullmatch(regex, path) is not None


def layer_of(path):
    for rank, name, patterns in LAYERS:
        if any(matches(path, p) for p in patterns):
            return rank, name
    return None


def backend_of(path):
    for b in BACKENDS:
        if path.startswith("norvanta/hebase/%s/" % b) or path.startswith("norvanta/math/bootstrap/%s/" % b):
            return b
    return None


def allowed(pairs_, file, header):
    return any(matches(file, f) and matches(header, h) for f, h in pairs_)


def check(root):
    problems = []
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            if not n.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, n)
            file = os.path.relpath(full, root)
            own = layer_of(file)
            if own is None:
                problems.append((file, "-", "its folder has no layer: add it to the table of layers"))
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                target = layer_of(header)
                if target is None:
                    continue
                mine, theirs = backend_of(file), backend_of(header)
                # A backend and its own bootstrapping code pass this test, not the ranks.
                if theirs is not None and mine != theirs:
                    if allowed(ALLOWED_BACKEND_PAIRS, file, header):
                        continue
                    if mine is not None:
                        problems.append((file, header, "a backend includes no other backend"))
                    else:
                        problems.append((file, header, "%s may include no backend" % own[1]))
                    continue
                if target[0] > own[0] and not allowed(ALLOWED_UP_PAIRS, file, header):
                    problems.append((file, header, "%s may include nothing of %s, a layer above"
                                     % (own[1], target[1])))
    return problems


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(root)
    for file, header, rule in problems:
        print("check-includes: %s includes %s: %s" % (file, header, rule), file=sys.stderr)
    if problems:
        print("check-includes: failed", file=sys.stderr)
        return 1
    print("check-includes: the include directions hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
