#!/usr/bin/env python3
"""Fails on an include that runs the wrong way between the library's layers.

Every source under src/ belongs to one layer (that of the most specific pattern of LAYERS
that matches its path, relative to src/). A file may include its own layer and the layers below it;
an include that reaches up is refused unless ALLOWED_UP names that very pair. Among the
backends (hebase/<backend>/, with each backend's bootstrap evaluator), each includes only
itself; a layer above reaches a backend only where ALLOWED_BACKEND says so. Layers are
folders: a pattern names a folder, never a file beside others of another layer.

The tests are ranked like the code: a file under tests/ belongs to the layer of the library
folder it mirrors (tests/X as src/norvanta/X, tests/er as src/er), or to a layer of TEST_LAYERS
for a folder that tests across the library. It may include the library's headers and the test
helpers (tests/...) of its own layer and below, and nothing above: a test of the backends
reaches no protocol, a test of the HE core reaches a backend only through the registry. A
backend's tests include no other backend but the simulator (mockup), the clear-value twin
that the debugging context checks a backend against; tests above the backends may include
any (each picks the backends it runs on). No upward include of a test is allowed by name.

With --graph it prints the folder graph instead: the rooms (the layers, each backend a room of
its own) on their floors, the arrows between them with their counts, and the doors that
ALLOWED_UP names apart; it fails on an arrow back up or a circle.

The build compiles the library's sources in batches (a unity build), where a source sees
what the sources before it in its batch included without naming it. So that this check
still sees every include a source leans on, `--unity-groups SIZE FILE...` groups the files
for the build: a batch holds only sources that the rules above allow the same includes
(same layer, same backend, same exceptions), at most SIZE of them; it prints "GROUP FILE"
for each source that shares a batch, and nothing for one that compiles alone (a source
outside src/ or of no layer).

Usage: check_includes.py [--graph] [--root SRC_DIR] [--tests TESTS_DIR]
       check_includes.py --unity-groups SIZE [--root SRC_DIR] FILE...
"""
import hashlib
import os
import re
import sys

BACKENDS = ("mockup", "seal", "openfhe", "lattigo")

# (rank, layer, patterns relative to src/), lowest first. A path belongs to the layer of
# the most specific pattern that matches it (the one with the most characters besides
# "*"), so that a folder's layer holds its subfolders unless they name a layer of their
# own.
LAYERS = [
    # With what a sanitized build links into the library and the reader (sanitizer/).
    (0, "the foundation", ["norvanta/base/*", "sanitizer/*"]),
    (1, "the HE core", ["norvanta/hebase/*"]),
    # Bootstrapping stands on the HE core; the backends build their bootstrap evaluators
    # of it, and the core reaches it only where ALLOWED_UP says.
    (2, "bootstrapping", ["norvanta/hebase/bootstrap/*"]),
    # The simulators' counting base (Tracking*: counting, pricing and aborting dry runs;
    # Empty*: the no-op context that only counts; LiveTileMemory), below the backends: the
    # simulators derive from it, and the evaluators, the recording context and the profile
    # optimiser dry-run on it without reaching a backend.
    (3, "the counting base", ["norvanta/hebase/counting/*"]),
    (4, "the backends", ["norvanta/hebase/%s/*" % b for b in BACKENDS]),
    (5, "the plain tensors", ["norvanta/math/impl/*", "norvanta/math/*.h", "norvanta/math/*.cpp"]),
    (6, "the tile tensors and layout operations", ["norvanta/math/tiletensor/*"]),
    # The multi-party protocols carry tile tensors and encrypted data sets; each holds the
    # backend's part of it, which the HE core declares (MultiPartyBackend).
    (7, "the multi-party protocols", ["norvanta/math/protocol/*"]),
    (8, "the evaluators", ["norvanta/math/evaluator/*"]),
    (9, "AES transciphering", ["norvanta/math/aes/*"]),
    # The encrypted tables stand on the HE core and the evaluators alone.
    (10, "the encrypted tables", ["norvanta/db/*"]),
    # With the recording context and its bootstrap evaluator (circuit/recording/), which
    # label and imitate the tile tensors' operations.
    (11, "the circuit engine", ["norvanta/circuit/*"]),
    # The models, from the base every family shares (modes, profiles, run requirements,
    # hyper-parameters, the plain model and its registry, the I/O encoders), with the
    # weight reader's wire form and the HDF5 reader program that speaks it, up through the
    # profile optimiser (compile/) and the tensor circuit to the networks and the families.
    (12, "the models", ["norvanta/ai/*", "h5reader/*"]),
    (13, "the profile optimiser", ["norvanta/ai/compile/*"]),
    (14, "the tensor circuit", ["norvanta/ai/tc/*"]),
    # The passes over the circuit stand above its nodes, which reach what they need of a
    # pass through the interfaces beside the node base (TcPacking).
    (15, "the tensor-circuit passes", ["norvanta/ai/tc/steps/*"]),
    (16, "the networks and the model families", ["norvanta/ai/*/*"]),
    # Encrypted training of the gradient-boosted trees builds on the tree family.
    (17, "the training of gradient-boosted trees", ["norvanta/ai/trainable_xgboost/*"]),
    (18, "record linkage", ["er/*"]),
    (19, "the Python module", ["python/*"]),
]

