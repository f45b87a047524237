"""Statistics over encrypted data from Python: plain CSV input, encrypted chunks with
their metadata, each statistic's output class, the calculator configured by a
dictionary, and outputs that outlive their statistic and travel in saved form."""
import gc
import json
import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import _pynorvanta_cppwrappers as m

ROWS = [[1, 2, 0.5], [2, 4.5, 0.1], [3, 5.5, 0.9], [4, 8.1, 0.3], [5, 9.7, 0.7]]


def _context():
    """A simulator context deep enough for every statistic."""
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(16, 30, 40, 20))
    return he


@pytest.fixture
def he():
    return _context()


def _write(path, header, rows):
    lines = ([",".join(header)] if header else []) + [",".join(map(str, r)) for r in rows]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.fixture
def csv(tmp_path):
    return _write(tmp_path / "d.csv", ["x", "y", "z"], ROWS)


def _encrypted(he, path):
    d = m.AnalysisData(he)
    d.encode_encrypt(m.AnalysisDataPlain(path))
    return d


def _computed(stat, data):
    stat.set_metadata(data.get_metadata())
    stat.add_data(data)
    return stat.compute()


def test_each_statistic_computes_its_own_output_class(he, csv):
    data = _encrypted(he, csv)
    for stat, output in [(m.Heatmap, m.HeatmapOutput), (m.Histogram, m.HistogramOutput),
                         (m.SimpleStats, m.SimpleStatsOutput)]:
        s = stat(he)
        assert isinstance(s, m.Statistic) and isinstance(s, m.StatisticApi)
        out = _computed(s, data)
        assert type(out) is output and isinstance(out, m.Saveable)
        assert isinstance(out.decrypt_decode(), dict)


def _lattigo():
    if not hasattr(m, "LattigoContext"):
        pytest.skip("built without lattigo")
    return m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(4096, 12, 40, 10))


@pytest.mark.parametrize("make", [_context, _lattigo], ids=["mockup", "lattigo"])
def test_the_calculator_heatmap_matches_the_correlations(make, csv):
    he = make()
    out = _computed(m.StatisticsCalculator(he, {"heatmap": {}}), _encrypted(he, csv))
    assert type(out) is m.StatisticOutput
    res = out.decrypt_decode()
    expected = np.corrcoef(np.array(ROWS).T)
    names = ["x", "y", "z"]
    cells = res["heatmap"]["data"]
    assert len(cells) == 9
    for cell in cells:
        i, j = names.index(cell["row"]), names.index(cell["col"])
        assert cell["value"] == pytest.approx(expected[i, j], abs=1e-3)


def _moments(v):
    """Mean, sample variance, skewness and kurtosis as the output defines them."""
    d = v - v.mean()
    var = np.sum(d**2) / (len(v) - 1)
    return {"mean": v.mean(), "variance": var,
            "skewness": np.sum(d**3) / (len(v) - 1) / var**1.5,
            "kurtosis": np.sum(d**4) / (len(v) - 1) / var**2}


def _chunked_stats(he, tmp_path, columns, config, chunks=3):
    """The simple statistics of the columns, encrypted in that many chunks."""
    names = list(columns)
    rows = np.column_stack([columns[c] for c in names])
    meta = m.AnalysisMetadata(he)
    parts = []
    for i, part in enumerate(np.array_split(rows, chunks)):
        parts.append(_encrypted(he, _write(tmp_path / f"c{i}.csv", names, part.tolist())))
        meta.add(parts[-1].get_metadata())
    stat = m.StatisticsCalculator(he, {"simpleStats": config})
    stat.set_metadata(meta)
    for p in parts:
        stat.add_data(p)
    return stat.compute().decrypt_decode()["simpleStats"]


# Columns of a few hundred rows whose centred values lie within a few units: a kurtosis
# scale of 1 gives every moment to within 1e-3 on either context.
@pytest.mark.parametrize("make", [_context, _lattigo], ids=["mockup", "lattigo"])
def test_skewness_and_kurtosis_of_ordinary_columns_match_numpy(make, tmp_path):
    rng = np.random.default_rng(11)
    columns = {"uniform": rng.uniform(0, 1, 300), "normal": rng.normal(0, 1, 300),
               "skewed": rng.exponential(0.2, 300)}
    res = _chunked_stats(make(), tmp_path, columns,
                         {"kurtosis_scales": {name: 1 for name in columns}})
    for name, v in columns.items():
        for key, want in _moments(v).items():
            assert res[key][name] == pytest.approx(want, rel=1e-3, abs=1e-6), (name, key)


