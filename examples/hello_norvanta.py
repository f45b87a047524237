"""The main job of the README: an end-to-end run on encrypted data.

Creates the default context (the first backend in the build, from a list of
preferences), encrypts two numpy arrays, adds, multiplies and rotates them under
encryption, decrypts, compares with the same computation in numpy, and saves and
reloads the ciphertext. Exits with a non-zero status when anything disagrees.

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/hello_norvanta.py
"""

try:
    # First: in the repository, names the Python and module path needed.
    import _environment  # noqa: F401
except ModuleNotFoundError as e:
    if e.name != "_environment":
        raise
    # Copied out of examples/: the installed module is all it needs.

import os
import sys
import tempfile
from collections.abc import Callable

import numpy as np

import _pynorvanta_cppwrappers as nv

# Backends in order of preference, each with the requirement it is initialised with.
# lattigo comes first: every build has it. Its presets fix the precision, and the
# one with 8192 slots offers 34 fractional bits. The clear-value simulator
# ("Mockup") comes last: it computes on plain values.
DEFAULT_CONTEXTS: list[tuple[str, Callable[[], nv.HeConfigRequirement]]] = [
    (nv.LATTIGO_LIBRARY_NAME + "_" + nv.CKKS_SCHEME_NAME, lambda: nv.HeConfigRequirement(8192, 4, 34, 10)),
    (nv.SEAL_LIBRARY_NAME + "_" + nv.CKKS_SCHEME_NAME, lambda: nv.HeConfigRequirement(8192, 4, 40, 20)),
    (nv.OPENFHE_LIBRARY_NAME + "_" + nv.CKKS_SCHEME_NAME, lambda: nv.HeConfigRequirement(8192, 4, 40, 20)),
    (nv.MOCKUP_LIBRARY_NAME + "_" + nv.MOCKUP_SCHEME_NAME, lambda: nv.HeConfigRequirement.insecure(8192, 4, 40, 20)),
]


def create_default_context() -> nv.HeContext:
    for name, requirement in DEFAULT_CONTEXTS:
        if nv.HeContext.is_registered_context(name):
            return nv.HeContext.create(name, requirement())
    raise RuntimeError("no HE backend is registered in this build")


def main() -> int:
    he = create_default_context()
    print(f"norvanta {nv.VERSION}: context {he.get_library_name()}/{he.get_scheme_name()}, "
          f"{he.slot_count()} slots")
    simulated = he.get_library_name() == nv.MOCKUP_LIBRARY_NAME
    if simulated:
        print("NOTE: this is the clear-value simulator. It is a SIMULATION, NOT ENCRYPTION: "
              "the values below are never encrypted. Build with SEAL, OpenFHE or lattigo for "
              "real encryption.")

    rng = np.random.default_rng(2024)
    slots = he.slot_count()
    x = rng.uniform(-1, 1, slots)
    y = rng.uniform(-1, 1, slots)

    enc = nv.Encoder(he)
    cx = enc.encode_encrypt(x)
    cy = enc.encode_encrypt(y)

    cx.add(cy)        # x + y
    cx.multiply(cy)   # (x + y) * y
    cx.rotate(3)      # slot i now holds what slot i + 3 held
    expected = np.roll((x + y) * y, -3)

    result = enc.decrypt_decode_double(cx)
    err = float(np.max(np.abs(result - expected)))
    print(f"(x + y) * y rotated by 3: max error against numpy {err:.3g} over {slots} slots")
    ok = err < 1e-3

    buf = cx.save_to_buffer()
    reloaded = nv.load_ctile(he, buf)
    same = np.array_equal(enc.decrypt_decode_double(reloaded), result)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ciphertext.bin")
        cx.save_to_file(path)
        same = same and np.array_equal(
            enc.decrypt_decode_double(nv.load_ctile_from_file(he, path)), result)
    print(f"saved ciphertext: {len(buf)} bytes; reloaded from bytes and from a file: "
          f"{'identical' if same else 'DIFFERENT'}")
    ok = ok and same

    print("norvanta example " + ("finished: all results agree" if ok else "FAILED"))
    if simulated:
        print("(again: simulated on clear values, nothing was encrypted)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
