// A token-generation network exported to ONNX unfolds through NeuralNetPlain: the
// importer's slice of the last token, named as the exporter names it, moves on by one
// position per fold.

#include "OnnxTestModels.h"
#include "base/TestHelpers.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/tc/nodes/SliceNode.h"
#include "norvanta/base/InternalFlags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace norvanta;
using namespace norvanta::testutil;

TEST(NeuralNetOnnxUnfoldingTest, TheLastTokenSliceMovesOnByOnePositionPerFold)
{
  // x [1, 4, 8] -> MatMul 8x8 -> Gather of position 3 on axis 1 -> [1, 1, 8]
  OnnxModelBuilder b;
  std::vector<float> w(64);
  for (int k = 0; k < 64; ++k)
    w[k] = static_cast<float>(0.2 * std::sin(0.3 + 1.1 * k));
  b.input("x", {1, 4, 8}).weight("w", {8, 8}, w).scalar("i", 3);
  b.node("MatMul", {"x", "w"}, "h");
  onnx::AttributeProto* axis =
      b.node("Gather", {"h", "i"}, "y", "/module/sequential.10/sequential.10.0/Gather")
          .add_attribute();
  axis->set_name("axis");
  axis->set_type(onnx::AttributeProto::INT);
  axis->set_i(1);

  InternalFlags& flags = norvantaInternalFlags();
  flags.setInt("numUnfoldIterations", 3);
  NeuralNetPlain plain;
  const std::string error = errorOf<std::exception>([&] {
    plain.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(b.bytes())},
               {"m.onnx"});
  });
  flags.setInt("numUnfoldIterations", -1);
  ASSERT_EQ(error, "<no throw>");

  std::vector<int> starts;
  const TensorCircuit& tc = plain.getTensorCircuit();
  for (int i : tc.getTopologicalOrder())
    if (tc.getNode(i).getType() == SLICE_NODE)
      starts.push_back(dynamic_cast<const SliceNode&>(tc.getNode(i)).getStarts().at(0));
  EXPECT_EQ(starts, (std::vector<int>{3, 4, 5}));

  auto x = std::make_shared<DoubleTensor>(std::vector<int>{1, 4, 8});
  for (int k = 0; k < x->size(); ++k)
    x->at(k) = 0.5 * std::sin(0.7 * k);
  // Fold f reads its own output back as token 4 + f, so the last fold's output is the
  // last token of x through the product three times.
  const auto outputs = plain.predict({x});
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0]->getShape(), (std::vector<int>{1, 1, 8}));
  std::vector<double> token(8);
  for (int j = 0; j < 8; ++j)
    token[j] = x->at(0, 3, j);
  for (int fold = 0; fold < 3; ++fold) {
    std::vector<double> next(8, 0.0);
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 8; ++k)
        next[j] += token[k] * w[k * 8 + j];
    token = next;
  }
  for (int j = 0; j < 8; ++j)
    EXPECT_NEAR(outputs[0]->at(0, 0, j), token[j], 1e-6) << j;
}
