// Overhead of the SEAL backend behind the tile interface, beside raw SEAL calls on
// the same SEAL objects, at polynomial degrees 8192, 16384 and 32768: add, add of a
// plaintext, negate, multiply with relinearisation and rescale, rotation, encode and
// encrypt. Each sample runs both sides, in alternating order, so that drift of the
// machine and cache effects of going first hit both alike; the figure is the median
// time per operation. An A/A row times raw SEAL against raw SEAL in the same way: its
// distance from 1 is the noise of the measurement. Target: ratio within 1.05.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/seal/SealCkksContext.h"

#include <seal/seal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace norvanta;

namespace {

// The seconds of `calls` calls of f.
double seconds(const std::function<void()>& f, int calls)
{
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times `ours` and `reference` over `reps` samples of `calls` calls each, the side
// that goes first alternating from sample to sample, and prints the medians per call.
void compare(const char* name, int degree, int reps, int calls, const std::function<void()>& ours,
             const std::function<void()>& reference, const char* oursLabel = "norvanta",
             const char* referenceLabel = "raw SEAL")
{
  ours();
  reference();
  std::vector<double> tOurs, tReference;
  for (int i = 0; i < reps; ++i) {
    if (i % 2 == 0) {
      tOurs.push_back(seconds(ours, calls) / calls);
      tReference.push_back(seconds(reference, calls) / calls);
    } else {
      tReference.push_back(seconds(reference, calls) / calls);
      tOurs.push_back(seconds(ours, calls) / calls);
    }
  }
  double a = median(tOurs), b = median(tReference);
  std::printf("%-24s N=%-6d %-9s %9.1f us   %-9s %9.1f us   ratio %.3f\n", name, degree,
              oursLabel, a * 1e6, referenceLabel, b * 1e6, a / b);
}

} // namespace

int main()
{
  std::printf("SEAL backend overhead (CTile and Encoder vs raw SEAL; target ratio <= 1.05)\n");
  for (int degree : {8192, 16384, 32768}) {
    int slots = degree / 2;
    HeConfigRequirement req(slots, 2, 40, 20);
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    req.publicFunctions.setRotationSteps({1});
    SealCkksContext he;
    he.init(req);
    int reps = degree >= 32768 ? 15 : 31;
    // Cheap operations run several times per sample, so that a sample is long beside
    // the clock's resolution.
    int cheapCalls = 32768 * 16 / degree;

    std::vector<double> values(slots);
    for (int i = 0; i < slots; ++i)
      values[i] = std::sin(0.01 * i);
    Encoder enc(he);
    CTile x(he), y(he);
    enc.encodeEncrypt(x, values);
    enc.encodeEncrypt(y, values);
    PTile p(he);
    enc.encode(p, values);

    // The same SEAL objects the backend uses.
    seal::CKKSEncoder& sealEncoder = he.getCkksEncoder();
    const seal::Evaluator& ev = he.getEvaluator();
    const seal::Encryptor& encryptor = he.getEncryptor();
    double scale = he.getAccurateScale(he.getTopChainIndex());
    auto parmsId = he.getSealContext().first_parms_id();
    seal::Plaintext sp;
    sealEncoder.encode(values, parmsId, scale, sp);
    seal::Ciphertext sx, sy;
    encryptor.encrypt(sp, sx);
    encryptor.encrypt(sp, sy);

    // In place on tiles and ciphertexts of their own, so that no copy is timed.
    CTile xa = x;
    seal::Ciphertext sa = sx, sb = sx;
    compare("add", degree, reps, cheapCalls, [&] { xa.add(y); },
            [&] { ev.add_inplace(sa, sy); });
    compare("add (A/A)", degree, reps, cheapCalls, [&] { ev.add_inplace(sb, sy); },
            [&] { ev.add_inplace(sa, sy); }, "raw SEAL", "raw SEAL");
    compare("addPlain", degree, reps, cheapCalls, [&] { xa.addPlain(p); },
            [&] { ev.add_plain_inplace(sa, sp); });
    compare("negate", degree, reps, cheapCalls, [&] { xa.negate(); },
            [&] { ev.negate_inplace(sa); });
    compare("multiply+relin+rescale", degree, reps, 1,
            [&] {
              CTile r = x;
              r.multiply(y);
            },
            [&] {
              seal::Ciphertext r = sx;
              ev.multiply_inplace(r, sy);
              ev.relinearize_inplace(r, he.getRelinKeys());
              ev.rescale_to_next_inplace(r);
            });
    compare("rotate by 1", degree, reps, 1,
            [&] {
              CTile r = x;
              r.rotate(1);
            },
            [&] {
              seal::Ciphertext r = sx;
              ev.rotate_vector_inplace(r, 1, he.getGalKeys());
            });
    compare("encode", degree, reps, 1, [&] { enc.encode(p, values); },
            [&] { sealEncoder.encode(values, parmsId, scale, sp); });
    compare("encrypt", degree, reps, 1,
            [&] {
              CTile r(he);
              enc.encrypt(r, p);
            },
            [&] {
              seal::Ciphertext r;
              encryptor.encrypt(sp, r);
            });
  }
  return 0;
}
