// The peak memory that compile states for a model against the peak its encrypted run
// reaches, row by row: the estimate, the measured peak, their ratio, the run's growth
// above what the process held before it (compile's own memory included) and its ratio, and
// where the peak goes, by the estimate's parts (context with its keys, model, inputs,
// outputs, intermediates) and by the resident memory measured after each phase of the
// run (context, model, inputs, then the run's peak).
//
// Rows, each in a process of its own, so that its peak is its own:
//   cifar      the CIFAR-shaped network of tests/ai/nn/data, one image, bootstrapped
//   bootstrap  one bootstrap on lattigo's bootstrappable set of 2^14 slots
//   xgboost    xgboost's default classifier (100 trees) on breast cancer, 171 samples
//   iris       xgboost's classifier of 150 trees on iris, 45 samples
//   mlp        a 64-32-32-32-10 network with three squares on 16 digits, bootstrapped
//   fit        10 gradient steps of a logistic regression on breast cancer, bootstrapped
//   lr_seal    a logistic regression of 4 features on 16 samples, on SEAL
//   lr_openfhe the same on OpenFHE
//   lr_lattigo the same on lattigo
// The models are bench/data/memory (bench/make_memory_models.py) and the test fixtures.
//
// Every row but iris takes gigabytes and minutes: run it alone, under the shared lock
// of heavy programs (flock ~/.norvanta-heavy.lock build/bench/bench_memory). With
// --short, every row at security level 0 on a toy ring: the bootstrapped ones on
// lattigo's insecure set for tests of 2048 slots, the others at 1024 slots, the fit for
// one step.
//
// Usage: bench_memory [--short] [row ...]   (default: every row)

#include "BenchUtils.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/logistic_regression/LogisticRegressionPlain.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace norvanta;
using namespace norvanta::bench;

namespace {

const std::vector<std::string> ROWS = {"cifar", "bootstrap",  "xgboost",    "iris",      "mlp",
                                       "fit",   "lr_seal",    "lr_openfhe", "lr_lattigo"};

std::string sourcePath(const std::string& relative)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/" + relative;
}

std::vector<std::vector<double>> csvRows(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("Cannot open " + path);
  std::vector<std::vector<double>> rows;
  std::string line, cell;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    rows.emplace_back();
    std::stringstream s(line);
    while (std::getline(s, cell, ','))
      rows.back().push_back(std::stod(cell));
  }
  return rows;
}

std::shared_ptr<DoubleTensor> tensorOf(const std::vector<std::vector<double>>& rows,
                                       std::vector<int> shape = {})
{
  std::vector<double> vals;
  for (const auto& r : rows)
    vals.insert(vals.end(), r.begin(), r.end());
  if (shape.empty())
    shape = {static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())};
  auto t = std::make_shared<DoubleTensor>(shape);
  t->init(vals, false);
  return t;
}

// The resident memory of this process now, in GB.
double residentGb()
{
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word)
    if (word == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1048576.0;
    }
  return -1;
}

double gb(int64_t bytes) { return bytes < 0 ? -1 : static_cast<double>(bytes) / (1 << 30); }

// What a row reports: "key=value" fields on one line.
struct Report
{
  std::ostringstream line;
  template <class T>
  void add(const std::string& key, T value)
  {
    line << key << "=" << value << " ";
  }
  void phase(const std::string& name) { add("rss_" + name, residentGb()); }
  void estimate(const HeProfile& p)
  {
    // What the process holds before the run, compile's own included: the stated peak
    // is what the run takes beside it, as compile compares it with what is available.
    phase("start");
    const ModelMeasures& m = p.getModelMeasures();
    add("est", gb(m.peakMemory));
    add("context", gb(m.contextMemory));
    add("model", gb(m.modelMemory));
    add("inputs", gb(m.inputMemory));
    add("outputs", gb(m.outputMemory));
    add("slots", p.getHeConfigRequirement().numSlots);
    add("batch", p.getOptimalBatchSize());
  }
  void print()
  {
    std::printf("%s\n", line.str().c_str());
    std::fflush(stdout);
  }
};

