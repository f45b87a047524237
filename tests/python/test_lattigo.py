import multiprocessing
import os
import signal
import time

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

pytestmark = pytest.mark.skipif(not hasattr(m, "LattigoContext"),
                                reason="lattigo backend not in the build")


def test_class_and_refused_requirement():
    assert m.LattigoContext.__doc__.startswith(
        "An implementation of HeContext using the Lattigo backend.")
    assert m.LattigoContext.init.__doc__ is not None
    assert "Initializes this LattigoContext according the given requirement." in \
        m.LattigoContext.init.__doc__
    he = m.LattigoContext()
    with pytest.raises(RuntimeError, match="Lattigo does not support the requested requirements."):
        he.init(req=m.HeConfigRequirement(8192, 4, 40, 20))
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        he.slot_count()
    # The registry hands out the same class.
    ctx = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement(4096, 3, 30, 3))
    assert type(ctx) is m.LattigoContext


def test_saved_context_and_secret_key_stream():
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 3, 30, 3))
    server = m.load_he_context(he.save_to_buffer())
    assert type(server) is m.LattigoContext
    assert not server.has_secret_key()
    with pytest.raises(RuntimeError, match="this HeContext does not have a secret key"):
        server.save_secret_key()
    enc = m.Encoder(server)
    a = np.linspace(-1, 1, 4096)
    x = enc.encode_encrypt(a)
    x.multiply(x)
    x.rotate(3)
    server.load_secret_key(he.save_secret_key())
    assert server.has_secret_key()
    got = np.asarray(enc.decrypt_decode_double(x))
    assert np.max(np.abs(got - np.roll(a * a, -3))) < 1e-4
    with pytest.raises(RuntimeError, match="this HeContext already has a secret key"):
        server.load_secret_key(he.save_secret_key())


def _status_of_forked_child(body, timeout=60.0):
    """Runs body in a forked child: 0 when it raised RuntimeError naming the
    cause and the fix, 1 when it returned, 2 on another error. A child that has
    not ended in time is killed (None), so a hang fails instead of stopping the
    suite."""
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            body()
            code = 1
        except RuntimeError as e:
            code = 0 if "forked" in str(e) and "'spawn'" in str(e) else 2
        except BaseException:
            code = 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def _new_context():
    he = m.LattigoContext()
    he.init(m.HeConfigRequirement(4096, 3, 30, 3))
    return he


# What Python warns of is the point of these tests.
_FORK_WARNING = "ignore:This process .* is multi-threaded:DeprecationWarning"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
@pytest.mark.filterwarnings(_FORK_WARNING)
def test_forked_child_is_refused_instead_of_waiting_forever():
    he = _new_context()
    enc = m.Encoder(he)
    x = enc.encode_encrypt(np.linspace(-1, 1, 4096))
    held = [enc.encode_encrypt(np.zeros(4096))]
    cases = [
        ("operation on a parent's ciphertext", lambda: x.rotate(1), 0),
        ("decryption", lambda: enc.decrypt_decode_double(x), 0),
        ("new context", _new_context, 0),
        # Releasing the last reference to a parent's object calls nothing.
        ("release", held.clear, 1),
    ]
    for name, body, expected in cases:
        assert _status_of_forked_child(body) == expected, name
    assert "forkserver start method" in m.LattigoContext.__doc__
    # The parent goes on working.
    x.rotate(1)
    assert abs(enc.decrypt_decode_double(x)[0] - np.linspace(-1, 1, 4096)[1]) < 1e-3


def test_a_child_forked_before_the_first_lattigo_call_uses_lattigo(run_python):
    """The Go runtime starts at the first lattigo call, not at import: a process forked
    after the import but before that call starts a runtime of its own."""
    res = run_python("""
import os
import _pynorvanta_cppwrappers as m
pid = os.fork()
if pid == 0:
    code = 1
    try:
        he = m.LattigoContext()
        he.init(m.HeConfigRequirement(4096, 3, 30, 3))
        code = 0 if he.slot_count() == 4096 else 2
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
""")
    assert res.returncode == 0 and res.stdout.strip() == "0", (res.stdout, res.stderr[-2000:])


def _load_context_in_worker(he_buffer):
    return m.load_he_context(he_buffer).slot_count()


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(),
                    reason="no fork start method on this platform")
@pytest.mark.filterwarnings(_FORK_WARNING)
def test_pool_with_fork_start_method_reports_the_fix():
    he = _new_context()
    with multiprocessing.get_context("fork").Pool(1) as pool:
        result = pool.apply_async(_load_context_in_worker, (he.save_to_buffer(),))
        with pytest.raises(RuntimeError, match="'spawn' or 'forkserver' start method"):
            result.get(timeout=60)
