// The clear-value simulator's element-wise operations on 16384 slots beside the
// same numpy operations on complex arrays, run in the same session through
// bench_mockup_numpy.py. The simulator keeps its values in extended precision and
// counts and checks every operation, so the ratio shows what that costs over a
// plain vectorised computation.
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
using bench::secondsAfterWarmUp;

namespace {

constexpr int SLOTS = 16384;
const std::string NUMPY_SCRIPT = "bench_mockup_numpy.py";

void report(const std::string& what, double ours, double numpy)
{
  std::cout << what << " (" << SLOTS << " slots): simulator " << ours * 1e6 << " us, numpy ";
  if (numpy < 0)
    std::cout << "unavailable" << std::endl;
  else
    std::cout << numpy * 1e6 << " us, ratio " << ours / numpy << std::endl;
}

} // namespace

int main()
{
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(SLOTS, 10, 40, 20));
  Encoder enc(*he);
  // Values on the unit circle keep repeated products finite.
  std::vector<std::complex<double>> va(SLOTS), vb(SLOTS);
  for (int i = 0; i < SLOTS; ++i) {
    va[i] = std::polar(1.0, 0.001 * i);
    vb[i] = std::polar(1.0, -0.002 * i);
  }
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, va);
  enc.encodeEncrypt(b, vb);
  const int reps = 2000;
  const std::string size = " " + std::to_string(SLOTS) + " " + std::to_string(reps);

  // Every operation works in place on both sides: numpy writes into its first
  // operand, so neither side allocates per operation, except where noted.
  report("add", secondsAfterWarmUp([&] { a.add(b); }, reps),
         numpySeconds(NUMPY_SCRIPT, "add" + size));
  report("multiply", secondsAfterWarmUp([&] { a.multiplyRaw(b); }, reps),
         numpySeconds(NUMPY_SCRIPT, "multiply" + size));
  report("rotate", secondsAfterWarmUp([&] { a.rotate(1); }, reps),
         numpySeconds(NUMPY_SCRIPT, "rotate" + size));
  report("negate", secondsAfterWarmUp([&] { a.negate(); }, reps),
         numpySeconds(NUMPY_SCRIPT, "negate" + size));
  // The simulator encodes the scalar into a fresh plaintext of all slots first.
  report("addScalar", secondsAfterWarmUp([&] { a.addScalar(0.5); }, reps),
         numpySeconds(NUMPY_SCRIPT, "addScalar" + size));
  // With limits set, every operation also records the largest magnitude it leaves.
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  mockup.setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 1e30));
  report("add, tracking magnitudes", secondsAfterWarmUp([&] { a.add(b); }, reps),
         numpySeconds(NUMPY_SCRIPT, "add" + size));
  return 0;
}
