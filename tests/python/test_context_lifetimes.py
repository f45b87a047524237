"""Every object that refers to a context keeps the context's Python object alive, for
as long as the object lives and no longer: dropping every name of the context leaves
the object usable, and dropping the object then frees the context."""
import gc
import weakref

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_contexts import mockup


def _encrypted_tile(he):
    return m.Encoder(he).encode_encrypt([1.0] * 32)


def _tensor(he):
    return m.TTEncoder(he).encode_encrypt(m.TTShape([32, 1]), np.ones((4, 1)))


def _messages(he):
    v = m.ProtocolMessageVector()
    v.append(m.ProtocolMessage(he))
    return v


# (what refers to the context, how it is made from the context, a use of it)
HOLDERS = [
    ("CTile", lambda he: m.CTile(he), lambda o: o.is_empty()),
    ("encrypted CTile", _encrypted_tile, lambda o: o.get_chain_index()),
    ("PTile", lambda he: m.PTile(he), lambda o: repr(o)),
    ("Encoder", lambda he: m.Encoder(he), lambda o: o.encode_encrypt([2.0]).get_chain_index()),
    ("TTEncoder", lambda he: m.TTEncoder(he),
     lambda o: o.encode_encrypt(m.TTShape([32, 1]), np.ones((4, 1))).get_chain_index()),
    ("CTileTensor", lambda he: m.CTileTensor(he), lambda o: repr(o)),
    ("encrypted CTileTensor", _tensor, lambda o: o.get_chain_index()),
    ("PTileTensor", lambda he: m.PTileTensor(he), lambda o: repr(o)),
    ("FunctionEvaluator", lambda he: m.FunctionEvaluator(he), lambda o: repr(o)),
    ("TTFunctionEvaluator", lambda he: m.TTFunctionEvaluator(he), lambda o: repr(o)),
    ("NativeFunctionEvaluator", lambda he: m.NativeFunctionEvaluator(he), lambda o: repr(o)),
    ("CTileVector", lambda he: m.CTileVector([_encrypted_tile(he)]),
     lambda o: o[0].get_chain_index()),
    ("CTileTensorVector", lambda he: m.CTileTensorVector([_tensor(he)]),
     lambda o: o[0].get_chain_index()),
    ("EncryptedData", lambda he: m.EncryptedData(he), lambda o: repr(o)),
    ("EncryptedBatch", lambda he: m.EncryptedBatch(he), lambda o: repr(o)),
    ("InitProtocol", lambda he: m.InitProtocol(he), lambda o: o.get_protocol_type()),
    ("DecryptProtocol", lambda he: m.DecryptProtocol(he), lambda o: o.get_protocol_type()),
    ("ProtocolMessage", lambda he: m.ProtocolMessage(he), lambda o: o.get_protocol_type()),
    ("ProtocolMessageVector", _messages, lambda o: o[0].get_protocol_type()),
    ("DebugContext", lambda he: m.DebugContext(he, mockup()), lambda o: o.slot_count()),
    ("Field", lambda he: m.Field(he), lambda o: o.save_to_buffer()),
    ("compare value", lambda he: m.Table(he).create_compare_value(1, 4),
     lambda o: o.save_to_buffer()),
    ("FieldVector", lambda he: m.FieldVector([m.Field(he)]), lambda o: o[0].save_to_buffer()),
    ("Table", lambda he: m.Table(he), lambda o: o.create_compare_value(1, 4)),
    ("AnalysisData", lambda he: m.AnalysisData(he), lambda o: o.get_metadata()),
    ("AnalysisMetadata", lambda he: m.AnalysisMetadata(he), lambda o: o.save_to_buffer()),
    ("SimpleStats", lambda he: m.SimpleStats(he), lambda o: o.compute()),
    ("SimpleStatsOutput", lambda he: m.SimpleStatsOutput(he), lambda o: o.save_to_buffer()),
    ("StatisticsCalculator", lambda he: m.StatisticsCalculator(he, None),
     lambda o: o.compute().decrypt_decode()),
    ("computed StatisticOutput", lambda he: m.StatisticsCalculator(he, None).compute(),
     lambda o: o.decrypt_decode()),
]


@pytest.mark.parametrize("what, make, use", HOLDERS, ids=[h[0] for h in HOLDERS])
def test_an_object_keeps_its_context_alive_as_long_as_it_lives(what, make, use):
    he = mockup(multi_party="Protocol" in what)
    alive = weakref.ref(he)
    obj = make(he)
    del he
    gc.collect()
    assert alive() is not None, what + " did not keep its context alive"
    use(obj)
    del obj
    gc.collect()
    assert alive() is None, what + " kept its context alive after it was gone"


def test_a_message_made_by_a_round_keeps_its_context_alive():
    he = mockup()
    alive = weakref.ref(he)
    out = m.ProtocolMessageVector()
    out.append(m.ProtocolMessage(he))
    msg = out.pop()
    copied = m.ProtocolMessageVector(m.ProtocolMessageVector([msg]))
    del he, out, msg
    gc.collect()
    assert alive() is not None
    assert copied[0].get_protocol_type() is not None
    del copied
    gc.collect()
    assert alive() is None
