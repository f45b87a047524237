// Fuzz target of the tensor circuit's loaders: the whole circuit with its configuration,
// node records and connections, the circuit configuration alone, and the network
// configuration. The circuit loads on a simulator context with a fixed id (see
// FuzzState.h), so that node weights stored as tile tensors replay in a new process.
//
// Selector byte: 0 the circuit, 1 the circuit configuration, 2 the network configuration.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/tc/TensorCircuit.h"
#include "norvanta/hebase/HeContext.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 3;

const HeContext& context()
{
  static std::shared_ptr<HeContext> he =
      fixedIdSimulator(HeConfigRequirement::insecure(16, 6, 40, 10), 7654330);
  return *he;
}

std::string savedCircuit()
{
  TensorCircuit tc;
  auto in = tc.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 3, 4}, 0)});
  in->setName("input");
  auto out = tc.addNode(OUTPUT_NODE, {in});
  out->addTag("tag");
  // The vector order then differs from the topological order.
  tc.addPreprocessingNode(*out, 0, SCALE_NODE);
  tc.addPostprocessingNode(*in, MOVE_DEVICE_NODE);
  // Kinds with records of their own: products, approximations, rotary encoding.
  auto product = tc.addNode(MATMUL_UNARY_NODE, {in});
  auto approx = tc.addNode(POLY_APPROX_NODE, {product});
  tc.addNode(ROTARY_ENCODING_NODE, {approx});
  tc.addNode(MATMUL_BINARY_NODE, {in, approx});
  tc.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PACKING});
  tc.getConfig().mode = "regular_3D";
  tc.getConfig().reservedOptionalInt = 7;
  std::ostringstream s;
  tc.save(s);
  return s.str();
}

std::vector<std::string> seeds()
{
  std::vector<std::string> out;
  out.push_back(withSelector(0, savedCircuit()));
  TensorCircuitConfig config;
  config.reservedOptionalFlag = true;
  std::ostringstream c;
  config.save(c);
  out.push_back(withSelector(1, c.str()));
  NeuralNetConfig nn;
  nn.setNormalizePolyActivation(true);
  nn.setPolyActivationEvalType(MIN_DEPTH);
  std::ostringstream n;
  nn.save(n);
  out.push_back(withSelector(2, n.str()));
  return out;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  std::istringstream in(input.substr(1));
  switch (selector) {
  case 0: {
    TensorCircuit tc;
    tc.setHeContext(context());
    tc.load(in);
    // A loaded circuit is whole: its order covers every node and it saves again.
    tc.assertIntegrity();
    tc.getTopologicalOrder();
    std::ostringstream again;
    tc.save(again);
    return true;
  }
  case 1: {
    TensorCircuitConfig config;
    config.load(in);
    return true;
  }
  default: {
    NeuralNetConfig config;
    config.load(in);
    return true;
  }
  }
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
