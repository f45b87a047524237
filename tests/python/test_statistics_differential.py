"""The simple statistics of the real columns of scikit-learn's data sets (written by
tests/fixtures/datasets/make_datasets.py) against scipy, under the definitions the guide
states: the sample variance (n - 1), the skewness m3 / m2^1.5 and Pearson's kurtosis
m4 / m2^2 of moments that divide by n - 1, so ((n - 1) / n)^0.5 and (n - 1) / n times
scipy's skew and kurtosis(fisher=False), and the confidence interval mean -/+ z std /
sqrt(n). On the simulator every value is equal to scipy's; on lattigo every value that is
returned lies within its stated precision (the variance and std within 1e-3 of
themselves, the skewness and kurtosis within 1e-3), every one that is not is named with
its reason, and the scales a refusal advises change the outcome, or it says what will.

The number of compared values is recorded as properties of the test suite (in the JUnit
report) and printed with -s."""
import re
import warnings
from collections import Counter
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import _pynorvanta_cppwrappers as m

HERE = Path(__file__).resolve().parent
DATASETS = {name: HERE.parent / "fixtures" / "datasets" / f"{name}.csv"
            for name in ("breast_cancer", "wine", "iris", "linnerud")}
DATASETS["diabetes"] = HERE.parent / "ai" / "statistic" / "data" / "diabetes.csv"
PRECISION = 1e-3
KEYS = ("mean", "variance", "std", "skewness", "kurtosis", "confidence_interval")


def _columns(path):
    names = path.read_text().split("\n", 1)[0].split(",")
    return names, np.loadtxt(path, delimiter=",", skiprows=1)


def _scipy(v, level=0.95):
    """The statistics as the guide defines them, from scipy's."""
    n = len(v)
    half = stats.norm.ppf((1 + level) / 2) * v.std(ddof=1) / np.sqrt(n)
    return {"mean": v.mean(), "variance": v.var(ddof=1), "std": v.std(ddof=1),
            "skewness": stats.skew(v) * ((n - 1) / n) ** 0.5,
            "kurtosis": stats.kurtosis(v, fisher=False) * (n - 1) / n,
            "confidence_interval": (v.mean() - half, v.mean() + half)}


def _unit_scales(names, x):
    """A moment scale of 1 / std and a kurtosis scale of 1 / (3 std) for every column."""
    sd = x.std(axis=0, ddof=1)
    return {"moment_scales": dict(zip(names, 1 / sd)),
            "kurtosis_scales": dict(zip(names, 1 / (3 * sd)))}


def _compute(he, path, config, chunks=1, scratch=None):
    """The decrypted simple statistics of the file's columns, encrypted in that many
    chunks (written under `scratch`)."""
    names, x = _columns(path)
    files = [path]
    if chunks > 1:
        header, *rows = path.read_text().splitlines()
        files = []
        for i, part in enumerate(np.array_split(np.array(rows, dtype=object), chunks)):
            files.append(scratch / f"{path.stem}-{i}.csv")
            files[-1].write_text("\n".join([header, *part]) + "\n")
    meta = m.AnalysisMetadata(he)
    parts = []
    for f in files:
        data = m.AnalysisData(he)
        data.encode_encrypt(m.AnalysisDataPlain(str(f)))
        meta.add(data.get_metadata())
        parts.append(data)
    calc = m.StatisticsCalculator(he, {"simpleStats": config})
    calc.set_metadata(meta)
    for p in parts:
        calc.add_data(p)
    return names, x, calc.compute().decrypt_decode()["simpleStats"]


def _error(key, got, want):
    if key == "confidence_interval":
        return max(abs(g - w) for g, w in zip(got, want)) / abs(want[1] - want[0]) * 2
    if key in ("variance", "std"):
        return abs(got - want) / abs(want)
    return abs(got - want)


def _record(record_testsuite_property, counts, name):
    for key, n in counts.items():
        record_testsuite_property(f"{name}_{key}", n)
    print(f"\n{name}: " + ", ".join(f"{n} {key}" for key, n in counts.items()))


