import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

R = m.MultiPartyRole


def test_defaults_and_roles():
    c = m.MultiPartyConfig()
    assert (c.participant_id, c.initiator_id, c.aggregator_id, c.num_key_owners()) == (-1, 0, 0, 0)
    ids = c.get_key_owners_ids()
    assert ids.dtype == np.int32 and ids.size == 0
    assert not (c.is_key_owner() or c.is_initiator() or c.is_aggregator())
    c.participant_id = 0
    assert c.is_initiator() and c.is_aggregator() and not c.is_key_owner()
    c.set_key_owners_ids(np.array([0, 3], dtype=np.int32))
    assert c.is_key_owner() and c.is_id_key_owner(id=3) and not c.is_id_key_owner(1)


@pytest.mark.parametrize("given, stored", [
    ([[1, 2], [3, 4]], [1, 2, 3, 4]),
    ([5, 5], [5, 5]),                     # duplicates are kept and counted
    (np.array([1.0, 2.0]), [1, 2]),
    ([], []),
])
def test_key_owner_ids(given, stored):
    c = m.MultiPartyConfig()
    c.set_key_owners_ids(given)
    assert c.get_key_owners_ids().tolist() == stored and c.num_key_owners() == len(stored)


def test_key_owner_ids_refuse_lossy_values_and_are_copied_out():
    c = m.MultiPartyConfig()
    c.set_key_owners_ids([1, 2])
    with pytest.raises(ValueError, match="not a whole number"):
        c.set_key_owners_ids([1.7, 2.2])
    with pytest.raises(TypeError):
        c.set_key_owners_ids(vals=[1])     # positional only
    c.get_key_owners_ids()[0] = 9
    assert c.get_key_owners_ids().tolist() == [1, 2]


@pytest.mark.parametrize("attr, value", [("participant_id", 1.5), ("initiator_id", "1"),
                                         ("aggregator_id", 2**31)])
def test_ids_are_32_bit_ints(attr, value):
    c = m.MultiPartyConfig()
    with pytest.raises(TypeError):
        setattr(c, attr, value)
    with pytest.raises(TypeError):
        c.is_id_key_owner("1")


def test_roles():
    assert int(R.MP_PLAINTEXT_AGGREGATOR) == 4 and R(2) == R.MP_AGGREGATOR
    assert m.MP_INITIATOR == R.MP_INITIATOR and m.MP_INITIATOR == 1
    assert {r.name for r in R.__members__.values()} == {
        "MP_KEY_OWNER", "MP_INITIATOR", "MP_AGGREGATOR", "MP_CIPHERTEXT_HOLDER",
        "MP_PLAINTEXT_AGGREGATOR"}
