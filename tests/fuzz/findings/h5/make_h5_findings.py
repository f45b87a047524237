"""Writes the HDF5 weight files that crash the HDF5 library 1.10 itself (found by
random mutation of the seed below): each is the seed with one byte changed.

Run with the fixture venv: /opt/peers-venv/bin/python make_h5_findings.py
The offsets are those of the seed that h5py writes; the script stops when the byte
it expects is not there.
"""

import os

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (offset, byte in the seed, byte written)
FINDINGS = {
    # A chunk extent in the data set's layout message, 4 made 0x04000004.
    "layout_chunk_extent.h5": (0xC11, 0x00, 0x04),
    # The stored size of a chunk in the chunk index, 33 bytes made 1.
    "chunk_index_stored_size.h5": (0xDF0, 0x21, 0x01),
}


def seed(path):
    """A Keras-like weight file whose kernel is chunked, shuffled, deflated and
    checksummed."""
    with h5py.File(path, "w", libver=("earliest", "v110")) as f:
        g = f.create_group("dense").create_group("dense")
        g.create_dataset("kernel:0", data=np.arange(64, dtype=np.float32).reshape(8, 8),
                         chunks=(4, 4), compression="gzip", shuffle=True, fletcher32=True,
                         track_times=False)
        g.create_dataset("bias:0", data=np.ones(8), track_times=False)
        g.attrs["weight_names"] = np.array([b"kernel:0", b"bias:0"])


def main():
    tmp = os.path.join(HERE, "seed.tmp")
    seed(tmp)
    with open(tmp, "rb") as f:
        base = f.read()
    os.remove(tmp)
    for name, (offset, before, after) in FINDINGS.items():
        if base[offset] != before:
            raise SystemExit(f"{name}: the seed holds {base[offset]:#x} at {offset:#x}, "
                             f"not {before:#x}: this h5py lays the file out otherwise")
        data = bytearray(base)
        data[offset] = after
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
