# needs: LattigoContext
"""ARIMA(2, 1, 1) forecasting of an encrypted time series.

An ARIMA model is made from its coefficients (hyper-parameters p, d, q = 1, mu, the
phi list, theta1): on the series y after d differencings, the one-step forecast is
mu + phi[0] y(t-1) + ... + phi[p-1] y(t-p) + theta1 e(t-1), e being the one-step
errors along the series; with d = 1 the forecast difference is added to the last
value. The client encrypts its series; the server forecasts the next value without
seeing it; numpy computes the same recursion for comparison. A few seconds, well
under 1 GB, on lattigo. (An encrypted series can also train the coefficients, by the
method of moments: a trainable ArimaPlain, hyper-parameter trainable = True, gives an
empty model whose fit estimates them.)

Run from the repository's root:

    PYTHONPATH=build/python "$(bash scripts/find-python.sh)" examples/arima.py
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
import numpy.typing as npt

import _pynorvanta_cppwrappers as nv

# The series' length. The errors' recursion spends one product per value, so the depth
# grows with the length: 8 values fit lattigo's presets, 64 would need bootstrapping.
N = 8


def numpy_forecast(x: npt.NDArray[np.float64], mu: float, phi: list[float], theta1: float,
                   d: int) -> float:
    y = np.diff(x) if d else x
    p = len(phi)

    def ar(t: int) -> float:
        return mu + sum(phi[i] * float(y[t - 1 - i]) for i in range(p))

    e = float(y[p]) - ar(p)
    for t in range(p + 1, len(y)):
        e = float(y[t]) - (e * theta1 + ar(t))
    f = e * theta1 + ar(len(y))
    return f + float(x[-1]) if d else f


def main() -> int:
    rng = np.random.default_rng(6)
    w = rng.normal(0, 0.1, N + 1)
    diffs = np.zeros(N)
    for t in range(2, N):                  # an ARMA(2, 1) of the differences, summed once
        diffs[t] = 0.05 + 0.45 * diffs[t - 1] - 0.2 * diffs[t - 2] + w[t] + 0.3 * w[t - 1]
    x = np.cumsum(diffs)

    hp = nv.PlainModelHyperParams()
    hp.p, hp.d, hp.q = 2, 1, 1
    hp.mu, hp.theta1 = 0.05, 0.3
    hp.set_phi(np.array([0.45, -0.2]))
    hp.num_values_used_for_prediction = N
    plain = nv.ArimaPlain()
    plain.init(hp, [], [])
    expected = numpy_forecast(x, 0.05, [0.45, -0.2], 0.3, 1)
    plain_forecast = plain.predict([x.reshape(N, 1)])[0].item()

    req = nv.HeRunRequirements()
    req.set_he_context_options(["Lattigo_CKKS"])
    profile = nv.HeModel.compile(plain, req)
    if profile is None:
        # compile answers None when no context option of the requirements can hold the
        # model: its depth, batch size, security level or precision fit none of them.
        sys.exit("No HE context option can hold this model: widen the context options or "
                 "relax the run requirements.")
    he = nv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    inputs = nv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [x.reshape(N, 1)])
    outputs = nv.EncryptedData(he)
    model.predict(outputs, inputs)
    forecast = encoder.decrypt_decode_output(outputs).ravel()[0]
    print(f"last value {x[-1]:.4f}; forecast: numpy {expected:.6f}, plain model "
          f"{plain_forecast:.6f}, on the encrypted series {forecast:.6f}")
    ok = abs(plain_forecast - expected) < 1e-9 and abs(forecast - expected) < 1e-3
    print("ARIMA example " + ("agrees" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
