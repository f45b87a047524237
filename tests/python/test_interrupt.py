"""Ctrl-C during a long call: a real SIGINT, sent to a child process while the call runs,
ends the call with KeyboardInterrupt at its next step (batch, tree, node, profile), and
the objects it worked on serve the next call."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _pynorvanta_cppwrappers as m

HERE = os.path.dirname(os.path.abspath(__file__))

# Each child prepares its call, prints "go" and runs it; the SIGINT comes while it runs.
# It prints what the call left behind and whether the objects still serve.
PRELUDE = """
    import os, sys, time, warnings
    import numpy as np
    import _pynorvanta_cppwrappers as m
    from he_models import encrypted_on_simulator, logistic_regression, requirements
    warnings.simplefilter("ignore", m.SecurityWarning)

    # req on an insecure ring of 1024 slots: a batch takes milliseconds.
    def toy(req):
        req.set_not_secure()
        req.set_fixed_num_slots(1024)
        return req

    def lattigo_lr(features=64):
        plain = logistic_regression(features)
        profile = m.HeModel.compile(plain, toy(requirements(batch=16)))
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        return he, model

    def diabetes_trees():
        data = os.path.join("..", "ai", "decision_tree", "data")
        hp = m.PlainModelHyperParams()
        hp.feature_ranges = [tuple(r) for r in np.loadtxt(os.path.join(data, "diabetes_ranges.csv"),
                                                          delimiter=",")]
        plain = m.XGBoostPlain()
        plain.init_from_files(hp, [os.path.join(data, "diabetes_xgb4.json")])
        x = np.loadtxt(os.path.join(data, "diabetes_test_x.csv"), delimiter=",")
        return plain, x

    # With timed, the call runs once first and "go" says how long it took: the signal
    # then comes a third of the way into its second run, between two of its steps on any
    # machine that runs it at a third of that speed or slower.
    def run(call, timed=False):
        if timed:
            start = time.monotonic()
            call()
            print("go", time.monotonic() - start, flush=True)
        else:
            print("go", flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        else:
            print("finished", time.monotonic(), flush=True)
    """

CALLS = {
    # Many batches of a lattigo logistic regression: stopped between batches.
    "logistic regression predict": """
        he, model = lattigo_lr()
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((16 * 60, 64))])
        outs = []
        def predict():
            outs.append(m.EncryptedData(he))
            model.predict(outs[-1], inputs)
        run(predict, timed=True)
        print("left", outs[-1].get_num_batches() < inputs.get_num_batches())
        again = m.EncryptedData(he)
        one = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(one, [np.zeros((16, 64))])
        model.predict(again, one)
        print("usable", again.get_num_batches() == 1)
        """,
    # Encrypting many rows: stopped between batches, appending nothing.
    "encode_encrypt": """
        he, model = lattigo_lr()
        enc = model.create_model_io_encoder()
        inputs = m.EncryptedData(he)
        def encrypt():
            global inputs
            inputs = m.EncryptedData(he)
            enc.encode_encrypt(inputs, [np.zeros((16 * 60, 64))])
        run(encrypt, timed=True)
        print("left", inputs.get_num_batches() == 0)
        enc.encode_encrypt(inputs, [np.zeros((16, 64))])
        print("usable", inputs.get_num_batches() == 1)
        """,
    # The trees of one batch run side by side over the threads: stopped between nodes.
    "tree predict": """
        plain, x = diabetes_trees()
        _, he, model = encrypted_on_simulator(plain)
        inputs = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(inputs, [np.resize(x, (16 * 300, x.shape[1]))])
        # A predict of these batches takes about a second on a quiet machine.
        outs = []
        def predict():
            outs.append(m.EncryptedData(he))
            model.predict(outs[-1], inputs)
        run(predict, timed=True)
        print("left", outs[-1].get_num_batches() < inputs.get_num_batches())
        one = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(one, [x[:16]])
        again = m.EncryptedData(he)
        model.predict(again, one)
        print("usable", again.get_num_batches() == 1)
        """,
    # Fit steps on the simulator: stopped between steps.
    "fit": """
        hp = m.PlainModelHyperParams()
        hp.number_of_features = 4
        hp.trainable = True
        hp.fit_hyper_params.fit_batch_size = 16
        hp.fit_hyper_params.number_of_iterations = 2
        hp.fit_hyper_params.number_of_epochs = 2000
        plain = m.LogisticRegressionPlain()
        plain.init(hp, [], [])
        # Its weights are bootstrapped: compiled for lattigo's toy bootstrappable set
        # (4096 slots, 30 fractional bits), run on the simulator.
        req = requirements(batch=None)
        req.set_not_secure()
        req.set_fixed_num_slots(4096)
        req.set_fractional_part_precision(30, False)
        profile = m.HeModel.compile(plain, req)
        profile.set_not_secure_mockup()
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        data = m.EncryptedData(he)
        rng = np.random.default_rng(1)
        model.create_model_io_encoder().encode_encrypt(
            data, [rng.uniform(-1, 1, (32, 4)), rng.integers(0, 2, (32, 1)).astype(float)])
        run(lambda: model.fit(data))
        print("left", True)
        print("usable", model is not None)
        """,
    # The layers of a lattigo network, batch after batch: stopped between layers.
    "network predict": """
        plain = m.NeuralNetPlain()
        plain.init_from_files(m.PlainModelHyperParams(),
                              [os.path.join("..", "..", "examples", "data", "models", "net.onnx")])
        profile = m.HeModel.compile(plain, toy(requirements(batch=4)))
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        enc = model.create_model_io_encoder()
        inputs = m.EncryptedData(he)
        enc.encode_encrypt(inputs, [np.zeros((4 * 100, 8))])
        outs = []
        def predict():
            outs.append(m.EncryptedData(he))
            model.predict(outs[-1], inputs)
        run(predict, timed=True)
        print("left", outs[-1].get_num_batches() < inputs.get_num_batches())
        one = m.EncryptedData(he)
        enc.encode_encrypt(one, [np.zeros((4, 8))])
        again = m.EncryptedData(he)
        model.predict(again, one)
        print("usable", again.get_num_batches() == 1)
        """,
}


def _sigint_as_on_a_terminal():
    """Gives a child the default SIGINT a program started on a terminal has: a test run
    started in the background of a shell ignores SIGINT, and its children would inherit
    that and never see the signal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _interrupt(code, after=1.5, env=None):
    """Runs code in a child, sends SIGINT once it printed "go": a third of the seconds that
    "go" gives, else after seconds; returns the child's lines and the seconds from the
    signal to its "interrupted" or "finished" line."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(code)], cwd=HERE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "NORVANTA_PROGRESS_DISPLAY": "0", **(env or {})},
        preexec_fn=_sigint_as_on_a_terminal)
    try:
        before = []
        while not before or not (before[-1] == "" or before[-1].split()[:1] == ["go"]):
            before.append(child.stdout.readline())
        if before[-1] == "":
            err = child.stderr.read()
            from he_models import skip_as_the_child_did
            skip_as_the_child_did(err)
            raise AssertionError("".join(before) + err)
        once = before[-1].split()[1:]
        time.sleep(float(once[0]) / 3 if once else after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    # Compile's own notices come before.
    lines = out.splitlines()
    end = next(i for i, line in enumerate(lines) if line.split()[0] in ("interrupted", "finished"))
    how, when = lines[end].split()
    return how, float(when) - sent, lines[end + 1:], err


@pytest.mark.parametrize("call", list(CALLS))
def test_sigint_stops_a_long_call_and_leaves_its_objects_usable(call):
    how, delay, rest, err = _interrupt(CALLS[call])
    print(f"\n{call}: {delay:.2f} s from SIGINT to KeyboardInterrupt, {rest}")
    assert how == "interrupted", (how, delay, err)
    # Held until its end, the call would have run its whole length and left its result.
    assert rest == ["left True", "usable True"], (rest, err)


# On a terminal the display draws its first line after its delay, in the middle of the
# call; the Ctrl-C that comes just before must reach the caller all the same.
ON_A_TERMINAL = """
    import pty, threading
    master, slave = pty.openpty()
    sys.stderr = os.fdopen(slave, "w")
    shown = []
    threading.Thread(target=lambda: [shown.append(os.read(master, 4096)) for _ in iter(int, 1)],
                     daemon=True).start()
    m.set_progress_display(True, delay=float(os.environ["DELAY"]))
    he, model = lattigo_lr()
    inputs = m.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(inputs, [np.zeros((16 * 60, 64))])
    outs = []
    def predict():
        outs.append(m.EncryptedData(he))
        model.predict(outs[-1], inputs)
    run(predict, timed=True)
    print("left", outs[-1].get_num_batches() < inputs.get_num_batches())
    sys.stderr.flush()
    time.sleep(0.2)
    # With no delay the line was shown before the signal.
    print("usable",
          os.environ["DELAY"] != "0" or b"LogisticRegression.predict: " in b"".join(shown))
    """


# The signal comes a third of the way into the call (about 0.6 s on a quiet machine): the
# display's first line comes after it, or before it.
@pytest.mark.parametrize("delay", ["3", "0"], ids=["first line after the signal", "line shown"])
def test_sigint_reaches_the_caller_through_the_terminal_display(delay):
    how, seconds, rest, err = _interrupt(ON_A_TERMINAL, env={"DELAY": delay})
    print(f"\non a terminal, display delay {delay} s: {seconds:.2f} s from SIGINT to {how}")
    assert how == "interrupted", (how, seconds, err)
    assert rest == ["left True", "usable True"], (rest, err)


# Ctrl-C typed on the terminal that a long call runs on: the child runs under a pty of
# its own, whose line discipline sends SIGINT to it as it would to a user's program.
# Each child times its call once, prints "go <seconds>" and runs it again; the Ctrl-C
# comes a third of the way through that second run, and the child prints what the call
# left behind. Before, these calls held the signal until they had ended.
ON_A_PTY = {
    # A single comparison of 8192 slots takes a second or two, most of it in a thread
    # other than the caller's, which waits on it: on an insecure ring of 2^14, as the
    # comparison the secure profile would put on a ring of 2^16 (8 GB) behaves alike.
    "tree predict": """
        data = os.path.join("..", "ai", "decision_tree", "data")
        hp = m.PlainModelHyperParams()
        hp.grep, hp.frep = 3, 1
        hp.feature_ranges = [(-0.05, 0.06)]
        plain = m.XGBoostPlain()
        plain.init_from_files(hp, [os.path.join(data, "diabetes_sex_stump.json")])
        x = np.loadtxt(os.path.join(data, "diabetes_sex_stump_x.csv"), delimiter=",")[:-1, None]
        req = requirements(batch=len(x))
        req.set_not_secure()
        req.set_fixed_num_slots(8192)
        profile = m.HeModel.compile(plain, req)
        he = m.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        enc = model.create_model_io_encoder()
        inputs = m.EncryptedData(he)
        enc.encode_encrypt(inputs, [x])
        out = m.EncryptedData(he)
        go(lambda: model.predict(m.EncryptedData(he), inputs),
           lambda: model.predict(out, inputs))
        print("left", out.get_num_batches() == 0)
        again = m.EncryptedData(he)
        model.predict(again, inputs)
        got = np.ravel(enc.decrypt_decode_output(again))
        print("usable", np.max(np.abs(got - np.ravel(plain.predict([x])[0]))) < 1e-2)
        """,
    # The keys of a lattigo context of 8192 slots with every power-of-two rotation, on
    # an insecure ring: about two seconds of key steps.
    "key generation": """
        req = m.HeConfigRequirement.insecure(8192, 6, 40, 10)
        he = m.LattigoContext()
        go(lambda: m.LattigoContext().init(req), lambda: he.init(req))
        print("left", not initialized(he))
        he.init(req)
        print("usable", initialized(he))
        """,
    # Saving that context (380 MB, about a second) over an earlier file.
    "save": """
        he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(8192, 6, 40, 10))
        folder = tempfile.mkdtemp()
        target = os.path.join(folder, "context.bin")
        said = go(lambda: he.save_to_file(os.path.join(folder, "first.bin")),
                  lambda: he.save_to_file(target),
                  before=lambda: open(target, "w").write("earlier"))
        # The earlier file as it was, or (a Ctrl-C that came once the file was renamed)
        # the saved context, as the interruption says; no temporary file beside it.
        if "holds what was saved" in (said or ""):
            kept = m.LattigoContext()
            kept.load_from_file(target)
            as_said = initialized(kept)
        else:
            as_said = open(target, "rb").read() == b"earlier"
        print("left", as_said and sorted(os.listdir(folder)) == ["context.bin", "first.bin"])
        he.save_to_file(target)
        loaded = m.LattigoContext()
        loaded.load_from_file(target)
        print("usable", initialized(loaded))
        """,
}

PTY_PRELUDE = """
    import atexit, os, shutil, sys, tempfile, time, warnings
    import numpy as np
    import _pynorvanta_cppwrappers as m
    from he_models import requirements
    warnings.simplefilter("ignore", m.SecurityWarning)

    # The child's folders (a saved context is 380 MB) go when it ends.
    tempfile.tempdir = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, tempfile.tempdir, True)

    # A call that a Ctrl-C at a moment of its timed run is to stop runs up to this many
    # times over, so that the keypress comes inside one however much faster than the
    # timed run the machine now goes: a loaded machine's speed drifts by a half from one
    # call to the next.
    AGAIN = 4

    def initialized(he):
        try:
            return he.slot_count() > 0
        except RuntimeError:
            return False

    def go(once, call, before=None):
        start = time.monotonic()
        once()
        print("go", time.monotonic() - start, flush=True)
        if before is not None:
            before()
        try:
            call()
        except KeyboardInterrupt as e:
            print("interrupted", time.monotonic(), flush=True)
            print("said", str(e) or "-", flush=True)
            return str(e)
        print("finished", time.monotonic(), flush=True)
        return None
    """


def _no_pty():
    """Why no pseudo-terminal can be opened here, or None."""
    try:
        master, slave = os.openpty()
    except OSError as e:
        return f"no pseudo-terminal can be opened here ({e})"
    os.close(master)
    os.close(slave)
    return None


# The line of a child on a pty that gives the seconds its call took when it was timed.
GO = rb"\bgo ([0-9.e+-]+)\r?\n"


def _typed_on_a_pty(code, marker, waits, env=None):
    """Runs code in a child on a pty of its own and types Ctrl-C after lines of it that
    match marker: waits(once) seconds after each in turn, once the seconds of its line "go
    <seconds>". What the child shows is read as it comes, the keypresses' waits too: a
    child whose terminal fills up stops at its next write, and the moments would be those
    of the reader. Returns what the terminal showed (carriage returns kept), once and the
    monotonic times of the keypresses."""
    pid, fd = pty.fork()
    if pid == 0:
        _sigint_as_on_a_terminal()
        os.chdir(HERE)
        os.execve(sys.executable, [sys.executable, "-c",
                                   textwrap.dedent(PTY_PRELUDE) + textwrap.dedent(code)],
                  {**os.environ, **(env or {}),
                   "PYTHONPATH": HERE + os.pathsep + os.environ.get("PYTHONPATH", "")})
    marker = re.compile(marker)
    # The times the marked lines were read, up to where the text was searched.
    text, once, due, seen, sent, searched = b"", None, [], [], [], 0
    deadline = time.monotonic() + 900
    try:
        while time.monotonic() < deadline:
            now = time.monotonic()
            typing = len(sent) < min(len(seen), len(due))
            if typing and now >= seen[len(sent)] + due[len(sent)]:
                os.write(fd, b"\x03")
                sent.append(time.monotonic())
                continue
            wait = seen[len(sent)] + due[len(sent)] - now if typing else 0.05
            ready, _, _ = select.select([fd], [], [], min(wait, 0.05))
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
            now = time.monotonic()
            if once is None and (found := re.search(GO, text)):
                once = float(found.group(1))
                due = waits(once)
            for found in marker.finditer(text, searched):
                seen.append(now)
                searched = found.end()
    finally:
        os.close(fd)
        _, status = os.waitpid(pid, 0)
    shown = text.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 0 and once is not None, shown[-3000:]
    assert len(sent) == len(due), shown[-3000:]
    return shown, once, sent


def _on_a_pty(code, ctrl_c=True):
    """Runs code in a child on a pty of its own and, with ctrl_c, types Ctrl-C a third of
    the way into its call; returns what the terminal showed (carriage returns kept) and
    the monotonic time of the keypress (None without ctrl_c)."""
    shown, _, sent = _typed_on_a_pty(code, GO,
                                     lambda once: [max(once / 3, 0.3)] if ctrl_c else [])
    return shown, (sent[0] if sent else None)


def _ctrl_c_on_a_pty(code):
    """As _on_a_pty with Ctrl-C: the seconds from the keypress to the call's end, how it
    ended and the child's lines after."""
    shown, sent = _on_a_pty(code)
    out = shown.replace("\r", "")
    ended = re.search(r"(interrupted|finished) ([0-9.]+)$", out, re.MULTILINE)
    assert ended, out[-3000:]
    rest = [line for line in out[ended.end():].splitlines() if re.match(r"(said|left|usable) ",
                                                                        line)]
    return ended.group(1), float(ended.group(2)) - sent, rest


