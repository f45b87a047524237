#pragma once

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/StatisticApi.h"

#include <nlohmann/json_fwd.hpp>

namespace norvanta {

class HeContext;

/// Base of the statistic kinds: enforces the order of the protocol (metadata once,
/// then data chunks) and keeps the metadata. Each kind calls the base versions of
/// setMetadata and addData first.
class Statistic : public StatisticApi
{
public:
  explicit Statistic(const HeContext& he);
  ~Statistic() override;

  /// Stores a copy of metadata when none (no column names) is stored yet.
  /// @throws std::runtime_error "Statistic::setMetadata() may only be called once."
  ///         when metadata with column names was stored before; std::invalid_argument
  ///         for metadata of another context. Nothing changes then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// Validates one chunk and stores nothing.
  /// @throws std::runtime_error "Statistic::setMetadata() must be called before
  ///         Statistic::addData()." without metadata; std::invalid_argument for data
  ///         of another context, "Can't add data to statistic: 2D data is expected" and
  ///         "Can't add data to statistic: the tile size of the second dimension is
  ///         expcted to be 1", and for data with fewer columns than the metadata (the
  ///         shape is printed to the error stream first).
  void addData(const CTileTensor& data) override;

  /// The checks of setMetadata, without any change: the calculator runs them on all
  /// its statistics before any of them changes.
  virtual void verifyMetadata(const AnalysisMetadata& metadata) const;

  /// The checks of addData that need no computation, without any change.
  virtual void verifyData(const CTileTensor& data) const;

  /// Reads the statistic's own configuration; the base ignores it.
  virtual void init(const nlohmann::json& config);

  const AnalysisMetadata& getMetadata() const { return metadata; }
  const HeContext& getHeContext() const { return he; }

protected:
  AnalysisMetadata metadata;
  const HeContext& he;
};

} // namespace norvanta
