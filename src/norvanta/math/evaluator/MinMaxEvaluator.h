#pragma once

#include "norvanta/hebase/CTile.h"
#include "norvanta/base/Verbosity.h"
#include "norvanta/math/evaluator/SignOptimizer.h"

#include <vector>

namespace norvanta {

class HeContext;
class FunctionEvaluator;
class CTileTensor;
class PTileTensor;
class TTShape;

/// Maxima, minima and one-hot indicators of encrypted values by the sign
/// approximation: with s = sign(a - b), max = (a + b + (a - b) s) / 2 and the
/// indicator (s + 1) / 2 is about 1 where a > b, 0 where a < b, 0.5 on a tie.
/// Evaluations are const and keep their temporaries local.
class MinMaxEvaluator
{
public:
  static constexpr double MAX_DIFF_UPPER_BOUND = 1000000000000.0;

  /// The result of one comparison, or a known constant 1 or 0 whose products cost nothing.
  class Indicator
  {
  public:
    /// The constant one.
    explicit Indicator(const HeContext& he);

    /// Fails the assertion "numSetFlags == 1" unless exactly one of: constant
    /// one, constant zero, a non-empty tile.
    void validate() const;
    /// 1 - this.
    void negate();
    /// this * other.
    void multiply(const Indicator& other);
    /// this * (1 - other).
    void multiplyNeg(const Indicator& other);

    const HeContext& he;
    CTile tile;
    bool isOne = true;
    bool isZero = false;
  };

  /// gRep 4, fRep 1; the shared sign accuracy table is made available.
  MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity);

  /// Replaces both counts; negative values are refused at use.
  void setSignParameters(int gRep, int fRep);
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
  const SignOptimizer& getSignOptimizer() const { return signOptimizer; }

