"""A saved model, a saved model encoder and a saved statistics output are checked whole: a
digest covers every byte that their load reads, so a changed bit anywhere after the
header, and a cut, is refused naming the object and the bytes it falls in, where it used
to load as other settings, weights or sums and decrypt wrong results. Models and encoders
saved before the digests load as they did and say once that they are unchecked; an
output without its digest is refused."""
import re
import struct
import warnings
from pathlib import Path

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m
from he_models import logistic_regression, requirements

RANGE = re.compile(r"bytes (\d+) to (\d+) no longer match their digest")


def header_bytes(saved):
    """The length of a saved object's header: magic, version, class name, context id."""
    (name_length,) = struct.unpack_from("<i", saved, 8)
    return 12 + name_length + 4


def unchecked(saved):
    """The form of the builds before digests: the header and the bare body."""
    at = header_bytes(saved)
    assert saved[at:at + 4] == b"CHK1"
    (length,) = struct.unpack_from("<q", saved, at + 4)
    return saved[:at] + saved[at + 12:at + 12 + length]


def flipped(saved, byte, bit):
    b = bytearray(saved)
    b[byte] ^= 1 << bit
    return bytes(b)


def refusal(load, data):
    try:
        load(data)
    except RuntimeError as e:
        return str(e)
    return None


def check_every_flip(load, saved, name, positions):
    """Each flip at positions is refused naming the object; a flip inside the body by
    the range of bytes that holds it. Returns the number of flips tried."""
    body_from = header_bytes(saved) + 12
    (length,) = struct.unpack_from("<q", saved, body_from - 8)
    tried = 0
    for byte in positions:
        bit = byte % 8
        said = refusal(load, flipped(saved, byte, bit))
        assert said is not None, f"byte {byte} bit {bit} of the {name} loaded"
        assert f"The saved {name} is damaged" in said, (byte, said)
        if body_from <= byte < body_from + length:
            found = RANGE.search(said)
            assert found and int(found[1]) <= byte <= int(found[2]), (byte, said)
        tried += 1
    return tried


def small_profile(plain, option):
    """plain compiled for option at 1024 slots, not secure: the smallest files."""
    req = requirements([option], batch=16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        req.set_not_secure()
    req.set_fixed_num_slots(1024)
    return m.HeModel.compile(plain, req)


@pytest.fixture(scope="module")
def simulated():
    plain = logistic_regression()
    profile = small_profile(plain, "Lattigo_CKKS")
    profile.set_not_secure_mockup()
    he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, model, model.create_model_io_encoder()


def test_every_bit_position_of_an_encoder_is_refused(simulated):
    he, _, encoder = simulated
    saved = encoder.save_to_buffer()
    # The settings of the encoder lie in its body; its header is checked as every
    # object's is.
    tried = check_every_flip(lambda b: m.load_io_encoder(he, b), saved, "model encoder",
                             range(header_bytes(saved), len(saved)))
    assert tried > 800


def test_a_dense_sample_of_a_models_bytes_after_its_profile_is_refused(simulated):
    he, model, _ = simulated
    saved = model.save_to_buffer()
    # The profile, the first object of the body, is checked on its own as well: the
    # bytes after it are the model's own settings, weights and encoder.
    profile_end = saved.index(b"CHK1", header_bytes(saved) + 12) + 4
    (length,) = struct.unpack_from("<q", saved, profile_end)
    profile_end += 8 + length
    block, count = struct.unpack_from("<II", saved, profile_end)
    profile_end += 8 + 4 * count
    # Every byte of the settings and metadata that follow it, then every 17th byte.
    settings_end = profile_end + 4096
    tried = check_every_flip(lambda b: m.load_he_model(he, b), saved, "model",
                             [*range(profile_end, settings_end), *range(settings_end, len(saved), 17)])
    assert tried > 8000


def test_cuts_of_an_encoder_and_a_model_are_refused(simulated):
    he, model, encoder = simulated
    for load, saved, name in ((lambda b: m.load_io_encoder(he, b), encoder.save_to_buffer(),
                               "model encoder"),
                              (lambda b: m.load_he_model(he, b), model.save_to_buffer(), "model")):
        for length in list(range(header_bytes(saved) + 1, len(saved), max(1, len(saved) // 300))):
            said = refusal(load, saved[:length])
            assert said is not None and f"The saved {name} is damaged" in said, (length, said)


def test_an_earlier_unchecked_encoder_and_model_load_with_one_warning_each(simulated):
    he, model, encoder = simulated
    x = np.random.default_rng(3).uniform(-1, 1, (16, 4))
    inputs = m.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x])
    outputs = m.EncryptedData(he)
    model.predict(outputs, inputs)
    expected = encoder.decrypt_decode_output(outputs)
    for load, saved, name in ((m.load_io_encoder, encoder.save_to_buffer(), "model encoder"),
                              (m.load_he_model, model.save_to_buffer(), "model")):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            loaded = load(he, unchecked(saved))
        said = [str(w.message) for w in caught if w.category is m.DataWarning]
        assert said == [f"The {name} loaded was saved by an earlier build, without a digest of "
                        "its bytes: a change to them since it was saved cannot be found. Save it "
                        "again to add one."]
        # Saved again, it is checked.
        assert loaded.save_to_buffer() == saved
        if name == "model":
            again = m.EncryptedData(he)
            loaded.predict(again, inputs)
        else:
            again = outputs
        np.testing.assert_array_equal(expected, (loaded if name != "model" else encoder)
                                      .decrypt_decode_output(again))


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="lattigo is not in this build")
def test_flips_in_a_lattigo_encoder_and_model_are_refused():
    plain = logistic_regression()
    profile = small_profile(plain, "Lattigo_CKKS")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", m.SecurityWarning)
        he = m.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder().save_to_buffer()
    saved = model.save_to_buffer()
    rng = np.random.default_rng(4)
    check_every_flip(lambda b: m.load_io_encoder(he, b), encoder, "model encoder",
                     range(header_bytes(encoder), len(encoder), 7))
    check_every_flip(lambda b: m.load_he_model(he, b), saved, "model",
                     sorted(rng.integers(header_bytes(saved), len(saved), 40)))


# ------------------------------------------------------------------ statistics outputs

def _statistics_output(he, tmp_path, statistic):
    """The saved output of a statistic (a class, or the calculator's configuration) over a
    small table, and its figures. The table comes in two chunks, but for a histogram
    without bounds, which takes one."""
    rng = np.random.default_rng(6)
    rows = np.round(rng.uniform(-30, 50, (40, 2)), 2)
    meta = m.AnalysisMetadata(he)
    chunks = []
    for i, part in enumerate(np.array_split(rows, 1 if statistic is m.Histogram else 2)):
        path = Path(tmp_path) / f"part{i}.csv"
        path.write_text("x,y\n" + "".join(f"{a},{b}\n" for a, b in part))
        chunk = m.AnalysisData(he)
        chunk.encode_encrypt(m.AnalysisDataPlain(str(path)))
        meta.add(chunk.get_metadata())
        chunks.append(chunk)
    stat = m.StatisticsCalculator(he, statistic) if isinstance(statistic, dict) else statistic(he)
    stat.set_metadata(meta)
    for chunk in chunks:
        stat.add_data(chunk)
    out = stat.compute()
    return out.save_to_buffer(), out.decrypt_decode()


def _lattigo_statistics_context():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("built without lattigo")
    return m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(4096, 12, 40, 10))


