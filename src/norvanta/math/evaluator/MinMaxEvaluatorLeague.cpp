/*
 * Provides the layout side of a league, in which every candidate meets every other one inside a
 * single tile. Three neighbouring dimensions carry it: one repeats the candidates, one lists them
 * and one separates the leagues running side by side. The layout is checked first, diagonal
 * plaintexts then select or offset the positions where a candidate meets itself, and after a round
 * the winners are regrouped for the next one. The two reshaping methods change metadata only, so
 * the slots must already hold what the new shape claims.
 */
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

void MinMaxEvaluator::validateLeague(const TTShape& shape, int duplicatedDim,
                                     int nonDuplicatedDim, int leaguesDim) const
{
  // The sorted copy makes this check independent of the argument order; reshapeForNextLeague is
  // stricter and asserts duplicated, non-duplicated, leagues in ascending order.
  std::vector<int> dims = {duplicatedDim, nonDuplicatedDim, leaguesDim};
  std::sort(dims.begin(), dims.end());
  if (dims[1] != dims[0] + 1 || dims[2] != dims[0] + 2)
    throw std::invalid_argument("Invalid league shape: the three league dimensions must be "
                                "continuous. The received dimensions are: (" +
                                std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + ", " +
                                std::to_string(dims[2]) + ")");
  for (int d : dims)
    shape.validateDimExists(d);
  // The copies along this dimension become the rows of the comparison matrix, so each row has to
  // hold all candidates of the league.
  if (!shape.getDim(duplicatedDim).isFullyDuplicated())
    shape.reportError("Invalid league shape: dimension " + std::to_string(duplicatedDim) +
                          " must be duplicated.",
                      duplicatedDim);
  const TTDim& nd = shape.getDim(nonDuplicatedDim);
  if (nd.getOriginalSize() != nd.getTileSize())
    shape.reportError("Invalid league shape: the original size of the league non-duplicated "
                      "dimension (dimension " +
                          std::to_string(nonDuplicatedDim) +
                          ") must be equal to the tile size of this dimension.",
                      nonDuplicatedDim);
  // The product is formed in 64 bits so that large dimensions cannot overflow int before the
  // comparison.
  const long long need = static_cast<long long>(nd.getOriginalSize()) *
                         shape.getDim(duplicatedDim).getTileSize() *
                         shape.getDim(leaguesDim).getOriginalSize();
  if (he.slotCount() < need)
    shape.reportError("Invalid league shape: the values to perform a league on (dims " +
                          std::to_string(duplicatedDim) + ", " + std::to_string(nonDuplicatedDim) +
                          ", " + std::to_string(leaguesDim) + ") do not fit in one CTile",
                      -1);
}

PTileTensor MinMaxEvaluator::packDiagonalMatrixForLeague(const TTShape& shape, int dim1, int dim2,
                                                         int count, double value,
                                                         int chainIndex) const
{
  shape.validateDimExists(dim1);
  shape.validateDimExists(dim2);
  const int order = shape.getNumDims();
  // Dimensions outside the league keep size 1 here and are declared fully duplicated below, so one
  // small matrix serves all of their positions.
  std::vector<int> sizes(order, 1);
  sizes[dim1] = shape.getDim(dim1).getTileSize();
  sizes[dim2] = count;
  DoubleTensor diag(sizes);
  diag.setVal(0);
  // Storage is column-major: the first index is the fastest.
  std::vector<int> strides(order, 1);
  for (int d = 1; d < order; ++d)
    strides[d] = strides[d - 1] * sizes[d - 1];
  // With dim1 = 0, dim2 = 1 and both sizes 4, the strides are 1 and 4 and the value lands at 0, 5,
  // 10 and 15. The smaller size limits the loop, so a non-square matrix is not overrun.
  for (int i = 0; i < std::min(count, sizes[dim1]); ++i)
    diag.at(i * strides[dim1] + i * strides[dim2]) = value;
  TTShape plainShape = shape;
  for (int d = 0; d < order; ++d) {
    TTDim& dd = plainShape.getDim(d);
    dd.setNumDuplicated(1);
    if (d == dim1 || d == dim2) {
      dd.setOriginalSize(sizes[d]);
    } else {
      dd.setOriginalSize(1);
      dd.setFullyDuplicated();
    }
  }
  PTileTensor res(he);
  TTEncoder(he).encode(res, plainShape, diag, chainIndex);
  return res;
}

// Nothing is computed on the ciphertext: the caller must have filled both dimensions beforehand,
// as transposeLeagueMatrices does by summing and, where needed, duplicating.
void MinMaxEvaluator::adjustTransposeResShape(CTileTensor& ctt, int duplicatedDim,
                                              int nonDuplicatedDim) const
{
  TTShape shape = ctt.getShape();
  for (int d : {nonDuplicatedDim, duplicatedDim}) {
    TTDim& dd = shape.getDim(d);
    dd.setNumDuplicated(1);
    dd.setOriginalSize(dd.getTileSize());
  }
  shape.validate();
  ctt.internalChangeMetadata(shape);
}

// Every winner must already be repeated over both the duplicated and the non-duplicated dimension.
// Those two then merge into the new duplicated dimension, while the old leagues dimension, along
// which the winners differ, is divided into new candidates and new leagues.
void MinMaxEvaluator::reshapeForNextLeague(CTileTensor& ctt, const TTShape& shape,
                                           int duplicatedDim, int nonDuplicatedDim,
                                           int leaguesDim, int numCandidates) const
{
  always_assert(nonDuplicatedDim == (duplicatedDim + 1));
  always_assert(leaguesDim == (nonDuplicatedDim + 1));
  const int tl = shape.getDim(leaguesDim).getTileSize();
  const int tn = shape.getDim(nonDuplicatedDim).getTileSize();
  const int td = shape.getDim(duplicatedDim).getTileSize();
  const int d = tn * td;
  const int m = std::min(numCandidates, d);
  // The product of the three tile sizes is preserved when m divides tl. For td = 4, tn = 4, tl =
  // 16 and 2 remaining candidates, d = 16, m = 2 and l = 8, and both layouts cover 256 slots.
  const int l = (d * tl) / (d * m);
  TTShape next = shape;
  // Shrinking before growing keeps every intermediate dimension valid.
  TTDim& leagues = next.getDim(leaguesDim);
  leagues.setNumDuplicated(1);
  leagues.setOriginalSize(1);
  leagues.setTileSize(l);
  leagues.setOriginalSize(l);
  TTDim& cands = next.getDim(nonDuplicatedDim);
  cands.setNumDuplicated(1);
  cands.setOriginalSize(1);
  cands.setTileSize(m);
  cands.setOriginalSize(m);
  TTDim& dup = next.getDim(duplicatedDim);
  dup.setNumDuplicated(1);
  dup.setOriginalSize(1);
  // The original size is 1 at this point, so the dimension can be declared fully duplicated over
  // its new tile size d.
  dup.setTileSize(d);
  dup.setFullyDuplicated();
  next.validate();
  ctt.internalChangeMetadata(next);
}

} // namespace norvanta
