#pragma once

#include <memory>

namespace norvanta {

class AnalysisMetadata;
class CTileTensor;
class StatisticOutput;

/// Anything that computes statistics over encrypted data: it is given the merged
/// metadata of all chunks once, then every encrypted chunk, and computes an
/// encrypted output for the holder of the secret key.
class StatisticApi
{
public:
  virtual ~StatisticApi() = default;

  /// The output; the same shared object at every call.
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;

  /// Adds one chunk of encrypted data [rows, columns] (tile sizes [slots, 1]).
  virtual void addData(const CTileTensor& data) = 0;

  /// Gives the merged metadata of all chunks that will be added; accepted once.
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

} // namespace norvanta
