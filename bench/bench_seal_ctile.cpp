// Overhead of the SEAL backend behind the tile interface, beside raw SEAL calls on
// the same SEAL objects, at polynomial degrees 8192, 16384 and 32768: multiply with
// relinearisation and rescale, rotation, encode and encrypt. Runs alternate between
// the two sides so that drift of the machine hits both alike; the figure is the
// median time per operation. Target: ratio within 1.05.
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

double seconds(const std::function<void()>& f)
{
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* name, int degree, int reps, const std::function<void()>& ours,
             const std::function<void()>& raw)
{
  ours();
  raw();
  std::vector<double> tOurs, tRaw;
  for (int i = 0; i < reps; ++i) {
    tOurs.push_back(seconds(ours));
    tRaw.push_back(seconds(raw));
  }
  double a = median(tOurs), b = median(tRaw);
  std::printf("%-28s N=%-6d norvanta %9.1f us   raw SEAL %9.1f us   ratio %.3f\n", name, degree,
              a * 1e6, b * 1e6, a / b);
}

} // namespace

int main()
{
  std::printf("SEAL backend overhead (CTile and Encoder vs raw SEAL; target ratio <= 1.05)\n");
  for (int degree : {8192, 16384, 32768}) {
    int slots = degree / 2;
    HeConfigRequirement req;
    req.numSlots = slots;
    req.multiplicationDepth = 2;
    req.fractionalPartPrecision = 40;
    req.integerPartPrecision = 20;
    req.securityLevel = 128;
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
    req.publicFunctions.setRotationSteps({1});
    SealCkksContext he;
    he.init(req);
    int reps = degree >= 32768 ? 15 : 31;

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

    compare("multiply+relin+rescale", degree, reps,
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
    compare("rotate by 1", degree, reps,
            [&] {
              CTile r = x;
              r.rotate(1);
            },
            [&] {
              seal::Ciphertext r = sx;
              ev.rotate_vector_inplace(r, 1, he.getGalKeys());
            });
    compare("encode", degree, reps, [&] { enc.encode(p, values); },
            [&] { sealEncoder.encode(values, parmsId, scale, sp); });
    compare("encrypt", degree, reps,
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
