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
    "m.TrainingSetMetadata(W)",
    "m.HeRunRequirements().set_optimization_target(W)",
    "m.HeRunRequirements().set_he_context_options(W)",
    "m.HeRunRequirements().set_fixed_tile_layout(W)",
    "m.PlainModelHyperParams().load_from_buffer(W)",
    "m.PlainModel.create(W)",
    "m.PlainModel.create(m.PlainModelHyperParams(), W, ['t.json'])",
    "m.HeProfile().from_string(W)",
    "m.LogisticRegression(W)",
    "m.LogisticRegressionPlain().get_empty_he_model(W)",
    "m.RecordLinkageConfig(W)",
    "m.RecordLinkageConfig().set_records_fields(W, 'a')",
    "m.RecordLinkageRule(W)",
    "m.RecordLinkagePackage(W)",
    "m.RecordLinkageManager(W)",
    "m.AggregatorPsiManager(W, he)",
    "m.AggregatorPsiManager(he, W)",
    "m.AggregatorPsiManager(he, he).rearrange_indicator_vector(W, [0])",
    "m.RtsPsiManager(W, he, 1, [1], [[1.0]], [1, 2])",
    "m.RtsPsiManager(he, W, 1, [1], [[1.0]], [1, 2])",
    "m.Field(W)",
    "m.Field(he).load_from_buffer(W)",
    "m.FieldVector(W)",
    "m.Table(W)",
    "m.Table(he).post_process_sum_query(W)",
    "m.Table(he).mult_indicators('a', W)",
    "m.AnalysisData(W)",
    "m.AnalysisData(he).encode_encrypt(W)",
    "m.AnalysisMetadata(he).add(W)",
    "m.StatisticsCalculator(W, {})",
    "m.SimpleStats(he).add_data(W)",
    "m.SimpleStats(he).set_metadata(W)",
]


# Calls whose wrong argument is a name, which pybind11 takes from str or bytearray; the
# file names among them take an os.PathLike too.
NAMES = ["m.load_ctile_from_file(he, W)", "m.load_ptile_from_file(he, W)", "fs.load(he, W)",
         "m.HeProfile().from_string(W)"]
FILE_NAMES = ["m.load_ctile_from_file(he, W)", "m.load_ptile_from_file(he, W)"]


@pytest.mark.parametrize("call", CALLS)
def test_a_wrong_type_raises_type_error(call, run_python):
    code = SETUP + f"NAMES = {NAMES!r}\nFILE_NAMES = {FILE_NAMES!r}\n" + f"""
for W in WRONG:
    if isinstance(W, (str, bytearray)) and {call!r} in NAMES:
        continue  # the right type of a file or buffer name
    if isinstance(W, pathlib.PurePath) and {call!r} in FILE_NAMES:
        continue  # the right type of a file name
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


def test_bad_values_are_value_errors_naming_the_values(he, enc):
    """The same bad input gives ValueError with its values, on every backend."""
    import numpy as np
    import _pynorvanta_cppwrappers as m
    contexts = [he]
    if hasattr(m, "SealCkksContext"):
        seal = m.SealCkksContext()
        seal.init(m.HeConfigRequirement.insecure(1024, 2, 40, 20))
        contexts.append(seal)
    for ctx in contexts:
        e = m.Encoder(ctx)
        n = ctx.slot_count()
        c = e.encode_encrypt(np.ones(n))
        for call, text in [
                (lambda: e.encode(np.ones(n + 5)), f"{n + 5} values do not fit in {n} slots"),
                (lambda: e.encode_encrypt([1.0, float("nan")]), "index 1 is nan"),
                (lambda: c.multiply_scalar(float("inf")), "The value inf is not finite"),
                (lambda: c.add_scalar(float("nan")), "The value nan is not finite"),
                (lambda: c.rotate(2**31), "offset 2147483648 must fit in 32 bits"),
                (lambda: c.rotate(-2**70), "must fit in 32 bits"),
                (lambda: e.decrypt_decode_int(e.encode_encrypt([1e12 if n > 8 else 3e9])),
                 "in slot 0 does not fit in a 32-bit integer")]:
            with pytest.raises(ValueError, match=text):
                call()
    with pytest.raises(TypeError):
        c.rotate(1.0)
    with pytest.raises(RuntimeError, match="HE context has not been initialized yet"):
        m.Encoder(m.MockupContext()).encode([1.0])


def test_an_uninitialised_context_says_so_on_every_backend():
    import _pynorvanta_cppwrappers as m
    classes = [m.MockupContext] + [getattr(m, n) for n in ("SealCkksContext", "LattigoContext")
                                   if hasattr(m, n)]
    for cls in classes:
        he = cls()
        for call in (he.slot_count, he.get_top_chain_index,
                     lambda: m.Encoder(he).encode([1.0])):
            # It says which calls give an initialised context.
            with pytest.raises(RuntimeError, match=r"^HE context has not been initialized yet: "
                               r"call its init with an HeConfigRequirement first, or use a "
                               r"context made initialized: HeModel\.create_context\(profile\) "
                               r"for a model's profile, load_he_context_from_file for a saved "
                               r"one$"):
                call()