def test_a_kurtosis_buried_in_the_noise_is_refused_naming_the_column_and_a_scale(tmp_path):
    rng = np.random.default_rng(12)
    columns = {"u": rng.uniform(0, 1, 300), "narrow": rng.uniform(0, 0.1, 300)}
    # The default scale, 0.001, suits columns of a variance in the hundreds. Only the
    # swamped kurtosis is withheld; every other statistic is returned.
    # The narrow column's squares would still move its kurtosis too far at the kurtosis
    # scale 1 / (3 variance) alone: the advice names both scales.
    for config, name, pattern in [
            ({}, "u", r"column u .* noise .*scale used was 0\.001.*about 3\.\d+\.$"),
            ({"kurtosis_scales": {"u": 1, "narrow": 1}}, "narrow",
             r"column narrow .* moment scale used was 1 and the kurtosis scale 1; .* near 1 / "
             r"std \(about 3\d(\.\d)?\) .* near 1 / \(3 std\) \(about 1\d(\.\d)?\)\.$")]:
        res = _chunked_stats(_lattigo(), tmp_path, columns, config)
        assert res["kurtosis"][name] is None
        assert name in res["refused"]["kurtosis"]
        assert re.search(pattern, res["refused"]["kurtosis"][name])
        for key in ("mean", "variance"):
            assert res[key][name] == pytest.approx(_moments(columns[name])[key], rel=1e-3), key
        assert res["skewness"]["u"] == pytest.approx(_moments(columns["u"])["skewness"], abs=1e-3)
    # With its kurtosis scale 1 / (3 variance), the narrow column's kurtosis still divides
    # by squares whose noise could move it by more than 1e-3: withheld, naming the moment
    # scale and the kurtosis scale that goes with it.
    res = _chunked_stats(_lattigo(), tmp_path, columns,
                         {"kurtosis_scales": {"u": 1, "narrow": 400}})
    assert res["kurtosis"]["narrow"] is None
    assert re.fullmatch(r"The squares of column narrow, which its kurtosis divides by, carry "
                        r"too much encryption noise: the kurtosis could be off by 0\.00\d+, "
                        r"more than 0\.001, so it is withheld\. The moment scale used was 1 and "
                        r"the kurtosis scale 400; .*near 1 / std \(about 3\d(\.\d)?\) .*near "
                        r"1 / \(3 std\) \(about 1\d(\.\d)?\)\.",
                        res["refused"]["kurtosis"]["narrow"])
    # The advice serves.
    res = _chunked_stats(_lattigo(), tmp_path, columns,
                         {"moment_scales": {"narrow": 35},
                          "kurtosis_scales": {"u": 1, "narrow": 1 / (3 * 0.029)}})
    assert res["kurtosis"]["narrow"] == pytest.approx(_moments(columns["narrow"])["kurtosis"],
                                                      abs=1e-3)
    # A constant column's squares are the noise's own: no variance within 1e-3 of 0 can
    # be told from them, so it is withheld with every statistic that divides by it, named.
    columns["constant"] = np.full(300, 0.5)
    res = _chunked_stats(_lattigo(), tmp_path, columns,
                         {"moment_scales": {"narrow": 35},
                          "kurtosis_scales": {"u": 1, "narrow": 400}})
    for name in ("u", "narrow"):
        want = _moments(columns[name])["kurtosis"]
        assert res["kurtosis"][name] == pytest.approx(want, abs=1e-3), name
    for key in ("variance", "std", "confidence_interval", "skewness", "kurtosis"):
        assert res[key]["constant"] is None, key
        assert re.fullmatch(r"The squares of column constant are lost in the encryption noise: "
                            r"their sum, .*, lies within .* of 0, so the column may be constant "
                            r"\(its variance is below about .*\), and its variance, .* a column "
                            r"that is not constant needs a \"moment_scales\" entry for constant "
                            r"of at least about .*\.", res["refused"][key]["constant"]), key
    assert res["mean"]["constant"] == pytest.approx(0.5, abs=1e-6)


DIABETES = Path(__file__).resolve().parents[1] / "ai" / "statistic" / "data" / "diabetes.csv"


def _diabetes(config):
    """The columns of the diabetes features (standard deviations near 0.048) and their
    simple statistics on a context whose noise (about 1e-6 a slot) swamps the plain
    powers of such small values."""
    names = DIABETES.read_text().split("\n", 1)[0].split(",")
    x = np.loadtxt(DIABETES, delimiter=",", skiprows=1)
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(4096, 9, 34, 10)) \
        if hasattr(m, "LattigoContext") else pytest.skip("built without lattigo")
    sd = dict(zip(names, x.std(axis=0, ddof=1)))
    res = _computed(m.StatisticsCalculator(he, {"simpleStats": config(sd)}),
                    _encrypted(he, str(DIABETES))).decrypt_decode()["simpleStats"]
    return {n: x[:, j] for j, n in enumerate(names)}, res


