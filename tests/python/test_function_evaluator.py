import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

SLOTS = 16


def deep_context():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(SLOTS, 40, 40, 10))
    return he


@pytest.fixture(scope="module")
def ctx():
    he = deep_context()
    return he, m.Encoder(he), m.FunctionEvaluator(he)


def dec(enc, c):
    return enc.decrypt_decode_double(c)


def test_enums():
    assert m.EvalType(2) == m.EvalType.MIN_DEPTH and m.EvalType.MIN_DEPTH == 2
    assert int(m.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL) == 2
    assert [int(v) for v in m.EvalType.__members__.values()] == [0, 1, 2, 3]
    for name in ("MIN_DEPTH", "PATERSONSTOCKMAYER", "SIGMOID_DEGREE_3_POLYNOMIAL"):
        assert not hasattr(m, name)
    assert "1 if a>b, 0 if a<b" in m.FunctionEvaluator.compare.__doc__
    assert hasattr(m.FunctionEvaluator, "compareInPlace")
    assert not hasattr(m.FunctionEvaluator, "compare_in_place")


def test_sign_matches_its_documented_error(ctx):
    he, enc, fe = ctx
    x = np.concatenate([np.geomspace(2 ** -7, 1, SLOTS // 2), -np.geomspace(2 ** -7, 1, SLOTS // 2)])
    c = enc.encode_encrypt(x)
    assert fe.sign_in_place(c, 3, 2) is None
    assert np.max(np.abs(dec(enc, c) - np.sign(x))) < 1.9e-5
    # sign() with the defaults equals the in-place form and leaves its argument alone.
    a = enc.encode_encrypt(x)
    s = fe.sign(a, 3, 2)
    np.testing.assert_allclose(dec(enc, a), x, atol=1e-9)
    np.testing.assert_allclose(dec(enc, s), dec(enc, c), atol=1e-9)
    b = fe.sign(a, 3, 2, binary_res=True)
    assert np.max(np.abs(dec(enc, b) - (x > 0))) < 1e-4
    with pytest.raises(ValueError, match="given gRep and fRep are invalid"):
        fe.sign_in_place(a, 0, 0)
    np.testing.assert_allclose(dec(enc, a), x, atol=1e-9)


def test_compare_takes_a_plain_tile(ctx):
    he, enc, fe = ctx
    a = enc.encode_encrypt([0.5, 0.1, -0.3, 0.2])
    b = enc.encode([0.1, 0.5, -0.3, 0.2])
    r = fe.compare(a, b, 3, 3, 1.0)
    assert isinstance(r, m.CTile) and r is not a
    np.testing.assert_allclose(dec(enc, r)[:4], [1, 0, 0.5, 0.5], atol=1e-3)
    np.testing.assert_allclose(dec(enc, a)[:4], [0.5, 0.1, -0.3, 0.2], atol=1e-9)
    fe.compareInPlace(a, enc.encode_encrypt([0.1, 0.5, -0.3, 0.2]), 3, 3, 1.0)
    np.testing.assert_allclose(dec(enc, a)[:4], [1, 0, 0.5, 0.5], atol=1e-3)


def test_copying_methods_leave_their_source(ctx):
    he, enc, fe = ctx
    x = np.linspace(0.5, 1.3, SLOTS)
    src = enc.encode_encrypt(x)
    cases = [
        (lambda: fe.inverse_positive(src, 0.4, 2.0), 1 / x, 1e-2),
        (lambda: fe.inverse_positive_without_scaling(src), 1 / x, 1e-1),
        (lambda: fe.inverse_without_scaling(src, 5), 1 / x, 1e-1),
        (lambda: fe.composite_remez_depth12_sign_in_place(src, 2.0), np.ones(SLOTS), 1e-3),
        (lambda: fe.composite_remez_depth12_sign(src, 2.0, True), np.ones(SLOTS), 1e-3),
        (lambda: fe.abs(src, 3, 2, 2.0), x, 1e-3),
    ]
    for make, expected, tol in cases:
        r = make()
        assert isinstance(r, m.CTile) and r is not src
        assert np.max(np.abs(dec(enc, r) - expected)) < tol
        np.testing.assert_allclose(dec(enc, src), x, atol=1e-9)


def test_in_place_methods_and_their_refusals(ctx):
    he, enc, fe = ctx
    x = np.linspace(0.0, 1.0, SLOTS)
    c = enc.encode_encrypt(x)
    with pytest.raises(TypeError):
        fe.sqrt(c)
    fe.sqrt(c, 5)
    assert np.max(np.abs(dec(enc, c)[4:] - np.sqrt(x[4:]))) < 5e-2
    c = enc.encode_encrypt(x)
    fe.pow_in_place(c, 3)
    np.testing.assert_allclose(dec(enc, c), x ** 3, atol=1e-6)
    r = m.CTile(he)
    fe.pow(r, enc.encode_encrypt(x), 2)
    np.testing.assert_allclose(dec(enc, r), x ** 2, atol=1e-6)
    with pytest.raises(RuntimeError, match="degree must be >= 0"):
        fe.pow_in_place(c, -1)
    for bad in ((None, 3), (c, 3.0), (c, 2 ** 31)):
        with pytest.raises(TypeError):
            fe.pow_in_place(*bad)
    np.testing.assert_allclose(dec(enc, c), x ** 3, atol=1e-6)


def test_polynomials(ctx):
    he, enc, fe = ctx
    x = np.linspace(-1, 1, SLOTS)
    coefs = [1.0, 2.0, 0.0, 3.0]
    expected = 1 + 2 * x + 3 * x ** 3
    for call in (lambda c: fe.poly_eval_in_place(c, coefs),
                 lambda c: fe.poly_eval_in_place(c, np.array(coefs), m.EvalType.PATERSONSTOCKMAYER),
                 lambda c: fe.poly_eval_in_place(c, [1, 2, 0, 3], type=m.EvalType.NUMERICAL_STABILITY),
                 lambda c: fe.composite_polynomial_evaluation_in_place(c, [coefs])):
        c = enc.encode_encrypt(x)
        call(c)
        np.testing.assert_allclose(dec(enc, c), expected, atol=1e-6)
    res = m.CTile(he)
    fe.poly_eval(res, enc.encode_encrypt(x), coefs)
    np.testing.assert_allclose(dec(enc, res), expected, atol=1e-6)
    res = m.CTile(he)
    fe.composite_polynomial_evaluation(res, enc.encode_encrypt(x), [[0.0, 2.0], [1.0, 0.0, 1.0]])
    np.testing.assert_allclose(dec(enc, res), 1 + (2 * x) ** 2, atol=1e-6)

    # Encrypted coefficients: 2 + 3x, with the chain indices written into the list.
    enc_coefs = m.CTileVector([enc.encode_encrypt(np.full(SLOTS, 2.0)),
                               enc.encode_encrypt(np.full(SLOTS, 3.0))])
    c = enc.encode_encrypt(x)
    fe.poly_eval_in_place(c, enc_coefs)
    np.testing.assert_allclose(dec(enc, c), 2 + 3 * x, atol=1e-6)
    cis = ["stale"]
    c = enc.encode_encrypt(x)
    fe.poly_eval_in_place(c, enc_coefs, cis, normalized=True)
    np.testing.assert_allclose(dec(enc, c), 2 + 3 * x + x ** 2, atol=1e-6)
    assert len(cis) == 2 and all(isinstance(v, int) for v in cis)

    roots = [0.5 + 0j, -0.5 + 0j]
    r = fe.poly_eval_by_roots(enc.encode_encrypt(x), roots, 2.0)
    np.testing.assert_allclose(dec(enc, r), 2 * (x - 0.5) * (x + 0.5), atol=1e-6)
    with pytest.raises(ValueError):
        fe.poly_eval_by_roots_in_place(enc.encode_encrypt(x), roots, 1.0, 31)

    assert m.FunctionEvaluator.get_poly_eval_mul_depth(3, True) == fe.get_poly_eval_mul_depth(3, True) == 2
    assert m.FunctionEvaluator.get_poly_eval_mul_depth(2 ** 31 - 1, True) == 31
    with pytest.raises(ValueError, match="must not be negative"):
        m.FunctionEvaluator.get_poly_eval_mul_depth(-1, False)
    assert m.FunctionEvaluator.get_poly_eval_mul_depth([1.0, 2.0, 3.0, 4.0], m.EvalType.MIN_DEPTH) == 2
    assert fe.poly_eval_needs_bs(enc.encode_encrypt(x), np.ones(4), m.EvalType.MIN_DEPTH) is False
    assert fe.poly_eval_needs_bs(enc.encode_encrypt(x), 3, False) is False


def test_one_hot_min_and_activations(ctx):
    he, enc, fe = ctx
    src = enc.encode_encrypt([1.0, 2.0, 2.0, 1.0])
    ind = fe.one_hot(src, [1.0, 2.0])
    assert type(ind) is m.CTileVector and len(ind) == 2
    np.testing.assert_allclose(dec(enc, ind[1])[:4], [0, 1, 1, 0], atol=1e-2)

    cs = m.CTileVector([enc.encode_encrypt([0.1, 0.5]), enc.encode_encrypt([0.3, 0.2])])
    indicators = m.CTileVector()
    res = m.CTile(he)
    fe.min(res, indicators, cs, 3, 2)
    assert len(indicators) == 2
    np.testing.assert_allclose(dec(enc, res)[:2], [0.1, 0.2], atol=1e-3)
    np.testing.assert_allclose(dec(enc, indicators[0])[:2], [1, 0], atol=1e-3)
    res, ind2 = m.CTile(he), m.CTile(he)
    fe.min(res, ind2, cs[0], cs[1], 3, 2)
    np.testing.assert_allclose(dec(enc, res)[:2], [0.1, 0.2], atol=1e-3)

    x = np.linspace(-7, 7, SLOTS)
    res = m.CTile(he)
    fe.sigmoid(res, enc.encode_encrypt(x), m.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL)
    assert np.max(np.abs(dec(enc, res) - 1 / (1 + np.exp(-x)))) < 0.05
    with pytest.raises(TypeError):
        fe.sigmoid_in_place(res, 1)


def test_evaluator_and_results_keep_the_context_alive():
    he = deep_context()
    ref = weakref.ref(he)
    enc = m.Encoder(he)
    fe = m.FunctionEvaluator(he)
    vec = fe.one_hot(enc.encode_encrypt([1.0]), [1.0, 2.0])
    del he, enc
    gc.collect()
    assert ref() is not None
    del fe
    gc.collect()
    assert ref() is not None
    del vec
    gc.collect()
    assert ref() is None


def test_multiply_many():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 4, 40, 10))
    fe = m.FunctionEvaluator(he)
    tt = m.TTEncoder(he)
    x = np.arange(1.0, 5.0).reshape(1, 4) / 4
    ts = [tt.encode_encrypt(m.TTShape([2, 8]), x * (k + 1)) for k in range(3)]
    with pytest.raises(TypeError):
        fe.multiply_many(ts)
    with pytest.raises(ValueError, match="no factors"):
        fe.multiply_many(m.CTileTensorVector())
    p = fe.multiply_many(m.CTileTensorVector(ts))
    assert isinstance(p, m.CTileTensor)
    np.testing.assert_allclose(tt.decrypt_decode_double(p), 6 * x ** 3, atol=1e-6)


@pytest.mark.parametrize("backend, slots", [("Mockup_Mockup", 16), ("Lattigo_CKKS", 4096),
                                            ("SEAL_CKKS", 4096)])
def test_a_sigmoid_on_a_tile_without_the_chain_it_needs_is_refused_by_its_call(backend, slots):
    # Each backend stopped part-way in its own words: lattigo "Can't reascale. The modulo
    # chain is in level 0.", SEAL "scale out of bounds", the simulator "Given chain index
    # is out of range".
    if not m.HeContext.is_registered_context(backend):
        pytest.skip(f"{backend} is not in this build")
    he = m.HeContext.create(backend, m.HeConfigRequirement.insecure(slots, 6, 30, 10))
    enc, fe = m.Encoder(he), m.FunctionEvaluator(he)
    x = np.linspace(-1, 1, 4)
    for kind, needed in [(m.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL, 3),
                         (m.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL, 5)]:
        for ci in (0, needed - 1):
            c = enc.encode_encrypt(x, ci)
            for call in (lambda: fe.sigmoid(m.CTile(he), c, kind),
                         lambda: fe.sigmoid_in_place(c, kind)):
                with pytest.raises(ValueError, match=rf"^FunctionEvaluator\.sigmoid(_in_place)? "
                                                     rf"needs a tile at chain index {needed} or "
                                                     rf"more .* this one is at chain index {ci}$"):
                    call()
            assert c.get_chain_index() == ci
        # The chain index asked for is enough: the same values as with one to spare.
        exact, spare = m.CTile(he), m.CTile(he)
        fe.sigmoid(exact, enc.encode_encrypt(x, needed), kind)
        fe.sigmoid(spare, enc.encode_encrypt(x, needed + 1), kind)
        np.testing.assert_allclose(dec(enc, exact)[:4], dec(enc, spare)[:4], atol=1e-4)
