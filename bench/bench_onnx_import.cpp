// Importing ONNX models: 100 MB of FLOAT initializers (inline raw data, and external
// files beside the model) beside reading the same bytes from disk, with the peak memory
// of an import against the bytes; and a chain of 10,000 scalar operators beside one of
// 1,000 (folding is linear when the ratio stays near 10). Targets: time at most 2x the
// read, peak memory at most 3x the bytes, chain ratio at most 12.

#include "BenchUtils.h"

#include "norvanta/ai/nn/NeuralNetOnnxParser.h"
#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/base/FileUtils.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace norvanta;

namespace {

constexpr int numWeights = 4;
constexpr int64_t elementsPerWeight = 25 * 1000 * 1000 / numWeights; // 100 MB of floats

void addInput(onnx::GraphProto& g)
{
  auto* shape = g.add_input()->mutable_type()->mutable_tensor_type()->mutable_shape();
  g.mutable_input(0)->set_name("x");
  shape->add_dim()->set_dim_value(1);
  shape->add_dim()->set_dim_value(2);
}

// x times 2, with numWeights unused FLOAT initializers of 25 MB each.
void writeWeightsModel(const std::string& dir, bool external)
{
  onnx::ModelProto model;
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g);
  std::string bytes(static_cast<size_t>(elementsPerWeight) * 4, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4) {
    float v = static_cast<float>(i % 1000) * 0.25f;
    std::memcpy(&bytes[i], &v, 4);
  }
  for (int w = 0; w < numWeights; ++w) {
    onnx::TensorProto* t = g.add_initializer();
    t->set_name("w" + std::to_string(w));
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_dims(elementsPerWeight / 1000);
    t->add_dims(1000);
    if (external) {
      std::string file = "w" + std::to_string(w) + ".bin";
      std::ofstream(dir + "/" + file, std::ios::binary) << bytes;
      t->set_data_location(onnx::TensorProto::EXTERNAL);
      auto* e = t->add_external_data();
      e->set_key("location");
      e->set_value(file);
    } else {
      t->set_raw_data(bytes);
    }
  }
  onnx::TensorProto* two = g.add_initializer();
  two->set_name("two");
  two->set_data_type(onnx::TensorProto::FLOAT);
  two->add_float_data(2);
  onnx::NodeProto* n = g.add_node();
  n->set_op_type("Mul");
  n->add_input("x");
  n->add_input("two");
  n->add_output("y");
  std::ofstream(dir + (external ? "/external.onnx" : "/inline.onnx"), std::ios::binary)
      << model.SerializeAsString();
}

// x followed by `length` scalar operators, multiplying and adding in turn.
std::string chainModel(int length)
{
  onnx::ModelProto model;
  onnx::GraphProto& g = *model.mutable_graph();
  addInput(g);
  onnx::TensorProto* c = g.add_initializer();
  c->set_name("c");
  c->set_data_type(onnx::TensorProto::FLOAT);
  c->add_float_data(1.0001f);
  std::string prev = "x";
  for (int i = 0; i < length; ++i) {
    onnx::NodeProto* n = g.add_node();
    n->set_op_type(i % 2 == 0 ? "Mul" : "Add");
    n->add_input(prev);
    n->add_input("c");
    prev = "v" + std::to_string(i);
    n->add_output(prev);
  }
  return model.SerializeAsString();
}

void importFile(const std::string& path)
{
  TensorCircuit circuit;
  NeuralNetOnnxParser(path, false, circuit, false, VERBOSITY_NONE);
}

void importBytes(const std::string& bytes)
{
  TensorCircuit circuit;
  std::istringstream in(bytes);
  NeuralNetOnnxParser(in, false, circuit, false, VERBOSITY_NONE);
}

std::string readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The peak resident memory of one import in a child process of its own, in MB.
double childPeakMb(const std::string& path)
{
  pid_t pid = fork();
  if (pid == 0) {
    importFile(path);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

} // namespace

int main()
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const double mb = static_cast<double>(numWeights * elementsPerWeight * 4) / 1e6;
  writeWeightsModel(dir, false);
  writeWeightsModel(dir, true);
  // Measured before this process holds anything large, so the children start small.
  for (const char* kind : {"inline", "external"}) {
    double peak = childPeakMb(dir + "/" + kind + ".onnx");
    std::printf("peak memory of an import, %s raw data: %.0f MB for %.0f MB of floats: ratio "
                "%.2f (limit 3)\n",
                kind, peak, mb, peak / mb);
    std::fflush(stdout);
  }
  for (const char* kind : {"inline", "external"}) {
    const std::string model = dir + "/" + kind + ".onnx";
    bench::printAlternatingComparison(
        std::string("import of 100 MB of FLOAT initializers, ") + kind + ":", "ours",
        [&] { importFile(model); }, "read the bytes",
        [&] {
          readAll(model);
          if (std::string(kind) == "external")
            for (int w = 0; w < numWeights; ++w)
              readAll(dir + "/w" + std::to_string(w) + ".bin");
        },
        5);
    std::fflush(stdout);
  }
  const std::string longChain = chainModel(10000);
  const std::string shortChain = chainModel(1000);
  bench::printAlternatingComparison("folding a chain of scalar operators:", "10000",
                                    [&] { importBytes(longChain); }, "1000",
                                    [&] { importBytes(shortChain); }, 11);
  std::fflush(stdout);
  FileUtils::removeDir(dir);
  return 0;
}