@pytest.mark.parametrize("call", list(ON_A_PTY))
def test_ctrl_c_on_a_terminal_stops_a_call_inside_it(call):
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    how, delay, rest = _ctrl_c_on_a_pty(ON_A_PTY[call])
    print(f"\n{call}: {delay:.2f} s from Ctrl-C to the end of the call, {rest}")
    assert how == "interrupted", (how, delay, rest)
    said = rest[0][len("said "):]
    if call == "save":
        assert ("was left as it was, and the temporary file removed" in said or
                "holds what was saved" in said), said
    assert rest[1:] == ["left True", "usable True"], rest


# A tree whose one comparison takes seconds reports nothing until it ends; the display
# on the terminal draws the call's line from its first half second all the same, its
# time counting, rather than first when the comparison ends.
SHOWN_FROM_ITS_FIRST_SECONDS = ON_A_PTY["tree predict"].replace(
    "profile = m.HeModel.compile",
    # The plain line, whether or not tqdm is installed.
    "sys.modules['tqdm'] = None\n        m.set_progress_display(True, delay=0.2)\n"
    "        profile = m.HeModel.compile")


def test_the_terminal_shows_a_long_tree_predict_from_its_first_seconds():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    shown, _ = _on_a_pty(SHOWN_FROM_ITS_FIRST_SECONDS, ctrl_c=False)
    once = float(re.search(r"\bgo ([0-9.]+)", shown).group(1))
    call = shown[shown.index("go "):]
    seconds = [int(s) for s in re.findall(r"XGBoost\.predict: [^\r\n]*?, ([0-9]+) s", call)]
    print(f"\na predict of {once:.1f} s drawn at {seconds} s")
    assert seconds and min(seconds) < once / 2, (once, seconds)


