/*
 * Checks two graph rewrites: products of a value with itself become squares, and scalar additions
 * of zero drop out. `squared` and `zeroRemoved` run one pass on a circuit in place and return what
 * it printed, so one call both changes the graph and yields the text compared with `sqLine` or
 * `zeroLine`. Afterwards the tests read node pointers kept from building and the circuit's own
 * lookups to see that inputs and consumers agree. Circuits must be flushed before either pass
 * runs.
 */
#include "circuit/CircuitBuilder.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/CircuitOptimizerAddScalar0.h"
#include "norvanta/circuit/CircuitOptimizerReplaceMulWithSqr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvanta;
using namespace norvanta::circuit;
using namespace norvanta::circuittest;
using norvanta::testutil::assertionOf;

namespace {

std::string squared(Circuit& c, Verbosity v = VERBOSITY_LOW)
{
  CircuitOptimizerReplaceMulWithSqr pass(v);
  return stdoutOf([&] { pass.optimize(c); });
}

std::string zeroRemoved(Circuit& c, Verbosity v = VERBOSITY_LOW)
{
  CircuitOptimizerAddScalar0 pass(v);
  return stdoutOf([&] { pass.optimize(c); });
}

std::string sqLine(int n)
{
  return "Circuit optimization: Replace mul with sqr - replaced " + std::to_string(n) + " nodes\n";
}

std::string zeroLine(int n)
{
  return "Circuit optimization: Remove Add Scalar with 0 - removed " + std::to_string(n) + " nodes\n";
}

} // namespace

TEST(CircuitOptimizerReplaceMulWithSqrTest, ASelfProductBecomesASquareInItsPlace)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.c.startGroup("layer", false);
  auto mul = b.add<MulNode>({x, x}, 4);
  b.c.endGroup("layer");
  mul->setDevice(Device(DEVICE_CPU, 3));
  // Reading `mul` in both places makes the pass redirect two input slots, and the square then
  // lists this node twice as a consumer.
  auto user = b.add<AddNode>({mul, mul}, 4);
  b.output(user);
  Circuit& c = b.flush();

  // Node ids come from one counter, so drawing one here tells which id the square will get: the
  // one after it.
  const uint64_t nextId = static_cast<uint64_t>(c.allocateNodeId()) + 1;
  EXPECT_EQ(squared(c, VERBOSITY_DETAILED),
            "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)\n"
            "replace (" + std::to_string(mul->getId()) + "):MUL  with (" + std::to_string(nextId) +
                "): SQ\n" + sqLine(1));
  const NodePtr sq = c.getNodeById(nextId);
  EXPECT_STREQ(sq->getGateListName(), "SQ");
  EXPECT_EQ(sq->getInputIds(), (std::vector<uint64_t>{x->getId()}));
  // The square inherits the execution index, which orders ready nodes, so it keeps the product's
  // place in the run order.
  EXPECT_EQ(sq->getExecutionIndex(), mul->getExecutionIndex());
  EXPECT_EQ(sq->getChainIndex(), 4);
  EXPECT_EQ(sq->getDevice(), Device(DEVICE_CPU, 3));
  EXPECT_EQ(sq->getGroups(), mul->getGroups());
  EXPECT_EQ(c.getGroups().at("layer"), (std::set<uint64_t>{nextId}));
  EXPECT_EQ(user->getInputIds(), (std::vector<uint64_t>{nextId, nextId}));
  EXPECT_EQ(idsOf(sq->getConsumers()), (std::vector<uint64_t>{user->getId(), user->getId()}));
  EXPECT_EQ(idsOf(x->getConsumers()), (std::vector<uint64_t>{nextId}));
  EXPECT_FALSE(c.hasNodeWithOutputId(mul->getId()));
}

TEST(CircuitOptimizerReplaceMulWithSqrTest, SquaresOfSquaresInOneCallAndOtherProductsStay)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto y = b.read(5);
  auto m = b.add<MulNode>({x, x}, 4);
  // Its inputs change to the square replacing `m`, and it must still be seen as a self-product
  // within the same call.
  auto mm = b.add<MulNode>({m, m}, 3);
  auto out = b.output(mm);
  b.output(b.add<MulNode>({x, y}, 4));
  // Equal inputs are not enough: this node kind is left as it is, so the count below is 2 and not
  // 3.
  b.output(b.add<MulRawNode>({x, x}, 5));
  auto p = b.set({2.0}, 5);
  b.output(b.add<MulPlainNode>({x, p}, 4));
  Circuit& c = b.flush();
  EXPECT_EQ(squared(c), sqLine(2));
  std::ostringstream gates;
  c.writeGateList(gates, false);
  const std::string text = gates.str();
  size_t squares = 0;
  for (size_t at = text.find("SQ ("); at != std::string::npos; at = text.find("SQ (", at + 1))
    ++squares;
  EXPECT_EQ(squares, 2u);
  EXPECT_NE(text.find("MUL_RAW"), std::string::npos);
  EXPECT_NE(text.find("PMUL"), std::string::npos);
  // The outer square reads the inner one, which reads x.
  const NodePtr outer = c.getNodeById(out->getInputIds().at(0));
  EXPECT_STREQ(outer->getGateListName(), "SQ");
  const NodePtr inner = outer->getInputs().at(0);
  EXPECT_STREQ(inner->getGateListName(), "SQ");
  EXPECT_EQ(inner->getInputIds(), (std::vector<uint64_t>{x->getId()}));
}