def _simulator_statistics_context():
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    return he


BOUNDS = {"lower_bounds": {"x": -40, "y": -40}, "upper_bounds": {"x": 60, "y": 60}}


@pytest.mark.parametrize("make, statistic, name", [
    (_simulator_statistics_context, m.SimpleStats, "simple stats output"),
    (_simulator_statistics_context, m.Histogram, "histogram output"),
    (_simulator_statistics_context, m.Heatmap, "heatmap output"),
    (_simulator_statistics_context, {"simpleStats": {}, "heatmap": {}, "histogram": BOUNDS},
     "statistic outputs"),
    (_lattigo_statistics_context, m.SimpleStats, "simple stats output"),
    (_lattigo_statistics_context, {"simpleStats": {}, "heatmap": {}}, "statistic outputs"),
], ids=["simple", "histogram", "heatmap", "calculator", "lattigo-simple", "lattigo-calculator"])
def test_a_changed_bit_of_a_statistics_output_is_refused_or_changes_no_figure(
        make, statistic, name, tmp_path):
    """Single bits of a saved simple statistics output once loaded and decrypted to means
    of 1e63 and more, or to moments withheld for noise, with no word (lattigo: every one).
    Now each of 200 flips over the whole file is refused, naming the object where it
    falls after the header, or decrypts to the same figures."""
    he = make()
    saved, figures = _statistics_output(he, tmp_path, statistic)
    assert m.load_statistic_output(he, saved).decrypt_decode() == figures
    rng = np.random.default_rng(7)
    header = header_bytes(saved)
    for byte in rng.choice(len(saved), min(200, len(saved)), replace=False):
        bit = int(rng.integers(8))
        said = refusal(lambda b: m.load_statistic_output(he, b), flipped(saved, byte, bit))
        if said is None:
            assert m.load_statistic_output(he, flipped(saved, byte, bit)).decrypt_decode() == \
                figures, (byte, bit)
        elif byte >= header:
            assert f"The saved {name} is damaged" in said, (byte, bit, said)


def test_a_statistics_output_without_its_digest_is_refused(tmp_path):
    he = _simulator_statistics_context()
    saved, _ = _statistics_output(he, tmp_path, m.SimpleStats)
    with pytest.raises(RuntimeError, match=r"^The saved simple stats output is damaged, or was "
                       r"saved by an earlier build: its body opens without the digest of its "
                       r"bytes that this build requires of it; save it again with this build$"):
        m.load_statistic_output(he, unchecked(saved))
