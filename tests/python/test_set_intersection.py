"""Private set intersection for federated learning from Python, on the simulator: the
clients' managers, the aggregator's, and the refusals of both."""
import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)


def contexts():
    """(psi, fl): compaction of three samples needs no bootstrapping at this depth."""
    psi, fl = m.MockupContext(), m.MockupContext()
    psi.init(m.HeConfigRequirement.insecure(16, 10, 40, 10))
    fl.init(m.HeConfigRequirement.insecure(16, 12, 40, 10))
    return psi, fl


def data(n):
    """Sample i holds (10 i + 11, 10 i + 12, 10 i + 13)."""
    return np.array([[10.0 * i + f + 11 for f in range(3)] for i in range(n)])


def client(psi, fl, rts_id, uids, **kw):
    return m.RtsPsiManager(psi, fl, rts_id, np.array(uids, dtype=np.uint64), data(len(uids)),
                           SECRET, kw.pop("uid_bits", 8), **kw)


def sent(he, tensor):
    """The tensor as the other party receives it; loading checks its context."""
    return m.load_ctiletensor(he, tensor.save_to_buffer())


def decrypt(he, tensor):
    return m.TTEncoder(he).decrypt_decode_double(tensor)


def test_three_clients_move_their_shared_samples_to_the_front():
    psi, fl = contexts()
    clients = [client(psi, fl, k + 1, uids) for k, uids in
               enumerate([[1, 2, 3], [2, 3, 4], [3, 2, 9]])]
    aggregator = m.AggregatorPsiManager(psi, fl)
    source = clients[0]
    assert source.get_uninserted_uids().dtype == np.uint64
    assert source.get_uninserted_uids().shape == (0,)
    mapping = source.get_uids_mapping()
    assert mapping.dtype == np.uint64 and mapping.shape == (3,)

    table = sent(psi, source.insert_to_hash())
    vectors = m.CTileTensorVector()
    for k in (1, 2):
        masked = sent(psi, clients[k].generate_indicator_vector(1, table))
        vectors.append(sent(fl, aggregator.rearrange_indicator_vector(masked, mapping)))
    product = sent(fl, source.multiply_indicator_vectors(np.array([2, 3], np.uint8), vectors))
    np.testing.assert_allclose(decrypt(fl, product).ravel(), [0, 1, 1], atol=1e-6)
    compacted = sent(fl, source.compaction(product))
    np.testing.assert_allclose(decrypt(fl, compacted),
                               [[21, 22, 23], [31, 32, 33], [0, 0, 0]], atol=1e-6)

    # Refused peer input leaves the list of vectors as it was.
    for ids, vs in [([2, 2], vectors), ([1, 3], vectors), ([2], vectors),
                    ([], m.CTileTensorVector())]:
        with pytest.raises(ValueError):
            source.multiply_indicator_vectors(ids, vs)
    assert len(vectors) == 2
    with pytest.raises(ValueError, match="not a whole number"):
        source.multiply_indicator_vectors([2.5, 3], vectors)
    with pytest.raises(ValueError, match="does not fit"):
        source.multiply_indicator_vectors([2, 259], vectors)
    with pytest.raises(ValueError):
        source.compaction(table)  # a tensor of the other context


def test_the_aggregator_rearranges_by_the_mapping():
    psi, fl = contexts()
    aggregator = m.AggregatorPsiManager(psi, fl)
    assert aggregator.get_verbosity() == m.VERBOSITY_NONE
    aggregator.set_verbosity(m.VERBOSITY_DETAILED)
    assert aggregator.get_verbosity() == m.VERBOSITY_DETAILED
    values = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])  # a .. f
    vector = m.TTEncoder(psi).encode_encrypt(m.TTShape([16]), values)

    res = aggregator.rearrange_indicator_vector(vector, np.array([4, 0, 2], dtype=np.uint64))
    out = decrypt(fl, sent(fl, res))
    assert out.shape == (3, 1)
    np.testing.assert_allclose(out.ravel(), [5, 1, 3], atol=1e-6)
    for mapping, expected in [([4, 0, 2], [5, 1, 3]), (np.array([[4, 0], [2, 1]]), [5, 1, 3, 2]),
                              (np.array([4.0, 0.0]), [5, 1])]:
        got = decrypt(fl, aggregator.rearrange_indicator_vector(vector, mapping))
        np.testing.assert_allclose(got.ravel(), expected, atol=1e-6)

    for mapping, error, text in [([4, 6], IndexError, "mapping entry 1 is 6"),
                                 ([], ValueError, "a mapping of 0 entries"),
                                 ([-1], ValueError, "does not fit"),
                                 ([0.5], ValueError, "not a whole number"),
                                 ("abc", TypeError, "expected integers")]:
        with pytest.raises(error, match=text):
            aggregator.rearrange_indicator_vector(vector, mapping)
    with pytest.raises(ValueError, match="another context"):
        aggregator.rearrange_indicator_vector(sent(fl, res), [0])
    with pytest.raises(TypeError):
        aggregator.set_verbosity(2)


