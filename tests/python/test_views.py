"""Views into containers: elements of the lists, tiles of tile tensors and the members
that the module hands out by reference. A change made through a view changes the
container; once the container moves or drops the element, using the view raises
RuntimeError naming the change, and never takes the interpreter down.

Each case runs in a fresh interpreter, so that a crash fails only its own case."""
import pytest

SETUP = """
import re
import numpy as np
import _pynorvanta_cppwrappers as m
he = m.MockupContext()
he.init(m.HeConfigRequirement.insecure(32, 3, 30, 10))
enc = m.Encoder(he)
tenc = m.TTEncoder(he)
X = np.arange(35.0).reshape(5, 7)

def tile(x):
    return enc.encode_encrypt([float(x)] * 32)

def tensor():
    return tenc.encode_encrypt(m.TTShape([4, 8]), X)

def ctv():
    return m.CTileVector([tile(1), tile(2), tile(3)])

def cttv():
    return m.CTileTensorVector([tensor(), tensor()])

def first(c):
    return enc.decrypt_decode_double(c)[0]

def stale(view, pattern):
    for use in (lambda: view.get_chain_index(), lambda: view.save_to_buffer(),
                lambda: repr(view), lambda: enc.decrypt_decode_double(view)
                if isinstance(view, m.CTile) else tenc.decrypt_decode_double(view)):
        try:
            use()
        except RuntimeError as e:
            assert re.search(pattern, str(e)), str(e)
        else:
            raise AssertionError("a stale view was used")
"""

# (how the view is taken, the change of its container, the text naming the change)
STALE = [
    ("e = v[0]", "v.append(tile(4))", r"CTileVector, which changed since \(append\)"),
    ("e = v[0]", "v.insert(0, tile(4))", r"\(insert\)"),
    ("e = v[0]", "v.extend([tile(4)])", r"\(extend\)"),
    ("e = v[0]", "v.extend(ctv())", r"\(extend\)"),
    ("e = v[1]", "v.clear()", r"\(clear\)"),
    ("e = v[-1]", "v.pop()", r"\(pop\)"),
    ("e = v[0]", "v.pop(0)", r"\(pop\)"),
    ("e = v[0]", "del v[0]", r"\(del\)"),
    ("e = v[2]", "del v[0:2]", r"\(del\)"),
    ("e = next(iter(v))", "v.clear()", r"\(clear\)"),
    ("e = [x for x in v][2]", "v.append(tile(4))", r"\(append\)"),
]

STALE_TENSOR_ELEMENTS = [
    ("e = w[0]", "w.append(tensor())", r"CTileTensorVector, which changed since \(append\)"),
    ("e = w[1]", "w.clear()", r"\(clear\)"),
    ("e = next(iter(w))", "del w[0]", r"\(del\)"),
]

STALE_TILES = [
    ("e = t.get_tile_at([0, 0])", "t.sum_over_dim(0)", r"CTileTensor, which changed since "
     r"\(its shape went from"),
    ("e = t.get_tile_by_flat_index(1)", "t.sum_over_dim(0)", r"its shape went from"),
    ("e = t.get_tile_at([1, 0])", "t.load_from_buffer(tensor().get_sum_over_dim(0)"
     ".save_to_buffer())", r"its shape went from"),
    ("e = w[0].get_tile_at([0, 0])", "w.clear()", r"This CTile was taken from a CTileTensor "
     r"that is no longer valid\. This CTileTensor was taken from a CTileTensorVector, which "
     r"changed since \(clear\)"),
    ("e = w[0].get_tile_at([0, 0])", "w[0].sum_over_dim(0)", r"its shape went from"),
]


def _run(run_python, code):
    res = run_python(SETUP + code)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr == "", res.stderr


@pytest.mark.parametrize("take, change, text", STALE + STALE_TENSOR_ELEMENTS + STALE_TILES)
def test_a_view_of_a_changed_container_raises_naming_the_change(run_python, take, change, text):
    _run(run_python, f"""
v = ctv()
w = cttv()
t = tensor()
{take}
{change}
stale(e, {text!r})
""")


def test_a_change_through_a_view_reaches_the_container(run_python):
    _run(run_python, """
v = ctv()
e = v[0]
e.add_scalar(10)
assert first(v[0]) == 11
v[0] = tile(5)  # assignment keeps the element in place: the view sees it
assert first(e) == 5
for x in v:
    x.multiply_scalar(2)
assert [first(x) for x in v] == [10, 4, 6]
w = cttv()
w[1].add_scalar(1)
assert tenc.decrypt_decode_double(w[1])[0, 0] == 1
t = tensor()
k = t.get_tile_at([0, 0])
t.add_scalar(100)  # in place, the tiles stay where they are
assert first(k) == 100
k.add_scalar(1)
assert tenc.decrypt_decode_double(t)[0, 0] == 101
""")


def test_loops_that_grow_the_list_never_crash(run_python):
    _run(run_python, """
v = ctv()
for _ in range(40):
    v.append(v[0])  # a fresh view every time
assert len(v) == 43 and first(v[42]) == 1
held = v[0]
try:
    for _ in range(40):
        v.append(held)
except RuntimeError as e:
    assert "changed since (append)" in str(e)
else:
    raise AssertionError("a stale view was appended")
n = 0
for x in v:  # a list that grows during the loop is read at its current length
    n += 1
    if len(v) < 60:
        v.append(tile(7))
assert n == len(v) == 60
""")


def test_a_removed_member_view_raises(run_python):
    _run(run_python, """
req = m.HeConfigRequirement.insecure(32, 3, 30, 10)
req.bootstrap_config = m.BootstrapConfig()
cfg = req.bootstrap_config
cfg.target_chain_index = 2
assert req.bootstrap_config.target_chain_index == 2
req.bootstrap_config = None
try:
    cfg.target_chain_index
except RuntimeError as e:
    assert "its bootstrap_config was removed" in str(e), str(e)
else:
    raise AssertionError("a view of a removed member was used")
""")
