"""Estimated against measured time and memory of encrypted predictions on one backend
(lattigo unless NORVANTA_BENCH_BACKEND names another: SEAL_CKKS, OpenFHE_CKKS), for the
models of the README's table of costs (bench/make_cost_models.py makes them), xgboost's
default classifier on breast cancer and a logistic regression of random weights: for each
model, the profile's estimates
(compile makes no key) of encoding the model, encrypting the inputs, predicting and
decrypting, then the same four phases run and timed as the examples run them, and
estimate, measured and their ratio per phase and for the four together; then the
estimated peak memory against the resident growth from the context's creation (before its
keys are made) to the end of the decryption: the most the process held beyond what it held
before the context was made (its resident high-water mark, restarted then). Compile runs in
a child process, which hands the profile over as text, as where a model compiled once
predicts in other processes: what compile freed stays in the allocator's heap and would
serve the run unseen. Where the backend states one
(lattigo), the estimated peak address space is set against the most the process's size grew
beyond its size then (its virtual high-water mark where the run raised it, else the
largest size a phase ended with). Times are CPU seconds of the
process (user and system), what the estimates price; the wall time is printed beside
them, with the system's share and the pages the phase touched afresh (minor page faults,
which a run that allocates its results anew pays for). The process runs as a user's would: OpenMP's and Go's thread settings and the wait
policy as the environment gives them (OMP_NUM_THREADS=1 GOMAXPROCS=1 for one thread).

One model per process. Needs gigabytes: run it alone, e.g. under flock
~/.norvanta-heavy.lock.

Usage, with the module's Python and path:
    bench_cost_estimates.py tree MODEL.json INPUTS.csv [RANGES.csv]
    bench_cost_estimates.py net MODEL.onnx BATCH
    bench_cost_estimates.py lr FEATURES BATCH
With NORVANTA_BENCH_STORE_THRESHOLDS=1 a tree model stores its thresholds encrypted
(the hyper-parameter store_thresholds).

Compile scales the stored measures' times to this machine by the speed it cached for it
(refresh_measures_calibration), and the first line says by how much; with
NORVANTA_BENCH_RECALIBRATE=1 the run times the machine anew first, as it runs now (pinned
to a few cores with taskset, beside other load), else it takes the cache of an earlier run.
"""
import json
import os
import resource
import sys
import time

import numpy as np  # noqa: E402

import _pynorvanta_cppwrappers as nv  # noqa: E402

PHASES = [("encode model", "init_model_cpu_time"), ("encrypt inputs", "encrypt_input_cpu_time"),
          ("predict", "predict_cpu_time"), ("decrypt outputs", "decrypt_output_cpu_time")]


BACKEND = os.environ.get("NORVANTA_BENCH_BACKEND", "Lattigo_CKKS")


