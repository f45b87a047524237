#pragma once

#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/StatisticApi.h"
#include "norvanta/ai/statistic/StatisticOutput.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;

/// Base of the statistic kinds: enforces the order of the protocol (metadata once,
/// then data chunks), keeps the metadata, and takes each chunk that the metadata lists
/// once, by its identity. Each kind calls the base versions of setMetadata and of
/// addData of a tensor first, and countRows last.
class Statistic : public StatisticApi
{
public:
  explicit Statistic(const HeContext& he);
  ~Statistic() override;

  /// Stores a copy of metadata when none (no column names) is stored yet.
  /// @throws std::runtime_error "Statistic::setMetadata() may only be called once."
  ///         when metadata with column names was stored before; std::invalid_argument
  ///         for metadata of another context, or as verifyContextDepth. Nothing changes
  ///         then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// Checks the chunk (verifyChunk), then has the kind take its rows (addData of its
  /// tensor); nothing changes when it throws.
  /// @throws the errors of verifyChunk, and those of the kind.
  void addData(const AnalysisData& chunk) override;

  /// The checks of addData that need no computation, without any change; returns the
  /// chunk's place among the metadata's chunks. In order:
  /// @throws std::runtime_error "Statistic::setMetadata() must be called before
  ///         Statistic::addData()." without metadata; std::invalid_argument for a chunk
  ///         of another context, as AnalysisData::getChunk for an object that holds no
  ///         chunk, and naming the chunk when its columns are not the metadata's (in
  ///         order), when the metadata does not list it, or when it was added before;
  ///         the errors of verifyData; std::invalid_argument naming the chunk when its
  ///         data holds other rows than the metadata lists it with.
  int verifyChunk(const AnalysisData& chunk) const;

  /// The checks of setMetadata, without any change: the calculator runs them on all
  /// its statistics before any of them changes.
  virtual void verifyMetadata(const AnalysisMetadata& metadata) const;

  /// The checks of the data of a chunk that need no computation, without any change.
  /// @throws std::runtime_error without metadata, as verifyChunk; std::invalid_argument
  ///         for data of another context, "Can't add data to statistic: 2D data is
  ///         expected" and "Can't add data to statistic: the tile size of the second
  ///         dimension is expcted to be 1", and for data with fewer columns than the
  ///         metadata (the shape is printed to the error stream first);
  ///         std::invalid_argument naming both when the data's chain index is below the
  ///         depth the statistic needs (unless the context bootstraps automatically).
  virtual void verifyData(const CTileTensor& data) const;

  /// Reads the statistic's own configuration; the base ignores it.
  virtual void init(const nlohmann::json& config);

  /// The statistic's name in the calculator's configuration ("histogram").
  virtual std::string getTypeName() const = 0;

  /// The multiplicative depth that the statistic spends on a chunk of data, as
  /// configured: the least chain index that the data (and the metadata) must be at, and
  /// so the least top chain index of a context that does not bootstrap by itself.
  /// `columns` are the metadata's columns; empty when they are not known yet, giving the
  /// least depth over any columns.
  virtual int getRequiredDepth(const std::vector<std::string>& columns) const = 0;

  /// Refuses a context shallower than getRequiredDepth(columns), before any work.
  /// @throws std::invalid_argument naming the statistic, its depth and the context's top
  ///         chain index, unless the context bootstraps automatically.
  void verifyContextDepth(const std::vector<std::string>& columns) const;

  const AnalysisMetadata& getMetadata() const { return metadata; }
  const HeContext& getHeContext() const { return he; }

  /// The rows of the chunks added so far: at most the metadata's row count.
  int64_t getRowsAdded() const { return rowsAdded; }

  /// The rows added against the metadata's, and the chunks it lists that were not added
  /// (named as AnalysisMetadata::describeChunk, at most MAX_NAMED_CHUNKS of them).
  RowCounts rowCounts() const;
  static constexpr int MAX_NAMED_CHUNKS = 5;

protected:
  /// Takes in the rows of a chunk that verifyChunk accepted; the base checks the data
  /// only (verifyData). Each kind accumulates them and calls countRows last; nothing
  /// changes when it throws.
  virtual void addData(const CTileTensor& data);

  /// Counts the rows of the chunk that the kind has taken in, and the chunk as added;
  /// each kind calls it last in addData, once nothing can fail any more.
  void countRows(const CTileTensor& data);

  AnalysisMetadata metadata;
  const HeContext& he;
  int64_t rowsAdded = 0;

private:
  /// Which of the metadata's chunks were added, by place.
  std::vector<bool> chunksAdded;
  /// The place of the chunk whose rows the kind is taking in; -1 between chunks.
  int chunkBeingAdded = -1;
};

} // namespace norvanta
