/*
 * Runs encrypted tile tensors through multiplication, plaintext addition, rotation, plaintext
 * scaling and bootstrapping, and compares the text of the resulting circuit with a stored file.
 * Since the whole text is compared, a change in the order of operations or in the ids drawn can
 * alter the result.
 */
#include "circuit/recording/CircuitRecordingTestUtils.h"
#include "base/FlagSetting.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::FlagSetting;

namespace {

// A 4 x 4 tensor fills exactly one tile of the shape used below, which takes all 16 slots.
DoubleTensor filled(double value)
{
  DoubleTensor t;
  t.init({4, 4}, value);
  return t;
}

} // namespace

// A small computation on tile tensors, recorded on a context that imitates a
// bootstrappable simulator, gives the gate list kept beside this test.
TEST(CircuitRecordingProgramTest, GateListOfARecordedComputationMatchesItsGoldenFile)
{
  // Both flags are set explicitly so that the recorded text doesn't depend on their defaults.
  FlagSetting mtiles("useCircuitMTileNodes", true);
  FlagSetting compression("leveledRawValuesSimpleDupCompression", false);
  MockupContext real;
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 6, 40, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 5;
  real.init(req);

  CircuitContext he;
  he.imitate(real);
  TTShape shape{4, 4};
  TTEncoder encoder(he);
  CTileTensor x(he), y(he);
  encoder.encodeEncrypt(x, shape, filled(1.0));
  encoder.encodeEncrypt(y, shape, filled(2.0));
  // The inputs are labelled before the multiplication, because x is then overwritten in place and
  // would no longer name the input.
  he.labelCtxt(x, "input");
  he.labelCtxt(y, "weights");

  x.multiply(y);
  PTileTensor bias(he);
  encoder.encode(bias, shape, filled(0.5));
  x.addPlain(bias);
  x.getTileByFlatIndex(0).rotate(3);
  PTileTensor scale(he);
  // Encoded lazily, unlike the bias, so the recording covers both ways of supplying a plaintext.
  TTEncoder(he, LAZY_ENCODING).encode(scale, shape, filled(0.25));
  x.multiplyPlain(scale);
  x.bootstrap();
  he.labelCtxt(x, "output");
  he.flush();

  std::ostringstream gateList;
  he.getCircuit().writeGateList(gateList, false);
  std::ifstream golden(std::string(NORVANTA_SOURCE_DIR) +
                       "/tests/circuit/recording/data/recorded_program_gate_list.txt");
  std::stringstream expected;
  // If the file can't be opened, nothing is copied and the comparison fails against an empty
  // string.
  expected << golden.rdbuf();
  EXPECT_EQ(gateList.str(), expected.str());
}