TEST(CircuitOptimizerAddScalar0Test, OnlyAdditionsOfZeroGo)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cutoff lies above 5e-11 and not above 1e-10, which is kept, and the sign does not matter.
  // NaN is kept too, as comparisons of its size with a bound are false.
  const struct
  {
    double value;
    bool removed;
  } doubles[] = {{0.0, true}, {-0.0, true}, {5e-11, true}, {-5e-11, true},
                 {1e-10, false}, {-1e-10, false}, {nan, false}};
  for (const auto& t : doubles) {
    SCOPED_TRACE(t.value);
    CircuitBuilder b;
    auto x = b.read(5);
    auto add = b.addParam<AddScalarDoubleNode>({x}, 5, t.value);
    auto out = b.output(add);
    Circuit& c = b.flush();
    EXPECT_EQ(zeroRemoved(c), zeroLine(t.removed ? 1 : 0));
    EXPECT_EQ(out->getInputIds()[0], t.removed ? x->getId() : add->getId());
  }
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.addParam<AddScalarIntNode>({x}, 5, 1));
  // Zero of the complex kind is kept, unlike the integer and double kinds.
  b.output(b.addParam<AddScalarComplexNode>({x}, 5, std::complex<double>(0, 0)));
  auto intZero = b.addParam<AddScalarIntNode>({x}, 5, 0);
  auto out = b.output(intZero);
  // One without consumers goes too.
  b.addParam<AddScalarIntNode>({x}, 5, 0);
  Circuit& c = b.flush();
  EXPECT_EQ(zeroRemoved(c), zeroLine(2));
  EXPECT_EQ(out->getInputIds()[0], x->getId());
  // Eight nodes were built, outputs included, and the two integer zeros are gone.
  EXPECT_EQ(c.getNumNodes(), 6);
}

TEST(CircuitOptimizerAddScalar0Test, ChainsCollapseAndVerbosityShapesThePrintout)
{
  CircuitBuilder b;
  auto x = b.read(5);
  auto z1 = b.addParam<AddScalarIntNode>({x}, 5, 0);
  // Once `z1` is removed this node reads `x` directly, so its own removal must hand `x` and not
  // the dead `z1` to the output.
  auto z2 = b.addParam<AddScalarDoubleNode>({z1}, 5, 0.0);
  auto out = b.output(z2);
  Circuit& c = b.flush();
  EXPECT_EQ(zeroRemoved(c, VERBOSITY_DETAILED),
            "Circuit optimization: Remove Add Scalar 0\n"
            "Remove Add Scalar with 0: remove node (" + std::to_string(z1->getId()) + ") \n" +
                "Remove Add Scalar with 0: remove node (" + std::to_string(z2->getId()) + ") \n" +
                zeroLine(2));
  EXPECT_EQ(out->getInputIds(), (std::vector<uint64_t>{x->getId()}));
  EXPECT_EQ(idsOf(x->getConsumers()), (std::vector<uint64_t>{out->getId()}));
  EXPECT_EQ(zeroRemoved(c, VERBOSITY_NONE), "");
  // A total of zero is still printed, while VERBOSITY_NONE silences the summary.
  EXPECT_EQ(zeroRemoved(c, VERBOSITY_REGULAR), zeroLine(0));
  EXPECT_EQ(squared(c, VERBOSITY_NONE), "");
}

TEST(CircuitOptimizerAddScalar0Test, BothPassesRefuseAnUnreadyCircuit)
{
  CircuitBuilder b;
  auto x = b.read(5);
  b.output(b.add<MulNode>({x, x}, 4));
  EXPECT_EQ(assertionOf([&] { squared(b.c); }), "circuit.isCircuitReady()");
  EXPECT_EQ(assertionOf([&] { zeroRemoved(b.c); }), "circuit.isCircuitReady()");
}
