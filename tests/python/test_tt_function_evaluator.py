import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

SHAPE = [8, 8]


@pytest.fixture(scope="module")
def ctx():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(64, 30, 40, 10))
    return he, m.TTEncoder(he), m.TTFunctionEvaluator(he)


def enc_dec(enc):
    return (lambda x: enc.encode_encrypt(m.TTShape(SHAPE), x)), enc.decrypt_decode_double


def test_sigmoid_types_match_their_polynomial_error(ctx):
    he, enc, fe = ctx
    put, get = enc_dec(enc)
    x = np.linspace(-7, 7, 64).reshape(8, 8)
    # The largest error of each approximation on [-7, 7].
    for t, tol in ((m.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL, 0.1),
                   (m.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL, 0.025),
                   (m.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL, 0.011)):
        c = put(x)
        assert fe.sigmoid_in_place(c, t) is None
        assert np.max(np.abs(get(c) - 1 / (1 + np.exp(-x)))) < tol
    with pytest.raises(TypeError):
        fe.sigmoid_in_place(put(x), 2)


def test_polynomial_overloads(ctx):
    he, enc, fe = ctx
    put, get = enc_dec(enc)
    x = np.linspace(-1, 1, 12).reshape(3, 4)
    for coefs in ([1.0, 2.0], np.array([[1.0], [2.0]]), [1, 2]):
        c = put(x)
        fe.poly_eval_in_place(c, coefs)
        np.testing.assert_allclose(get(c), 1 + 2 * x, atol=1e-6)
    c = put(x)
    fe.poly_eval_in_place(c, [1.0, 0.0, 2.0], m.EvalType.PATERSONSTOCKMAYER)
    np.testing.assert_allclose(get(c), 1 + 2 * x ** 2, atol=1e-6)
    tile_enc = m.Encoder(he)
    coefs = m.CTileVector([tile_enc.encode_encrypt(np.full(64, 3.0)),
                           tile_enc.encode_encrypt(np.full(64, 2.0))])
    c = put(x)
    fe.poly_eval_in_place(c, coefs, normalized=True)
    np.testing.assert_allclose(get(c), 3 + 2 * x + x ** 2, atol=1e-6)
    c = put(x)
    fe.pow_in_place(c, 3)
    np.testing.assert_allclose(get(c), x ** 3, atol=1e-6)


def test_sign_compare_and_refusals(ctx):
    he, enc, fe = ctx
    put, get = enc_dec(enc)
    a_vals = np.array([[0.5, -0.25, 0.1, 0.3]])
    b_vals = np.array([[0.25, 0.5, 0.1, -0.3]])
    a, b = put(a_vals), put(b_vals)
    r = fe.compare(a, b, 3, 3, 1.0)
    assert isinstance(r, m.CTileTensor)
    np.testing.assert_allclose(get(r), [[1, 0, 0.5, 1]], atol=1e-3)
    np.testing.assert_allclose(get(a), a_vals, atol=1e-9)
    np.testing.assert_allclose(get(b), b_vals, atol=1e-9)
    plain = enc.encode(m.TTShape(SHAPE), b_vals)
    np.testing.assert_allclose(get(fe.compare(a, plain, 3, 3, 1.0)), [[1, 0, 0.5, 1]], atol=1e-3)

    s = put(a_vals)
    fe.sign_in_place(s, 3, 2)
    np.testing.assert_allclose(get(s), np.sign(a_vals), atol=1e-3)
    with pytest.raises(TypeError):
        fe.sign_by_giant_baby_composition_in_place(s, "g3f2")
    with pytest.raises(TypeError):
        fe.compare(a, None, 3, 3, 1.0)
    with pytest.raises(TypeError):
        fe.sort_along_dim(s, None, 0, 3, 2)


def test_copying_and_static_methods(ctx):
    he, enc, fe = ctx
    put, get = enc_dec(enc)
    x = np.linspace(0.5, 1.5, 8).reshape(2, 4)
    src = put(x)
    inv = fe.inverse_positive(src, 0.4, 2.0)
    assert isinstance(inv, m.CTileTensor) and inv is not src
    assert np.max(np.abs(get(inv) - 1 / x)) < 1e-2
    np.testing.assert_allclose(get(src), x, atol=1e-9)
    c = put(x)
    m.TTFunctionEvaluator.bootstrap_ahead_of_uncomposed_computation_of_given_depth(c, 3)
    fe.goldschmidt_inverse_sqrt(c, 5, 2.0, reuired_output_scale=1.0)
    assert np.max(np.abs(get(c) - 1 / np.sqrt(x))) < 1e-2
    out = m.CTileTensor(he)
    fe.multiply_many(out, m.CTileTensorVector([put(x), put(x), put(x)]))
    np.testing.assert_allclose(get(out), x ** 3, atol=1e-6)
    res = m.CTileTensor(he)
    fe.compute_Lagrange_Basis(res, put(np.full((1, 1), 2.0)), (1.0, 2.0, 3.0), 1)
    np.testing.assert_allclose(get(res), [[1.0]], atol=1e-6)


def test_evaluator_and_results_keep_the_context_alive():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(64, 30, 40, 10))
    ref = weakref.ref(he)
    enc = m.TTEncoder(he)
    fe = m.TTFunctionEvaluator(he)
    r = fe.inverse_positive(enc.encode_encrypt(m.TTShape(SHAPE), np.ones((2, 2))), 0.5, 2.0)
    del he, enc
    gc.collect()
    assert ref() is not None
    del fe
    gc.collect()
    assert ref() is not None
    del r
    gc.collect()
    assert ref() is None
