import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import product_rotated

pytestmark = pytest.mark.skipif(not hasattr(m, "SealCkksContext"),
                                reason="SEAL backend not in the build")


def insecure(slots, depth, frac=40, integer=20):
    return m.HeConfigRequirement.insecure(slots, depth, frac, integer)


def test_registered_and_accurate_scaling():
    he = m.HeContext.create(m.SEAL_LIBRARY_NAME + "_" + m.CKKS_SCHEME_NAME, insecure(1024, 2))
    assert type(he) is m.SealCkksContext and he.slot_count() == 1024
    assert he.get_accurate_scale(chain_index=2) > 0

    fresh = m.SealCkksContext()
    assert fresh.get_use_accurate_scaling()
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        fresh.get_accurate_scale(0)
    fresh.set_use_accurate_scaling(use_accurate_scaling=False)
    fresh.init(req=insecure(1024, 2))
    assert not fresh.get_use_accurate_scaling()
    with pytest.raises(RuntimeError, match="Accurate scaling is not enabled"):
        fresh.get_accurate_scale(0)
    with pytest.raises(RuntimeError, match="This context is already initialized"):
        fresh.set_use_accurate_scaling(True)
    with pytest.raises(RuntimeError, match="Given configuration requirement is not feasible"):
        m.SealCkksContext().init(m.HeConfigRequirement(8192, 9, 40, 20))


def test_compute_save_and_load_in_a_fresh_process(tmp_path, run_python):
    # What it computes is checked with the other backends (test_backend_arithmetic.py).
    req = m.HeConfigRequirement(4096, 2, 40, 20)
    he = m.SealCkksContext()
    he.init(req)
    x, got, _ = product_rotated(he, 7)

    # The receiver decrypts only: the rotation keys stay behind.
    pf = m.PublicFunctions()
    pf.set_string("rotate", "no")
    pf.set_string("conjugate", "false")
    he.save_to_file(str(tmp_path / "ctx.bin"), pf)
    he.save_secret_key_to_file(str(tmp_path / "sk.bin"))
    assert (tmp_path / "sk.bin").stat().st_mode & 0o777 == 0o600
    x.save_to_file(str(tmp_path / "ct.bin"))
    np.save(tmp_path / "expected.npy", got)
    res = run_python(f"""
import numpy as np
import _pynorvanta_cppwrappers as m
he = m.load_he_context_from_file({str(tmp_path / "ctx.bin")!r})
assert type(he) is m.SealCkksContext and not he.has_secret_key()
he.load_secret_key_from_file({str(tmp_path / "sk.bin")!r})
c = m.load_ctile_from_file(he, {str(tmp_path / "ct.bin")!r})
got = np.asarray(m.Encoder(he).decrypt_decode_double(c))
assert np.array_equal(got, np.load({str(tmp_path / "expected.npy")!r}))
print("same values")
""")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "same values" in res.stdout

    other = m.SealCkksContext()
    other.init(req)
    with pytest.raises(RuntimeError):
        m.load_ctile(other, x.save_to_buffer())
    with pytest.raises(ValueError, match="objects of different contexts cannot be combined"):
        x.add(m.Encoder(other).encode_encrypt(np.zeros(4096)))
