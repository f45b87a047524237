// Overhead of the OpenFHE BGV context behind the tile interface, beside raw OpenFHE
// calls on the same OpenFHE objects, at ring dimension 2^14, 128-bit security, depth
// 2 and plaintext modulus 65537: multiply with relinearisation, and rotation. Runs
// alternate between the two sides so that drift of the machine hits both alike; the
// figure is the median time per operation. Target: ratio within 1.05.
//
// With "--ckks-multiply-us" it prints only the median microseconds of one copy and
// relinearised multiply of CKKS tiles at ring dimension 2^13, the C++ reference of
// bench/bench_openfhe_python.py.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "BenchUtils.h"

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
  char label[64];
  std::snprintf(label, sizeof label, "%-24s N=%-6d", name, degree);
  bench::printAlternatingComparison(label, "norvanta", ours, "raw OpenFHE", raw, reps);
}

OpenFheCiphertextHandle& raw(CTile& c)
{
  return dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext()).getHandle().c;
}

std::vector<double> integers(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = (i * 7919) % 65536 - 32768;
  return v;
}

void bgvOverhead()
{
  std::printf("OpenFHE BGV overhead (CTile vs raw OpenFHE; target ratio <= 1.05)\n");
  const int degree = 16384;
  HeConfigRequirement req;
  req.numSlots = degree / 2;
  req.multiplicationDepth = 2;
  req.plaintextModulus = 65537;
  req.securityLevel = 128;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  OpenFheBgvContext he;
  he.init(req);
  const auto& cc = he.getFields().cryptoContext;
  Encoder enc(he);
  CTile x(he), y(he);
  enc.encodeEncrypt(x, integers(degree / 2));
  enc.encodeEncrypt(y, integers(degree / 2));
  OpenFheCiphertextHandle sx = raw(x)->Clone(), sy = raw(y)->Clone();
  compare("multiply+relinearize", degree, 31,
          [&] {
            CTile r = x;
            r.multiply(y);
          },
          [&] {
            OpenFheCiphertextHandle r = sx->Clone();
            r = cc->EvalMult(r, sy);
          });
  compare("rotate by 1", degree, 31,
          [&] {
            CTile r = x;
            r.rotate(1);
          },
          [&] {
            OpenFheCiphertextHandle r = sx->Clone();
            r = cc->EvalRotate(r, 1);
          });
  he.clearKeys();
}

void ckksMultiplyMicroseconds()
{
  HeConfigRequirement req(4096, 2, 40, 10);
  OpenFheCkksContext he;
  he.init(req);
  Encoder enc(he);
  std::vector<double> v(4096);
  for (int i = 0; i < 4096; ++i)
    v[i] = std::sin(0.01 * i);
  CTile x(he), y(he);
  enc.encodeEncrypt(x, v);
  enc.encodeEncrypt(y, v);
  auto once = [&] {
    CTile r = x;
    r.multiply(y);
  };
  once();
  std::vector<double> t;
  for (int i = 0; i < 101; ++i)
    t.push_back(seconds(once));
  std::printf("%.3f\n", median(t) * 1e6);
  he.clearKeys();
}

} // namespace

int main(int argc, char** argv)
{
  if (argc == 2 && std::strcmp(argv[1], "--ckks-multiply-us") == 0) {
    ckksMultiplyMicroseconds();
    return 0;
  }
  bgvOverhead();
  return 0;
}