# Trees side by side over the threads, each a loop of comparisons of its own on a ring of
# 1024 slots: Ctrl-C at several moments of one predict stops it inside the trees of every
# thread, whichever thread sees the signal first. Before, the caller's thread took the
# signal from the others, which then ran their trees to the end (12 s on lattigo, 8.5 s
# on SEAL). The child times a predict, prints "go <seconds>", then for each moment prints
# "run" and predicts again; on the simulator, whose trees take milliseconds, the call is
# made long by batches.
TREES_AT_MOMENTS = """
    from he_models import complete_trees
    backend = os.environ["BACKEND"]
    trees, batches = (64, 12) if backend == "simulator" else (4, 1)
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(-1.0, 1.0)]
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [complete_trees(tempfile.mkdtemp(), trees, 4)])
    x = np.linspace(-1, 1, 4)[:, None]
    xs = np.resize(x, (1024 * batches, 1)) if batches > 1 else x
    req = requirements(options=("Lattigo_CKKS" if backend == "simulator" else backend,),
                       batch=len(x))
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    profile = m.HeModel.compile(plain, req)
    if backend == "simulator":
        profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    enc = model.create_model_io_encoder()
    inputs = m.EncryptedData(he)
    enc.encode_encrypt(inputs, [xs])
    start = time.monotonic()
    model.predict(m.EncryptedData(he), inputs)
    print("go", time.monotonic() - start, flush=True)
    for moment in range(int(os.environ["MOMENTS"])):
        out = m.EncryptedData(he)
        print("run", flush=True)
        try:
            for _ in range(AGAIN):
                model.predict(out, inputs)
                out = m.EncryptedData(he)
            print("finished", time.monotonic(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), out.get_num_batches(), flush=True)
    one = m.EncryptedData(he)
    enc.encode_encrypt(one, [x])
    again = m.EncryptedData(he)
    model.predict(again, one)
    got = np.ravel(enc.decrypt_decode_output(again))
    print("usable", np.max(np.abs(got - np.ravel(plain.predict([x])[0]))) < 1e-2, flush=True)
    """

