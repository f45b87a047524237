/*
 * Times OpenFHE's EvalPoly on one CKKS ciphertext and compares the decrypted slots with the same
 * polynomial computed in plain doubles. Context, keys and ciphertext are made once, outside the
 * timed section. A std::exception ends up as text in the error member, so a caller should look at
 * that before the figures.
 */
#include "OpenFhePeer.h"

#include "openfhe.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace norvanta::bench {

OpenFhePolyRun openFheEvalPoly(const std::vector<double>& coefs, const std::vector<double>& xs,
                               int ringDim, int multDepth, int reps)
{
  OpenFhePolyRun run;
  try {
    using namespace lbcrypto;
    CCParams<CryptoContextCKKSRNS> params;
    params.SetMultiplicativeDepth(multDepth);
    params.SetScalingModSize(40);
    params.SetFirstModSize(50);
    params.SetRingDim(ringDim);
    params.SetBatchSize(ringDim / 2);
    params.SetScalingTechnique(FIXEDMANUAL);
    // The ring dimension is the caller's, as on the other side of the comparison.
    params.SetSecurityLevel(HEStd_NotSet);
    CryptoContext<DCRTPoly> cc = GenCryptoContext(params);
    cc->Enable(PKE);
    cc->Enable(KEYSWITCH);
    cc->Enable(LEVELEDSHE);
    cc->Enable(ADVANCEDSHE);
    auto keys = cc->KeyGen();
    cc->EvalMultKeyGen(keys.secretKey);
    Plaintext pt = cc->MakeCKKSPackedPlaintext(xs);
    auto ct = cc->Encrypt(keys.publicKey, pt);

    std::vector<double> times;
    Ciphertext<DCRTPoly> res;
    // The first pass is a warm-up whose time is dropped: reps = 5 runs six evaluations and records
    // five. reps must be at least 1, since the median below needs a recorded time.
    for (int i = 0; i < reps + 1; ++i) {
      auto start = std::chrono::steady_clock::now();
      res = cc->EvalPoly(ct, coefs);
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (i > 0)
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    run.seconds = times[times.size() / 2];
    run.levelsConsumed = static_cast<int>(res->GetLevel() - ct->GetLevel());

    Plaintext out;
    cc->Decrypt(keys.secretKey, res, &out);
    out->SetLength(xs.size());
    auto vals = out->GetRealPackedValue();
    double worst = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
      double expected = 0;
      // Horner's rule from the highest degree down: coefficients 1, 2, 3 at x = 2 give 3, then 8,
      // then 17.
      for (auto it = coefs.rbegin(); it != coefs.rend(); ++it)
        expected = expected * xs[i] + *it;
      worst = std::max(worst, std::abs(expected - vals[i]));
    }
    run.maxError = worst;
  } catch (const std::exception& e) {
    // Members set before the throw keep their values, so a failed decryption still leaves the
    // measured seconds in place.
    run.error = e.what();
  }
  return run;
}

} // namespace norvanta::bench
