#include "circuit/CircuitBuilder.h"
#include "circuit/CircuitRunUtils.h"
#include "circuit/CircuitTestUtils.h"
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"
#include "norvanta/circuit/CircuitOptimizerMergeNodes.h"
#include "norvanta/circuit/CircuitOptimizerMoveSetCI.h"
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "norvanta/circuit/CircuitOptimizerRotationDependency.h"
#include "norvanta/hebase/mockup/CircuitContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/PTileTensor.h"
#include "norvanta/math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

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

} // namespace

TEST(CircuitOptimizerRecordedTest, TheFivePassesOnARecordedComputation)
{
  FlagSetting mtiles("useCircuitMTileNodes", true);
  MockupContext real;
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 8, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  req.bootstrapConfig->targetChainIndex = 8;
  real.init(req);

  CircuitContext he;
  he.imitate(real);
  TTShape shape{4, 4};
  TTEncoder encoder(he);
  CTileTensor x(he), y(he);
  encoder.encodeEncrypt(x, shape, filled(1.0));
  encoder.encodeEncrypt(y, shape, filled(2.0));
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
  encoder.encode(w, shape, filled(0.5));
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
  m.square();
  he.labelCtxt(m, "output");
  he.flush();

  Circuit c = he.getCircuit();
  const int recordedNodes = c.getNumNodes();
  EXPECT_EQ(stdoutOf([&] { optimizeAll(c, real, VERBOSITY_LOW); }),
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
  TTEncoder realEncoder(real);
  CTileTensor xIn(real), yIn(real);
  realEncoder.encodeEncrypt(xIn, shape, filled(0.25));
  realEncoder.encodeEncrypt(yIn, shape, filled(-0.125));
  const std::map<std::string, const CTileTensor*> inputs{{"input", &xIn}, {"weights", &yIn}};
  const std::vector<WorkerMetadata> oneCpu{{DEVICE_CPU, 0, 1000000000}};
  SingleThreadRecordedScheduler single;
  const DoubleTensor before = runCircuit(real, he.getCircuit(), single, oneCpu, inputs, "output");
  const DoubleTensor after = runCircuit(real, c, single, oneCpu, inputs, "output");
  EXPECT_LT(testutil::maxDiff(before, after), 1e-9);
  EXPECT_GT(testutil::maxDiff(before, filled(0.0)), 1e-3) << "the outputs are not trivial";
}
