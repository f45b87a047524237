#pragma once

// The small networks of data/make_square_activation_nets.py: a square activation
// (Mul(a, a)) after each kind of layer, exported to ONNX, with onnxruntime's outputs
// for 32 digit-like inputs.

#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/math/DoubleTensor.h"

#include "base/CsvRows.h"

#include <ostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::testutil {

struct SquareActivationNet
{
  std::string name;
  // One input's shape, without the batch.
  std::vector<int> inputShape;
};

inline const std::vector<SquareActivationNet> squareActivationNets = {
    {"square_after_conv", {1, 8, 8}},
    {"square_after_batch_norm", {1, 8, 8}},
    {"square_after_average_pool", {1, 8, 8}},
    {"square_after_gemm", {64}},
    {"square_after_matmul_add", {64}},
};

inline void PrintTo(const SquareActivationNet& net, std::ostream* os)
{
  *os << net.name;
}

inline std::string squareActivationPath(const std::string& file)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/nn/data/" + file;
}

// The first n rows of file as a tensor of shape [n] + shape.
inline std::shared_ptr<DoubleTensor> firstRows(const std::string& file, int n,
                                               const std::vector<int>& shape)
{
  const std::vector<std::vector<double>> rows = readCsvRows(squareActivationPath(file));
  std::vector<int> full{n};
  full.insert(full.end(), shape.begin(), shape.end());
  std::vector<double> vals;
  for (int i = 0; i < n; ++i)
    vals.insert(vals.end(), rows.at(i).begin(), rows.at(i).end());
  auto t = std::make_shared<DoubleTensor>(full);
  t->init(vals, false);
  return t;
}

inline std::shared_ptr<DoubleTensor> squareActivationInputs(const SquareActivationNet& net, int n)
{
  return firstRows("square_activation_x.csv", n, net.inputShape);
}

inline std::shared_ptr<DoubleTensor> squareActivationExpected(const SquareActivationNet& net, int n)
{
  return firstRows(net.name + "_expected.csv", n, {3});
}

inline std::shared_ptr<NeuralNetPlain> squareActivationPlain(const SquareActivationNet& net)
{
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromFiles(PlainModelHyperParams(), {squareActivationPath(net.name + ".onnx")});
  return plain;
}

} // namespace norvanta::testutil
