// Cutting a data set into batches and joining them back, beside one copy of its bytes
// (the least any cut or join must do). Target: within 3x of the copy.

#include "BenchUtils.h"

#include "norvanta/ai/BatchUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace norvanta;

int main()
{
  const int rows = 60000;
  const int cols = 784;
  const int batchSize = 256;
  auto data = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      data->at(i, j) = i * 0.001 + j;
  const BatchUtils::Inputs inputs = {data};
  std::vector<double> copy(static_cast<size_t>(data->size()));
  auto copyBytes = [&] { std::memcpy(copy.data(), data->data(), copy.size() * sizeof(double)); };

  std::vector<BatchUtils::Inputs> batches;
  bench::printAlternatingComparison(
      "extractBatches [60000,784] by 256:", "ours", [&] { batches = BatchUtils::extractBatches(inputs, 0, batchSize); },
      "memcpy", copyBytes, 5);
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "joinBatches of 235 batches:       ", "ours", [&] { BatchUtils::joinBatches(batches, 0); }, "memcpy",
      copyBytes, 5);
  std::fflush(stdout);
  return 0;
}