TREE_BACKENDS = ["Lattigo_CKKS", "SEAL_CKKS", "OpenFHE_CKKS", "simulator"]
IN_THE_BUILD = {"Lattigo_CKKS": "LattigoContext", "SEAL_CKKS": "SealCkksContext",
                "OpenFHE_CKKS": "OpenFheCkksContext", "simulator": "MockupContext"}


def _ctrl_c_at_moments(code, fractions, env):
    """Runs code in a child on a pty of its own; after its "go <seconds>", types Ctrl-C at
    each fraction of those seconds into the call that follows each of its "run" lines.
    Returns the seconds the call ran when it was timed, the seconds from each keypress to
    the end of its call with how it ended, and the child's lines."""
    shown, once, sent = _typed_on_a_pty(code, rb"\nrun\r?\n",
                                        lambda once: [once * f for f in fractions], env)
    out = shown.replace("\r", "")
    ends = re.findall(r"(interrupted|finished) ([0-9.]+)", out)
    assert len(ends) == len(sent) == len(fractions), out[-3000:]
    return once, [(how, float(at) - s) for (how, at), s in zip(ends, sent)], out.splitlines()


def _assert_each_interrupted_within(share, once, ends):
    """Each Ctrl-C ended its call within that share of the timed call: the part of the call
    that runs on before it looks (a tree's node or a product of its comparison, an
    operation of a fit's step, a megabyte of a row) is a share of the whole that a
    machine's speed does not change. The docs' "within a second or so" is this on a quiet
    machine."""
    assert [how for how, _ in ends] == ["interrupted"] * len(ends), ends
    assert all(delay < once * share for _, delay in ends), (share, once, ends)