def test_statistics_of_columns_of_small_numbers_hold_with_moment_scales():
    columns, res = _diabetes(lambda sd: {
        "moment_scales": {n: 1 / s for n, s in sd.items()},
        "kurtosis_scales": {n: 1 / (3 * s * s) for n, s in sd.items()}})
    assert res["refused"] == {}
    for name, v in columns.items():
        want = _moments(v)
        assert res["mean"][name] == pytest.approx(want["mean"], abs=1e-6), name
        assert res["variance"][name] == pytest.approx(want["variance"], rel=1e-3), name
        assert res["skewness"][name] == pytest.approx(want["skewness"], abs=1e-3), name
        assert res["kurtosis"][name] == pytest.approx(want["kurtosis"], abs=1e-3), name


def test_a_kurtosis_scale_set_for_the_moment_scaled_values_leaves_no_kurtosis_beyond_1e_3():
    # The kurtosis scale acts on the centred values, not on the moment-scaled ones: with
    # the moment scale 1 / std, 1/3 here is 21 times smaller than 1 / (3 std), and the
    # noise could move every kurtosis by more than 1e-3. None may come back further off
    # than that.
    columns, res = _diabetes(lambda sd: {
        "moment_scales": {n: 1 / s for n, s in sd.items()},
        "kurtosis_scales": {n: 1 / 3 for n in sd}})
    for name, v in columns.items():
        assert res["variance"][name] == pytest.approx(_moments(v)["variance"], rel=1e-3), name
        if res["kurtosis"][name] is None:
            assert re.fullmatch(rf"The fourth powers of column {name} are lost .* could be off "
                                r"by .*, more than 0\.001\), .*scale used was 0\.333; it "
                                r"multiplies the centred values themselves.* here about [67](\.\d+)?\.",
                                res["refused"]["kurtosis"][name])
        else:
            assert res["kurtosis"][name] == pytest.approx(_moments(v)["kurtosis"], abs=1e-3), name


def test_statistics_swamped_by_the_noise_are_withheld_by_name_and_the_rest_returned():
    columns, res = _diabetes(lambda sd: {
        "kurtosis_scales": {n: 1 / (3 * s * s) for n, s in sd.items()}})
    withheld = res["refused"]["skewness"]
    assert sorted(withheld) == sorted(columns)
    for name, v in columns.items():
        assert res["skewness"][name] is None
        assert re.fullmatch(rf"The (squares|third powers) of column {name} are lost in the "
                            r"encryption noise .* moment scale used was 1; .*\"moment_scales\" "
                            rf"entry for {name} near 1 / std, here about 2\d(\.\d)?\.", withheld[name])
        assert res["mean"][name] == pytest.approx(v.mean(), abs=1e-6), name


def test_a_value_on_a_bin_edge_counts_in_the_bin_it_opens(he, tmp_path):
    path = _write(tmp_path / "e.csv", ["x"], [[v] for v in (0, 1, 2, 4, 6, 8, 9, 10)])
    config = {"histogram": {"bins": 5, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 10}}}
    res = _computed(m.StatisticsCalculator(he, config), _encrypted(he, path)).decrypt_decode()
    assert [b["samples"] for b in res["histogram"]["x"]["bins"]] == [2, 1, 1, 1, 3]


@pytest.mark.parametrize("config, message", [
    ({"histogram": {"lower_bounds": {"x": 5}, "upper_bounds": {"x": 1}}},
     "the lower bound 5 of column x must be finite and lie below its upper bound 1"),
    ({"simpleStats": {"kurtosis_scales": {"x": 0}}}, "the kurtosis scale of column x must be"),
    ({"simpleStats": {"moment_scales": {"x": -2}}},
     "the moment scale of column x must be a positive number whose cube is a positive finite "
     "double, while the given scale is -2"),
    ({"simpleStats": {"moment_scales": {"x": 1e200}}}, "the moment scale of column x must be"),
])
def test_configurations_that_cannot_give_a_finite_result_are_refused(he, config, message):
    with pytest.raises(ValueError, match=message):
        m.StatisticsCalculator(he, config)


def test_a_heatmap_of_more_columns_than_its_pairs_fit_is_refused_before_any_work(he, tmp_path):
    path = _write(tmp_path / "wide.csv", [f"c{j}" for j in range(447)], [[1] * 447, [2] * 447])
    heatmap = m.Heatmap(he)
    with pytest.raises(ValueError, match=r"447 columns make 100128 pairs .* at most 100000 pairs "
                       r"\(446 columns\)"):
        heatmap.set_metadata(_encrypted(he, path).get_metadata())


def _available_mb():
    have, _ = m.available_memory()
    return (have or 0) >> 20


