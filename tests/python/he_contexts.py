"""Contexts that the Python tests share: the simulator, with or without a multi-party
configuration, and one context of every backend in the build."""
import numpy as np

import _pynorvanta_cppwrappers as m


def mockup(slots=32, multi_party=False):
    """An initialised simulator context; with multi_party, participant 1 of key owners
    1 and 2."""
    he = m.MockupContext()
    req = m.HeConfigRequirement.insecure(slots, 3, 30, 10)
    if multi_party:
        cfg = m.MultiPartyConfig()
        cfg.participant_id = 1
        cfg.set_key_owners_ids([1, 2])
        cfg.initiator_id = 1
        cfg.aggregator_id = 2
        req.set_multi_party_config(cfg)
    he.init(req)
    return he


def backends(slots=8, fractional_bits=30):
    """(name, maker) of a small context of every backend in the build; lattigo has
    presets only, the smallest of 4096 slots."""
    def insecure(name):
        return lambda: m.HeContext.create(
            name, m.HeConfigRequirement.insecure(slots, 3, fractional_bits, 10))

    made = [("mockup", insecure("Mockup_Mockup"))]
    if hasattr(m, "SealCkksContext"):
        made.append(("seal", insecure("SEAL_CKKS")))
    if hasattr(m, "OpenFheCkksContext"):
        made.append(("openfhe", insecure("OpenFHE_CKKS")))
    if hasattr(m, "LattigoContext"):
        made.append(("lattigo", lambda: m.HeContext.create(
            "Lattigo_CKKS", m.HeConfigRequirement(8192, 4, 34, 10))))
    return made


def product_rotated(he, seed, plus_operand=True):
    """Two random vectors a and b over the slots of he, encrypted: x = a * b rotated left
    by 5 (plus b, at the higher chain index, with plus_operand). Returns the tile, its
    decryption and what numpy computes."""
    enc = m.Encoder(he)
    rng = np.random.default_rng(seed)
    a = rng.uniform(-1, 1, he.slot_count())
    b = rng.uniform(-1, 1, he.slot_count())
    x = enc.encode_encrypt(a)
    y = enc.encode_encrypt(b)
    x.multiply(y)
    x.rotate(5)
    want = np.roll(a * b, -5)
    if plus_operand:
        x.add(y)
        want = want + b
    return x, np.asarray(enc.decrypt_decode_double(x)), want
