// Reading an xgboost model file of one deep chain tree (4 MB and 40 MB) into the plain
// ensemble, beside the parsed-document route that keeps the whole file as a tree of
// text nodes. Each side runs in a child process of its own, so that its peak memory is
// its own; the figures are the median wall time and the peak resident memory over the
// file size. Target: peak memory a small multiple of the file, below the reference's.

#include "BenchUtils.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/base/JsonWrapper.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace norvanta;

namespace {

// A chain: inner node 2k has the leaf 2k + 1 on the left and node 2k + 2 on the right.
std::string chainModel(int depth)
{
  std::string left, right, features, conditions;
  for (int k = 0; k < depth; ++k) {
    left += std::to_string(2 * k + 1) + ",-1,";
    right += std::to_string(2 * k + 2) + ",-1,";
    features += "0,0,";
    conditions += "0.5,1.25,";
  }
  return R"({"learner": {"objective": {"name": "reg:squarederror"}, "learner_model_param": {"base_score": "0.5"},
    "gradient_booster": {"model": {"tree_info": [0], "trees": [{"left_children": [)" + left +
         R"(-1], "right_children": [)" + right + R"(-1], "split_indices": [)" + features +
         R"(0], "split_conditions": [)" + conditions + R"(2], "tree_param": {"num_feature": "1"}}]}}}})";
}

void readStream(const std::string& text)
{
  XGBoostPlain model;
  model.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(text)}, {"m.json"});
}

void readDocument(const std::string& text)
{
  JsonWrapper json;
  json.load(text);
  XGBoostPlain model;
  model.initFromJsonWrapper(PlainModelHyperParams(), json);
}

// Runs f in a child and returns {seconds, peak resident MB of the child}.
template <typename F>
std::pair<double, double> inChild(F f)
{
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {s, -1};
  return {s, usage.ru_maxrss / 1024.0};
}

} // namespace

int main()
{
  for (int depth : {100000, 1000000}) {
    const std::string text = chainModel(depth);
    const double fileMb = static_cast<double>(text.size()) / (1 << 20);
    // The children start from this process's memory, the text included.
    const double baseMb = inChild([] {}).second;
    const double needGb = fileMb * 80 / 1024;
    if (bench::availableGb() < needGb + 1) {
      std::printf("depth %d: skipped, the reference needs about %.1f GB, %.1f GB are free\n", depth,
                  needGb, bench::availableGb());
      continue;
    }
    std::vector<double> ours, reference, oursMb, referenceMb;
    const int runs = 5;
    for (int i = 0; i < runs; ++i) {
      auto [s1, m1] = inChild([&] { readStream(text); });
      auto [s2, m2] = inChild([&] { readDocument(text); });
      ours.push_back(s1);
      reference.push_back(s2);
      oursMb.push_back(m1 - baseMb);
      referenceMb.push_back(m2 - baseMb);
    }
    for (auto* v : {&ours, &reference, &oursMb, &referenceMb})
      std::nth_element(v->begin(), v->begin() + runs / 2, v->end());
    std::printf("depth %7d, file %6.1f MB: stream %7.3f s %7.1f MB (%.1fx the file)   "
                "document %7.3f s %7.1f MB (%.1fx)   time ratio %.3f\n",
                depth, fileMb, ours[runs / 2], oursMb[runs / 2], oursMb[runs / 2] / fileMb,
                reference[runs / 2], referenceMb[runs / 2], referenceMb[runs / 2] / fileMb,
                ours[runs / 2] / reference[runs / 2]);
    std::fflush(stdout);
  }
  return 0;
}