def test_columns_whose_tiles_would_not_fit_are_refused_before_any_is_made(tmp_path):
    """A few kilobytes of CSV with many columns ask for gigabytes of ciphertexts, of
    256 KB each on a simulator of 8192 slots."""
    if _available_mb() > 60000:
        pytest.skip("the machine holds the tiles that this test expects to be refused")
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8192, 16, 40, 10))  # the histogram's depth
    names = [f"c{j}" for j in range(20000)]
    wide = m.AnalysisDataPlain(_write(tmp_path / "wide.csv", names, [[1] * 20000, [2] * 20000]))
    with pytest.raises(MemoryError, match=r"^AnalysisData\.encode_encrypt\(\) failed: the 20000 "
                       r"encrypted columns of 2 rows \(180000 ciphertext tiles of 262144 bytes\) "
                       r"need about 43.9 GB \(47185920000 bytes\), more than the [\d.]+ [MG]B "
                       r"available \(.+\)\.$"):
        m.AnalysisData(he).encode_encrypt(wide)
    # More than the skip's limit, so that a machine running the test cannot hold them.
    widest = m.AnalysisDataPlain(_write(tmp_path / "widest.csv", [f"c{j}" for j in range(64000)],
                                        [[1] * 64000, [2] * 64000]))
    with pytest.raises(MemoryError, match=r"^AnalysisMetadata\.init\(\) failed: the metadata of "
                       r"64000 columns \(256000 ciphertext tiles of 262144 bytes\) need about "
                       r"62.5 GB"):
        m.AnalysisMetadata(he).init(widest)
    # The metadata of 446 columns takes 446 MB; their covariance tiles would take 49 GB.
    meta = m.AnalysisMetadata(he)
    meta.init(m.AnalysisDataPlain(_write(tmp_path / "w446.csv", names[:446],
                                         [[1] * 446, [2] * 446])))
    calc = m.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    with pytest.raises(MemoryError, match=r"^Heatmap\.set_metadata\(\) failed: the covariance "
                       r"tiles of the 99681 pairs of 446 columns \(201146 ciphertext tiles of "
                       r"262144 bytes\) need about 49.1 GB \(52729217024 bytes\), more than the"):
        calc.set_metadata(meta)
    # Refused before any statistic took the metadata: the simple statistics fit alone.
    m.SimpleStats(he).set_metadata(meta)
    calc = m.StatisticsCalculator(he, {"histogram": {"bins": 1000}})
    with pytest.raises(MemoryError, match=r"^Histogram\.set_metadata\(\) failed: the 1000 bins of "
                       r"446 columns \(897000 ciphertext tiles of 262144 bytes\) need about "
                       r"219.0 GB"):
        calc.set_metadata(meta)


@pytest.mark.parametrize("config, depth", [
    ({"histogram": {}}, 16),
    ({"histogram": {"bins": 8, "lower_bounds": {"age": 0}, "upper_bounds": {"age": 100}}}, 14),
    ({"histogram": {"grep": 1, "frep": 1}}, 10),
    ({"simpleStats": {}, "histogram": {}}, 16),
])
def test_a_context_shallower_than_a_statistic_is_refused_naming_both(config, depth, tmp_path):
    """The guide's context (8192 slots, depth 9) runs the simple statistics and the
    heatmap; a histogram needs more, and says so before any work rather than failing in
    its sign steps with "a multiplication needs a chain index left to rescale into"."""
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(8192, 9, 34, 10))
    with pytest.raises(ValueError, match=f"^Statistic \"histogram\" needs a context of "
                       f"multiplicative depth {depth} as configured, while this context's top "
                       f"chain index is 9: use a context of depth {depth} or more$"):
        m.StatisticsCalculator(he, config)
    m.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    # Built on its own, a histogram refuses the metadata instead, before taking it.
    data = _encrypted(he, _write(tmp_path / "d.csv", ["age", "income", "z"], ROWS))
    histogram = m.Histogram(he)
    with pytest.raises(ValueError, match="needs a context of multiplicative depth 16"):
        histogram.set_metadata(data.get_metadata())


def test_the_calculator_refuses_what_it_cannot_compute(he):
    with pytest.raises(ValueError, match="unknown"):
        m.StatisticsCalculator(he, {"unknown": {}})
    with pytest.raises(TypeError):
        m.StatisticsCalculator(he, {"heatmap": object()})
    # The way out: the keys there are.
    with pytest.raises(ValueError, match=r"^Statistic creation failed: Unkown statistic type "
                                         r"simple_stats\. The statistic types are heatmap, "
                                         r"histogram, simpleStats\.$"):
        m.StatisticsCalculator(he, {"simple_stats": {}})
    # A setting of the wrong type: the key, what it takes and the value, not the JSON
    # library's text.
    with pytest.raises(ValueError, match=r'^Histogram initialization failed: "bins" must be an '
                                         r'integer of at least 1, while the given value is '
                                         r'"ten"\.$'):
        m.StatisticsCalculator(he, {"histogram": {"bins": "ten"}})