@pytest.mark.parametrize("scales", ["default", "unit"])
def test_every_statistic_equals_scipy_on_the_simulator(scales, record_testsuite_property, tmp_path):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(1024, 6, 40, 20))
    counts = Counter()
    for dataset, path in DATASETS.items():
        names, x = _columns(path)
        config = _unit_scales(names, x) if scales == "unit" else {}
        for chunks in (1, 3) if dataset == "wine" else (1,):
            _, _, res = _compute(he, path, config, chunks, tmp_path)
            assert res["refused"] == {}, (dataset, res["refused"])
            for j, name in enumerate(names):
                want = _scipy(x[:, j])
                for key in KEYS:
                    got = res[key][name]
                    assert _error(key, got, want[key]) <= 1e-9 * (1 + abs(np.max(want[key]))), \
                        (dataset, chunks, name, key, got, want[key])
                    counts["values"] += 1
            counts["columns"] += len(names)
    _record(record_testsuite_property, counts, f"statistics_simulator_{scales}_scales")


def _lattigo(fractional_bits=34):
    if not hasattr(m, "LattigoContext"):
        pytest.skip("built without lattigo")
    return m.HeContext.create("Lattigo_CKKS",
                              m.HeConfigRequirement.insecure(4096, 9, fractional_bits, 10))


def _check_precision(res, names, x, counts, where):
    """Every value returned within its precision; every value withheld named."""
    for j, name in enumerate(names):
        want = _scipy(x[:, j])
        for key in KEYS[1:]:
            got = res[key][name]
            if got is None:
                assert name in res["refused"][key], (where, name, key)
                counts["withheld"] += 1
                continue
            assert name not in res["refused"].get(key, {}), (where, name, key)
            assert _error(key, got, want[key]) <= PRECISION, (where, name, key, got, want[key])
            counts["returned"] += 1


@pytest.mark.parametrize("dataset, scales, chunks", [
    ("breast_cancer", "default", 1),   # small spreads at the default scales
    ("wine", "default", 3),
    ("diabetes", "unit", 2),
])
def test_every_returned_statistic_is_within_its_precision_on_lattigo(dataset, scales, chunks,
                                                                      record_testsuite_property, tmp_path):
    path = DATASETS[dataset]
    names, x = _columns(path)
    config = _unit_scales(names, x) if scales == "unit" else {}
    _, _, res = _compute(_lattigo(), path, config, chunks, tmp_path)
    counts = Counter()
    _check_precision(res, names, x, counts, dataset)
    _record(record_testsuite_property, counts, f"statistics_lattigo_{dataset}_{scales}")


def _advised(why, name):
    """The scales a refusal's sentence advises, as a configuration for its column."""
    advice = {}
    tail = why.split(" is withheld. ", 1)[-1].split(" are withheld. ", 1)[-1]
    if "a context of less noise" in tail or "at least about" in tail:
        return None
    moment = re.search(r'"moment_scales" entry for \S+ near 1 / std,? (?:here about|\(about) '
                       r'([0-9.e+-]+)', tail)
    kurt = re.search(r'"kurtosis_scales" entry (?:for \S+ )?near 1 / \(3 [^)]*\),?(?: s the '
                     r'moment scale,)? (?:here about|\(about) ([0-9.e+-]+)', tail)
    if moment:
        advice["moment_scales"] = {name: float(moment.group(1).rstrip("."))}
    if kurt:
        advice["kurtosis_scales"] = {name: float(kurt.group(1).rstrip("."))}
    assert advice, why
    return advice


