// The four execution wrappers of a tensor-circuit node at verbosity 0 beside direct
// calls of the kind's operations, on a transpose node: plain passes over a 1 MB tensor
// and encrypted passes over a 64-tile tensor on the clear-value simulator. The wrappers
// add input checks, trace tests and cache bookkeeping; the target ratio is at most 1.05.
#include "norvanta/ai/tc/TensorCircuitUtils.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/ai/tc/nodes/TransposeNode.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "BenchUtils.h"

#include <cstdio>

using namespace norvanta;

int main()
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 6, 40, 10));
  TensorCircuit tc;
  auto input = tc.addNode(INPUT_NODE, {});
  input->setInputShapes({PlainShape({-1, 256, 512}, 0)});
  auto node = tc.addNode(TRANSPOSE_NODE, {input});
  auto& transpose = static_cast<TransposeNode&>(*node);
  // Swapping the last two dimensions turns 1 x 256 x 512 into 1 x 512 x 256, which is why the
  // gradient g below has that shape.
  transpose.setPerm({0, 2, 1});
  input->stepValidateAndInitPlainInfo();
  transpose.stepValidateAndInitPlainInfo();
  tc.setHeContext(he);

  // 131,072 doubles: 1 MB.
  DoubleTensor x({1, 256, 512});
  for (int k = 0; k < x.size(); ++k)
    x.at(k) = k % 97;
  DoubleTensor g({1, 512, 256});
  g.setVal(1);
  const std::vector<DoubleTensor> xs{x};
  // Each plain sample folds one element of its result into this volatile, so the compiler has to
  // keep the stores.
  volatile double sink = 0;
  bench::printAlternatingComparison(
      "plain forward", "wrapper",
      [&] { sink = sink + transpose.tcComputeForwardPlainWrapper(xs).at(0); }, "direct",
      [&] { sink = sink + transpose.tcComputeForwardPlain(xs).at(0); }, 21);
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "plain backward", "wrapper",
      [&] { sink = sink + transpose.tcComputeBackwardPlainWrapper(g, xs).at(0).at(0); }, "direct",
      [&] { sink = sink + transpose.tcComputeBackwardPlain(g, xs).at(0).at(0); }, 21);
  std::fflush(stdout);

  // 64 tiles of 1024 slots.
  HeTensorMetadata& md = input->getOutputMetadata();
  // md refers to the input node's own metadata, so these assignments change the node itself and
  // must come before stepInitHe. The layout gives 1 x (256/32) x (256/32) = 64 tiles, each of 1 x
  // 32 x 32 = 1024 slots. The chain index matches the 6 given to encodeEncrypt.
  md.tensorDimensionMapping = TensorDimensionMapping::createTrivial(3);
  md.ttShape = TTShape({1, 32, 32});
  md.ttShape.setOriginalSizes({1, 256, 256});
  md.chainIndex = 6;
  transpose.stepInitHe();
  DoubleTensor y({1, 256, 256});
  y.setVal(0.5);
  auto in = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*in, md.ttShape, y, 6);
  std::printf("encrypted tensor of %d tiles\n", in->getNumUsedTiles());
  const std::vector<std::shared_ptr<const CTileTensor>> ins{in};
  bench::printAlternatingComparison(
      "encrypted forward", "wrapper",
      [&] {
        // The wrapper takes no arguments, so its input is placed in the input node's cache, and
        // the reset gives each sample the same starting state.
        tc.resetOutputCache(true);
        input->setCachedOutput(in);
        transpose.forwardHeWrapper();
      },
      "direct",
      [&] {
        // forwardHe receives its input as an argument; the same two cache calls are repeated here
        // so that their cost falls on both sides of the ratio.
        tc.resetOutputCache(true);
        input->setCachedOutput(in);
        sink = sink + transpose.forwardHe(ins)->getNumUsedTiles();
      },
      21);
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "encrypted backward", "wrapper",
      [&] {
        // A new vector per sample keeps gradients from piling up across runs. The encrypted tensor
        // is square in its last two dimensions, so in can also serve as the gradient of the
        // transposed output.
        std::vector<std::shared_ptr<CTileTensor>> grads;
        transpose.backwardHeWrapper(in, ins, grads);
      },
      "direct",
      [&] {
        std::vector<std::shared_ptr<CTileTensor>> grads;
        transpose.backwardHe(in, ins, grads);
      },
      21);
  std::fflush(stdout);
  return 0;
}