def test_the_constructor_checks_in_order():
    psi, fl = contexts()
    d = data(4)
    ok = m.RtsPsiManager(psi, fl, 1, np.array([[1, 2], [3, 4]]), d, SECRET)
    assert ok.get_uids_mapping().shape == (4,)  # the 2-D UIDs read as four
    assert ok.get_verbosity() == m.VERBOSITY_NONE
    ok.set_verbosity(m.VERBOSITY_LOW)
    assert ok.get_verbosity() == m.VERBOSITY_LOW
    m.RtsPsiManager(psi, fl, 255, [1, 2, 3, 4], d, list(map(int, SECRET)), uid_bits=64)
    cases = [
        (([1, 2, 3, 4, 5], d, SECRET, 65), RuntimeError,
         "^Number of UIDs doesn't match number of samples.$"),
        (([1, 2, 3, 4], d, [1, 2, 3], 65), ValueError, "^Invalid uidBits$"),
        (([1, 2, 3, 4], d, [1, 2, 3], 64), ValueError,
         "^clientsSecret should be comprised of two 64 bit integers$"),
        (([1, 0, 3, 4], d, SECRET, 64), ValueError, "UID 0 \\(sample 1\\)"),
        (([], np.zeros(0), SECRET, 64), ValueError, "the list of UIDs is empty"),
        (([1, 2, 3, 4], np.ones(4), SECRET, 64), ValueError, "must be a \\[samples, features\\]"),
        (([1, -2, 3, 4], d, SECRET, 64), ValueError, "does not fit"),
        (([1, 2.5, 3, 4], d, SECRET, 64), ValueError, "not a whole number"),
    ]
    for (uids, dd, secret, bits), error, text in cases:
        with pytest.raises(error, match=text):
            m.RtsPsiManager(psi, fl, 1, uids, dd, secret, bits)
    for rts_id, bits in [(256, 8), (-1, 8), (1.0, 8), (1, 256)]:
        with pytest.raises(TypeError):
            m.RtsPsiManager(psi, fl, rts_id, [1, 2, 3, 4], d, SECRET, bits)


def test_the_managers_keep_their_contexts_alive():
    psi, fl = contexts()
    alive = [weakref.ref(psi), weakref.ref(fl)]
    aggregator = m.AggregatorPsiManager(psi, fl)
    rts = client(psi, fl, 1, [1, 2, 3])
    del psi, fl
    gc.collect()
    assert all(ref() is not None for ref in alive)
    table = rts.insert_to_hash()
    assert table.get_chain_index() >= 0
    del rts, aggregator, table
    gc.collect()
    assert all(ref() is None for ref in alive)


# The guide tells the source how to keep a UID that its table dropped: which UIDs find
# no slot depends on the UIDs, their order and the table size only (the shared secret
# permutes the table, which changes no collision), and a UID placed first always finds
# one. The example's UIDs drop 105, the last.
@pytest.mark.parametrize("secret", [SECRET, np.array([7, 8], dtype=np.uint64)])
def test_a_dropped_uid_is_kept_when_the_source_places_it_first(secret):
    psi, fl = contexts()
    uids = np.array([101, 102, 103, 104, 105], dtype=np.uint64)

    def source(order):
        return m.RtsPsiManager(psi, fl, 1, uids[order], data(len(uids)), secret)

    assert source(np.arange(5)).get_uninserted_uids().tolist() == [105]
    front = np.isin(uids, source(np.arange(5)).get_uninserted_uids())
    order = np.concatenate([np.flatnonzero(front), np.flatnonzero(~front)])
    assert 105 not in source(order).get_uninserted_uids().tolist()