def test_the_scales_a_refusal_advises_change_its_outcome(record_testsuite_property):
    """Breast cancer with the default moment scale 1 and a kurtosis scale of
    1 / (3 variance) (of area_error 0.000161, once advised again after it was used): each
    refusal names scales other than those used that bring its statistic back within 1e-3
    on a second run, or says that the context's noise is too large; and a context of less
    noise brings back what it said."""
    path = DATASETS["breast_cancer"]
    names, x = _columns(path)
    sd = x.std(axis=0, ddof=1)
    counts = Counter()
    context = []
    for first in ({"kurtosis_scales": dict(zip(names, 1 / (3 * sd * sd)))},):
        _, _, res = _compute(_lattigo(), path, first)
        config = {"moment_scales": dict(first.get("moment_scales", {})),
                  "kurtosis_scales": dict(first.get("kurtosis_scales", {}))}
        expected, noisy = [], []
        # Each sentence for the statistic it is about: the squares' for the variance (the
        # others that divide by it are withheld with it), the third powers' for the
        # skewness, the fourth powers' or the squares' they divide by for the kurtosis.
        for key, about in (("variance", "The squares of column "),
                           ("skewness", "The third powers of column "),
                           ("kurtosis", "The fourth powers of column "),
                           ("kurtosis", "The squares of column \\S+, which its kurtosis")):
            for name, why in res["refused"].get(key, {}).items():
                if not re.match(about, why) or (key, name) in expected + noisy:
                    continue
                advice = _advised(why, name)
                if advice is None:
                    noisy.append((key, name))
                    continue
                for kind, scale in advice.items():
                    used = first.get(kind, {}).get(name)
                    assert used is None or abs(scale[name] / used - 1) > 0.01, (name, why)
                    config[kind].update(scale)
                expected.append((key, name))
                counts["advised"] += 1
        _, _, again = _compute(_lattigo(), path, config)
        _check_precision(again, names, x, counts, "advised")
        for key, name in expected:
            assert again[key][name] is not None, (key, name, again["refused"][key][name])
        context += noisy
    # What the advice says of the context: one of 40 fractional bits, with scales near
    # 1 / std and 1 / (3 std), returns them.
    _, _, finer = _compute(_lattigo(40), path, _unit_scales(names, x))
    _check_precision(finer, names, x, counts, "finer")
    for key, name in context:
        assert finer[key][name] is not None, (key, name)
    counts["context"] = len(context)
    _record(record_testsuite_property, counts, "statistics_advice")


def _backend(name, depth, slots=1024, integer_bits=10):
    """A toy ring of each backend, at 34 fractional bits; lattigo has presets only, the
    smallest of 4096 slots."""
    classes = {"SEAL_CKKS": "SealCkksContext", "OpenFHE_CKKS": "OpenFheCkksContext",
               "Lattigo_CKKS": "LattigoContext", "Mockup_Mockup": "MockupContext"}
    if not hasattr(m, classes[name]):
        pytest.skip(f"built without {name}")
    if name == "Lattigo_CKKS":
        slots = 4096
    return m.HeContext.create(name, m.HeConfigRequirement.insecure(slots, depth, 34,
                                                                    integer_bits))


BACKENDS = ["Mockup_Mockup", "SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"]


def _wide_columns(rows=60, seed=21):
    """A column near 1e9 with a spread of 1 (correlated 0.1 with an ordinary one), one
    near 1e6 with a spread of 1e3, one below -5e8, a constant one and an ordinary one."""
    rng = np.random.default_rng(seed)
    ordinary = rng.normal(50, 10, rows)
    columns = {
        "big": 1e9 + 0.1 * (ordinary - 50) / 10 + rng.normal(0, 1, rows),
        "mid": 1e6 + rng.normal(0, 1e3, rows),
        "negative": -5e8 + rng.normal(0, 2, rows),
        "constant": np.full(rows, 0.1),
        "ordinary": ordinary,
    }
    return list(columns), np.column_stack(list(columns.values()))


def _write_columns(path, names, x):
    path.write_text(",".join(names) + "\n" + "".join(
        ",".join(repr(float(v)) for v in row) + "\n" for row in x))
    return path