@pytest.mark.parametrize("backend", TREE_BACKENDS)
def test_ctrl_c_stops_trees_side_by_side_soon_at_every_moment(backend):
    if not hasattr(m, IN_THE_BUILD[backend]):
        pytest.skip(f"{backend} is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    fractions = [0.2, 0.45, 0.7]
    # Two threads, as a small CI machine has: the trees run two at a time, and the call
    # takes seconds on any machine.
    once, ends, lines = _ctrl_c_at_moments(TREES_AT_MOMENTS, fractions,
                                           {"BACKEND": backend, "MOMENTS": str(len(fractions)),
                                            "OMP_NUM_THREADS": "2"})
    print(f"\n{backend}: a predict of {once:.1f} s; from Ctrl-C to its end: "
          + ", ".join(f"{how} after {delay:.2f} s" for how, delay in ends))
    # A quarter: the answers took under 2% of the call on a quiet machine (and 11% once on
    # a loaded one, whose speed changed between the timed run and the next), where trees
    # held to their end ran on for the rest of their pair, half the call (a third of it
    # after two of the moments). Each signal comes more than that quarter before the call
    # would end.
    assert 1 - fractions[-1] > 1 / 4
    _assert_each_interrupted_within(1 / 4, once, ends)
    assert "usable True" in lines, lines[-10:]


# The display of trees side by side shows, beside the time so far (which never drops
# back), the time left, from the nodes as they end. Before, it showed the time so far
# alone, dropping to "0 s" at each node.
SHOWN_WITH_THE_TIME_LEFT = """
    from he_models import complete_trees
    sys.modules['tqdm'] = None
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(-1.0, 1.0)]
    hp.store_thresholds = True
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [complete_trees(tempfile.mkdtemp(), 4, 3)])
    x = np.linspace(-1, 1, 4)[:, None]
    req = requirements(batch=len(x))
    req.set_not_secure()
    req.set_fixed_num_slots(1024)
    profile = m.HeModel.compile(plain, req)
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    inputs = m.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(inputs, [x])
    m.set_progress_display(True, delay=0.2)
    go(lambda: None, lambda: model.predict(m.EncryptedData(he), inputs))
    """


def test_the_terminal_shows_the_time_left_of_trees_side_by_side():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    shown, _ = _on_a_pty(SHOWN_WITH_THE_TIME_LEFT, ctrl_c=False)
    call = shown[shown.index("go "):]
    drawn = re.findall(r"XGBoost\.predict: [^\r\n]*?, ([0-9]+) s(?:, about ([0-9]+) s left)?", call)
    print(f"\ndrawn: {drawn}")
    elapsed = [int(e) for e, _ in drawn]
    assert elapsed == sorted(elapsed), drawn
    assert any(left for _, left in drawn), drawn


# A SEAL fit's steps each take seconds of operations on a ring of 4096 slots (the first,
# at the top of the chain, the longest): Ctrl-C inside a step answers within it,
# says how many steps the fit kept, and leaves the model as it was before the call, so
# that it fits again whole. Before, the step ran to its end (1.5 and 2 s), the model kept
# the weights of the steps it had done, and its spent chain refused the next fit ("The
# logistic regression weights are at chain index 0 ...").
FIT_AT_MOMENTS = """
    hp = m.PlainModelHyperParams()
    hp.number_of_features = 4
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 16
    hp.fit_hyper_params.number_of_iterations = 2
    hp.fit_hyper_params.number_of_epochs = 2
    plain = m.LogisticRegressionPlain()
    plain.init(hp, [], [])
    req = requirements(options=("SEAL_CKKS",), batch=None)
    req.set_not_secure()
    req.set_fixed_num_slots(4096)
    profile = m.HeModel.compile(plain, req)
    he = m.HeModel.create_context(profile)
    rng = np.random.default_rng(1)
    samples = [rng.uniform(-1, 1, (32, 4)), rng.integers(0, 2, (32, 1)).astype(float)]

    def trainable():
        model = plain.get_empty_he_model(he)
        model.encode_encrypt(plain, profile)
        data = m.EncryptedData(he)
        model.create_model_io_encoder().encode_encrypt(data, samples)
        return model, data

    timed, data = trainable()
    start = time.monotonic()
    timed.fit(data)
    print("go", time.monotonic() - start, flush=True)
    model, data = trainable()
    steps = []
    m.set_progress_callback(lambda r: steps.append(r.done) if r.unit == "steps" else None)
    for moment in range(int(os.environ["MOMENTS"])):
        # A fit spends its model's chain: the fits after the first take fresh models. The
        # one interrupted is left as before and serves the next moment.
        fits = [(model, data)] + [trainable() for _ in range(AGAIN - 1)]
        print("run", flush=True)
        try:
            for model, data in fits:
                steps.clear()
                model.fit(data)
            print("finished", time.monotonic(), flush=True)
        except KeyboardInterrupt as e:
            print("interrupted", time.monotonic(), flush=True)
            print("said", str(e), "| reported", max(steps), flush=True)
    m.set_progress_callback(None)
    model.fit(data)
    got = model.decrypt_decode().get_weights()
    want = timed.decrypt_decode().get_weights()
    print("usable", np.allclose(got, want, atol=1e-3), flush=True)
    """


def test_ctrl_c_stops_a_seal_fit_inside_a_step_and_leaves_the_model_as_before():
    if not hasattr(m, "SealCkksContext"):
        pytest.skip("SEAL is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    fractions = [0.05, 0.6]
    once, ends, lines = _ctrl_c_at_moments(FIT_AT_MOMENTS, fractions,
                                           {"MOMENTS": str(len(fractions)),
                                            "OMP_NUM_THREADS": "2"})
    said = [line[len("said "):] for line in lines if line.startswith("said ")]
    print(f"\na fit of {once:.1f} s; from Ctrl-C to its end: "
          + ", ".join(f"{how} after {delay:.2f} s" for how, delay in ends) + f"; {said}")
    # A fifth: the longest stretch of a step without a look took 6% of the fit, where a
    # step held to its end ran on for over a quarter of it after the first moment.
    _assert_each_interrupted_within(1 / 5, once, ends)
    for text in said:
        kept = re.fullmatch(r"LogisticRegression\.fit was interrupted after ([0-4]) of 4 steps: "
                            r"the model was left as it was before the call, keeping none of "
                            r"them, and can be fit again \| reported ([0-4])", text)
        # The callback heard of every step the fit had done.
        assert kept and kept.group(1) == kept.group(2), text
    assert "usable True" in lines, lines[-10:]


# A lattigo context's load reads its rotation keys, one row of 380 MB on an insecure ring
# of 8192 slots, before the library takes them: Ctrl-C while it reads answers between its
# megabytes and leaves the context unloaded, where the row was read to its end first
# (2.5 s).
LOAD_AT_MOMENTS = """
    req = m.HeConfigRequirement.insecure(8192, 6, 40, 10)
    target = os.path.join(tempfile.mkdtemp(), "context.bin")
    m.HeContext.create("Lattigo_CKKS", req).save_to_file(target)
    start = time.monotonic()
    m.LattigoContext().load_from_file(target)
    print("go", time.monotonic() - start, flush=True)
    for moment in range(int(os.environ["MOMENTS"])):
        he = m.LattigoContext()
        print("run", flush=True)
        try:
            for _ in range(AGAIN):
                he = m.LattigoContext()
                he.load_from_file(target)
            print("finished", time.monotonic(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            print("left", not initialized(he), flush=True)
    he = m.LattigoContext()
    he.load_from_file(target)
    print("usable", initialized(he), flush=True)
    """


def test_ctrl_c_stops_a_lattigo_context_load_within_its_rows():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    if _no_pty():
        pytest.skip(_no_pty())
    # Moments in the reading of the rotation keys, which takes about the first third; the
    # library's own unmarshalling of the row that follows is one call.
    fractions = [0.05, 0.15]
    once, ends, lines = _ctrl_c_at_moments(LOAD_AT_MOMENTS, fractions,
                                           {"MOMENTS": str(len(fractions))})
    print(f"\na load of {once:.1f} s; from Ctrl-C to its end: "
          + ", ".join(f"{how} after {delay:.2f} s" for how, delay in ends))
    # A third: the answers took 1% of the load, where the row read to its end took longer
    # than the whole load.
    _assert_each_interrupted_within(1 / 3, once, ends)
    assert [line for line in lines if line.startswith("left")] == ["left True"] * len(fractions)
    assert "usable True" in lines, lines[-10:]