// compile, quietly: the search's report is no figure.
std::optional<HeProfile> compileQuietly(const PlainModel& plain, const HeRunRequirements& req)
{
  std::ostringstream quiet;
  std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
  try {
    std::optional<HeProfile> p = HeModel::compile(plain, req);
    std::cout.rdbuf(old);
    if (!p)
      throw std::runtime_error("compile found no profile:\n" + quiet.str());
    return p;
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
}

bool quick = false;

// In the short mode, security level 0, and a toy ring for a model that does not
// bootstrap (a bootstrapping one gets lattigo's insecure set for tests).
void shortened(HeRunRequirements& req, bool bootstraps)
{
  if (!quick)
    return;
  req.setNotSecure();
  if (!bootstraps)
    req.setFixedNumSlots(1024);
}

HeRunRequirements lattigoRequirements()
{
  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<LattigoContext>()});
  return req;
}

// Compiles, makes the context and the model, encrypts the inputs, predicts and
// decrypts, reporting the memory after each phase; returns the decrypted outputs.
std::shared_ptr<const DoubleTensor> predictRow(const PlainModel& plain, const HeRunRequirements& req,
                                               const std::vector<std::shared_ptr<DoubleTensor>>& inputs,
                                               Report& r)
{
  const auto t0 = std::chrono::steady_clock::now();
  const HeProfile p = *compileQuietly(plain, req);
  r.estimate(p);
  const auto he = HeContext::create(p.getContextName(), p.getHeConfigRequirement());
  r.phase("context");
  const auto model = plain.getEmptyHeModel(*he);
  if (p.getIsModelEncrypted())
    model->encodeEncrypt(plain, p);
  else
    model->encode(plain, p);
  r.phase("model");
  const ModelIoEncoder encoder = model->createModelIoEncoder();
  EncryptedData in(*he);
  std::vector<std::shared_ptr<const DoubleTensor>> constInputs(inputs.begin(), inputs.end());
  encoder.encodeEncrypt(in, constInputs);
  r.phase("inputs");
  EncryptedData out(*he);
  model->predict(out, in);
  auto res = encoder.decryptDecodeOutput(out);
  r.add("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return res;
}

double largestDifference(const DoubleTensor& a, const DoubleTensor& b)
{
  double d = 0;
  for (int i = 0; i < a.size(); ++i)
    d = std::max(d, std::abs(a.at(i) - b.at(i)));
  return d;
}

void cifarRow(Report& r)
{
  NeuralNetPlain plain;
  plain.initFromFiles(PlainModelHyperParams(), {networkTestDataPath("cifar_shaped.onnx")});
  HeRunRequirements req = lattigoRequirements();
  // As bench_bootstrapped_network: lattigo's bootstrappable preset, bootstrapping
  // planned by the search.
  HeConfigRequirement c = quick ? HeConfigRequirement::insecure(2048, 10, 31, 20)
                                : HeConfigRequirement(16384, 10, 31, 20, 128);
  c.bootstrappable = true;
  c.automaticBootstrapping = true;
  req.setExplicitHeConfigRequirement(c);
  const auto x = readNetworkTestRows("cifar_shaped_x.csv");
  const auto expected = readNetworkTestRows("cifar_shaped_expected.csv");
  auto in = tensorOf({x.at(0)}, {1, 3, 32, 32});
  const auto got = predictRow(plain, req, {in}, r);
  double d = 0, largest = 0;
  for (int j = 0; j < 10; ++j) {
    d = std::max(d, std::abs(got->at(0, j) - expected[0][j]));
    largest = std::max(largest, std::abs(expected[0][j]));
  }
  r.add("check", "logits_within_" + std::to_string(d / largest) + "_of_largest");
}

void bootstrapRow(Report& r)
{
  const auto t0 = std::chrono::steady_clock::now();
  // The estimate of one bootstrap: the bootstrappable context with its keys, as the
  // optimiser prices it, and the ciphertext.
  HeConfigRequirement req = quick ? HeConfigRequirement::insecure(2048, 10, 31, 20)
                                  : HeConfigRequirement(16384, 10, 31, 20, 128);
  req.bootstrappable = true;
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  LattigoContext he;
  const std::map<std::string, int64_t> measures = he.getEstimatedMeasures();
  r.phase("start");
  he.init(req);
  r.phase("context");
  const int depth = he.getHeConfigRequirement().multiplicationDepth;
  const int slots = he.slotCount();
  int64_t context = -1, workspace = 0;
  try {
    context = RunStats::getObjectSize(measures, RunStats::OBJ_CONTEXT_BS, depth, slots) +
              RunStats::getObjectSize(measures, RunStats::OBJ_ROTATION_KEY_BS, depth, slots);
    workspace = RunStats::getObjectSize(measures, RunStats::OBJ_THREAD_WORKSPACE, depth, slots);
  } catch (const std::out_of_range&) {
  }
  const int64_t tile = RunStats::getObjectSize(measures, RunStats::OBJ_CTILE,
                                               he.getMinChainIndexForBootstrapping(), slots);
  r.add("est", gb(context < 0 ? -1 : context + workspace + tile));
  r.add("context", gb(context));
  r.add("model", 0);
  r.add("inputs", gb(tile));
  r.add("outputs", 0);
  r.add("slots", slots);
  r.add("batch", 1);
  std::vector<double> v(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i)
    v[static_cast<size_t>(i)] = std::sin(0.1 * i) * 0.5;
  CTile x(he);
  Encoder(he).encodeEncrypt(x, v, he.getMinChainIndexForBootstrapping());
  r.phase("inputs");
  x.bootstrap();
  const std::vector<double> back = Encoder(he).decryptDecodeDouble(x);
  double d = 0;
  for (int i = 0; i < slots; ++i)
    d = std::max(d, std::abs(back[static_cast<size_t>(i)] - v[static_cast<size_t>(i)]));
  r.add("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  r.add("check", "error_" + std::to_string(d));
}

void treesRow(Report& r, const std::string& model, const std::string& dataSet)
{
  PlainModelHyperParams hp;
  std::vector<std::pair<double, double>> ranges;
  for (const auto& row : csvRows(sourcePath("tests/ai/decision_tree/data/" + dataSet + "_ranges.csv")))
    ranges.emplace_back(row.at(0), row.at(1));
  hp.setFeatureRanges(ranges);
  XGBoostPlain plain;
  plain.initFromFiles(hp, {sourcePath("bench/data/memory/" + model)});
  auto x = tensorOf(csvRows(sourcePath("tests/ai/decision_tree/data/" + dataSet + "_test_x.csv")));
  HeRunRequirements req = lattigoRequirements();
  req.optimizeForBatchSize(x->getDimSize(0));
  req.setModelEncrypted(false);
  shortened(req, false);
  const auto got = predictRow(plain, req, {x}, r);
  const auto want = plain.predict({x}).at(0);
  // Labels: the class of the largest margin, or a binary margin's sign.
  int same = 0;
  const int n = x->getDimSize(0);
  for (int i = 0; i < n; ++i) {
    const int k = want->getDimSize(1);
    int a = 0, b = 0;
    if (k == 1) {
      a = got->at(i, 0) > 0;
      b = want->at(i, 0) > 0;
    } else {
      for (int j = 1; j < k; ++j) {
        a = got->at(i, j) > got->at(i, a) ? j : a;
        b = want->at(i, j) > want->at(i, b) ? j : b;
      }
    }
    same += a == b;
  }
  r.add("check", "labels_equal_" + std::to_string(same) + "_of_" + std::to_string(n) + "_margins_within_" +
                     std::to_string(largestDifference(*got, *want)));
}

void mlpRow(Report& r)
{
  NeuralNetPlain plain;
  plain.initFromFiles(PlainModelHyperParams(), {sourcePath("bench/data/memory/digits_mlp_3_squares.onnx")});
  HeRunRequirements req = lattigoRequirements();
  req.optimizeForBatchSize(16);
  shortened(req, true);
  auto x = tensorOf(csvRows(sourcePath("bench/data/memory/digits_x.csv")));
  const auto got = predictRow(plain, req, {x}, r);
  const auto want = plain.predict({x}).at(0);
  r.add("check", "logits_within_" + std::to_string(largestDifference(*got, *want)));
}

void fitRow(Report& r)
{
  const auto rows = csvRows(sourcePath("tests/ai/logistic_regression/data/breast_cancer_scaled.csv"));
  const int n = static_cast<int>(rows.size());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{n, 30});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 30; ++j)
      x->at(i, j) = rows[i][j];
    y->at(i, 0) = rows[i][30];
  }
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(LR_SIGMOID_POLY_9_APPROXIMATION);
  hp.setTrainable(true);
  hp.fitHyperParams.setLearningRate(0.5);
  hp.fitHyperParams.setNumberOfEpochs(quick ? 1 : 10);
  hp.fitHyperParams.setFitBatchSize(n);
  std::string zeros = "0";
  for (int i = 1; i < 30; ++i)
    zeros += ", 0";
  LogisticRegressionPlain plain;
  plain.init(hp, {std::make_shared<std::istringstream>(R"({"coef_": [)" + zeros + R"(], "intercept_": 0})")},
             {"w.json"});
  HeRunRequirements req = lattigoRequirements();
  // lattigo's bootstrappable set of 2^14 slots keeps 31 fractional bits.
  req.setFractionalPartPrecision(30, true);
  shortened(req, true);
  const auto t0 = std::chrono::steady_clock::now();
  const HeProfile p = *compileQuietly(plain, req);
  r.estimate(p);
  const auto he = HeContext::create(p.getContextName(), p.getHeConfigRequirement());
  r.phase("context");
  const auto model = plain.getEmptyHeModel(*he);
  model->encodeEncrypt(plain, p);
  r.phase("model");
  const ModelIoEncoder encoder = model->createModelIoEncoder();
  EncryptedData in(*he);
  encoder.encodeEncrypt(in, {x, y});
  r.phase("inputs");
  model->fit(in, nullptr);
  const auto fitted = std::dynamic_pointer_cast<LogisticRegressionPlain>(model->decryptDecode());
  r.add("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  r.add("bootstraps", p.getModelMeasures().bootstraps);
  r.add("check", std::string(fitted ? "fitted" : "not_fitted"));
}