# Values half a unit off the integers, so that none lies near an edge of the bins of 20
# between the bounds.
HALVES = np.random.default_rng(5).integers(-35, 55, (50, 2)) + 0.5
BOUNDED = {"lower_bounds": {"x": -40, "y": -40}, "upper_bounds": {"x": 60, "y": 60}}


def _against_numpy(kind, res, x):
    if kind == "simpleStats":
        assert [res["variance"][c] for c in "xy"] == pytest.approx(x.var(axis=0, ddof=1), rel=1e-3)
    elif kind == "heatmap":
        cell = next(c for c in res["data"] if (c["row"], c["col"]) == ("x", "y"))
        assert cell["value"] == pytest.approx(np.corrcoef(x.T)[0, 1], abs=1e-3)
    else:
        for j, c in enumerate("xy"):
            assert [b["samples"] for b in res[c]["bins"]] == \
                np.histogram(x[:, j], bins=5, range=(-40, 60))[0].tolist()


@pytest.mark.parametrize("kind", ["simpleStats", "heatmap", "histogram"])
def test_a_statistic_holds_the_rows_that_its_metadata_counts(he, tmp_path, kind):
    """A chunk added twice once doubled the variance (and the counts); half the rows
    divided the moments by the wrong count. Both are refused by name, never a number."""
    config = {kind: BOUNDED if kind == "histogram" else {}}
    whole = _encrypted(he, _write(tmp_path / "w.csv", ["x", "y"], HALVES.tolist()))
    calc = m.StatisticsCalculator(he, config)
    calc.set_metadata(whole.get_metadata())
    calc.add_data(whole)
    with pytest.raises(ValueError, match=f'^Can\'t add data to statistic "{kind}": chunk 1 of 1 '
                       r"\(50 rows, id [0-9a-f]{8}\) was added before: add each chunk once$"):
        calc.add_data(whole)
    _against_numpy(kind, calc.compute().decrypt_decode()[kind], HALVES)

    parts = [_encrypted(he, _write(tmp_path / f"h{i}.csv", ["x", "y"], part.tolist()))
             for i, part in enumerate(np.array_split(HALVES, 2))]
    meta = m.AnalysisMetadata(he)
    for p in parts:
        meta.add(p.get_metadata())
    calc = m.StatisticsCalculator(he, config)
    calc.set_metadata(meta)
    calc.add_data(parts[0])
    missing = (r"only 25 of the 50 rows that the metadata counts were added, missing chunk 2 of 2 "
               r"\(25 rows, id [0-9a-f]{8}\): call add_data with the missing chunks before "
               r"compute")
    if kind == "simpleStats":
        res = calc.compute().decrypt_decode()[kind]
        assert res["mean"]["x"] == pytest.approx(HALVES[:, 0].mean())  # from the metadata
        for key in ("variance", "std", "confidence_interval", "skewness", "kurtosis"):
            assert res[key] == {"x": None, "y": None}
            assert re.fullmatch(r"The variance, std, confidence interval, skewness and kurtosis "
                                rf"of column y are withheld: {missing}\.",
                                res["refused"][key]["y"])
    else:
        with pytest.raises(RuntimeError, match=re.escape("decrypt_decode() failed: ") + missing):
            calc.compute().decrypt_decode()
    calc.add_data(parts[1])
    _against_numpy(kind, calc.compute().decrypt_decode()[kind], HALVES)


@pytest.mark.parametrize("make", [_context, _lattigo], ids=["mockup", "lattigo"])
def test_a_chunk_is_taken_only_when_the_metadata_lists_it_and_only_once(make, tmp_path):
    """The metadata of chunks A and B, 25 rows each. A twice, A with a chunk C that no
    metadata counts (B's rows encrypted again), and A's rows with their columns in the
    other order each brought the rows to the metadata's count and were taken, giving other
    variances, correlations and counts than numpy's. Each is refused naming the chunk,
    before any statistic changes; A and B then give numpy's figures."""
    he = make()
    config = {"heatmap": {}, "simpleStats": {}}
    if make is _context:
        config["histogram"] = BOUNDED  # deeper than the lattigo context

    def chunk(name, header, rows):
        return _encrypted(he, _write(tmp_path / f"{name}.csv", header, rows.tolist()))

    first, second = np.array_split(HALVES, 2)
    a, b, c = chunk("a", ["x", "y"], first), chunk("b", ["x", "y"], second), \
        chunk("c", ["x", "y"], second)
    swapped = chunk("s", ["y", "x"], first[:, ::-1])
    meta = m.AnalysisMetadata(he)
    meta.add(a.get_metadata())
    meta.add(b.get_metadata())
    calc = m.StatisticsCalculator(he, config)
    calc.set_metadata(meta)
    calc.add_data(a)
    before = calc.compute().save_to_buffer()
    chunk_of_25 = r"the chunk \(25 rows, id [0-9a-f]{8}\)"
    for data, refusal in [
            (a, r"chunk 1 of 2 \(25 rows, id [0-9a-f]{8}\) was added before: add each chunk once"),
            (c, chunk_of_25 + r" is none of the 2 chunks that the metadata lists: give "
                r"set_metadata the metadata of every chunk to be added, merged with "
                r"AnalysisMetadata\.add"),
            (swapped, chunk_of_25 + r" has the columns y and x, while the metadata's are x and "
                      r"y: add the chunks that the metadata describes, whose columns stand in "
                      r"its order")]:
        with pytest.raises(ValueError, match=r'^Can\'t add data to statistic "heatmap": ' +
                           refusal + "$"):
            calc.add_data(data)
        assert calc.compute().save_to_buffer() == before
    calc.add_data(b)
    res = calc.compute().decrypt_decode()
    for kind in config:
        _against_numpy(kind, res[kind], HALVES)