def status_bytes(key):
    """A figure of /proc/self/status ("VmRSS:", "VmHWM:") in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return -1


def restart_resident_peak():
    """Starts the resident high-water mark anew from what the process holds now."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def page_faults():
    """The pages the process touched afresh (minor faults), and its system CPU seconds."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt, r.ru_stime


class Timed:
    def __init__(self):
        self.cpu, self.wall, self.faults, self.system = {}, {}, {}, {}
        self.largest_size = 0
        # What the process held as each phase ended and the most it had held by then.
        self.held, self.most = {}, {}

    def run(self, name, call):
        (f, s), c, w = page_faults(), cpu_seconds(), time.perf_counter()
        res = call()
        self.cpu[name] = cpu_seconds() - c
        self.wall[name] = time.perf_counter() - w
        f2, s2 = page_faults()
        self.faults[name], self.system[name] = f2 - f, s2 - s
        self.largest_size = max(self.largest_size, status_bytes("VmSize:"))
        self.held[name], self.most[name] = status_bytes("VmRSS:"), status_bytes("VmHWM:")
        return res


def tree_model(path, inputs, ranges=None):
    x = np.loadtxt(inputs, delimiter=",", ndmin=2)
    hp = nv.PlainModelHyperParams()
    hp.store_thresholds = os.environ.get("NORVANTA_BENCH_STORE_THRESHOLDS") == "1"
    if ranges:
        r = np.loadtxt(ranges, delimiter=",", ndmin=2)
        hp.feature_ranges = [(float(a), float(b)) for a, b in r]
    else:
        hp.feature_ranges = [(0.0, 1.0)] * x.shape[1]
    plain = nv.XGBoostPlain()
    plain.init_from_files(hp, [path])
    return plain, x, False


def net_model(path, batch):
    n_in = int(os.path.basename(path).split("_")[1])
    x = np.random.default_rng(2).uniform(-1, 1, (int(batch), n_in))
    plain = nv.NeuralNetPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [path])
    return plain, x, True


def lr_model(features, batch):
    """A logistic regression of `features` random weights, its margins within the range of
    the sigmoid's polynomial."""
    import tempfile
    n = int(features)
    rng = np.random.default_rng(3)
    path = os.path.join(tempfile.mkdtemp(), f"lr_{n}.json")
    with open(path, "w") as f:
        json.dump({"coef_": [list(rng.uniform(-1, 1, n) / np.sqrt(n))], "intercept_": [0.1]}, f)
    plain = nv.LogisticRegressionPlain()
    plain.init_from_files(nv.PlainModelHyperParams(), [path])
    return plain, rng.uniform(-1, 1, (int(batch), n)), True


def build(kind, model, arg, ranges=None):
    """The plain model, its inputs and whether the model is encrypted; the same in both
    processes (seeded)."""
    return {"tree": lambda: tree_model(model, arg, ranges),
            "net": lambda: net_model(model, arg),
            "lr": lambda: lr_model(model, arg)}[kind]()


def compile_to(out, kind, model, arg, ranges=None):
    """The child's part: compiles and writes the profile's text and the CPU and wall
    seconds of calibrating and compiling to `out`."""
    plain, x, encrypted_model = build(kind, model, arg, ranges)
    req = nv.HeRunRequirements()
    req.set_he_context_options([BACKEND])
    req.optimize_for_batch_size(len(x))
    req.set_model_encrypted(encrypted_model)
    t = Timed()
    if os.environ.get("NORVANTA_BENCH_RECALIBRATE") == "1":
        t.run("calibrate", lambda: nv.refresh_measures_calibration(BACKEND))
    profile = t.run("compile", lambda: nv.HeModel.compile(plain, req))
    with open(out, "w") as f:
        json.dump({"profile": profile.to_string(), "cpu": t.cpu, "wall": t.wall}, f)


