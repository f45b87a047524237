// Encrypted gradient-boosted prediction on lattigo at 32768 slots and 128-bit
// security: 50 trees of depth 4 over 8 features, one batch, with
// "numberOfCachedNodes" 10 and 0. Each run counts the comparisons actually computed
// (nodes without a shared test plus the shared tests) and times the prediction
// against that many DTreeDefaultEvaluator::compare calls in the same run; the ratio
// covers leaf selection and sums as well. Target: at most 1.15. Then one full depth-4
// tree, DTree::predict on 1 and 8 threads (target speed-up at least 3), and the peak
// memory. Trees in named-buffer storage are not measured here. With --short, 1 tree on
// an insecure ring of 1024 slots, one sample each, and 2 threads against 1.
//   usage: bench_lattigo_xgboost [--short]
#include "norvanta/ai/decision_tree/DTree.h"
#include "norvanta/ai/decision_tree/DTreeCache.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/DTreeNode.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "BenchUtils.h"

#include <omp.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

constexpr int NUM_FEATURES = 8;
constexpr int DEPTH = 4;

std::string list(const std::vector<double>& v)
{
  std::ostringstream s;
  s.precision(17);
  for (size_t i = 0; i < v.size(); ++i)
    s << (i ? "," : "") << v[i];
  return "[" + s.str() + "]";
}

// Full trees in breadth-first order; thresholds from a small grid, so tests repeat.
std::string ensembleJson(int numTrees, std::mt19937& gen)
{
  const int inner = (1 << DEPTH) - 1;
  const int nodes = (1 << (DEPTH + 1)) - 1;
  std::uniform_int_distribution<int> feature(0, NUM_FEATURES - 1), grid(1, 4);
  std::string trees, info;
  for (int t = 0; t < numTrees; ++t) {
    std::vector<double> left, right, split, cond;
    for (int i = 0; i < nodes; ++i) {
      const bool leaf = i >= inner;
      left.push_back(leaf ? -1 : 2 * i + 1);
      right.push_back(leaf ? -1 : 2 * i + 2);
      split.push_back(leaf ? 0 : feature(gen));
      cond.push_back(leaf ? 0.01 * (i - inner) : 0.2 * grid(gen));
    }
    trees += std::string(t ? "," : "") + "{\"left_children\":" + list(left) + ",\"right_children\":" + list(right) +
             ",\"split_indices\":" + list(split) + ",\"split_conditions\":" + list(cond) +
             ",\"tree_param\":{\"num_feature\":\"" + std::to_string(NUM_FEATURES) + "\"}}";
    info += std::string(t ? "," : "") + "0";
  }
  return "{\"learner\":{\"gradient_booster\":{\"model\":{\"trees\":[" + trees + "],\"tree_info\":[" + info + "]}}}}";
}

} // namespace

int main(int argc, char** argv)
{
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool quick = bench::shortMode(argc, argv);
  const int slots = quick ? 1024 : 32768;
  const int runs = quick ? 1 : 3;
  // A comparison of gRep 3 and fRep 1 takes 21 chain indexes (at 17 it fails): at 128
  // bits lattigo's sets of 16384 slots reach depth 17, those of 32768 slots more.
  const HeProfile profile = HeProfile::createForTest(
      quick ? HeConfigRequirement::insecure(slots, 21, 40, 10) : HeConfigRequirement(slots, 21, 40, 10),
      TTShape({slots, 1}), "DEFAULT", 0, false, false, NONE, "Lattigo_CKKS");
  auto he = HeContext::create("Lattigo_CKKS", profile.getHeConfigRequirement());
  std::mt19937 gen(7);
  const std::string json = ensembleJson(quick ? 1 : 50, gen);
  // Feature values on 0.1, 0.3, ..., 0.9, between the thresholds 0.2, ..., 0.8.
  std::uniform_int_distribution<int> value(0, 4);
  CTileTensor input(*he);
  {
    DoubleTensor x(std::vector<int>{slots, NUM_FEATURES});
    for (int r = 0; r < slots; ++r)
      for (int f = 0; f < NUM_FEATURES; ++f)
        x.at(r, f) = 0.1 + 0.2 * value(gen);
    TTShape shape({slots, 1});
    shape.setOriginalSizes({slots, NUM_FEATURES});
    TTEncoder(*he).encodeEncrypt(input, shape, x, profile.getBaseChainIndex());
  }
  const auto reference = std::make_shared<DTreeDefaultEvaluator>(*he, 10.0, 3, 1);
  CTile x0(*he);
  Encoder(*he).encodeEncrypt(x0, std::vector<double>(slots, 0.3), profile.getBaseChainIndex());
  PTile threshold(*he);
  Encoder(*he).encode(threshold, std::vector<double>(slots, 0.4), profile.getBaseChainIndex());

  for (int cached : {10, 0}) {
    PlainModelHyperParams hp;
    hp.setGRep(3);
    hp.setFRep(1);
    hp.setNumberOfCachedNodes(cached);
    XGBoostPlain plain;
    plain.init(hp, {std::make_shared<std::istringstream>(json)}, {"m.json"});
    XGBoost model(*he, nullptr);
    model.encode(plain, profile);
    int computed = static_cast<int>(model.getCache()->size());
    for (const auto& tree : model.getTrees().at(0))
      for (const auto& node : tree->getAllNodes())
        computed += node->getEntryCode().empty() ? 1 : 0;
    const auto in = std::make_shared<const CTileTensor>(input);
    const double ours = bench::medianSeconds([&] { model.predict(HeModel::CInputs{in}); }, runs);
    const double ref = bench::medianSeconds([&] {
      for (int i = 0; i < computed; ++i)
        reference->compare(x0, threshold);
    }, runs);
    std::printf("numberOfCachedNodes %d: %d comparisons computed, predict %.2f s, %d compare calls %.2f s, "
                "ratio %.3f (target <= 1.15)\n",
                cached, computed, ours, computed, ref, ours / ref);
  }

  PlainModelHyperParams hp;
  hp.setGRep(3);
  hp.setFRep(1);
  XGBoostPlain one;
  std::mt19937 gen1(11);
  one.init(hp, {std::make_shared<std::istringstream>(ensembleJson(1, gen1))}, {"m.json"});
  XGBoost single(*he, nullptr);
  single.encode(one, profile);
  const DTree& tree = *single.getTrees().at(0).at(0);
  DTree::Vars vars;
  for (int f = 0; f < NUM_FEATURES; ++f)
    vars.emplace("x" + std::to_string(f), x0);
  double times[2];
  const int threads[2] = {1, quick ? 2 : 8};
  for (int k = 0; k < 2; ++k) {
    omp_set_num_threads(threads[k]);
    times[k] = bench::medianSeconds([&] {
      CTile out(*he);
      tree.predict(out, vars, tree.getEvaluator());
    }, runs);
  }
  std::printf("DTree::predict, full depth-4 tree: 1 thread %.2f s, %d threads %.2f s, speed-up %.2f (target >= 3 "
              "at 8)\n",
              times[0], threads[1], times[1], times[0] / times[1]);
  std::printf("peak memory %.2f GB\n", bench::peakMemoryGb());
  return 0;
}
