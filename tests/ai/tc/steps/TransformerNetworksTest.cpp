#include "ai/tc/steps/PreparedNet.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"

#include <gtest/gtest.h>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// A sequence [1, 8, 16] in the transformer layout: the hidden axis in tiles of 8 on
// packed 0, the positions on packed 1, the batch of one in tiles of 2 on packed 2.
void layTokens(PreparedNet& n)
{
  n.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  n.tc.getConfig().fixedBatchSize = true;
  n.net.fixedBatchSize = 1;
  n.layInput({2, 1, 0}, shapeOf({TTDim(16, 8), TTDim(8, 8), TTDim(1, 2)}));
}

std::shared_ptr<TcNode> product(PreparedNet& n, const std::shared_ptr<TcNode>& in,
                                const std::vector<int>& weight)
{
  auto p = n.add(MATMUL_UNARY_NODE, {in});
  auto& m = PreparedNet::as<MatMulUnaryNode>(p);
  m.setWeightIsLeft(false);
  m.setPlainWeightShape(0, weight);
  return p;
}

DoubleTensor tokens()
{
  DoubleTensor x = counting({1, 8, 16});
  x.addScalar(-64.5);
  x.multiplyScalar(1.0 / 128);
  return x;
}

} // namespace

TEST(TransformerNetworksTest, ADiagonalisedWeightProductRunsLikeThePlainProduct)
{
  // 16 columns are split over the batch tiles; 24 are not a power of two.
  for (int cols : {16, 24}) {
    PreparedNet n(mockup(128, 10), {1, 8, 16});
    layTokens(n);
    auto p = product(n, n.input, {16, cols});
    n.validate();
    n.randomWeights();
    n.prepare();
    EXPECT_EQ(PreparedNet::as<MatMulUnaryNode>(p).getMatMulMethod(),
              MatMulUnaryNode::DIAGONALIZED_MAT_VEC);
    const DoubleTensor x = tokens();
    EXPECT_LT(maxDiff(n.runHe(x), n.runPlain(x)), 1e-6) << cols;
  }
}
