// The add and multiply nodes of a tensor circuit beside the bare tile-tensor operations
// they wrap (a copy of one operand and the operation), and the repack node's "compress"
// beside a bare layout-engine call, on 64-tile operands of the clear-value simulator.
// The nodes add operand choice, scale bookkeeping and layout checks; the target ratio
// is at most 1.05 for each.
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/broadcasting/BinaryBroadcastingUtils.h"
#include "norvanta/ai/tc/nodes/BinaryOpNode.h"
#include "norvanta/ai/tc/nodes/RepackNode.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "BenchUtils.h"

#include <cstdio>

using namespace norvanta;

namespace {

// Fills a tensor of the shape's original sizes with one value and encrypts it, so the caller must
// set those sizes first. The last argument, 6, equals the depth main asks for and the chain index
// it writes into the nodes' metadata.
std::shared_ptr<const CTileTensor> encrypted(const HeContext& he, const TTShape& shape,
                                             double value)
{
  DoubleTensor y(shape.getOriginalSizes(false));
  y.setVal(value);
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, shape, y, 6);
  return res;
}

} // namespace

int main()
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 6, 40, 10));
  TTShape shape({1, 32, 32});
  // A tile holds 1 x 32 x 32 = 1024 values, all the slots of the context; 256 / 32 = 8 tiles along
  // each of two dimensions give 64.
  shape.setOriginalSizes({1, 256, 256});
  const auto a = encrypted(he, shape, 0.5);
  const auto b = encrypted(he, shape, 0.25);
  std::printf("operands of %d tiles\n", a->getNumUsedTiles());
  // Volatile, so that the compiler must keep each write and cannot drop the timed work as unused.
  volatile int sink = 0;

  for (NodeType kind : {ADD_BINARY_NODE, MUL_BINARY_NODE}) {
    TensorCircuit tc;
    tc.setHeContext(he);
    auto in0 = tc.addNode(INPUT_NODE, {});
    auto in1 = tc.addNode(INPUT_NODE, {});
    // The metadata is filled in by hand and must describe the encrypted operands passed to
    // forwardHe: same shape, same chain index.
    for (const auto& in : {in0, in1}) {
      in->setOutputShape(PlainShape({1, 256, 256}));
      HeTensorMetadata& md = in->getOutputMetadata();
      md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(3);
      md.ttShape = shape;
      md.chainIndex = 6;
    }
    auto node = tc.addNode(kind, {in0, in1});
    tc.getConfig().fixedBatchSize = true;
    node->stepValidateAndInitPlainInfo();
    node->initScaleHandlingMembers();
    // The cast is unchecked, so each kind in the loop must be a BinaryOpNode.
    auto& binary = static_cast<BinaryOpNode&>(*node);
    binary.setBinaryOpInfo(BinaryBroadcastingUtils::deduceElementWiseInfo(
        in0->getOutputMetadata().tensorDimensionMapping,
        in1->getOutputMetadata().tensorDimensionMapping, shape, shape, true));
    node->stepInitHe();
    // In the order of the node's inputs: a for in0, b for in1.
    const std::vector<std::shared_ptr<const CTileTensor>> ins{a, b};
    const bool add = kind == ADD_BINARY_NODE;
    bench::printAlternatingComparison(
        add ? "add node" : "multiply node", "node",
        [&] { sink = sink + node->forwardHe(ins)->getNumUsedTiles(); }, "bare",
        [&] {
          // The operation works in place; the copy keeps b unchanged from one sample to the next.
          CTileTensor c(*b);
          if (add)
            c.add(*a);
          else
            c.multiply(*a);
          sink = sink + c.getNumUsedTiles();
        },
        21);
    std::fflush(stdout);
  }

  // Half-used rows over 64 tiles compress into 32.
  TTShape loose({1, 32, 32});
  // 2048 / 32 = 64 tiles, each with 16 of its 32 columns in use. The 2048 x 16 = 32768 values
  // would fill 32 tiles of 1024 slots.
  loose.setOriginalSizes({1, 2048, 16});
  const auto sparse = encrypted(he, loose, 0.5);
  TensorCircuit tc;
  tc.setHeContext(he);
  auto input = tc.addNode(INPUT_NODE, {});
  input->setOutputShape(PlainShape({1, 2048, 16}));
  input->getOutputMetadata().tensorDimensionMapping = TensorDimensionMapping::createTrivial(3);
  input->getOutputMetadata().ttShape = loose;
  input->getOutputMetadata().chainIndex = 6;
  auto node = tc.addNode(REPACK_NODE, {input});
  // The method is chosen before the init steps run.
  static_cast<RepackNode&>(*node).setMethod(RepackNode::REPACK_METHOD_COMPRESS);
  node->stepValidateAndInitPlainInfo();
  node->stepInitHe();
  const std::vector<std::shared_ptr<const CTileTensor>> ins{sparse};
  // This untimed call shows the tile counts before and after.
  std::printf("compress: %d tiles to %d\n", sparse->getNumUsedTiles(),
              node->forwardHe(ins)->getNumUsedTiles());
  // Both sides start from the same sparse tensor, and neither changes it, so no copy is needed.
  bench::printAlternatingComparison(
      "compress", "node", [&] { sink = sink + node->forwardHe(ins)->getNumUsedTiles(); }, "bare",
      [&] { sink = sink + TTRemapOps::getCompress(*sparse).getNumUsedTiles(); }, 21);
  std::fflush(stdout);
  return 0;
}
