// The lattigo backend on a shallow requirement against the SEAL backend at the
// same ring degree: 4096 slots (ring degree 2^13), depth 2, 30 fractional and 3
// integer bits at 128-bit security. Lattigo serves it with parameters sized to
// it (three Q primes, as SEAL's chain); the row "preset" serves a requirement of
// the depth-5 preset of that ring degree on lattigo, the chain every 4096-slot
// requirement took before. Operations through CTile: copy, copy then add, copy
// then multiply (with relinearisation and rescale), rotation by 1. The two sides
// alternate call by call (bench/BenchUtils.h); the figure is the median time
// per call. Target: multiply and rotate of the sized set within 1.5 of SEAL.
#include "BenchUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

HeConfigRequirement requirement(int depth)
{
  HeConfigRequirement r(4096, depth, 30, 3);
  r.securityLevel = 128;
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1});
  return r;
}

// Two encrypted tiles of one context and the operations timed on them.
struct Side
{
  std::shared_ptr<HeContext> he;
  CTile x, y;

  explicit Side(std::shared_ptr<HeContext> context) : he(std::move(context)), x(*he), y(*he)
  {
    std::vector<double> v(static_cast<size_t>(he->slotCount()), 0.5);
    Encoder enc(*he);
    enc.encodeEncrypt(x, v);
    enc.encodeEncrypt(y, v);
  }

  void copy() const { CTile t(x); }
  void copyAdd() const
  {
    CTile t(x);
    t.add(y);
  }
  void copyMultiply() const
  {
    CTile t(x);
    t.multiply(y);
  }
  void rotate() { x.rotate(1); }
};

// One row per operation; `target` is printed beside multiply and rotate.
void compare(Side& ours, const char* oursName, Side& seal, int runs, bool target)
{
  auto row = [&](const char* op, bool targeted, auto a, auto b) {
    std::string label = std::string(op) + (target && targeted ? " (target 1.5)" : "             ");
    bench::printAlternatingComparison(label, oursName, a, "SEAL", b, runs);
    std::fflush(stdout);
  };
  row("copy         ", false, [&] { ours.copy(); }, [&] { seal.copy(); });
  row("copy+add     ", false, [&] { ours.copyAdd(); }, [&] { seal.copyAdd(); });
  row("copy+multiply", true, [&] { ours.copyMultiply(); }, [&] { seal.copyMultiply(); });
  row("rotate       ", true, [&] { ours.rotate(); }, [&] { seal.rotate(); });
}

} // namespace

int main()
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS")) {
    std::printf("bench_lattigo_sized: the SEAL backend is not in this build; nothing to compare\n");
    return 0;
  }
  auto sizedContext = HeContext::create("Lattigo_CKKS", requirement(2));
  auto presetContext = HeContext::create("Lattigo_CKKS", requirement(5));
  auto sealContext = HeContext::create("SEAL_CKKS", requirement(2));
  for (auto& [name, he] : {std::pair{"lattigo sized ", sizedContext},
                           std::pair{"lattigo preset", presetContext}, std::pair{"SEAL          ", sealContext}}) {
    std::printf("%s ring degree %d, top chain index %d\n", name, 2 * he->slotCount(),
                he->getTopChainIndex());
  }
  std::fflush(stdout);
  Side sized(sizedContext), preset(presetContext), seal(sealContext);
  const int runs = 201;
  std::printf("-- depth-2 requirement: lattigo parameters sized to it against SEAL\n");
  compare(sized, "lattigo", seal, runs, true);
  std::printf("-- the depth-5 preset of the same ring degree against SEAL's depth-2 chain\n");
  compare(preset, "preset ", seal, runs, false);
  return 0;
}
