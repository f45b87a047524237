/*
 * Checks how StepAlignChainIndexes moves a packed circuit from the chain indexes of its dry run to
 * those the network really starts at. Each circuit is a row of squares whose input is recorded at
 * one chain index, while the step is given another as its base. The circuit must be packed first;
 * the step then shifts the recorded indexes by the difference, or refuses and leaves them alone.
 */
#include "ai/tc/steps/PreparedNet.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/nodes/PolyNode.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// input [-1, 4] recorded at inputChainIndex -> numSquares squares, packed for base.
std::unique_ptr<PreparedNet> squares(std::shared_ptr<HeContext> he, int numSquares, int base,
                                     int inputChainIndex)
{
  auto n = std::make_unique<PreparedNet>(std::move(he), std::vector<int>{-1, 4});
  n->net.baseChainIndex = base;
  // layInput writes the base chain index into the input's metadata, so the recorded index has to
  // be set after it.
  n->layInput({0, 1}, shapeOf({TTDim(4, 4), TTDim(4, 4)}));
  n->input->getOutputMetadata().chainIndex = inputChainIndex;
  std::shared_ptr<TcNode> last = n->input;
  for (int i = 0; i < numSquares; ++i) {
    last = n->add(POLY_NODE, {last});
    PreparedNet::as<PolyNode>(last).setActivationType(PolyNode::squareActivation);
  }
  n->validate();
  n->randomWeights();
  return n;
}

std::vector<int> chainIndexes(const TensorCircuit& tc)
{
  std::vector<int> res;
  for (int i : tc.getTopologicalOrder())
    res.push_back(tc.getNode(i).getOutputMetadata().chainIndex);
  return res;
}

} // namespace

TEST(StepAlignChainIndexesTest, TheInputLandsOnTheBaseChainIndex)
{
  // The dry run starts at 12 and the base is 9, so the indexes drop by 3. With 8 squares, 12 down
  // to 4 becomes 9 down to 1; 9 squares just reach 0; 10 would end at -1 and are refused.
  const struct
  {
    int numSquares;
    std::vector<int> after; // empty: refused
  } cases[] = {
      {8, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {9, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numSquares);
    auto n = squares(mockup(16, 12), c.numSquares, 9, 12);
    // Tried before packing on purpose. The refusal must leave the circuit fit to be packed right
    // after.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { StepAlignChainIndexes(n->context, n->tc, n->net.mode, 9); }),
              "StepPacking: tensor-circuit is missing required flags [packing]");
    n->pack();
    const std::vector<int> packed = chainIndexes(n->tc);
    // Each square uses up one chain index in the dry run.
    EXPECT_EQ(packed.back(), 12 - c.numSquares);
    if (c.after.empty()) {
      EXPECT_EQ(errorOf<std::runtime_error>(
                    [&] { StepAlignChainIndexes(n->context, n->tc, n->net.mode, 9); }),
                "Given NN expected to consume too much chain index: 10 needed, 9 allowed");
      // The refusal must come before the first index is changed, not halfway through the circuit.
      EXPECT_EQ(chainIndexes(n->tc), packed);
    } else {
      StepAlignChainIndexes(n->context, n->tc, n->net.mode, 9);
      EXPECT_EQ(chainIndexes(n->tc), c.after);
    }
    EXPECT_EQ(&n->tc.getHeContext(), n->he.get());
  }
}

TEST(StepAlignChainIndexesTest, UnderAutomaticBootstrappingTheDryRunStands)
{
  std::shared_ptr<HeContext> he = mockup(16, 12, true, 3, true);
  const int top = he->getTopChainIndex();
  // The input is recorded at the base itself, so the offset is 0 and the indexes should stay as
  // packed.
  auto n = squares(he, 4, top, top);
  n->pack();
  const std::vector<int> packed = chainIndexes(n->tc);
  StepAlignChainIndexes(n->context, n->tc, n->net.mode, top);
  EXPECT_EQ(chainIndexes(n->tc), packed);

  // An input recorded below the base gives an offset of -1. The step lowers indexes but does not
  // raise them, so this trips the assertion.
  n->input->getOutputMetadata().chainIndex = top - 1;
  EXPECT_EQ(assertionOf([&] { StepAlignChainIndexes(n->context, n->tc, n->net.mode, top); }),
            "offset >= 0");
  EXPECT_EQ(n->input->getOutputMetadata().chainIndex, top - 1);
}

TEST(StepAlignChainIndexesTest, TheCleanSetupIsAnnouncedOnlyAboveRegularVerbosity)
{
  const Verbosity old = NeuralNetConfig::verbosity;
  for (Verbosity v : {VERBOSITY_REGULAR, VERBOSITY_DETAILED}) {
    auto n = squares(mockup(16, 12), 2, 12, 12);
    n->pack();
    // Raised only after packing, and captured from here on, so the text compared is that of the
    // alignment alone.
    NeuralNetConfig::verbosity = v;
    testing::internal::CaptureStdout();
    StepAlignChainIndexes(n->context, n->tc, n->net.mode, 12);
    const std::string out = testing::internal::GetCapturedStdout();
    // The verbosity is shared by the whole program, so it is put back before the next round and
    // the tests that follow.
    NeuralNetConfig::verbosity = old;
    EXPECT_EQ(out, v == VERBOSITY_DETAILED ? "Clean setup layers\n" : "");
  }
}