def test_a_tile_tensor_is_refused_naming_the_chunk_to_add(he, csv):
    data = _encrypted(he, csv)
    stat = m.SimpleStats(he)
    stat.set_metadata(data.get_metadata())
    with pytest.raises(ValueError, match=r"^add_data takes the encrypted chunk itself, an "
                       r"AnalysisData, whose identity the metadata lists, and not its tile "
                       r"tensor: call add_data\(data\) rather than "
                       r"add_data\(data\.get_data\(\)\)$"):
        stat.add_data(data.get_data())
    stat.add_data(data)
    assert stat.compute().decrypt_decode()["mean"]["x"] == pytest.approx(3, abs=1e-3)


def _outcome(config):
    """("refused", message), ("warned", messages) or ("taken", None) for a calculator
    built from config."""
    he = _context()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            m.StatisticsCalculator(he, config)
        except ValueError as e:
            return "refused", str(e)
    said = [str(w.message) for w in caught if w.category is m.DataWarning]
    return ("warned", " ".join(said)) if said else ("taken", None)


BAD_SETTINGS = [0, -1, math.nan, math.inf, "x", None]
ONE_SIDED = 'column x has {} "{}_bounds" entry but no "{}_bounds" one'
# Every setting that the statistics read, as the calculator's configuration for a value,
# with the name that its refusal gives, the values that it takes, and those that it warns
# of with the name that the warning gives.
SETTINGS = [
    (lambda v: {"simpleStats": {"confidence_level": v}}, "confidence_level", (), ()),
    (lambda v: {"simpleStats": {"kurtosis_scales": v}}, "kurtosis_scales", (), ()),
    # Only its square enters the statistics.
    (lambda v: {"simpleStats": {"kurtosis_scales": {"x": v}}}, "kurtosis scale of column x",
     (-1,), ()),
    (lambda v: {"simpleStats": {"moment_scales": v}}, "moment_scales", (), ()),
    (lambda v: {"simpleStats": {"moment_scales": {"x": v}}}, "moment scale of column x", (), ()),
    (lambda v: {"simpleStats": {"confidence": v}}, None, (),
     {v: '"simpleStats" ignores the setting "confidence"' for v in BAD_SETTINGS}),
    (lambda v: {"histogram": {"bins": v}}, '"bins"', (), ()),
    (lambda v: {"histogram": {"grep": v}}, '"grep"', (), ()),
    (lambda v: {"histogram": {"frep": v}}, '"frep"', (), ()),
    (lambda v: {"histogram": {"lower_bounds": v}}, '"lower_bounds"', (), ()),
    (lambda v: {"histogram": {"upper_bounds": v}}, '"upper_bounds"', (), ()),
    # A column with one bound has none: its bins span the metadata's limits.
    (lambda v: {"histogram": {"lower_bounds": {"x": v}}}, "lower bound of column x", (),
     {v: ONE_SIDED.format("a", "lower", "upper") for v in (0, -1)}),
    (lambda v: {"histogram": {"upper_bounds": {"x": v}}}, "upper bound of column x", (),
     {v: ONE_SIDED.format("an", "upper", "lower") for v in (0, -1)}),
    (lambda v: {"histogram": {"lower_bounds": {"x": v}, "upper_bounds": {"x": 10}}},
     "lower bound", (0, -1), ()),
    (lambda v: {"histogram": {"bin": v}}, 'there is no setting "bin"', (), ()),
    (lambda v: {"heatmap": {"bins": v}}, None, (),
     {v: '"heatmap" ignores the setting "bins"' for v in BAD_SETTINGS}),
]


@pytest.mark.parametrize("config, name, taken, warned", SETTINGS,
                         ids=[json.dumps(s[0]("v")) for s in SETTINGS])
