# needs: LattigoContext
"""Private set intersection for federated learning: which samples do all clients hold?

Three clients hold samples keyed by user ids (UIDs, none of them 0); none may see the
others' UIDs, and the aggregator, which holds the secret keys of both contexts, may see
neither UIDs nor data. Client 1 (the source) ends with its own samples that every
client holds moved to the front, in order, and zeros below, all encrypted under the
federated-learning context, ready for training. Every party runs in this one script;
each tensor crosses between them as bytes (in real use over an authenticated channel,
which is the application's job), and the clients have only the public keys. About 15
seconds and 1.7 GB on lattigo at security level 0 (for trying only); the compaction is quadratic in the number of samples
and one level deeper per sample, so beyond a few dozen samples the federated-learning
context needs automatic bootstrapping.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/set_intersection.py
"""

try:
    # First: in the repository, names the Python and module path needed.
    import _environment  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_environment":
        raise
    # Copied out of examples/: the installed module is all it needs.

import sys

import numpy as np

import _pynorvanta_cppwrappers as nv

# Two 64-bit words that the clients share and the aggregator never learns.
CLIENTS_SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)
UIDS = {1: [101, 102, 103, 104, 105], 2: [102, 104, 105, 107], 3: [105, 102, 109, 104]}


def public(he: nv.HeContext) -> nv.HeContext:
    """The context as a client receives it: public keys only."""
    return nv.load_he_context(he.save_to_buffer())


def carry(he: nv.HeContext, tensor: nv.CTileTensor) -> nv.CTileTensor:
    """A tensor as the receiving party gets it."""
    return nv.load_ctiletensor(he, tensor.save_to_buffer())


def main() -> int:
    # The aggregator makes both contexts and keeps their secret keys.
    psi = nv.LattigoContext()
    psi.init(nv.HeConfigRequirement.insecure(1024, 10, 40, 10))   # security level 0: for trying only
    fl = nv.LattigoContext()
    fl.init(nv.HeConfigRequirement.insecure(1024, 12, 40, 10))
    aggregator = nv.AggregatorPsiManager(psi, fl)

    # Each client: its UIDs and its data (here sample values derived from the UID).
    data = {k: np.array([[u, u / 10, u / 100] for u in uids], dtype=float) for k, uids in UIDS.items()}
    # The clients' copies of the contexts, without the secret keys (in this one process
    # the clients share one copy).
    shared_copy = (public(psi), public(fl))
    client_contexts = {k: shared_copy for k in UIDS}
    clients = {k: nv.RtsPsiManager(*client_contexts[k], k, np.array(UIDS[k], dtype=np.uint64),
                                   data[k], CLIENTS_SECRET)
               for k in UIDS}
    source = clients[1]
    spsi, sfl = client_contexts[1]

    # 1. The source bins its UIDs into a masked hash table, sent to every other client.
    table = source.insert_to_hash()
    # 2. Each other client marks which of the source's slots hold a UID it has; the
    #    aggregator rearranges each masked vector into the source's sample order.
    vectors = nv.CTileTensorVector()
    for k in (2, 3):
        kpsi, _ = client_contexts[k]
        masked = clients[k].generate_indicator_vector(1, carry(kpsi, table))
        rearranged = aggregator.rearrange_indicator_vector(carry(psi, masked),
                                                           source.get_uids_mapping())
        vectors.append(carry(sfl, rearranged))
    # 3. The source multiplies the indicators and moves the shared samples to the front.
    shared = source.multiply_indicator_vectors(np.array([2, 3], dtype=np.uint8), vectors)
    aligned = source.compaction(shared)

    # Only the key holder can look; here it checks against the sets themselves.
    # The source's table has two candidate slots per UID and no eviction: a UID whose
    # two slots are taken is not inserted and counts as not shared. The earlier a UID in
    # the source's order, the surer its slot: docs/linkage-and-intersection.md
    # shows how a source keeps one it needs.
    dropped = set(source.get_uninserted_uids().tolist())
    print(f"UIDs the source could not insert: {sorted(dropped)}")
    common = [u for u in UIDS[1] if all(u in UIDS[k] for k in UIDS) and u not in dropped]
    expected = np.zeros_like(data[1])
    expected[:len(common)] = [[u, u / 10, u / 100] for u in common]
    got = nv.TTEncoder(fl).decrypt_decode_double(carry(fl, aligned))
    err = np.max(np.abs(got - expected))
    print(f"UIDs all clients hold: {common}; source's aligned samples:\n{np.round(got, 3)}")
    print(f"max error against the plain intersection {err:.2g}")
    ok = err < 1e-3
    print("set intersection example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
