"""The encrypted table against numpy on generated CSV files: bit-encoded columns of every
width, holding values at and around the limits of the signed and the unsigned reading (or
values that fit both), a NUM column to sum, and every comparison with compare values made
from the column's name or from a bit count, on the simulator and, for a few tables, on
lattigo. A query either equals numpy or is refused by name; a table loaded from its saved
bytes answers as the one that was read.

Seeded (derandomized, no example database) so that the test command stays fast and the
same on every run; the number of generated tables and queries is recorded as properties
of the test suite (in the JUnit report) and printed with -s."""
from collections import Counter

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _pynorvanta_cppwrappers as m

CT = m.ComparisonType
RELATIONS = {CT.IS_EQUAL: np.equal, CT.IS_GREATER: np.greater, CT.IS_SMALLER: np.less,
             CT.IS_GREATER_EQUAL: np.greater_equal, CT.IS_SMALLER_EQUAL: np.less_equal}
INT_MAX = 2**31 - 1  # a compare value is a C int
SLOTS = 8            # a batch of 8 rows: tables of up to 20 rows span several batches


def _ranges(bits):
    """The range of each reading of n bits, and of the values that fit both."""
    half = 2 ** (bits - 1)
    return {"signed": (-half, half - 1), "unsigned": (0, 2 * half - 1), "either": (0, half - 1)}


def _edges(lo, hi):
    """The limits of a range and their neighbours inside it."""
    return sorted({v for e in (lo, hi, 0, -1, 1) for v in (e - 1, e, e + 1) if lo <= v <= hi})


def _values(bits, reading):
    lo, hi = _ranges(bits)[reading]
    edges = _edges(lo, hi)
    if bits > 1:
        half = 2 ** (bits - 1)
        edges += [v for v in (half - 2, half - 1, half, half + 1) if lo <= v <= hi]
    return st.one_of(st.sampled_from(edges), st.integers(lo, hi))


@st.composite
def tables(draw, max_columns=2, max_rows=20, widths=st.integers(1, 32)):
    rows = draw(st.integers(1, max_rows))
    columns = []
    for j in range(draw(st.integers(1, max_columns))):
        bits = draw(widths)
        reading = draw(st.sampled_from(["signed", "unsigned", "either"]))
        values = draw(st.lists(_values(bits, reading), min_size=rows, max_size=rows))
        columns.append((f"c{j}", bits, np.array(values, dtype=np.int64)))
    # Multiples of 1/8: their sums and squares are exact in doubles.
    prices = np.array(draw(st.lists(st.integers(-800, 800), min_size=rows, max_size=rows))) / 8
    # Per column, compare values drawn from its own values, the limits of both readings and
    # anything the bits hold; each made from the column's name or from the bit count.
    queries = []
    for name, bits, values in columns:
        half = 2 ** (bits - 1)
        pool = st.one_of(st.sampled_from(sorted(set(values.tolist()))),
                         st.sampled_from(_edges(-half, 2 * half - 1)),
                         st.integers(-half, 2 * half - 1))
        for _ in range(draw(st.integers(1, 3))):
            v = draw(pool.filter(lambda v: v <= INT_MAX))
            queries.append((name, v, draw(st.booleans()), draw(st.booleans())))
    return columns, prices, queries


def _csv(columns, prices):
    header = ",".join(f"{n}:HYBRID_BITWISE;{b}" for n, b, _ in columns) + ",p:NUM"
    lines = [header] + [",".join(str(int(c[2][r])) for c in columns) + f",{float(prices[r])!r}"
                        for r in range(len(prices))]
    return "\n".join(lines) + "\n"


def _expected(bits, values, v, by_name, is_signed):
    """The number a compare value stands for, or None when the query must refuse it: a
    value of one reading against a column of the other (-5 and 251 share their 8 bits)."""
    half = 2 ** (bits - 1)
    if v < 0 and not is_signed and not by_name:
        v = -v  # the form with a bit count takes the magnitude of an unsigned value
    column_signed = bool((values < 0).any())
    column_unsigned = bool((values >= half).any())
    if (v < 0 and column_unsigned) or (v >= half and column_signed):
        return None
    return v


