#include "circuit/CircuitBuilder.h"
#include "circuit/CircuitRunUtils.h"
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"
#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"
#include "norvanta/circuit/recording/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "math/tiletensor/TileTensorTestUtils.h"

#include <gtest/gtest.h>


using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;

namespace {

DoubleTensor filled(double value)
{
  DoubleTensor t;
  t.init({4, 4}, value);
  return t;
}

// Runs the five passes in the order the model framework uses.
void optimizeAll(Circuit& c, const HeContext& he, Verbosity v)
{
  CircuitOptimizerMoveSetCI(he, v).optimize(c);
  CircuitOptimizerMergeNodes(v, false).optimize(c);
  CircuitOptimizerRotationDependency(v).optimize(c);
  CircuitOptimizerReplaceMulWithSqr(v).optimize(c);
  CircuitOptimizerAddScalar0(v).optimize(c);
}

// A simulator whose bootstrapping starts at chain index 2 and ends at 8.
std::shared_ptr<MockupContext> simulator()
{
  auto real = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 8, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  req.bootstrapConfig->targetChainIndex = 8;
  real->init(req);
  return real;
}

const TTShape SHAPE{4, 4};

// Records, on a context imitating `real`, a computation with work for every pass:
// inputs "input" and "weights", output "output". After its bootstrap come
// `squaresAfter` squarings; with more than two the bootstrap is needed. With
// `lazyPlain` the plain operand is encoded from a stored tensor (EXTRACT_MTILE and
// ENCODE nodes) instead of a plain input.
Circuit record(const HeContext& real, int squaresAfter, bool lazyPlain)
{
  CircuitContext he;
  he.imitate(real);
  TTEncoder encoder(he);
  CTileTensor x(he), y(he);
  encoder.encodeEncrypt(x, SHAPE, filled(1.0));
  encoder.encodeEncrypt(y, SHAPE, filled(2.0));
  he.labelCtxt(x, "input");
  he.labelCtxt(y, "weights");

  // Two equal sums of the inputs, each squared by a self-product: merging finds
  // them equal once chain-index motion has given both the same reductions.
  CTileTensor s1(x), s2(y);
  s1.add(y);
  s2.add(x);
  CTileTensor m(s1), m2(s2);
  m.multiply(s1);
  m2.multiply(s2);
  m.add(m2);
  m.addScalar(0.0);
  PTileTensor w(he);
  TTEncoder(he, lazyPlain ? LAZY_ENCODING : NONE).encode(w, SHAPE, filled(0.5));
  m.multiplyPlain(w);
  // Four rotations of one tile, summed.
  CTile& t = m.getTileByFlatIndex(0);
  CTile sum(t);
  for (int k : {1, 3, 5, 6}) {
    CTile r(t);
    r.rotate(k);
    sum.add(r);
  }
  t = sum;
  m.bootstrap();
  for (int i = 0; i < squaresAfter; ++i)
    m.square();
  he.labelCtxt(m, "output");
  he.flush();
  return he.getCircuit();
}

// The output of the circuit run on `real` for the two inputs.
DoubleTensor run(const HeContext& real, const Circuit& c, double input, double weights)
{
  TTEncoder encoder(real);
  CTileTensor xIn(real), yIn(real);
  encoder.encodeEncrypt(xIn, SHAPE, filled(input));
  encoder.encodeEncrypt(yIn, SHAPE, filled(weights));
  SingleThreadRecordedScheduler single;
  return runCircuit(real, c, single, {{DEVICE_CPU, 0, 1000000000}},
                    {{"input", &xIn}, {"weights", &yIn}}, "output");
}

} // namespace

TEST(CircuitOptimizerRecordedTest, TheFivePassesOnARecordedComputation)
{
  FlagSetting mtiles("useCircuitMTileNodes", true);
  auto real = simulator();
  const Circuit recorded = record(*real, 1, false);
  Circuit c = recorded;
  const int recordedNodes = c.getNumNodes();
  EXPECT_EQ(stdoutOf([&] { optimizeAll(c, *real, VERBOSITY_LOW); }),
            "Circuit optimization: Move Set CI - \n"
            "Circuit optimization:   reduced CI: 4\n"
            "Circuit optimization:   reduced SET: 1\n"
            "Circuit optimization:   removed BOOTSTRAP: 1\n"
            "Circuit optimization: Merge Nodes - removed 4 nodes in total\n"
            "Circuit optimization: Rotation dependencies - added 3 dependencies\n"
            "Circuit optimization: Replace mul with sqr - replaced 1 nodes\n"
            "Circuit optimization: Remove Add Scalar with 0 - removed 1 nodes\n");
  // 4 SET_CI nodes in, a bootstrap, 4 duplicates and a zero addition out.
  EXPECT_EQ(c.getNumNodes(), recordedNodes + 4 - 1 - 4 - 1);
  // No node lies above its lowest input any more, and nothing is computed twice.
  CircuitOptimizerAddScalar0 probe(VERBOSITY_NONE);
  for (auto n : c.getNodesInTopologicalOrder())
    EXPECT_NO_THROW(probe.getNodeDepthConsumption(n)) << n->getId();
  EXPECT_EQ(stdoutOf([&] { CircuitOptimizerMergeNodes(VERBOSITY_LOW).optimize(c); }),
            "Circuit optimization: Merge Nodes - removed 0 nodes in total\n");

  // Both circuits run on the simulator give the same outputs.
  const DoubleTensor before = run(*real, recorded, 0.25, -0.125);
  EXPECT_LT(testutil::maxDiff(before, run(*real, c, 0.25, -0.125)), 1e-9);
  EXPECT_GT(testutil::maxDiff(before, filled(0.0)), 1e-3) << "the outputs are not trivial";
}

TEST(CircuitOptimizerRecordedTest, ANeededBootstrapAndEncodedTilesKeepTheResults)
{
  FlagSetting mtiles("useCircuitMTileNodes", true);
  auto real = simulator();
  const Circuit recorded = record(*real, 4, true);
  Circuit c = recorded;
  const std::string printed = stdoutOf([&] { optimizeAll(c, *real, VERBOSITY_LOW); });
  EXPECT_NE(printed.find("Circuit optimization:   reduced ENCODE: 1\n"), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("removed BOOTSTRAP"), std::string::npos) << printed;
  // The bootstrap stays and is entered at the chain index its bootstrapping starts from.
  size_t bootstraps = 0;
  for (const auto& n : c.getNodes())
    if (std::string(n->getGateListName()) == "BOOTSTRAP") {
      ++bootstraps;
      EXPECT_EQ(n->getInputs().at(0)->getChainIndex(), 2);
    }
  EXPECT_EQ(bootstraps, 1u);
  // Inputs that keep the value near 1 through the four squarings.
  const DoubleTensor before = run(*real, recorded, 0.3, 0.15);
  EXPECT_LT(testutil::maxDiff(before, run(*real, c, 0.3, 0.15)), 1e-9);
  EXPECT_GT(testutil::maxDiff(before, filled(0.0)), 0.5) << "the outputs are not trivial";
}
