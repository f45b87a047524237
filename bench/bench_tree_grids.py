"""What binning costs a tree model read with default settings, and what the grid that
compile chooses for a recorded sample batch buys back: for xgboost's default model on a
data set (bench/make_cost_models.py writes them, with xgboost's margins), on each grid of
bins and with stored thresholds, the test and training samples whose margins binning
moves from xgboost's and the largest change, the comparisons' sign steps, and compile's
estimates on the context option given (a dry run: no key is made). Then the model's
training samples are recorded and compiled as a user does, and what compile chose and
said is printed.

    /opt/peers-venv/bin/python bench/make_cost_models.py /tmp/costs
    export NORVANTA_RESOURCES_DIR=$PWD/resources PYTHONPATH=$PWD/build/python:$PWD/python
    "$(bash scripts/find-python.sh)" bench/bench_tree_grids.py /tmp/costs breast_cancer [Lattigo_CKKS]
"""
import json
import os
import sys
import time
import warnings

import numpy as np

import _pynorvanta_cppwrappers as m


def rows(path):
    return np.loadtxt(path, delimiter=",", ndmin=2)


def plain_model(path, **settings):
    hp = m.PlainModelHyperParams()
    for key, value in settings.items():
        setattr(hp, key, value)
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [path])
    return plain


def moved(plain, x):
    """Samples whose encrypted margins binning moves from xgboost's, and by how much (the
    report compares with the plain model's exact margins, xgboost's, as checked below)."""
    r = plain.binning_report(x)
    return r["samples_moved"], r["largest_margin_change"]


def compiled(plain, context):
    """Compile's profile as text (its own, or the nearest one it refused for the memory
    available here), how long compile took, and its warnings of binning and memory."""
    req = m.HeRunRequirements()
    req.set_he_context_options([context])
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profile = m.HeModel.compile(plain, req)
    seconds = time.perf_counter() - start
    said = [f"{w.category.__name__}: {w.message}" for w in caught
            if w.category in (m.PrecisionWarning, m.PerformanceWarning, m.MemoryWarning)]
    if profile is not None:
        return profile.to_string(), seconds, said
    nearest = [str(w.message) for w in caught
               if w.category is m.CompileWarning and "feasible profile that does not meet" in str(w.message)]
    return (nearest[0] + "\n(refused for the memory available here)") if nearest else None, seconds, said


def describe(text):
    if text is None:
        return "no profile"
    if text.lstrip().startswith("{"):  # a profile's own text is its JSON
        doc = json.loads(text)
        req, measures = doc["he_conf_req"], doc["measures"]
        return (f"{req['num_slots']} slots, depth {req['multiplication_depth']}, "
                f"predict {float(measures['predict_cpu_time']) / 1e6:.0f} CPU s, "
                f"peak {float(measures['peak_memory']) / 1e6 / 1024:.1f} GB")
    fields = {}
    for line in text.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    res = (f"{fields.get('Number of slots', '?')} slots, depth {fields.get('Multiplication depth', '?')}, "
           f"predict {float(fields.get('Estimated predict CPU time (s)', 'nan')):.0f} CPU s, "
           f"peak {float(fields.get('Estimated peak memory (MB)', 'nan')) / 1024:.1f} GB")
    return res + (" (beyond the memory here)" if "refused for the memory" in text else "")


if __name__ == "__main__":
    folder, name = sys.argv[1], sys.argv[2]
    context = sys.argv[3] if len(sys.argv) > 3 else "Lattigo_CKKS"
    plain_path = os.path.join(folder, f"xgboost_{name}_100x6.json")
    test, train = rows(os.path.join(folder, f"{name}_inputs.csv")), rows(os.path.join(folder, f"{name}_train_inputs.csv"))
    test_margins = rows(os.path.join(folder, f"{name}_inputs_margins.csv"))
    train_margins = rows(os.path.join(folder, f"{name}_train_inputs_margins.csv"))
    print(f"{name}: xgboost's default model, {len(test)} test and {len(train)} training samples; "
          f"compile for {context}", flush=True)
    exact = plain_model(plain_path, store_thresholds=True)
    for x, margins in ((test, test_margins), (train, train_margins)):
        assert np.abs(exact.predict([x])[0] - margins).max() < 1e-4 * (1 + np.abs(margins).max())
    print("mapping | grep, frep | test moved (largest) | training moved (largest) | compile", flush=True)
    for target in (500, 1000, 2000, 4000, 8000, 16000):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plain = plain_model(plain_path, features_scale_target=float(target))
        p = plain.get_comparison_precision()
        t, tc = moved(plain, test)
        r, rc = moved(plain, train)
        doc, seconds, _ = compiled(plain, context)
        print(f"{target // 4} bins | {p['grep']}, {p['frep']} | {t} ({tc:.3g}) | {r} ({rc:.3g}) | "
              f"{describe(doc)} ({seconds:.0f} s to compile)", flush=True)
    stored = plain_model(plain_path, store_thresholds=True)
    p = stored.get_comparison_precision()
    doc, seconds, _ = compiled(stored, context)
    print(f"stored thresholds | {p['grep']}, {p['frep']} | 0 | 0 | {describe(doc)} "
          f"({seconds:.0f} s to compile)", flush=True)

    # As a user does: the training samples recorded, then compile.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain = plain_model(plain_path)
    plain.record_value_ranges([train])
    doc, seconds, said = compiled(plain, context)
    chosen = plain.get_hyper_params().features_scale_target
    t, tc = moved(plain, test)
    r, rc = moved(plain, train)
    print(f"recorded training samples: compile chose {chosen / 4:.0f} bins a feature; test moved "
          f"{t} ({tc:.3g}), training moved {r} ({rc:.3g}); {describe(doc)} ({seconds:.0f} s)",
          flush=True)
    for text in said:
        print("  " + text, flush=True)
