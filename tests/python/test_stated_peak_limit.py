"""A profile that compile accepts under a memory limit runs under it: a tree model compiled
under an address-space limit just above the address space compile states for it (lattigo's
peak address space, the peak memory elsewhere) makes its context, encodes, encrypts and
predicts without a refusal for memory. Each backend runs in a process of its own, limited
once compile has stated the peak, on one thread (a thread's stack and arena are reserved
beside the run, MemoryBudget.threadReservation)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _pynorvanta_cppwrappers as m
from available_memory import address_space_limits_unusable

HERE = os.path.dirname(os.path.abspath(__file__))
# Three trees of xgboost's binary classifier on 4 features.
TREES = os.path.join(HERE, "..", "ai", "decision_tree", "data", "xgboost_binary_logistic.json")

CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _pynorvanta_cppwrappers as m

    option, margin = {option!r}, {margin!r}

    def size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(0.0, 1.0)] * 4
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [{trees!r}])

    def requirements():
        req = m.HeRunRequirements()
        req.set_he_context_options([option])
        req.set_model_encrypted(False)
        req.set_not_secure()
        return req

    measures = json.loads(m.HeModel.compile(plain, requirements()).to_string())["measures"]
    stated = max(int(measures["peak_address_space"]), int(measures["peak_memory"]))
    resource.setrlimit(resource.RLIMIT_AS, (size() + int(stated * margin), resource.RLIM_INFINITY))
    step = "compile"
    try:
        profile = m.HeModel.compile(plain, requirements())
        if profile is None:
            print("compile found no profile"); sys.exit(0)
        step = "context"
        he = m.HeModel.create_context(profile)
        step = "encode"
        model = plain.get_empty_he_model(he)
        model.encode(plain, profile)
        io = model.create_model_io_encoder()
        x = np.random.default_rng(3).uniform(0, 1, (profile.get_optimal_batch_size(), 4))
        step = "encrypt"
        inputs, outputs = m.EncryptedData(he), m.EncryptedData(he)
        io.encode_encrypt(inputs, [x])
        step = "predict"
        model.predict(outputs, inputs)
        io.decrypt_decode_output(outputs)
        print("predicted")
    except Exception as e:
        print(f"refused at {{step}}: {{type(e).__name__}}: {{e}}")
""")

# lattigo's stated peak holds the growth of the Go heap above its live bytes, and its peak
# address space the heap's last arena and the guard band; without them the prediction was
# refused for memory there.
BACKENDS = [("SEAL_CKKS", "SealCkksContext"), ("OpenFHE_CKKS", "OpenFheCkksContext"),
            ("Lattigo_CKKS", "LattigoContext")]


@pytest.mark.parametrize("option, cls", BACKENDS)
def test_a_tree_model_compiled_under_a_limit_just_above_its_stated_peak_predicts(option, cls):
    if not hasattr(m, cls):
        pytest.skip(f"{option} is not in the build")
    why = address_space_limits_unusable()
    if why:
        pytest.skip(why)
    code = CHILD.format(option=option, margin=1.05, trees=TREES)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=600)
    assert res.returncode == 0, res.stderr[-3000:]
    assert res.stdout.strip().splitlines()[-1] == "predicted", res.stdout


def test_lattigo_states_the_memory_its_run_takes_and_the_address_space_beside_it():
    """The Go heap under lattigo reserves its last arena whole, and every check under an
    address-space limit keeps a guard band free: address space that is never resident. So
    lattigo states two figures, the peak memory the run takes and its peak address space,
    with those two beside it; a user's limit on inference memory bounds the first, and
    the same profile is kept under a limit at its resident peak."""
    if not hasattr(m, "LattigoContext"):
        pytest.skip("lattigo is not in the build")
    hp = m.PlainModelHyperParams()
    hp.feature_ranges = [(0.0, 1.0)] * 4
    plain = m.XGBoostPlain()
    plain.init_from_files(hp, [TREES])

    def compiled(limit=None):
        req = m.HeRunRequirements()
        req.set_he_context_options(["Lattigo_CKKS"])
        req.set_model_encrypted(False)
        req.set_not_secure()
        if limit is not None:
            req.set_max_inference_memory(limit)
        profile = m.HeModel.compile(plain, req)
        assert profile is not None
        measures = json.loads(profile.to_string())["measures"]
        return int(measures["peak_memory"]), int(measures["peak_address_space"])

    peak, space = compiled()
    # The heap's arena (64 MiB) and the guard band (128 MiB).
    assert space - peak == (64 + 128) << 20
    assert compiled(limit=peak) == (peak, space)