def test_every_statistics_setting_is_refused_or_warned_of_by_name(config, name, taken, warned):
    for value in BAD_SETTINGS:
        outcome, text = _outcome(config(value))
        if value in taken:
            assert outcome == "taken", (value, text)
        elif value in warned:
            assert outcome == "warned" and warned[value] in text, (value, text)
        else:
            assert outcome == "refused" and name in text, (value, text)
            assert "json.exception" not in text, text


@pytest.mark.parametrize("statistic", ["simpleStats", "heatmap", "histogram"])
def test_statistic_settings_that_are_not_an_object_are_warned_of(statistic):
    for value in ("x", None, 0, [1]):
        outcome, text = _outcome({statistic: value})
        assert outcome == "warned" and text.startswith(f'the settings of "{statistic}" are '), \
            text
        assert text.endswith(", not an object of settings: nothing is read from them")
    # Settings given as the text of an object once made a statistic of no name.
    outcome, text = _outcome('{"simpleStats": {}}')
    assert outcome == "refused" and text.endswith(
        'the given value is string "{\\"simpleStats\\": {}}": pass the object that the text '
        "spells, not the text."), text


def test_a_histogram_whose_sign_steps_cannot_separate_its_bins_is_refused_or_warned(tmp_path):
    """"grep" 0 once gave [0, 0, 30, 18, 2] where numpy gives [5, 10, 23, 10, 2]; now the
    sign steps must place a value in its bin, or the histogram says how near an edge
    they cannot, and a "grep" that would."""
    he = _context()
    narrow = {"lower_bounds": {"x": 1000}, "upper_bounds": {"x": 1001}}
    with pytest.raises(ValueError, match=r'^Histogram initialization failed: "grep" 3 and '
                       r'"frep" 1 cannot separate the 5 bins of column x: between its bounds '
                       r"1000 and 1001 a bin is 0.2 wide, while a value within 0.298 of a bin "
                       r'edge may be counted in the neighbouring bin; "grep" 4 with "frep" 1 '
                       r"\(0.43 of a bin's width\) separates them\.$"):
        m.StatisticsCalculator(he, {"histogram": narrow})
    # As it advises: counts as numpy's for values half a bin from the edges, and a
    # warning that nearer ones may move.
    values = 1000 + np.array([0.1, 0.1, 0.3, 0.5, 0.7, 0.7, 0.7, 0.9])
    data = _encrypted(he, _write(tmp_path / "n.csv", ["x"], [[v] for v in values]))
    calc = m.StatisticsCalculator(he, {"histogram": {**narrow, "grep": 4}})
    with pytest.warns(m.PrecisionWarning, match=r'^with "grep" 4 and "frep" 1 a value near a '
                      r"bin edge may be counted in the neighbouring bin, within this share of "
                      r"a bin's width: 0.43 for column x; more sign steps cannot narrow it "
                      r"below 0.12, fewer bins can\.$"):
        calc.set_metadata(data.get_metadata())
    calc.add_data(data)
    counts = [b["samples"] for b in calc.compute().decrypt_decode()["histogram"]["x"]["bins"]]
    assert counts == np.histogram(values, bins=5, range=(1000, 1001))[0].tolist()
    # Without bounds the bins span the metadata's limits: 1000 of them are too narrow.
    calc = m.StatisticsCalculator(he, {"histogram": {"bins": 1000}})
    with pytest.raises(ValueError, match=r'^Histogram\.set_metadata\(\) failed: "grep" 3 and '
                       r'"frep" 1 cannot separate the 1000 bins of the columns without bounds '
                       r'\(x\): a value within 2.9 of a bin\'s width of a bin edge may be '
                       r'counted in the neighbouring bin; "grep" 5 with "frep" 1 \(0.38 of a '
                       r"bin's width\) separates them\.$"):
        calc.set_metadata(data.get_metadata())


def test_settings_named_after_no_column_are_warned_of(he, csv):
    calc = m.StatisticsCalculator(he, {"simpleStats": {"moment_scales": {"X": 2}}})
    with pytest.warns(m.DataWarning, match=r'^the "moment_scales" entry for X names no column of '
                      r"the data, whose columns are x, y and z: it is ignored\.$"):
        calc.set_metadata(_encrypted(he, csv).get_metadata())


def test_simple_statistics_without_metadata_say_why_each_value_is_none(he):
    res = m.StatisticsCalculator(he, {"simpleStats": {}}).compute().decrypt_decode()
    stats = res["simpleStats"]
    keys = ["mean", "variance", "std", "skewness", "kurtosis", "confidence_interval"]
    assert all(stats[k] is None for k in keys)
    assert sorted(stats["refused"]) == sorted(keys)
    for key in keys:
        assert stats["refused"][key] == ("the statistic has received no data: call set_metadata "
                                         "and then add_data with the encrypted data before "
                                         "compute")


