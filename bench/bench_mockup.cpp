// The clear-value simulator's element-wise operations beside the same numpy operations
// on complex arrays, numpy running in a peer process that takes turns with the
// simulator sample by sample; each side reports the median of its samples. The
// simulator keeps its values as extended-precision complex numbers and counts and
// checks every operation: the ratio to numpy on complex128 shows what the extended
// precision and the checks cost together, the ratio to numpy on clongdouble (the same
// value type) what the checks and the layout cost. Target: multiplication within 1.2
// of numpy on clongdouble.
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"

#include "BenchUtils.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace norvanta;
using bench::NumpyPeer;

namespace {

const std::string NUMPY_SCRIPT = "bench_mockup_numpy.py";
constexpr int RUNS = 201;

// Times ours against numpy on complex128 and on clongdouble, all three in turn.
void report(const std::string& what, int slots, const std::function<void()>& ours,
            const std::string& numpyOp, double target = 0)
{
  std::vector<std::unique_ptr<NumpyPeer>> peers;
  std::vector<std::function<double()>> sides{[&] { return bench::secondsOfOneCall(ours); }};
  for (const char* dtype : {"complex128", "clongdouble"}) {
    peers.push_back(std::make_unique<NumpyPeer>(
        NUMPY_SCRIPT, numpyOp + " " + std::to_string(slots) + " " + dtype));
    if (peers.back()->available())
      sides.push_back([p = peers.back().get()] { return p->sample(); });
  }
  const std::vector<double> t = bench::alternatingMedians(sides, RUNS);
  std::printf("%s (%d slots): simulator %.1f us", what.c_str(), slots, t[0] * 1e6);
  size_t next = 1;
  for (size_t i = 0; i < peers.size(); ++i) {
    std::printf(", numpy %s ", i == 0 ? "complex128" : "clongdouble");
    if (!peers[i]->available() || !(t[next] > 0))
      std::printf("unavailable");
    else
      std::printf("%.1f us (ratio %.3f)", t[next] * 1e6, t[0] / t[next]);
    if (peers[i]->available())
      ++next;
  }
  if (target > 0)
    std::printf(" (target <= %.2f against clongdouble)", target);
  std::printf("\n");
  std::fflush(stdout);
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
  report("add", slots, [&] { a.add(b); }, "add");
  report("multiply", slots, [&] { a.multiplyRaw(b); }, "multiply", 1.2);
  report("rotate", slots, [&] { a.rotate(1); }, "rotate");
  report("negate", slots, [&] { a.negate(); }, "negate");
  // The simulator encodes the scalar into a fresh plaintext of all slots first.
  report("addScalar", slots, [&] { a.addScalar(0.5); }, "addScalar");
  // With limits set, every operation also records the largest magnitude it leaves.
  auto& mockup = dynamic_cast<MockupContext&>(*he);
  mockup.setMaxAllowedValues(std::vector<double>(he->getTopChainIndex() + 1, 1e30));
  report("add, tracking magnitudes", slots, [&] { a.add(b); }, "add");
}

} // namespace

int main()
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int slots : {16384, 262144})
    run(slots);
  return 0;
}