def _compare_value(t, name, bits, v, by_name, is_signed):
    return t.create_compare_value(v, name, is_signed) if by_name else \
        t.create_compare_value(v, bits, is_signed)


def _check_table(t, columns, prices, queries, counts, relations=RELATIONS, sums=True,
                 tolerance=1e-9):
    bits_of = {n: (b, vals) for n, b, vals in columns}
    for name, v, by_name, is_signed in queries:
        bits, values = bits_of[name]
        want = _expected(bits, values, v, by_name, is_signed)
        if want is None:
            with pytest.raises(ValueError, match=f"lies outside .*the reading of column {name}"):
                value = _compare_value(t, name, bits, v, by_name, is_signed)
                t.count_query(name, value, CT.IS_EQUAL)
            counts["queries"] += 1
            continue
        value = _compare_value(t, name, bits, v, by_name, is_signed)
        for ct, relation in relations.items():
            rows = relation(values, want)
            what = (name, bits, values.tolist(), v, by_name, is_signed, ct)
            assert t.post_process_count_query(t.count_query(name, value, ct)) == rows.sum(), what
            counts["queries"] += 1
            if sums:
                got = t.post_process_sum_query(t.sum_query("p", name, value, ct))
                assert got == pytest.approx(prices[rows].sum(), abs=tolerance), what
                got = t.post_process_sum_squares_query(t.sum_squares_query("p", name, value, ct))
                assert got == pytest.approx((prices[rows] ** 2).sum(), abs=tolerance), what
                counts["queries"] += 2


def _table(he, text, tmp_path):
    path = tmp_path / "t.csv"
    path.write_text(text)
    return m.Table(he, str(path))


def _record(record_testsuite_property, counts, name):
    for key, n in counts.items():
        record_testsuite_property(f"{name}_{key}", n)
    print(f"\n{name}: {counts['tables']} generated tables, {counts['queries']} queries")


SIMULATOR = settings(max_examples=200, derandomize=True, database=None, deadline=None,
                     suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                            HealthCheck.function_scoped_fixture])


def test_every_query_equals_numpy_on_the_simulator(tmp_path, record_testsuite_property):
    he = m.MockupContext()
    he.init(m.HeConfigRequirement.insecure(SLOTS, 12, 30, 10))  # order comparisons of 32 bits
    counts = Counter()

    @SIMULATOR
    @given(case=tables())
    def run(case):
        columns, prices, queries = case
        t = _table(he, _csv(columns, prices), tmp_path)
        assert t.get_num_of_rows() == len(prices)
        _check_table(t, columns, prices, queries, counts)
        # What the saved bytes bring back answers alike: one comparison of each kind.
        loaded = m.Table(he)
        loaded.load_from_buffer(t.save_to_buffer())
        _check_table(loaded, columns, prices, queries[:1], counts, sums=False)
        counts["tables"] += 1

    run()
    _record(record_testsuite_property, counts, "table_simulator")
    assert counts["tables"] >= 150


@pytest.mark.skipif(not hasattr(m, "LattigoContext"), reason="built without lattigo")
def test_a_few_generated_tables_equal_numpy_on_lattigo(tmp_path, record_testsuite_property):
    """Real encryption: 8-bit order comparisons and the filtered sums within 1e-3."""
    he = m.HeContext.create("Lattigo_CKKS", m.HeConfigRequirement.insecure(4096, 9, 40, 10))
    counts = Counter()

    @settings(SIMULATOR, max_examples=4)
    @given(case=tables(max_columns=1, max_rows=12, widths=st.sampled_from([4, 8])))
    def run(case):
        columns, prices, queries = case
        t = _table(he, _csv(columns, prices), tmp_path)
        _check_table(t, columns, prices, queries[:1], counts, tolerance=1e-3)
        counts["tables"] += 1

    run()
    _record(record_testsuite_property, counts, "table_lattigo")
    assert counts["tables"] >= 3
