"""A wrong argument type raises TypeError and never takes the interpreter down.

Each bound function runs in a fresh interpreter, so that a crash fails only its own
case and names it."""
import pytest

# Set-up shared by the cases: a context, tiles, a tile list, a storage.
SETUP = """
import pathlib, sys, tempfile
import _pynorvanta_cppwrappers as m
he = m.MockupContext()
he.init(m.HeConfigRequirement.insecure(8, 3, 30, 10))
enc = m.Encoder(he)
c = enc.encode_encrypt([1.0] * 8)
p = enc.encode([1.0] * 8)
v = m.CTileVector([c, c])
fe = m.NativeFunctionEvaluator(he)
fs = m.FileStorage(tempfile.mkdtemp() + "/s", True)
WRONG = ["abc", bytearray(b"abc"), memoryview(b"abc"), 7, None, pathlib.Path("/nonexistent")]
"""

# Each call takes W, the wrong value, in the place of one object argument.
CALLS = [
    "m.load_ctile(W, c.save_to_buffer())",
    "m.load_ctile(he, W)",
    "m.load_ctile_from_file(he, W)",
    "m.load_ctile_from_file(W, 'f')",
    "m.load_ptile(he, W)",
    "m.load_ptile(W, p.save_to_buffer())",
    "m.load_ptile_from_file(he, W)",
    "m.load_ptile_from_file(W, 'f')",
    "fe.total_product(v, W)",
    "fe.total_product(W, he)",
    "fs.load(he, W)",
    "fs.load(W, 'name')",
    "m.CTile(W)",
    "m.PTile(W)",
    "m.Encoder(W)",
    "m.NativeFunctionEvaluator(W)",
    "m.CTileVector(W)",
    "c.add(W)",
    "c.multiply(W)",
    "c.add_plain(W)",
    "enc.encrypt_tile(W)",
    "enc.decrypt_decode_double(W)",
    "iter(m.CTileVector.__iter__(W))",
]


# Calls whose wrong argument is a name, which pybind11 takes from str or bytearray.
NAMES = ["m.load_ctile_from_file(he, W)", "m.load_ptile_from_file(he, W)", "fs.load(he, W)"]


@pytest.mark.parametrize("call", CALLS)
def test_a_wrong_type_raises_type_error(call, run_python):
    code = SETUP + f"NAMES = {NAMES!r}\n" + f"""
for W in WRONG:
    if isinstance(W, (str, bytearray)) and {call!r} in NAMES:
        continue  # the right type of a file or buffer name
    try:
        {call}
    except TypeError:
        continue
    except Exception as e:
        sys.exit("not a TypeError for %r: %s: %s" % (W, type(e).__name__, e))
    sys.exit("no error for %r" % (W,))
print("all refused")
"""
    res = run_python(code)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "all refused" in res.stdout