# The folders of tests/ that mirror no library folder: what they test spans several
# layers, so they stand on the highest of them. (rank, layer, patterns relative to tests/)
TEST_LAYERS = [
    # What a sanitized build links into every test program: it reaches no library header.
    (0, "the foundation", ["support/*"]),
    # The backend conformance runs every context, the recording one of the circuit
    # engine included.
    (11, "the circuit engine", ["hebase/conformance/*"]),
    # The fuzz targets feed every reader of the library, up to the models and record
    # linkage.
    (20, "the fuzz targets", ["fuzz/*"]),
]

# Upward includes the layering allows: "file header", one a line.
ALLOWED_UP = """
# The context creates its backend's bootstrap evaluator, and tiles bootstrap
# automatically.
norvanta/hebase/HeContext.cpp norvanta/hebase/bootstrap/BootstrapEvaluator.h
norvanta/hebase/CTile.cpp norvanta/hebase/bootstrap/BootstrapEvaluator.h
# Tile tensors apply bitwise methods through the evaluator their context creates.
norvanta/math/tiletensor/CTileTensor.cpp norvanta/math/evaluator/BitwiseEvaluator.h
# A model compiles itself through the profile optimiser.
norvanta/ai/HeModelInit.cpp norvanta/ai/compile/HeProfileOptimizer.h
# The plain gradient-boosted ensemble hands out its encrypted training model in fit mode.
norvanta/ai/decision_tree/XGBoostPlain.cpp norvanta/ai/trainable_xgboost/TrainableXGBoost.h
"""

# Layers above the backends reach a backend only here: by name, for the reason given.
ALLOWED_BACKEND = """
# A profile is moved to the simulator by the registry key of a fresh simulator context.
norvanta/ai/HeProfile.cpp norvanta/hebase/mockup/MockupContext.h
# The Python module binds every backend.
python/* norvanta/hebase/*
"""

INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:norvanta|er|python)/[^"]*)"', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.M)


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


def specificity(pattern):
    return len(pattern.replace("*", ""))


def layer_of(path):
    best = None
    for rank, name, patterns in LAYERS:
        for p in patterns:
            if matches(path, p) and (best is None or specificity(p) > best[0]):
                best = (specificity(p), rank, name)
    return None if best is None else best[1:]


def test_layer_of(path):
    """The layer of a file under tests/ (path relative to tests/)."""
    best = None
    for rank, name, patterns in TEST_LAYERS:
        for p in patterns:
            if matches(path, p) and (best is None or specificity(p) > best[0]):
                best = (specificity(p), rank, name)
    if best is not None:
        return best[1:]
    return layer_of(path if path.startswith("er/") else "norvanta/" + path)


def test_backend_of(path):
    return backend_of("norvanta/" + path)


def backend_of(path):
    for b in BACKENDS:
        if path.startswith("norvanta/hebase/%s/" % b):
            return b
    return None


def allowed(pairs_, file, header):
    return any(matches(file, f) and matches(header, h) for f, h in pairs_)


def includes(root):
    """Yields (file, its layer, header, the header's layer) for every include of a layer."""
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            if not n.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, n)
            file = os.path.relpath(full, root)
            own = layer_of(file)
            if own is None:
                yield file, None, None, None
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                target = layer_of(header)
                if target is not None:
                    yield file, own, header, target


