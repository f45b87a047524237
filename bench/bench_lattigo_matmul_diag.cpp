// A product by a 768 x 768 weight in the diagonalised matrix-vector method (8 positions
// of 768 features: features in tiles of 256, positions on 8, a batch of one on 4: 8192
// slots), on lattigo and, where built, SEAL, in one run: the node's encrypted forward
// pass against the tile tensor's own diagonal product called directly on the same
// packed weight and input. The ratio is the node's own overhead (target: <= 1.1).
// Both sides run on one thread; runs alternate; figures are medians.
#include "../tests/ai/tc/TcTestNet.h"

#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/TensorCircuitConfig.h"
#include "norvanta/ai/tc/nodes/MatMulUnaryNode.h"
#include "norvanta/ai/tc/steps/StepPacking.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace norvanta;

namespace {

constexpr int hidden = 768;
constexpr int positions = 8;

struct Product
{
  testutil::StubNet net;
  TensorCircuit tc;
  std::shared_ptr<TcNode> input;
  std::shared_ptr<MatMulUnaryNode> node = std::make_shared<MatMulUnaryNode>();
  std::shared_ptr<const CTileTensor> packed;

  explicit Product(HeContext& he)
  {
    net.own(tc);
    tc.setHeContext(he);
    tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    tc.getConfig().fixedBatchSize = true;
    tc.getConfig().encryptedParameters = false;
    input = tc.addNode(INPUT_NODE, {});
    input->setOutputShape(PlainShape({1, positions, hidden}));
    node->setWeightIsLeft(false);
    node->setPlainWeightShape(0, {hidden, hidden});
    DoubleTensor w({hidden, hidden});
    for (int k = 0; k < w.size(); ++k)
      w.at(k) = std::cos(0.01 * k) / hidden;
    node->setPlainWeight(0, w);
    tc.addNode(node, {input});
    node->stepValidateAndInitPlainInfo();
    HeTensorMetadata& md = input->getOutputMetadata();
    md.tensorDimensionMapping = TensorDimensionMapping::createFromPerm({2, 1, 0});
    TTShape shape({256, 8, 4});
    shape.setOriginalSizes({hidden, positions, 1});
    md.ttShape = shape;
    md.chainIndex = he.getTopChainIndex();
    StepPacking packing(tc);
    node->stepConfigurePacking(packing);
    node->initScaleHandlingMembers();
    node->stepInitHe();
    DoubleTensor x({1, positions, hidden});
    for (int k = 0; k < x.size(); ++k)
      x.at(k) = std::sin(0.01 * k);
    packed = std::make_shared<const CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        he, x, md.ttShape, md.tensorDimensionMapping, md.chainIndex));
  }
  void forward() const { node->forwardHe({packed}); }
  // What the node computes, written out on the same operands.
  void direct() const
  {
    CTileTensor res = packed->getMatrixMultiplication(*node->getWeights().at(0), 0);
    res.removeDim(0);
  }
};

void compare(const std::string& backend)
{
  if (!HeContext::isRegisteredHeContext(backend)) {
    std::printf("%s: not in this build\n", backend.c_str());
    return;
  }
  // The packed weight holds one plaintext per feature and tile of features.
  if (bench::availableGb() < 4) {
    std::printf("%s: skipped, needs 4 GB free\n", backend.c_str());
    return;
  }
  auto he = HeContext::create(backend, HeConfigRequirement::insecure(8192, 2, 40, 10));
  Product p(*he);
  if (p.node->getMatMulMethod() != MatMulUnaryNode::DIAGONALIZED_MAT_VEC) {
    std::printf("%s: the packing chose another method\n", backend.c_str());
    return;
  }
  bench::printAlternatingComparison(backend + " forward", "node", [&] { p.forward(); },
                                    "tile product", [&] { p.direct(); }, 5);
}

} // namespace

int main()
{
  omp_set_num_threads(1);
  std::printf("Diagonalised product by a %d x %d weight over %d positions (target: ratio <= "
              "1.1)\n",
              hidden, hidden, positions);
  compare("Lattigo_CKKS");
  compare("SEAL_CKKS");
  return 0;
}
