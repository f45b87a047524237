// The costly steps of gradient-boosted training under encryption, on lattigo's
// bootstrappable 16384-slot preset (gigabytes of keys; run it alone), or with the
// argument "mockup" on the clear-value simulator of the same slot count:
//  - all comparisons of 16384 samples with 128 candidate thresholds, one thread against
//    all threads, runs alternating, medians, and the speed-up (target: at least 5 on
//    8 cores);
//  - one tree level (split gains, then best split and leaf test) for 1, 4 and 16 nodes,
//    each as a ratio to the one-node time (target: at most 2 at 16 nodes, whose
//    candidates share tiles).
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "norvanta/ai/trainable_xgboost/TreeLevel.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <cstring>

using namespace norvanta;

namespace {

// Serves both as the ring's slot count and as the number of samples, so one column of samples
// fills exactly one tile.
constexpr int SLOTS = 16384;
constexpr int VALUES = 65; // two features of 65 values: 128 candidates

// The first dimension runs along the slots and the other two have tile size 1, so each column of
// vals lands in a ciphertext of its own. vals must have one row per sample.
CTileTensor encryptColumns(const HeContext& he, const DoubleTensor& vals)
{
  TTShape shape({he.slotCount(), 1, 1});
  shape.setOriginalSizes(vals.getShape());
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals);
  return res;
}

// Builds the state of a tree level by hand, so a level of any width can be timed without training
// the levels above it. The node count should be a power of two, because the tile shape of the base
// gains divides SLOTS by it.
std::shared_ptr<TreeLevel> level(const TrainableXGBoost& model, int nodes)
{
  const HeContext& he = model.getHeContext();
  std::vector<CTileTensor> masks;
  DoubleTensor sums(std::vector<int>{1, 1, nodes});
  for (int k = 0; k < nodes; ++k) {
    DoubleTensor in(std::vector<int>{SLOTS, 1, 1});
    // Sample p belongs to node p % nodes, so the masks split the samples evenly without overlap:
    // with 4 nodes, samples 1, 5, 9 and so on go to node 1.
    for (int p = 0; p < SLOTS; ++p)
      in.at(p, 0, 0) = p % nodes == k ? 1 : 0;
    // The total of 2048 is shared equally among the nodes: 2048 for one node, 512 each for 4, 128
    // each for 16.
    sums.at(0, 0, k) = 0.125 * SLOTS / nodes;
    CTileTensor mask = model.reshape1DTo2D({encryptColumns(he, in)});
    mask.duplicateOverDim(1);
    masks.push_back(std::move(mask));
  }
  auto res = std::make_shared<TreeLevel>();
  // Dimension 2 is the node index, in the masks as in the sums below.
  res->inMask = std::make_shared<CTileTensor>(CTileTensor::combineAlongDim(masks, 2));
  TTShape shape({SLOTS, 1, 1});
  shape.setOriginalSizes({1, 1, nodes});
  // A node's sum is a single value, so it is repeated over all slots and can meet every sample or
  // candidate in a slot-wise operation.
  shape.getDim(0).setFullyDuplicated();
  for (auto* target : {&res->sumGrad, &res->sumHess}) {
    *target = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(**target, shape, sums);
    // Packing joins entries along the node dimension, and a single node has no partner.
    if (nodes > 1)
      TTRemapOps::compressDimensionByComplexPacking(**target, 2, false);
  }
  const int p = static_cast<int>(MathUtils::roundUpToPowerOf2(model.getNumCandidateSplits()));
  // Nodes share a tile as long as each keeps at least p slots. With p = 128 up to 128 nodes fit,
  // so 16 nodes give k = 16 and 1024 slots per node. The lower bound of 1 matters when p exceeds
  // SLOTS and the division yields 0.
  const int k = std::max(1, std::min(nodes, SLOTS / p));
  TTShape base({k, 1, SLOTS / k});
  base.setOriginalSizes({nodes, 1, 1});
  base.getDim(2).setFullyDuplicated();
  res->baseGain = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res->baseGain, base, DoubleTensor(std::vector<int>{nodes, 1, 1}));
  return res;
}

} // namespace

