/*
 * Makes small ONNX models in memory for import tests and reads tensors of ONNX test data. The
 * builder's calls append to one protobuf graph in call order; importModel then serialises the
 * model and hands the parser a stream of its bytes, so the parser works on a serialised model and
 * not on the builder's objects. Attributes are added after a node is made, through the reference
 * that node returns.
 */
#pragma once

#include "base/TestHelpers.h"
#include "norvanta/ai/nn/NeuralNetOnnxParser.h"
#include "norvanta/ai/nn/impl/OnnxProto.h"
#include "norvanta/ai/tc/TensorCircuit.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::testutil {

// Builds small ONNX models in memory, one call per graph element.
class OnnxModelBuilder
{
public:
  OnnxModelBuilder() : graph(model.mutable_graph()) {}

  // Every dim is written as a fixed value, none as a symbolic name. Returning the builder lets
  // calls be chained.
  OnnxModelBuilder& input(const std::string& name, const std::vector<int64_t>& dims)
  {
    onnx::ValueInfoProto* in = graph->add_input();
    in->set_name(name);
    auto* shape = in->mutable_type()->mutable_tensor_type()->mutable_shape();
    for (int64_t d : dims)
      shape->add_dim()->set_dim_value(d);
    return *this;
  }

  // A FLOAT initializer held in float_data; no dims makes a scalar.
  OnnxModelBuilder& weight(const std::string& name, const std::vector<int64_t>& dims,
                           const std::vector<float>& values)
  {
    onnx::TensorProto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims)
      t->add_dims(d);
    for (float v : values)
      t->add_float_data(v);
    return *this;
  }

  OnnxModelBuilder& scalar(const std::string& name, float value)
  {
    return weight(name, {}, {value});
  }

  // Returns the node, not the builder, so that setInts can add attributes to it; this ends a
  // chain. Without a name the node is called after its output: "y" gives "y_node".
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::string& output, const std::string& name = "")
  {
    onnx::NodeProto* n = graph->add_node();
    n->set_op_type(op);
    n->set_name(name.empty() ? output + "_node" : name);
    for (const std::string& in : inputs)
      n->add_input(in);
    n->add_output(output);
    return *n;
  }

  std::string bytes() const { return model.SerializeAsString(); }

  // Declared before graph, because members are initialised in this order and the constructor takes
  // graph from model.
  onnx::ModelProto model;
  // Points into model, which owns the graph.
  onnx::GraphProto* graph;
};

// Sets an INTS attribute of the node.
inline void setInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  // ONNX attributes state which value field is filled, so the type has to match the ints added
  // below.
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values)
    a->add_ints(v);
}

// One import from the builder's bytes into circuit; the importer is kept for its
// connection map.
inline std::unique_ptr<NeuralNetOnnxParser> importModel(const OnnxModelBuilder& b,
                                                        TensorCircuit& circuit,
                                                        bool fixedBatch = false,
                                                        bool randomWeights = false)
{
  std::istringstream in(b.bytes());
  return std::make_unique<NeuralNetOnnxParser>(in, fixedBatch, circuit, randomWeights,
                                               VERBOSITY_NONE);
}

// A FLOAT tensor of the ONNX test data (raw data, row-major) as a DoubleTensor.
inline DoubleTensor readFloatTensor(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  onnx::TensorProto t;
  // A file that cannot be opened ends here too, as no FLOAT tensor can be parsed from it.
  if (!t.ParseFromIstream(&in) || t.data_type() != onnx::TensorProto::FLOAT)
    throw std::runtime_error("not a FLOAT tensor: " + path);
  std::vector<int> shape(t.dims().begin(), t.dims().end());
  // A float takes 4 bytes, so 24 raw bytes give 6 values.
  std::vector<double> values(t.raw_data().size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    float v;
    // Copied bytewise because the raw string promises no alignment for float.
    std::memcpy(&v, t.raw_data().data() + 4 * i, 4);
    values[i] = v;
  }
  DoubleTensor res;
  res.init(shape, values, false);
  return res;
}


} // namespace norvanta::testutil