// A small model, so that the context's keys and the process's own memory, not the
// data, set the peak: where the estimate of a small run falls short, a limit lets
// it start and it then runs out.
void logisticRegressionRow(Report& r, const std::string& backend)
{
  PlainModelHyperParams hp;
  hp.setNumberOfFeatures(4);
  hp.setInitRandomWeights(true);
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext(backend)});
  req.optimizeForBatchSize(16);
  shortened(req, false);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{16, 4});
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j)
      x->at(i, j) = std::sin(i + 0.3 * j);
  const auto got = predictRow(plain, req, {x}, r);
  r.add("check", "within_" + std::to_string(largestDifference(*got, *plain.predict({x}).at(0))));
}

// The backend a row runs on where it names one; empty for the rows of the default one.
std::string rowBackend(const std::string& row)
{
  if (row == "lr_seal")
    return "SEAL_CKKS";
  if (row == "lr_openfhe")
    return "OpenFHE_CKKS";
  return "";
}

int runRow(const std::string& row)
{
  Report r;
  r.add("row", row);
  if (row == "cifar")
    cifarRow(r);
  else if (row == "bootstrap")
    bootstrapRow(r);
  else if (row == "xgboost")
    treesRow(r, "breast_cancer_xgboost_default.json", "breast_cancer");
  else if (row == "iris")
    treesRow(r, "iris_xgboost_50.json", "iris");
  else if (row == "mlp")
    mlpRow(r);
  else if (row == "fit")
    fitRow(r);
  else if (!rowBackend(row).empty())
    logisticRegressionRow(r, rowBackend(row));
  else if (row == "lr_lattigo")
    logisticRegressionRow(r, "Lattigo_CKKS");
  else
    throw std::invalid_argument("unknown row " + row);
  r.print();
  return 0;
}