int main(int argc, char** argv)
{
  const bool mockup = argc > 1 && std::strcmp(argv[1], "mockup") == 0;
  HeConfigRequirement req;
  if (mockup) {
    req = HeConfigRequirement::insecure(SLOTS, 14, 40, 10);
    req.bootstrapConfig = BootstrapConfig();
  } else {
    // Checked before the context is created, since generating the keys is what takes the memory. A
    // skipped run still exits with 0.
    if (bench::availableGb() < 14) {
      std::printf("skipped: needs 14 GB free, %.1f GB available\n", bench::availableGb());
      return 0;
    }
    req.numSlots = SLOTS;
    req.multiplicationDepth = 10;
    req.fractionalPartPrecision = 31;
    req.integerPartPrecision = 20;
    req.securityLevel = 128;
  }
  req.bootstrappable = true;
  // Nothing in this program bootstraps explicitly, so refreshing ciphertexts is left to the
  // library.
  req.automaticBootstrapping = true;
  auto he = HeContext::create(mockup ? "Mockup_Mockup" : "Lattigo_CKKS", req);

  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(2);
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  XGBoostPlain plain;
  // No model files are passed: the encrypted model starts empty and gets its state from the fit
  // below.
  plain.init(hp, {}, {});
  auto model = std::dynamic_pointer_cast<TrainableXGBoost>(plain.getEmptyHeModel(*he));
  model->encodeEncrypt(plain, HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({SLOTS, 1, 1}),
                                                       "DEFAULT", 0, true, false, NONE,
                                                       mockup ? "Mockup_Mockup" : "Lattigo_CKKS"));

  auto xs = std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, 2});
  auto ys = std::make_shared<DoubleTensor>(std::vector<int>{SLOTS, 1});
  for (int p = 0; p < SLOTS; ++p) {
    xs->at(p, 0) = p % VALUES;
    // 7 and 65 share no factor, so this feature also takes all 65 values, in a different order
    // from the first. Sample 10 has features 10 and 5.
    xs->at(p, 1) = (p * 7) % VALUES;
    ys->at(p, 0) = p % 3 == 0;
  }
  auto metadata = std::make_shared<XGBTrainingSetMetadata>(*he);
  std::vector<std::shared_ptr<const DoubleTensor>> processed;
  // Must run before the encryption and the fit: it fills processed with the samples and then the
  // labels, and sets up the candidates that the comparisons read from metadata.
  metadata->preprocessInputAndInit(processed, {xs, ys});
  const CTileTensor samples = encryptColumns(*he, *processed[0]);
  const auto labels = std::make_shared<const CTileTensor>(encryptColumns(*he, *processed[1]));
  // The fit sets the sample and candidate counts and builds the comparison groups once.
  model->fitImpl({std::make_shared<const CTileTensor>(samples), labels}, metadata);
  std::printf("%s: %d samples, %d candidates, %zu groups\n", mockup ? "mockup" : "lattigo", SLOTS,
              model->getNumCandidateSplits(), model->getComparisonGroups().size());
  std::fflush(stdout);

  // Read before any call that changes the thread count, so it holds the full number.
  const int threads = omp_get_max_threads();
  const auto comparisons = [&](int n) {
    // n is captured by value because the returned closure outlives the call that made it. The
    // thread count is set and restored outside the timed call, so the next side starts from the
    // full number.
    return [&, n] {
      omp_set_num_threads(n);
      auto run = [&] {
        model->computeAllComparisons(samples, metadata->getCandidateFeatures(), metadata->getCandidateThresholds());
      };
      const double s = bench::secondsOfOneCall(run);
      omp_set_num_threads(threads);
      return s;
    };
  };
  const std::vector<double> c = bench::alternatingMedians({comparisons(1), comparisons(threads)}, 3);
  std::printf("computeAllComparisons  1 thread %10.1f ms   %d threads %10.1f ms   speed-up %.2f (target >= 5 "
              "on 8 cores)\n",
              c[0] * 1e3, threads, c[1] * 1e3, c[0] / c[1]);
  std::fflush(stdout);

  CTileTensor grad(*he), hess(*he), grad2D(*he), hess2D(*he), margins(*he);
  // Gradients belong to samples, not nodes, so one computation outside the timing serves every
  // node count.
  model->computeGradHess(grad, hess, grad2D, hess2D, margins, *labels);
  std::vector<std::function<double()>> sides;
  const int nodeCounts[] = {1, 4, 16};
  for (int nodes : nodeCounts)
    sides.push_back([&, nodes] {
      // Tree and level are rebuilt on each call but before the timer starts, so encrypting them
      // does not count. The timed calls work on level 0, which is the level pushed here.
      TrainableXGBoostTree tree(*model, 0);
      tree.getTreeLevels().push_back(level(*model, nodes));
      auto run = [&] {
        CTileTensor num(*he), den(*he), below(*he), other(*he);
        tree.evaluateSplits(num, den, below, other, grad2D, hess2D, 0);
        tree.findBestGain(num, den, below, other, 0);
      };
      return bench::secondsOfOneCall(run);
    });
  // Results keep the order of nodeCounts, whose first entry must stay 1 because l[0] is the base
  // of every ratio.
  const std::vector<double> l = bench::alternatingMedians(sides, 3);
  for (size_t i = 0; i < l.size(); ++i)
    std::printf("one level %2d nodes %10.1f ms   ratio to one node %.2f%s\n", nodeCounts[i], l[i] * 1e3,
                l[i] / l[0], nodeCounts[i] == 16 ? " (target <= 2)" : "");
  std::printf("peak memory %.2f GB\n", bench::peakMemoryGb());
  return 0;
}
