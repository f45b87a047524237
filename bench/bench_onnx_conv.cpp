// Imported ONNX networks: plain prediction of the ONNX test model test_operator_conv
// (input [20,16,50,40], 13 filters 3x3) through the imported network beside the same
// convolution as one DoubleTensor::calcConvolution call (target: ratio at most 1.2) and
// beside onnxruntime on the same model raised to a current opset
// (bench_onnx_conv_onnxruntime.py, target at most 1.5); and the import of a synthetic
// residual graph of 500 nodes beside parsing its protobuf alone (target at most 3).
//
// Usage: bench_onnx_conv [RUNS] [SIZE_DIVISOR]; a divisor above 1 shrinks the batch of
// the convolution for a quick run.

#include "BenchUtils.h"

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/math/Padding2d.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace norvanta;

namespace {

// Times two things in turn. The convolution part reads one model file twice, once as raw protobuf
// to pull out the filters for a direct call and once through the importer, then feeds the same
// image to both sides and compares medians. The import part builds its graph in memory and needs
// no data on disk. Work done before a timed lambda, such as loading, permuting and serialising,
// stays out of the figures.
const std::string convModel = "pytorch-operator/test_operator_conv/model.onnx";

// Looks the tensor up by name with a linear scan and widens its floats to double, keeping the ONNX
// dimension order. A name that is absent throws instead of giving an empty tensor.
DoubleTensor initializer(const onnx::ModelProto& model, const std::string& name)
{
  for (const onnx::TensorProto& t : model.graph().initializer())
    if (t.name() == name) {
      std::vector<int> shape(t.dims().begin(), t.dims().end());
      std::vector<double> values;
      // ONNX stores float data either as packed bytes in raw_data or as a repeated field, so both
      // forms are handled. Raw data takes 4 bytes per element: 2304 bytes give 576 values. The
      // memcpy avoids reading a float through a pointer that may be misaligned.
      if (!t.raw_data().empty()) {
        values.resize(t.raw_data().size() / 4);
        for (size_t i = 0; i < values.size(); ++i) {
          float v;
          std::memcpy(&v, t.raw_data().data() + 4 * i, 4);
          values[i] = v;
        }
      } else {
        values.assign(t.float_data().begin(), t.float_data().end());
      }
      DoubleTensor res;
      res.init(shape, values, false);
      return res;
    }
  throw std::runtime_error("no initializer " + name);
}

void benchConvolution(const std::string& dir, int runs, int divisor)
{
  const std::string path = dir + "/" + convModel;
  onnx::ModelProto model;
  {
    std::ifstream in(path, std::ios::binary);
    // An unreadable model ends only this part; main still goes on to the import benchmark.
    if (!model.ParseFromIstream(&in)) {
      std::printf("cannot read %s\n", path.c_str());
      return;
    }
  }
  // The second input of an ONNX Conv node names its filters, so node 0 has to be the convolution.
  const onnx::NodeProto& conv = model.graph().node(0);
  DoubleTensor filters = initializer(model, conv.input(1));
  filters.reorderDims({2, 3, 1, 0});

  NeuralNetPlain net;
  net.initFromFiles(PlainModelHyperParams(), {path});
  // Integer division with a floor of one: a divisor of 8 gives a batch of 2, and 40 gives 0,
  // raised to 1.
  const int batch = std::max(1, 20 / divisor);
  DoubleTensor image({batch, 16, 50, 40});
  std::vector<double> values(static_cast<size_t>(image.size()));
  // A repeatable pattern from -0.5 to about 0.49 that starts over after 101 elements, so every run
  // sees the same input.
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>(i % 101) / 101.0 - 0.5;
  image.init(values, false);
  auto input = std::make_shared<const DoubleTensor>(image);
  // The reference starts from the image already in the convolution's own layout.
  DoubleTensor arranged = image;
  // The same permutation as for the filters, so the channel axis, second in both ONNX layouts,
  // lands in the same place in both tensors.
  arranged.reorderDims({2, 3, 1, 0});

  auto ours = [&] { net.predict({input}); };
  auto reference = [&] {
    DoubleTensor out;
    arranged.calcConvolution(out, filters, std::nullopt, 1, 1, Padding2d(0, 0, 0, 0));
  };
  bench::NumpyPeer ort("bench_onnx_conv_onnxruntime.py",
                       "'" + path + "' " + std::to_string(batch));
  // The order here fixes the indices of the medians below: 0 the imported network, 1 the direct
  // call, 2 onnxruntime, which exists only when the peer is available.
  std::vector<std::function<double()>> sides = {[&] { return bench::secondsOfOneCall(ours); },
                                                [&] { return bench::secondsOfOneCall(reference); }};
  if (ort.available())
    sides.push_back([&] { return ort.sample(); });
  const std::vector<double> m = bench::alternatingMedians(sides, runs);
  std::printf("conv [%d,16,50,40] x 13 filters 3x3: imported network %10.1f us   "
              "calcConvolution %10.1f us   ratio %.3f (target 1.2)\n",
              batch, m[0] * 1e6, m[1] * 1e6, m[0] / m[1]);
  if (m.size() > 2)
    std::printf("conv [%d,16,50,40]: imported network %10.1f us   onnxruntime %10.1f us   "
                "ratio %.3f (target 1.5)\n",
                batch, m[0] * 1e6, m[2] * 1e6, m[0] / m[2]);
  else
    std::printf("onnxruntime unavailable (see bench_onnx_conv_onnxruntime.py)\n");
}

void addWeight(onnx::GraphProto& g, const std::string& name, const std::vector<int64_t>& dims)
{
  onnx::TensorProto* t = g.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  int64_t count = 1;
  for (int64_t d : dims) {
    t->add_dims(d);
    count *= d;
  }
  // The buffer is sized from the product of the dimensions: {8, 8, 3, 3} gives 576 elements and
  // 2304 bytes.
  std::string bytes(static_cast<size_t>(count) * 4, '\0');
  for (int64_t i = 0; i < count; ++i) {
    float v = static_cast<float>(i % 7) * 0.01f;
    std::memcpy(&bytes[static_cast<size_t>(i) * 4], &v, 4);
  }
  t->set_raw_data(bytes);
}

// numNodes nodes in pairs: a padded 3x3 convolution and the residual sum with its input.
std::string residualModel(int numNodes)
{
  onnx::ModelProto model;
  onnx::GraphProto& g = *model.mutable_graph();
  auto* in = g.add_input();
  in->set_name("x");
  auto* shape = in->mutable_type()->mutable_tensor_type()->mutable_shape();
  for (int d : {1, 8, 8, 8})
    shape->add_dim()->set_dim_value(d);
  std::string prev = "x";
  // One pair per step, so 500 nodes make 250 pairs; an odd count would lose its last node.
  for (int i = 0; i < numNodes / 2; ++i) {
    const std::string w = "w" + std::to_string(i);
    const std::string b = "b" + std::to_string(i);
    addWeight(g, w, {8, 8, 3, 3});
    addWeight(g, b, {8});
    onnx::NodeProto* conv = g.add_node();
    conv->set_op_type("Conv");
    conv->set_name("conv" + std::to_string(i));
    conv->add_input(prev);
    conv->add_input(w);
    conv->add_input(b);
    conv->add_output("c" + std::to_string(i));
    // Padding of 1 on each side keeps the 8x8 extent under a 3x3 kernel (8 + 2 - 3 + 1 = 8), and 8
    // filters keep the channels, so the sum gets two operands of equal shape.
    for (const auto& [name, values] :
         std::vector<std::pair<std::string, std::vector<int64_t>>>{{"kernel_shape", {3, 3}},
                                                                    {"pads", {1, 1, 1, 1}}}) {
      onnx::AttributeProto* a = conv->add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::INTS);
      for (int64_t v : values)
        a->add_ints(v);
    }
    onnx::NodeProto* add = g.add_node();
    add->set_op_type("Add");
    add->set_name("add" + std::to_string(i));
    add->add_input("c" + std::to_string(i));
    add->add_input(prev);
    // Renamed only after the sum has taken the old value as its input. For i = 0, conv0 turns x
    // into c0, add0 writes c0 + x to r0, and conv1 then reads r0.
    prev = "r" + std::to_string(i);
    add->add_output(prev);
  }
  return model.SerializeAsString();
}

void benchImport(int runs)
{
  const std::string bytes = residualModel(500);
  auto import = [&] {
    // The circuit and stream are new in each run, so no nodes pile up and the stream starts
    // unread. Copying the bytes into the stream therefore counts towards the import time.
    TensorCircuit circuit;
    std::istringstream in(bytes);
    // Constructing the temporary does the whole import.
    NeuralNetOnnxParser(in, false, circuit, false, VERBOSITY_NONE);
  };
  auto parse = [&] {
    onnx::ModelProto model;
    model.ParseFromString(bytes);
  };
  bench::printAlternatingComparison("import of a 500-node residual graph (target 3):", "import",
                                    import, "protobuf parse", parse, runs);
}

} // namespace

int main(int argc, char** argv)
{
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  const int divisor = argc > 2 ? std::atoi(argv[2]) : 1;
#ifdef NORVANTA_ONNX_TESTDATA_DIR
  benchConvolution(NORVANTA_ONNX_TESTDATA_DIR, runs, divisor);
#else
  std::printf("the ONNX test data (libonnx-testdata) is not installed: no convolution run\n");
#endif
  // Runs in both build variants, since its model is generated.
  benchImport(runs);
  return 0;
}