double number(const std::string& line, const std::string& key)
{
  const std::string k = " " + key + "=";
  const size_t at = (" " + line).find(k);
  if (at == std::string::npos)
    return -1;
  return std::atof(line.c_str() + at + k.size() - 1);
}

std::string text(const std::string& line, const std::string& key)
{
  const std::string k = " " + key + "=";
  const size_t at = (" " + line).find(k);
  if (at == std::string::npos)
    return "";
  const size_t start = at + k.size() - 1;
  return line.substr(start, line.find(' ', start) - start);
}

} // namespace

int main(int argc, char** argv)
{
  quick = shortMode(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--row") == 0) {
    try {
      return runRow(argv[2]);
    } catch (const std::exception& e) {
      std::printf("error=\"%s\"\n", e.what());
      return 1;
    }
  }
  std::vector<std::string> rows;
  for (int i = 1; i < argc; ++i)
    rows.push_back(argv[i]);
  const bool everyRow = rows.empty();
  if (everyRow)
    rows = ROWS;
  std::printf("Peak memory: compile's estimate against the measured peak (GB), available "
              "%.1f GB\n",
              availableGb());
  std::printf("%-10s %7s %8s %6s %6s %6s | %-44s | %-36s | %s\n", "row", "estimate", "measured",
              "ratio", "growth", "ratio", "estimate: context model inputs outputs other",
              "measured after: context model inputs", "slots batch seconds check");
  std::fflush(stdout);
  for (const std::string& row : rows) {
    // A build without an optional backend measures the rows of the others; a row
    // asked for by name still runs, and says why it cannot.
    const std::string backend = rowBackend(row);
    if (everyRow && !backend.empty() && !HeContext::isRegisteredHeContext(backend)) {
      std::printf("%-10s not measured: %s is not in this build\n", row.c_str(), backend.c_str());
      std::fflush(stdout);
      continue;
    }
    const auto [line, peak] = runChild(argv[0], "--row", row);
    if (line.rfind("failed=1", 0) == 0) {
      std::printf("%-10s failed, peak %.2f GB: %s\n", row.c_str(), peak, line.c_str());
      std::fflush(stdout);
      continue;
    }
    const double est = number(line, "est");
    const double parts[] = {number(line, "context"), number(line, "model"), number(line, "inputs"),
                            number(line, "outputs")};
    const double other = est - parts[0] - parts[1] - parts[2] - parts[3];
    char estimate[128], measured[96];
    std::snprintf(estimate, sizeof estimate, "%7.2f %5.2f %6.2f %7.2f %5.2f", parts[0], parts[1],
                  parts[2], parts[3], other);
    std::snprintf(measured, sizeof measured, "%7.2f %5.2f %6.2f", number(line, "rss_context"),
                  number(line, "rss_model"), number(line, "rss_inputs"));
    // The run's own growth: the peak less what the process held before the context.
    const double growth = peak - number(line, "rss_start");
    std::printf("%-10s %7.2f %8.2f %6.2f %6.2f %6.2f | %-44s | %-36s | %d %d %.0f %s\n",
                row.c_str(), est, peak, est > 0 ? peak / est : -1, growth,
                est > 0 ? growth / est : -1, estimate, measured,
                static_cast<int>(number(line, "slots")),
                static_cast<int>(number(line, "batch")), number(line, "seconds"),
                text(line, "check").c_str());
    std::fflush(stdout);
  }
  return 0;
}