@pytest.mark.parametrize("backend", BACKENDS)
def test_large_and_constant_columns_are_within_their_bounds_or_withheld(backend, tmp_path,
                                                                         record_testsuite_property):
    """A column near 1e9 with a spread of 1 once had a mean off by 0.45 to 5.2 and a
    correlation of nan or 0.0024 where numpy gives 0.1; a constant column correlations of
    nan, 3e-15 or 1 with nothing under "refused". Now every returned figure is within its
    bound of numpy's and scipy's, and every withheld one named: the large columns' are all
    returned, the constant column's variance and correlations withheld."""
    names, x = _columns(_write_columns(tmp_path / "wide.csv", *_wide_columns()))
    # The products of the column of a spread of 1e3 reach 1e6.
    he = _backend(backend, 4, integer_bits=24)
    data = m.AnalysisData(he)
    data.encode_encrypt(m.AnalysisDataPlain(str(tmp_path / "wide.csv")))
    sd = x.std(axis=0, ddof=1)
    scaled = [n for n in names if n != "constant"]
    config = {"moment_scales": {n: 1 / sd[names.index(n)] for n in scaled},
              "kurtosis_scales": {n: 1 / (3 * sd[names.index(n)]) for n in scaled}}
    calc = m.StatisticsCalculator(he, {"simpleStats": config, "heatmap": {}})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data)
    res = calc.compute().decrypt_decode()
    stats_, heat = res["simpleStats"], res["heatmap"]
    counts = Counter()
    _check_precision(stats_, scaled, x[:, [names.index(n) for n in scaled]], counts, backend)
    for j, name in enumerate(names):
        # The mean is formed around the centre of the metadata's limits: a few deviations
        # of a slot's noise off, whatever its size.
        assert abs(stats_["mean"][name] - x[:, j].mean()) <= max(PRECISION * sd[j], 1e-5), \
            (name, stats_["mean"][name], x[:, j].mean())
    for name in ("big", "mid", "negative"):
        for key in ("variance", "std", "confidence_interval"):
            assert stats_[key][name] is not None, (name, key, stats_["refused"])
    for key in ("variance", "std", "confidence_interval", "skewness", "kurtosis"):
        assert stats_[key]["constant"] is None
        assert "may be constant" in stats_["refused"][key]["constant"]
    want = np.corrcoef(x.T)
    for cell in heat["data"]:
        row, col = cell["row"], cell["col"]
        if cell["value"] is None:
            assert heat["refused"][row][col], (row, col)
            counts["withheld correlations"] += 1
            continue
        assert col not in heat["refused"].get(row, {}), (row, col)
        assert abs(cell["value"] - want[names.index(row), names.index(col)]) <= 1e-3, \
            (row, col, cell["value"], want[names.index(row), names.index(col)])
        counts["correlations"] += 1
    shown = {(c["row"], c["col"]): c["value"] for c in heat["data"]}
    for other in names:
        assert shown[("constant", other)] is None
        assert heat["refused"]["constant"][other].startswith("Column constant may be constant")
    assert shown[("big", "ordinary")] is not None
    _record(record_testsuite_property, counts, f"statistics_wide_{backend}")


