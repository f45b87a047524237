// The clear-value simulator's element-wise operations beside the same numpy operations
// on complex arrays, run in the same session through bench_mockup_numpy.py, each side
// reporting the median of its runs. The simulator keeps its values as extended-precision
// complex numbers and counts and checks every operation: the ratio to numpy on
// complex128 shows what the extended precision and the checks cost together, the ratio
// to numpy on clongdouble (the same value type) what the checks and the layout cost.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include "BenchUtils.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace norvanta;
using bench::numpySeconds;
using bench::medianSeconds;

namespace {

const std::string NUMPY_SCRIPT = "bench_mockup_numpy.py";
constexpr int RUNS = 201;

void report(const std::string& what, int slots, double ours, const std::string& numpyArgs)
{
  std::cout << what << " (" << slots << " slots): simulator " << ours * 1e6 << " us";
  for (const char* dtype : {"complex128", "clongdouble"}) {
    const double numpy =
        numpySeconds(NUMPY_SCRIPT, numpyArgs + " " + std::to_string(slots) + " " +
                                       std::to_string(RUNS) + " " + dtype);
    std::cout << ", numpy " << dtype << " ";
    if (numpy < 0)
      std::cout << "unavailable";
    else
      std::cout << numpy * 1e6 << " us (ratio " << ours / numpy << ")";
  }
  std::cout << std::endl;
}

void run(int slots)
{
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, 10, 40, 20));
  Encoder enc(*he);
  // Values on the unit circle keep repeated products finite.
  std::vector<std::complex<double>> va(slots), vb(slots);
  for (int i = 0; i < slots; ++i) {
    va[i] = std::polar(1.0, 0.001 * i);
    vb[i] = std::polar(1.0, -0.002 * i);
  }
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, va);
  enc.encodeEncrypt(b, vb);
  // Every operation works in place on both sides: numpy writes into its first
  // operand, so neither side allocates per operation, except where noted.
  report("add", slots, medianSeconds([&] { a.add(b); }, RUNS), "add");
  report("multiply", slots, medianSeconds([&] { a.multiplyRaw(b); }, RUNS), "multiply");
  report("rotate", slots, medianSeconds([&] { a.rotate(1); }, RUNS), "rotate");
  report("negate", slots, medianSeconds([&] { a.negate(); }, RUNS), "negate");
  // The simulator encodes the scalar into a fresh plaintext of all slots first.
  report("addScalar", slots, medianSeconds([&] { a.addScalar(0.5); }, RUNS), "addScalar");
  // With limits set, every operation also records the largest magnitude it leaves.
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  mockup.setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 1e30));
  report("add, tracking magnitudes", slots, medianSeconds([&] { a.add(b); }, RUNS), "add");
}

} // namespace

int main()
{
  for (int slots : {16384, 262144})
    run(slots);
  return 0;
}