def problem(file, own, header, target):
    """The rule that the include of header from file breaks, or None."""
    mine, theirs = backend_of(file), backend_of(header)
    # A backend and its own bootstrapping code pass this test, not the ranks.
    if theirs is not None and mine != theirs:
        if allowed(ALLOWED_BACKEND_PAIRS, file, header):
            return None
        if mine is not None:
            return "a backend includes no other backend"
        return "%s may include no backend" % own[1]
    if target[0] > own[0] and not allowed(ALLOWED_UP_PAIRS, file, header):
        return "%s may include nothing of %s, a layer above" % (own[1], target[1])
    return None


def test_includes(tests):
    """Yields (file, its layer, header, the header's layer, the header's backend) for every
    include of a file under tests/ that names the library or a test helper; the paths of
    test files start with "tests/"."""
    for dirpath, _, names in os.walk(tests):
        for n in sorted(names):
            if not n.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, n)
            file = os.path.relpath(full, tests).replace(os.sep, "/")
            own = test_layer_of(file)
            shown = "tests/" + file
            if own is None:
                yield shown, None, None, None, None
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header in ANY_INCLUDE.findall(text):
                if INCLUDE.match('#include "%s"' % header):
                    target, backend = layer_of(header), backend_of(header)
                else:
                    # A test helper, named from tests/ or from the including file's folder.
                    beside = os.path.normpath(os.path.join(os.path.dirname(file), header))
                    if os.path.isfile(os.path.join(tests, beside)):
                        helper = beside.replace(os.sep, "/")
                    elif os.path.isfile(os.path.join(tests, header)):
                        helper = header
                    else:
                        continue
                    header = "tests/" + helper
                    target, backend = test_layer_of(helper), test_backend_of(helper)
                if target is not None:
                    yield shown, own, header, target, backend


def test_problem(file, own, header, target, theirs):
    mine = test_backend_of(file[len("tests/"):])
    if theirs not in (None, mine, "mockup") and mine is not None:
        return "a backend's tests include no other backend"
    if target[0] > own[0]:
        return "tests of %s may include nothing of %s, a layer above" % (own[1], target[1])
    return None


def check(root, tests=None):
    problems = []
    for file, own, header, target in includes(root):
        if own is None:
            problems.append((file, "-", "its folder has no layer: add it to the table of layers"))
            continue
        rule = problem(file, own, header, target)
        if rule is not None:
            problems.append((file, header, rule))
    if tests is not None:
        for file, own, header, target, theirs in test_includes(tests):
            if own is None:
                problems.append((file, "-", "its folder has no layer: add it to TEST_LAYERS"))
                continue
            rule = test_problem(file, own, header, target, theirs)
            if rule is not None:
                problems.append((file, header, rule))
    return problems


def room(path):
    """A room of the folder graph: a layer, each backend a room of its own."""
    rank, name = layer_of(path)
    backend = backend_of(path)
    return (rank, name if backend is None else "%s (%s)" % (name, backend))


def graph(root):
    """The rooms and the arrows between them, the doors that ALLOWED_UP names kept apart."""
    arrows, doors = {}, {}
    for file, own, header, target in includes(root):
        if own is None:
            continue
        a, b = room(file), room(header)
        if a == b:
            continue
        edges = doors if allowed(ALLOWED_UP_PAIRS, file, header) else arrows
        edges[(a, b)] = edges.get((a, b), 0) + 1
    return arrows, doors


def floors(arrows):
    """Each room's floor: one above the highest room it reaches, or None on a circle."""
    below = {}
    for a, b in arrows:
        below.setdefault(a, set()).add(b)
        below.setdefault(b, set())
    floor, visiting = {}, set()

    def visit(r):
        if r in floor:
            return floor[r]
        if r in visiting:
            raise ValueError("a circle through %s" % r[1])
        visiting.add(r)
        floor[r] = 1 + max((visit(b) for b in below[r]), default=-1)
        visiting.discard(r)
        return floor[r]

    for r in below:
        visit(r)
    return floor


