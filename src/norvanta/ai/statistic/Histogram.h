#pragma once

#include "norvanta/ai/statistic/HistogramOutput.h"
#include "norvanta/ai/statistic/Statistic.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class CTileTensor;
class DoubleTensor;
class TTShape;

/// Counts, under encryption, how many values of every column fall into each of
/// numBins equal-width bins [lower edge, upper edge), the last one closed at the top.
/// Membership in bin j is the sign approximation against edge j minus the one against
/// edge j + 1, so a value's memberships add up to one. The edges come from plain bounds of the
/// configuration or, for a single chunk, from the metadata's encrypted limits.
/// Configuration: "bins" (default 5), "grep" (3), "frep" (1), "lower_bounds" and
/// "upper_bounds" (column name to number).
class Histogram : public Statistic
{
public:
  /// How far, in units of a column's scaled range, each sign's midpoint is moved off
  /// its edge: far enough that a value on the edge stays clear of 0.5 after the noise
  /// of the scheme, near enough that hardly any value but those on the edge moves.
  static constexpr double EDGE_SHIFT = 1.0 / 4096;
  /// The share of a bin's width, next to each of its edges, beyond which setMetadata
  /// warns that values may be counted in the neighbouring bin.
  static constexpr double SHARP_SHARE = 0.05;

  /// How near to a bin edge, on the scale that the sign steps see (a column's limits 1
  /// apart), a value may be counted in the neighbouring bin: the sign of gRep g steps and
  /// fRep f steps is off by more than a quarter there, so that the two signs of a bin may
  /// round the value into the wrong one; EDGE_SHIFT included. At most 64 steps of each are
  /// counted (more only narrow it).
  static double signReach(int gRep, int fRep);

  explicit Histogram(const HeContext& he);
  ~Histogram() override;

  /// Reads the configuration; both bound maps are replaced at every call. Everything
  /// is checked before anything changes. Settings that are not an object are ignored
  /// (the bounds are emptied), and a column given one bound only is treated as one
  /// without bounds; both are warned of.
  /// @throws std::invalid_argument (StatisticSettings) for a key other than "bins",
  ///         "grep", "frep", "lower_bounds" and "upper_bounds" (naming it and them), "bins",
  ///         "grep" or "frep" below 1 or not an integer (a fraction, a boolean, a text),
  ///         bounds that are not an object of finite numbers, a column whose lower bound
  ///         does not lie below its upper, bounds whose bin edges this context cannot
  ///         encode or whose width is not a finite double (naming the column and the
  ///         bound), and a column with bounds whose bins the sign steps cannot separate
  ///         (signReach at least half a bin's width), naming the reach, the width and a
  ///         "grep" that separates them.
  void init(const nlohmann::json& params) override;

  /// Stores the metadata and prepares an empty histogram per column. Warns of bounds
  /// given for no column of the metadata, and of columns where values within more than
  /// SHARP_SHARE of a bin's width of an edge may be counted in the neighbouring bin.
  /// Values outside a column's bounds are counted in no bin, as long as the sign steps
  /// take them: within the bounds' widened width (ColMetadata::getScaleForHistogram) of
  /// both bounds. Where the context holds the secret key, the metadata's limits (those
  /// of its first chunk) are read to check that, and the noise of the encrypted scale of
  /// each column without bounds is counted in its reach.
  /// @throws std::invalid_argument, as init, when the sign steps cannot separate the
  ///         bins of the columns without bounds (which span their metadata's limits, so
  ///         that a bin is 1 / bins of the sign's scale) or the noise of such a column's
  ///         scale moves its values by half a bin's width; where the values of a column
  ///         with bounds lie beyond their reach, naming the column, its values, its limits,
  ///         the bounds, their reach and bounds that hold the values; NotEnoughMemory, as
  ///         StatisticMemory::verifyFits, naming the column and bin counts and both figures
  ///         when their tiles would need more memory than is available; the errors of
  ///         Statistic::setMetadata; nothing changes then.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The base checks, bins that the sign steps separate, and columns whose bin tiles fit.
  void verifyMetadata(const AnalysisMetadata& metadata) const override;

  /// Adds a chunk (Statistic::addData): checked by its identity, then taken in by
  /// addData of its data.
  using Statistic::addData;

  /// The base checks, and the bounds of every column when the metadata counts several
  /// chunks.
  void verifyData(const CTileTensor& data) const override;

  std::shared_ptr<StatisticOutput> compute() const override { return output; }