  /// res = max(a, b) (2 max with delayMulByHalf, one chain index less);
  /// indicator about 1 where a > b.
  /// @throws std::invalid_argument "Invalid gRep" / "Invalid fRep" for negative
  ///         counts, for maxAbsDiff not finite and positive, or for tiles of
  ///         another context; nothing is written then.
  void max(CTile& res, CTile& indicator, const CTile& a, const CTile& b, double maxAbsDiff,
           bool delayMulByHalf) const;
  /// res = min(a, b); indicator about 1 where a < b. Throws as max.
  void min(CTile& res, CTile& indicator, const CTile& a, const CTile& b, double maxAbsDiff,
           bool delayMulByHalf) const;
  /// As above, into the indicator's tile; the indicator then holds a ciphertext.
  void min(CTile& res, Indicator& indicator, const CTile& a, const CTile& b, double maxAbsDiff,
           bool delayMulByHalf) const;
  /// The slot-wise minimum of cs and one indicator tile per element of cs.
  /// @throws std::invalid_argument for an empty list, or as max.
  void min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs,
           double maxAbsDiff) const;
  /// In place on c: the maximum over slots startRot apart inside aligned blocks
  /// of endRot slots, and the matching one-hot indicators.
  /// @throws assert_error unless both are powers of 2;
  ///         std::invalid_argument for endRot above the slot count.
  void tournamentMax(CTile& c, CTile& indicators, int startRot, int endRot,
                     double maxAbsDiff) const;

  /// c becomes the one-hot indicator of its largest slot (about 0.5 at each of two
  /// equal largest slots), by the in-tile tournament; maxDiff bounds the difference
  /// of any two slots.
  /// @throws std::invalid_argument when maxDiff is not finite and positive.
  void tournamentArgmax(CTile& c, double maxDiff) const;
  /// c (slots in [0, maxVal]) becomes the 0/1 indicator of the slots above a
  /// threshold found by bisection in iterations + 1 counting steps, to a resolution
  /// of 0.5^(iterations + 1) of maxVal.
  /// @throws std::invalid_argument for negative iterations or maxVal not finite and
  ///         positive, before c changes.
  void approxArgmax(CTile& c, int iterations, double maxVal) const;
  /// c becomes its slots mapped to [0, 1/M] (inputs in [-scale/2, scale/2]),
  /// normalised by their sum and squared, iterations times.
  /// @throws std::invalid_argument when scale is not finite and positive.
  void argmax(CTile& c, int inverseIterations, int iterations, double scale) const;

  /// power stages of the in-tile tournament along dim in every used tile of src
  /// (values scaled so that any two differ by at most 1); res, created by the
  /// caller with src's shape, receives the indicators. power 0 runs no stage.
  void tournamentOverDim(CTileTensor& src, CTileTensor& res, int dim, int power) const;
  /// Replaces dimension dim of shape by consecutive dimensions of the given
  /// original and tile sizes, the first the slowest, so every element keeps its slot.
  /// @throws assert_error "splitOrigSizes.size() == splitTileSizes.size()", and
  ///         with check "tileSizesProd == oldTileSize", "origSizesProd == oldOrigSize".
  static void splitDimension(TTShape& shape, int dim, const std::vector<int>& splitOrigSizes,
                             const std::vector<int>& splitTileSizes, bool check);

  /// The checks of the hierarchical argmax: basic tiling without special
  /// properties in every dimension, dim of external size 1, maxDiff in (0, 10^12).
  /// @throws std::invalid_argument.
  void validateHierarchicalArgmax(const TTShape& shape, int dim, double maxDiff) const;
  /// @throws std::invalid_argument for eps outside (0, 1) or dim of external size above 1.
  void postProcessArgmaxIndicatorsValidateInput(const CTileTensor& indicators, int dim,
                                                double eps) const;
  /// Snaps the indicators to 0 or 1 (set above eps / 2) and keeps only the first
  /// set position along dim. @throws as postProcessArgmaxIndicatorsValidateInput.
  void postProcessArgmaxIndicators(CTileTensor& indicators, int dim, double eps) const;
  /// Inclusive prefix sums along dim (external size 1), in ceil(log2 n) steps.
  /// @throws std::invalid_argument for dim of external size above 1.
  void sumPrefixesOverDim(CTileTensor& ctt, int dim) const;
  /// Zeroes the elements whose index along dim is below i.
  /// @throws assert_error "extSize == 1".
  void zeroFirstISlotsOverDim(CTileTensor& ctt, int i, int dim) const;

  /// ctt becomes the maximum along dim (original size 1, fully duplicated) and
  /// indicators, in ctt's former layout, about 1 at the maximal element and 0
  /// elsewhere: a tree of tile maxima over the tiles along dim, then the in-tile
  /// tournament. maxAbsDiff bounds the difference of two elements, lowerBound
  /// every element; unused slots of dim are filled with lowerBound - 1.
  /// @throws std::invalid_argument "Dimension <d> does not exist in this tile tensor",
  ///         or for unused slots holding unknown values, before ctt changes.
  void maxOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim, double maxAbsDiff,
                  double lowerBound) const;
  /// For a fully duplicated dim: indicators = encrypted ones; ctt unchanged.
  void maxOverDuplicatedDim(CTileTensor& ctt, CTileTensor& indicators, int dim) const;
  /// Reduces the tiles along dim to one; indicators (unpacked) receives per input
  /// tile which tile held each slot's maximum.
  void maxTilesOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                       double maxAbsDiff) const;
  /// The maximum along dim inside each tile (external size 1); multiplies its
  /// indicators into indicators.
  /// @throws std::invalid_argument for dim spread over several tiles.
  void maxInTilesOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                         double maxAbsDiff) const;
  /// res = the slot-wise maximum of the listed tiles of ctt; their indicators go to
  /// the same flat positions of indicators.
  void maxOnListOfTiles(CTile& res, CTileTensor& indicators, const CTileTensor& ctt,
                        const std::vector<int>& tiles, double maxAbsDiff) const;
  /// One stage of the tree over count positions.
  void maxTreeRound(std::vector<CTile>& maxes, std::vector<CTile>& comparisons,
                    const CTileTensor& ctt, const std::vector<int>& tiles, int count,
                    double maxAbsDiff) const;
  /// The tree's comparisons as one indicator tile per listed tile.
  void computeMaxIndicators(CTileTensor& indicators, const std::vector<int>& tiles,
                            const std::vector<CTile>& comparisons) const;

  /// Checks a league layout: three consecutive dimensions, the first fully
  /// duplicated, the second full, all fitting in one tile.
  /// @throws std::invalid_argument.
  void validateLeague(const TTShape& shape, int duplicatedDim, int nonDuplicatedDim,
                      int leaguesDim) const;
  /// A plaintext of value on the diagonal of dims dim1 and dim2 (count positions)
  /// and 0 elsewhere, duplicated over the other dimensions.
  PTileTensor packDiagonalMatrixForLeague(const TTShape& shape, int dim1, int dim2, int count,
                                          double value, int chainIndex) const;
  /// Declares both dimensions full: original size = tile size, one duplication.
  void adjustTransposeResShape(CTileTensor& ctt, int duplicatedDim, int nonDuplicatedDim) const;
  /// Regroups the league winners into the next leagues by a change of metadata only.
  /// @throws assert_error "nonDuplicatedDim == (duplicatedDim + 1)",
  ///         "leaguesDim == (nonDuplicatedDim + 1)".
  void reshapeForNextLeague(CTileTensor& ctt, const TTShape& shape, int duplicatedDim,
                            int nonDuplicatedDim, int leaguesDim, int numCandidates) const;

  /// A tensor holding candidate i at every position (i, j) of the two league dimensions.
  CTileTensor transposeLeagueMatrices(CTileTensor& src, int duplicatedDim, int nonDuplicatedDim,
                                      int count) const;
  /// One league stage: indicators of the league winners; ctt holds the winners,
  /// regrouped for the next stage, and numCandidates is divided by the league size.
  /// @throws std::invalid_argument for an invalid league layout.
  void leagueRound(CTileTensor& indicators, CTileTensor& ctt, int& numCandidates,
                   int duplicatedDim, int nonDuplicatedDim, int leaguesDim) const;

  /// dim (tile size 8) holds, in every group of 8 positions, four pair winners each
  /// twice: indicators receives about 1 at both positions of the largest pair, and every
  /// position of ctt the group's maximum (dim is then split into 4 and 2 positions).
  void leagueOn4Vals(CTileTensor& indicators, CTileTensor& ctt, int dim) const;
  /// A pair tournament and a league of four inside groups of 8 along dim (no unused
  /// slots): indicators receives the two indicator tensors, numCandidates is divided by
  /// 8 and ctt is laid out for the next league stage.
  /// @throws std::invalid_argument "reduceCandidatesBy8() requires the tile size and the
  ///         original size of \"dim\" to be equal. " (ctt unchanged).
  void reduceCandidatesBy8(std::vector<CTileTensor>& indicators, CTileTensor& ctt,
                           int& numCandidates, int dim) const;
  /// ctt becomes the maximum along dim (original size 1, fully duplicated) and
  /// indicators the one-hot indicators of its position: a pair tournament for up to 4
  /// candidates, otherwise league stages, after a reduction by 8 when the candidates
  /// fill the tile. maxDiff bounds the difference of two candidates; the positions
  /// that round the candidates up to a power of 2 take fillValue.
  /// @throws std::invalid_argument as validateHierarchicalArgmax, before ctt changes.
  void hierarchicalArgmaxOverDim(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                 double maxDiff, double fillValue) const;
  /// Validation, the fill of the padding positions, scaling by 1 / maxDiff and the
  /// candidate count rounded up to a power of 2.
  void hierarchicalArgmaxOverDimProlouge(CTileTensor& ctt, int dim, double& maxDiff,
                                         double fillValue) const;
  /// Restores shape with dim fully duplicated, scales back by maxDiff and declares the
  /// unused slots unknown.
  void hierarchicalArgmaxOverDimEpilouge(CTileTensor& ctt, CTileTensor& indicators, int dim,
                                         const TTShape& shape, double maxDiff) const;

private:
  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;
  int gRep = 4;
  int fRep = 1;
  SignOptimizer signOptimizer;

  void checkArgs(const CTile& a, const CTile& b, double maxAbsDiff, const char* op) const;
  // s = sign(a - b) and d = (a - b) s.
  void signAndAbsDiff(CTile& s, CTile& d, const CTile& a, const CTile& b,
                      double maxAbsDiff) const;
};

} // namespace norvanta