def print_graph(root):
    arrows, doors = graph(root)
    up = [(a, b) for a, b in arrows if b[0] > a[0]]
    try:
        floor = floors(arrows)
    except ValueError as e:
        floor, circle = {}, str(e)
    else:
        circle = None
    rooms = sorted({r for edge in arrows for r in edge} | {r for edge in doors for r in edge})
    for r in rooms:
        print("%s (floor %s)" % (r[1], floor.get(r, "?")))
        for (a, b), n in sorted(arrows.items()):
            if a == r:
                print("  -> %s: %d include%s%s" % (b[1], n, "" if n == 1 else "s",
                                                    ", BACK UP" if b[0] > a[0] else ""))
        for (a, b), n in sorted(doors.items()):
            if a == r:
                print("  => %s: %d include%s through a door ALLOWED_UP names"
                      % (b[1], n, "" if n == 1 else "s"))
    print("%d rooms on %d floors, %d arrows, %d back up, %s; %d doors" % (
        len(rooms), 1 + max(floor.values(), default=-1), len(arrows), len(up),
        circle or "no circle", len(doors)))
    return 1 if up or circle else 0


def include_rules(file):
    """What the rules allow a file to include, as a key: files with equal keys may share a
    unity batch, since whatever one of them includes, the others could include too."""
    own = layer_of(file)
    if own is None:
        return None
    return (own[0], backend_of(file),
            tuple(sorted({h for f, h in ALLOWED_UP_PAIRS if matches(file, f)})),
            tuple(sorted({h for f, h in ALLOWED_BACKEND_PAIRS if matches(file, f)})))


def unity_groups(root, files, size):
    """{file: group name} for the files (paths, absolute or relative to the working
    directory) that share a batch: those of one key in sorted order, cut into batches of
    near-equal length, none above size. A name stays the same while its key's files do, so
    that adding a file rebuilds only the batches of its own key."""
    root = os.path.realpath(root)
    by_key = {}
    for path in files:
        rel = os.path.relpath(os.path.realpath(path), root)
        key = None if rel.startswith("..") else include_rules(rel.replace(os.sep, "/"))
        if key is not None:
            by_key.setdefault(key, []).append((rel, path))
    groups = {}
    for key, members in by_key.items():
        members.sort()
        rank, backend, up, back = key
        name = "L%02d" % rank + ("_" + backend if backend else "")
        if up or back:
            name += "_" + hashlib.sha1(repr((up, back)).encode()).hexdigest()[:6]
        count = -(-len(members) // size)
        for i in range(count):
            batch = members[i * len(members) // count:(i + 1) * len(members) // count]
            if len(batch) > 1:
                for _, path in batch:
                    groups[path] = "%s_%d" % (name, i)
    return groups


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    args = argv[1:]
    show_graph = "--graph" in args
    if show_graph:
        args.remove("--graph")
    size = None
    if args[:1] == ["--unity-groups"] and len(args) >= 2 and args[1].isdigit() and int(args[1]) > 0:
        size, args = int(args[1]), args[2:]
    tests = None
    while args[:1] in (["--root"], ["--tests"]) and len(args) >= 2:
        if args[0] == "--root":
            root = args[1]
        else:
            tests = args[1]
        args = args[2:]
    if tests is None:
        # The tests beside the sources, where there are any.
        tests = os.path.join(os.path.dirname(os.path.abspath(root)), "tests")
        if not os.path.isdir(tests):
            tests = None
    if size is not None:
        for path, group in sorted(unity_groups(root, args, size).items()):
            print(group, path)
        return 0
    if args:
        print(__doc__, file=sys.stderr)
        return 2
    if show_graph:
        return print_graph(root)
    problems = check(root, tests)
    for file, header, rule in problems:
        print("check-includes: %s includes %s: %s" % (file, header, rule), file=sys.stderr)
    if problems:
        print("check-includes: failed", file=sys.stderr)
        return 1
    print("check-includes: the include directions hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