  std::string getTypeName() const override { return "histogram"; }
  /// The sign's depth (TTFunctionEvaluator::signDepth), plus for the scaling before it
  /// and the bin membership after it DEPTH_WITH_BOUNDS when every column has both
  /// bounds, DEPTH_WITHOUT_BOUNDS when the edges and the scale come encrypted from the
  /// metadata. Without columns: the least, as though every column had bounds when any
  /// bounds are configured.
  int getRequiredDepth(const std::vector<std::string>& columns) const override;
  static constexpr int DEPTH_WITH_BOUNDS = 2;
  static constexpr int DEPTH_WITHOUT_BOUNDS = 4;

  /// The edges of column i: from its bounds when it has both, else from the
  /// metadata's encrypted limits.
  /// @throws std::runtime_error as addData when the metadata counts several chunks
  ///         and the column lacks a bound.
  void getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                        const AnalysisMetadata& metadata, int column) const;

  /// Edges lower, lower + w, ..., upper with w = (upper - lower) / numBins, encrypted
  /// in the given shape.
  void getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                        const TTShape& shape, double lower, double upper) const;

  /// Edges spanning the encrypted limits, combined along dimension 1.
  void getHistogramBins(CTileTensor& lowerLimits, CTileTensor& upperLimits,
                        const CTileTensor& lowerLimit, const CTileTensor& upperLimit) const;

  /// Multiplies differences of column i by the scale of its bounds, or else by the
  /// metadata's encrypted scale.
  void multiplyByScale(CTileTensor& differences, const AnalysisMetadata& metadata,
                       int column) const;

  int getNumBins() const { return numBins; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

protected:
  /// Counts one chunk into every column's bins; nothing changes when it throws.
  /// @throws std::runtime_error "The lower and upper bounds on column <name> are not
  ///         fully provided. ..." when the metadata counts several chunks and a column
  ///         lacks a bound; the errors of Statistic::addData and of the tile tensors.
  void addData(const CTileTensor& data) override;

private:
  /// The lower and upper edges of the bins between lower and upper, [1, numBins] each.
  std::pair<DoubleTensor, DoubleTensor> edgeValues(double lower, double upper) const;
  /// The layout of the edges: one per bin along dimension 1, duplicated along the rows.
  TTShape edgeShape() const;
  /// @throws std::invalid_argument naming the column and the bound, for bounds of the
  ///         columns whose edges this context cannot encode, or whose width or scale is
  ///         not a finite number.
  void verifyBoundsEncodable(const std::vector<std::string>& columns) const;
  /// Where the context holds the secret key, reads the metadata's limits of the columns
  /// with bounds and refuses those whose values lie beyond what the sign steps take.
  /// @throws std::invalid_argument naming the column, its limits and values, the bounds
  ///         and their reach.
  void verifyValuesWithinReach(const AnalysisMetadata& metadata) const;
  /// Whether the column has both bounds.
  bool hasBounds(const std::string& name) const;
  /// The width of a bin of the column on the sign's scale, among `bins` bins.
  double binWidth(const std::string& name, int bins) const;
  /// `scaleErrors` adds to the sign's reach of a column without bounds how far its
  /// metadata's scale moves a value (scaleErrors).
  /// @throws std::invalid_argument, the message beginning with `failure`, for the first
  ///         of the columns with bounds, else for those without, whose bins the sign
  ///         steps cannot separate, or the noise of whose scale moves values by half a bin.
  void verifySeparation(const std::vector<std::string>& columns, const std::string& failure,
                        const std::map<std::string, double>& scaleErrors = {}) const;
  /// The least larger "grep" that separates bins of the given width on the sign's scale.
  std::string sharperGRep(double width) const;
  /// `scaleErrors` as verifySeparation takes them.
  void warnOfBluntBins(const std::vector<std::string>& columns,
                       const std::map<std::string, double>& scaleErrors) const;
  /// Where the context holds the secret key, how far the metadata's encrypted scale of
  /// each column without bounds moves a value's place on the sign's scale (where the
  /// column's limits lie 1 apart): the scale's relative error, which for limits far apart
  /// (a column near 1e9, widened by 5% of it) the encryption noise makes large. Empty
  /// without the key.
  std::map<std::string, double> scaleErrors(const AnalysisMetadata& metadata) const;
  /// @throws std::runtime_error when the column has no bounds and the metadata
  ///         counts several chunks.
  void verifyLimitsAvailable(const AnalysisMetadata& metadata, const std::string& name) const;
  void initializeEmptyOutput();
  /// The per-bin partial counts of one chunk, summed over its row tiles, in the
  /// layout shared by every chunk: [slot count, numBins] in tiles [slot count, 1].
  CTileTensor asCounts(const CTileTensor& summed) const;

  std::shared_ptr<HistogramOutput> output;
  int numBins = 5;
  int gRep = 3;
  int fRep = 1;
  std::map<std::string, double> lowerBounds;
  std::map<std::string, double> upperBounds;
};

} // namespace norvanta