@pytest.mark.parametrize("statistic, error", [
    ("simpleStats", RuntimeError), ("heatmap", IndexError), ("histogram", RuntimeError)])
def test_a_statistic_with_metadata_but_no_data_is_refused_naming_add_data(he, csv, statistic,
                                                                          error):
    calc = m.StatisticsCalculator(he, {statistic: {}})
    calc.set_metadata(_encrypted(he, csv).get_metadata())
    with pytest.raises(error, match=r"decrypt_decode\(\) failed: column x has received no data "
                                    r"yet: call add_data with the encrypted data before compute$"):
        calc.compute().decrypt_decode()


def test_column_names(he, csv, tmp_path):
    headerless = _write(tmp_path / "n.csv", None, ROWS)
    assert m.AnalysisDataPlain(headerless, False).get_column_names() == ["COL_0", "COL_1", "COL_2"]
    assert m.AnalysisData(he).get_column_names() == []
    assert m.AnalysisMetadata(he).get_column_names() == []
    data = _encrypted(he, csv)
    names = data.get_column_names()
    assert names == data.get_metadata().get_column_names() == ["x", "y", "z"]
    names.append("w")
    assert data.get_column_names() == ["x", "y", "z"]
    assert data.get_data().get_chain_index() == 30


def test_metadata_of_other_columns_or_another_context_is_refused_unchanged(he, csv, tmp_path):
    plain = m.AnalysisDataPlain(csv)
    meta = m.AnalysisMetadata(he)
    meta.add(_encrypted(he, csv).get_metadata())
    assert meta.get_column_names() == ["x", "y", "z"]
    saved = meta.save_to_buffer()
    reordered = _write(tmp_path / "r.csv", ["y", "x", "z"], ROWS)
    narrower = _write(tmp_path / "s.csv", ["x", "y"], [r[:2] for r in ROWS])
    foreign = m.AnalysisMetadata(_context())
    foreign.init(plain)
    for other, pattern in [(_encrypted(he, reordered).get_metadata(), "different columns"),
                           (_encrypted(he, narrower).get_metadata(), "different columns"),
                           (foreign, None)]:
        with pytest.raises(ValueError, match=pattern):
            meta.add(other)
        assert meta.save_to_buffer() == saved


def test_an_output_outlives_its_statistic_and_loads_back(he, csv, tmp_path):
    stat = m.SimpleStats(he)
    out = _computed(stat, _encrypted(he, csv))
    del stat
    gc.collect()
    expected = out.decrypt_decode()
    assert expected["mean"]["x"] == pytest.approx(3, abs=1e-3)
    name = str(tmp_path / "o.bin")
    out.save_to_file(name)
    loaded = m.SimpleStatsOutput(he)
    loaded.load_from_file(name)
    assert loaded.decrypt_decode() == expected


def test_blank_lines_and_windows_line_ends_lose_no_row(he, tmp_path):
    path = tmp_path / "b.csv"
    path.write_bytes(b"\xef\xbb\xbfx\r\n1\r\n2\r\n3\r\n\r\n100\r\n200\r\n300\r\n")
    plain = m.AnalysisDataPlain(str(path))
    assert plain.get_column_names() == ["x"]
    out = _computed(m.SimpleStats(he), _encrypted(he, str(path))).decrypt_decode()
    assert out["mean"]["x"] == pytest.approx(101, abs=1e-3)


@pytest.mark.parametrize("text, message", [
    ("x,y\n1,4abc\n", 'line 2, column 2: Can\'t parse "4abc" to a double'),
    ("x,y\n1,2\n0x10,3\n", 'line 3, column 1: Can\'t parse "0x10" to a double'),
    ("x,x\n1,2\n", 'the header names the column "x" twice'),
    ("x\n" + "9" * 100000 + "z\n", r'"9{40}"\.\.\. \(100001 bytes\) to a double'),
])
def test_a_cell_that_is_not_wholly_a_number_is_refused_where_it_stands(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=message):
        m.AnalysisDataPlain(str(path))


def test_refusals(he, csv):
    for abstract in (m.StatisticApi, m.Statistic, m.StatisticOutput):
        with pytest.raises(TypeError):
            abstract()
    data = _encrypted(he, csv)
    stat = m.SimpleStats(he)
    with pytest.raises(TypeError):
        stat.add_data(data.get_metadata())
    with pytest.raises(RuntimeError):
        stat.add_data(data)  # before the metadata
    stat.set_metadata(data.get_metadata())
    with pytest.raises(RuntimeError):
        stat.set_metadata(data.get_metadata())
    flat = m.TTEncoder(he).encode_encrypt(m.TTShape([16]), np.ones(5))
    with pytest.raises(ValueError):
        stat.add_data(flat)
    with pytest.raises(RuntimeError, match="Failed to open file"):
        m.AnalysisDataPlain(csv + ".missing")
