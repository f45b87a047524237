#pragma once

#include <memory>

namespace norvanta {

class AnalysisData;
class AnalysisMetadata;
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

  /// Adds one encrypted chunk of the data set, one that the metadata lists and that
  /// was not added before.
  virtual void addData(const AnalysisData& chunk) = 0;

  /// Gives the merged metadata of all chunks that will be added; accepted once.
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

} // namespace norvanta