def main(kind, model, arg, ranges=None):
    import subprocess
    import tempfile
    plain, x, encrypted_model = build(kind, model, arg, ranges)
    t = Timed()
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "profile.json")
        subprocess.run([sys.executable, __file__, "--compile-to", out, kind, model, arg]
                       + ([ranges] if ranges else []), check=True)
        with open(out) as f:
            compiled = json.load(f)
    t.cpu.update(compiled["cpu"])
    t.wall.update(compiled["wall"])
    profile = nv.HeProfile()
    profile.from_string(compiled["profile"])
    measures = json.loads(profile.to_string())["measures"]
    held = status_bytes("VmRSS:")
    held_size, size_peak = status_bytes("VmSize:"), status_bytes("VmPeak:")
    t.largest_size = held_size
    restart_resident_peak()
    he = t.run("make context", lambda: nv.HeModel.create_context(profile))
    model_he = plain.get_empty_he_model(he)
    if encrypted_model:
        t.run("encode model", lambda: model_he.encode_encrypt(plain, profile))
    else:
        t.run("encode model", lambda: model_he.encode(plain, profile))
    encoder = model_he.create_model_io_encoder()
    inputs = nv.EncryptedData(he)
    t.run("encrypt inputs", lambda: encoder.encode_encrypt(inputs, [x]))
    outputs = nv.EncryptedData(he)
    t.run("predict", lambda: model_he.predict(outputs, inputs))
    got = t.run("decrypt outputs", lambda: encoder.decrypt_decode_output(outputs))
    peak = status_bytes("VmHWM:") - held
    # The virtual high-water mark cannot be restarted: it says the run's only where the
    # run raised it.
    grown = status_bytes("VmPeak:")
    space = (grown if grown > size_peak else t.largest_size) - held_size
    err = np.max(np.abs(np.ravel(plain.predict([x])[0]) - np.ravel(got)[:np.size(plain.predict([x])[0])]))

    threads = os.environ.get("OMP_NUM_THREADS", f"default ({len(os.sched_getaffinity(0))})")
    label = f"lr{model}" if kind == "lr" else os.path.basename(model)
    name = (f"{BACKEND}: {label}, batch {len(x)} "
            f"({profile.get_he_config_requirement().num_slots} slots), threads {threads}")
    print(f"{name}: compile {t.cpu['compile']:.1f} s, context {t.cpu['make context']:.1f} s "
          f"(wall {t.wall['make context']:.1f} s), peak "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.1f} GB, max difference "
          f"from plain {err:.2g}; {profile.get_measures_calibration() or 'measures not scaled'}"
          + (f" (timed in {t.cpu['calibrate']:.2f} s)" if "calibrate" in t.cpu else ""))
    total_est = total_cpu = total_wall = 0.0
    for phase, key in PHASES:
        est = float(measures[key]) / 1e6
        total_est, total_cpu, total_wall = (total_est + est, total_cpu + t.cpu[phase],
                                            total_wall + t.wall[phase])
        print(f"  {phase:16s} estimate {est:9.2f} s  measured {t.cpu[phase]:9.2f} s "
              f"(wall {t.wall[phase]:8.2f} s, system {t.system[phase]:7.2f} s, "
              f"{t.faults[phase] / 1e6:6.2f} M page faults)  ratio "
              f"{est / max(t.cpu[phase], 1e-9):6.2f}")
    est_peak = float(measures.get("peak_memory", -1))
    print("  resident growth as each phase ended (its most so far): " + ", ".join(
        f"{phase} {(t.held[phase] - held) / 2**30:.2f} GB ({(t.most[phase] - held) / 2**30:.2f})"
        for phase in ["make context"] + [p for p, _ in PHASES]))
    print(f"  peak memory      estimate {est_peak / 2**30:9.2f} GB measured {peak / 2**30:9.2f} GB "
          f"ratio {est_peak / max(peak, 1):6.2f} (of the estimate: context "
          f"{float(measures.get('context_memory', -1)) / 2**30:.2f} GB, model "
          f"{float(measures.get('model_memory', -1)) / 2**30:.2f} GB, inputs "
          f"{float(measures.get('input_memory', -1)) / 2**30:.2f} GB)")
    est_space = float(measures.get("peak_address_space", -1))
    if est_space >= 0:
        print(f"  address space    estimate {est_space / 2**30:9.2f} GB measured "
              f"{space / 2**30:9.2f} GB ratio {est_space / max(space, 1):6.2f}")
    for figure in profile.get_estimated_figures():
        print(f"  estimated beyond the measures: {figure}")
    print(f"ROW | {name} | {total_est:.1f} | {total_cpu:.1f} | {total_wall:.1f} | "
          f"{total_est / total_cpu:.2f} | {est_peak / 2**30:.2f} | {peak / 2**30:.2f} | "
          f"{est_peak / max(peak, 1):.2f} | "
          + (f"{est_space / 2**30:.2f} | {space / 2**30:.2f} |" if est_space >= 0 else "- | - |"),
          flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--compile-to":
        compile_to(*sys.argv[2:7])
    else:
        main(*sys.argv[1:5])