@pytest.mark.parametrize("rows", [2, 3, 5, 200])
def test_the_interval_is_the_normal_one_it_names(rows, tmp_path):
    """The confidence interval is mean -/+ z std / sqrt(n) at every n, and the output says
    so, with the n from which it covers the mean of normal data with its level (missing it
    at most 1.2 times as often) and, below it, how often it covers and the t interval that
    would: scipy's 2 t.cdf(z, n - 1) - 1 and t.ppf((1 + level) / 2, n - 1)."""
    v = np.random.default_rng(rows).normal(10, 3, rows)
    path = _write_columns(tmp_path / "v.csv", ["v"], v[:, None])
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(1024, 6, 40, 20))
    _, _, res = _compute(he, path, {})
    z = stats.norm.ppf(0.975)
    half = z * v.std(ddof=1) / np.sqrt(rows)
    assert res["confidence_interval"]["v"] == pytest.approx([v.mean() - half, v.mean() + half],
                                                            rel=1e-9)
    method = res["confidence_interval_method"]
    assert method.startswith("mean -/+ 1.96 std / sqrt(n), the normal interval of level 0.95")
    holds_from = next(n for n in range(2, 1000)
                      if 1 - (2 * stats.t.cdf(z, n - 1) - 1) <= 1.2 * 0.05)
    assert f"from n = {holds_from} rows on" in method
    if rows >= holds_from:
        assert method.endswith(f"as over these {rows} rows.")
        return
    covers, factor = re.search(r"it covers the mean ([0-9.]+) of the time, where the t "
                               r"interval, mean -/\+ ([0-9.]+) std / sqrt\(n\), covers it "
                               r"0\.95\.$", method).groups()
    assert float(covers) == pytest.approx(2 * stats.t.cdf(z, rows - 1) - 1, rel=5e-3)
    assert float(factor) == pytest.approx(stats.t.ppf(0.975, rows - 1), rel=5e-3)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_value_beyond_the_reach_of_the_bounds_is_refused_and_one_within_counted_in_no_bin(
        backend, tmp_path):
    """50 values in [40, 60] and one of 75 with the bounds 40 and 60 in 4 bins once gave
    [inf, nan, nan, nan] on the simulator and [5.66e26, 1.10e26, 0, 0] on lattigo, where
    numpy gives the counts of the 50. The sign steps take values within the bounds' widened
    width of both bounds (35 to 65 here): a value outside the bounds but within that reach
    is counted in no bin, as numpy counts it, and one beyond it is refused by name before
    any work."""
    rng = np.random.default_rng(8)
    # Half a unit and more from every edge, so that no value lies within the sign's reach
    # of one.
    values = np.round(rng.uniform(40, 60, 50) * 2) / 2 + 0.25
    config = {"histogram": {"bins": 4, "lower_bounds": {"x": 40}, "upper_bounds": {"x": 60}}}
    he = _backend(backend, 14)
    for outside, refused in ((63.5, False), (75, True)):
        path = _write_columns(tmp_path / "h.csv", ["x"], np.append(values, outside)[:, None])
        data = m.AnalysisData(he)
        data.encode_encrypt(m.AnalysisDataPlain(str(path)))
        calc = m.StatisticsCalculator(he, config)
        if refused:
            with pytest.raises(ValueError, match=r"^Histogram\.set_metadata\(\) failed: the "
                               r"values of column x lie between [\d.]+ and 75 \(its metadata's "
                               r"limits, [\d.]+ and 78.75, widen them by 5%\), while with its "
                               r"bounds 40 and 60 the sign steps take values from 35.0061 to "
                               r"64.9939 only: .* such as 40 and 75, or none"):
                calc.set_metadata(data.get_metadata())
            continue
        calc.set_metadata(data.get_metadata())
        calc.add_data(data)
        res = calc.compute().decrypt_decode()["histogram"]["x"]
        assert [b["samples"] for b in res["bins"]] == \
            np.histogram(values, bins=4, range=(40, 60))[0].tolist()


@pytest.mark.parametrize("backend", BACKENDS)
def test_histograms_of_large_and_constant_columns_are_numpys_or_refused_by_name(backend,
                                                                               tmp_path):
    """Without bounds a column's bins span its metadata's limits, which lie 5 % of its size
    on either side of it, and its values are scaled by their encrypted distance: for a
    column near 1e9 the noise of that scale moves values by many bins. Where the context
    holds the key that is refused by name before any work; the counts of every column the
    histogram takes are numpy's over the same edges."""
    names, x = _wide_columns()
    he = _backend(backend, 16, integer_bits=24)
    for j, name in enumerate(names):
        path = _write_columns(tmp_path / f"{name}.csv", [name], x[:, [j]])
        data = m.AnalysisData(he)
        data.encode_encrypt(m.AnalysisDataPlain(str(path)))
        calc = m.StatisticsCalculator(he, {"histogram": {}})
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", m.PrecisionWarning)
                calc.set_metadata(data.get_metadata())
        except ValueError as e:
            assert re.match(rf"^Histogram\.set_metadata\(\) failed: the encryption noise of the "
                            rf"metadata's scale of column {name} moves its values by up to "
                            r"[\d.e+]+ of a bin's width", str(e)), str(e)
            assert backend != "Mockup_Mockup" and name != "constant", str(e)
            continue
        calc.add_data(data)
        res = calc.compute().decrypt_decode()["histogram"][name]
        low, high = x[:, j].min(), x[:, j].max()
        edges = (low - 0.05 * abs(low) if low else -0.5, high + 0.05 * abs(high) if high else 0.5)
        assert [b["samples"] for b in res["bins"]] == \
            np.histogram(x[:, j], bins=5, range=edges)[0].tolist(), (name, res)
