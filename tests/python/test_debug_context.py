import gc
import weakref

import pytest

import _pynorvanta_cppwrappers as m


def make_debug(threshold=None):
    h1, h2 = m.MockupContext(), m.MockupContext()
    dbg = m.DebugContext(h1, h2) if threshold is None else m.DebugContext(h1, h2, threshold)
    dbg.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    return dbg


def test_same_computation_runs_on_the_debugging_context():
    dbg = make_debug()
    assert isinstance(dbg, m.HeContext) and dbg.diff_threshold == 1e-5
    dbg.diff_threshold = 2
    assert dbg.diff_threshold == 2.0
    enc = m.Encoder(dbg)
    c = enc.encode_encrypt([1, 2, 3, 4])
    c.multiply(c)
    c.rotate(1)
    assert list(enc.decrypt_decode_double(c)) == [4, 9, 16, 0, 0, 0, 0, 1]
    assert list(enc.decrypt_decode_double(m.load_ctile(dbg, c.save_to_buffer()))) == \
        [4, 9, 16, 0, 0, 0, 0, 1]
    assert enc.decode_double(m.PTile(enc.encode(1.5)))[0] == 1.5


def test_errors():
    h1 = m.MockupContext()
    h1.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
    with pytest.raises(ValueError, match="^A debug context needs two contexts that are both "
                       "initialized or both not; the first is initialized, the second is not$"):
        m.DebugContext(h1, m.MockupContext())
    with pytest.raises(TypeError):
        m.DebugContext(h1, None)
    dbg = make_debug()
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        dbg.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))


def test_keeps_its_contexts_alive():
    dbg = make_debug()  # the two inner contexts are named by nobody else
    gc.collect()
    c = m.Encoder(dbg).encode_encrypt([2.0])
    ref = weakref.ref(dbg)
    del dbg
    gc.collect()
    c.square()
    assert m.Encoder(c.get_he_context()).decrypt_decode_double(c)[0] == 4.0
    del c
    gc.collect()
    assert ref() is None
