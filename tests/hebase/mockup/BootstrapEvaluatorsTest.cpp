/*
 * Checks where a bootstrap lands, how it is counted and when it warns or refuses. A small
 * bootstrappable requirement initialises a context, tiles are encrypted at a low chain index, and
 * the context's evaluator lifts them to its target. The counting context serves the tests of
 * operation counts and devices, the mockup one those of values and ranges. The paired bootstrap
 * needs its trait switched on through imitateTraits first.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/hebase/bootstrap/BootstrapEvaluator.h"
#include "norvanta/hebase/mockup/MockupBootstrapEvaluator.h"
#include "norvanta/hebase/counting/TrackingBootstrapEvaluator.h"

#include "base/TestHelpers.h"
#include "base/CapturedWarnings.h"

#include <gtest/gtest.h>

using namespace norvanta;
using norvanta::testutil::errorOf;

namespace {

// A `target` of -1 names no chain index; the context then lands at 4, which several tests below
// rely on.
HeConfigRequirement bootstrappable(int target = -1)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 8, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = target;
  req.bootstrapConfig = bs;
  return req;
}

// Turns the overflow warning on for a scope. The destructor sets the flag to false, not to its
// earlier value, so these must not nest.
struct OverflowFlag
{
  OverflowFlag() { norvantaInternalFlags().setBool("mockupOverflowWarning", true); }
  ~OverflowFlag() { norvantaInternalFlags().setBool("mockupOverflowWarning", false); }
};

} // namespace

TEST(BootstrapEvaluatorsTest, TargetChainIndexes)
{
  EmptyContext he;
  he.init(bootstrappable(6));
  BootstrapConfig bs;
  // `bs` names no target yet, so the evaluator takes the context's 6.
  TrackingBootstrapEvaluator byDefault(he, bs);
  EXPECT_EQ(byDefault.getConfig().targetChainIndex, 6);
  bs.targetChainIndex = 6;
  TrackingBootstrapEvaluator same(he, bs);
  bs.targetChainIndex = 5;
  EXPECT_EQ(errorOf([&] { TrackingBootstrapEvaluator(he, bs); }),
            "The given BootstrapConfig specifies a target chain index of 5, while the target "
            "chain index of the given HE context is 6");

  he.startOperationCountTrack();
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 1);
  BootstrapConfig perCall;
  // A config given with the call may name another target than the context's, for that call alone:
  // the tile lands at 3, then at 6 again.
  perCall.targetChainIndex = 3;
  c.bootstrap(perCall);
  EXPECT_EQ(c.getChainIndex(), 3);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 6);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 2);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP, 3), 1);
}

TEST(BootstrapEvaluatorsTest, BootstrapRealIsOnePairedOperation)
{
  EmptyContext he;
  he.init(bootstrappable());
  he.startOperationCountTrack();
  Encoder enc(he);
  CTile a(he), b(he);
  enc.encodeEncrypt(a, std::vector<double>{1}, 1);
  enc.encodeEncrypt(b, std::vector<double>{1}, 2);
  const BootstrapEvaluator& ev = he.getBootstrapEvaluator();
  EXPECT_EQ(errorOf([&] { ev.bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two ciphertexts at once");
  // The evaluator fetched above sees the changed traits without being fetched again, so the same
  // pair now passes.
  HeTraits t = he.getTraits();
  t.setSupportsBootstrapRealOptimization(true);
  he.imitateTraits(t);
  ev.bootstrapReal(a, b);
  // Tiles from chain indexes 1 and 2 land together, and the pair counts as one BOOTSTRAP_REAL and
  // no BOOTSTRAP.
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(b.getChainIndex(), 4);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
}

TEST(BootstrapEvaluatorsTest, HybridDevicesComeBack)
{
  HeConfigRequirement req = bootstrappable();
  req.hybridDeviceUtilization = true;
  EmptyContext he;
  he.init(req);
  he.startOperationCountTrack();
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 1);
  c.bootstrap();
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));
  // A tile already on a GPU is bootstrapped where it is.
  CTile g(he);
  enc.encodeEncrypt(g, std::vector<double>{1}, 1);
  g.toDevice(DEVICE_GPU, 0);
  g.bootstrap();
  EXPECT_EQ(g.getCurrentDevice(), Device(DEVICE_GPU, 0));
  // Counted on the GPU, where the bootstrap ran.
  std::map<std::string, int64_t> m = {{"time_gpu.bootstrap.8.4", 7}, {"time.encode.8.1", 0},
                                      {"time.encrypt.8.1", 0}};
  // Both bootstraps take the GPU price, that of the tile which came back to the CPU included.
  EXPECT_EQ(he.getRunStats()->getOperationTotalCpuTime(m, RunStats::BOOTSTRAP, 0), 2 * 7);
}

TEST(BootstrapEvaluatorsTest, MockupRangeWarnings)
{
  // The unit range ends at 1, so 1.5 warns and 0.9 does not; the extended range has an end too,
  // which 2000000 passes.
  for (auto [range, value, warns] : std::vector<std::tuple<BootstrapRange, double, bool>>{
           {UNIT_RANGE, 1.5, true},
           {UNIT_RANGE, 0.9, false},
           {DEFAULT_RANGE, 1000000, false},
           {EXTENDED_RANGE, 2000000, true}}) {
    HeConfigRequirement req = bootstrappable();
    req.bootstrapConfig->range = range;
    auto he = HeContext::create("Mockup_Mockup", req);
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, std::vector<double>{value}, 1);
    // Switched on after the encryption, so that a captured warning comes from the bootstrap.
    OverflowFlag on;
    CapturedWarnings warnings;
    c.bootstrap();
    EXPECT_EQ(warnings.text.find("Warning: MockupCiphertext overflow detected:") != std::string::npos, warns)
        << range << " " << value;
    // Overflow only warns: the value comes back as it was, neither clipped nor refused.
    EXPECT_EQ(enc.decryptDecodeDouble(c)[0], value);
    EXPECT_EQ(c.getChainIndex(), 4);
  }
}

TEST(BootstrapEvaluatorsTest, MockupBootstrapRealChecksBothTiles)
{
  HeConfigRequirement req = bootstrappable();
  req.bootstrapConfig->range = UNIT_RANGE;
  auto he = std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
  HeTraits t = he->getTraits();
  t.setSupportsBootstrapRealOptimization(true);
  he->imitateTraits(t);
  he->setMaxAllowedBsValue(4);
  Encoder enc(*he);
  CTile a(*he), b(*he), empty(*he);
  enc.encodeEncrypt(a, std::vector<double>{0.5}, 1);
  enc.encodeEncrypt(b, std::vector<double>{-2, 3}, 2);
  const BootstrapEvaluator& ev = he->getBootstrapEvaluator();
  EXPECT_EQ(errorOf([&] { ev.bootstrapReal(a, empty); }),
            "MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  // The call failed on the empty second tile before changing the first, which keeps chain index 1.
  EXPECT_EQ(a.getChainIndex(), 1);

  OverflowFlag on;
  CapturedWarnings warnings;
  ev.bootstrapReal(a, b);
  // Only the second tile leaves the unit range, in two slots: one warning names both.
  EXPECT_EQ(warnings.text, "Warning: MockupCiphertext overflow detected: 2 of " +
                               std::to_string(he->slotCount()) +
                               " values outside the supported range (-2^0, 2^0), the first "
                               "(-2,0).\n");
  EXPECT_EQ(warnings.kinds, std::vector<WarningKind>{WarningKind::PRECISION});
  // The largest magnitude over the allowed maximum: 3 / 4 = 0.75.
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.75);
  EXPECT_EQ(a.getChainIndex(), 4);
  EXPECT_EQ(b.getChainIndex(), 4);
  EXPECT_EQ(enc.decryptDecodeDouble(b)[1], 3);
}
