/*
 * Plays one league round by comparing all pairs of candidates at once. The candidates lie along
 * the columns of a matrix and their transpose along its rows, so one comparison covers every pair,
 * and a product over the rows leaves an indicator near 1 for the column that beats all others.
 * Masking with it and summing yields the winner, which is spread out again and regrouped for the
 * next round. Values must be scaled so that two candidates differ by at most 1.
 */
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/evaluator/MinMaxEvaluator.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <stdexcept>

namespace norvanta {

CTileTensor MinMaxEvaluator::transposeLeagueMatrices(CTileTensor& src, int duplicatedDim,
                                                     int nonDuplicatedDim, int count) const
{
  NorvantaTimer::ScopedPush timer("transposeLeagueMatrices");
  // The bootstrap acts on src itself, so the caller's tensor may come back with another chain
  // index.
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() <= he.getMinChainIndexForBootstrapping() + 1)
    src.bootstrap();
  const PTileTensor p = packDiagonalMatrixForLeague(src.getShape(), duplicatedDim,
                                                    nonDuplicatedDim, count, 1.0,
                                                    src.getChainIndex());
  // Entry (i, j) of src is candidate j, so the diagonal keeps candidate i in row i and the sum
  // spreads it along that row.
  CTileTensor result = src.getMultiplyPlain(p);
  result.sumOverDim(nonDuplicatedDim);
  bool unknown = false;
  for (int d = 0; d < result.getShape().getNumDims(); ++d)
    unknown = unknown || result.getShape().getDim(d).getAreUnusedSlotsUnknown();
  if (unknown) {
    result.clearUnknowns();
    result.duplicateOverDim(nonDuplicatedDim);
  }
  adjustTransposeResShape(result, duplicatedDim, nonDuplicatedDim);
  return result;
}

void MinMaxEvaluator::leagueRound(CTileTensor& indicators, CTileTensor& ctt, int& numCandidates,
                                  int duplicatedDim, int nonDuplicatedDim, int leaguesDim) const
{
  NorvantaTimer::ScopedPush timer("leagueRound");
  const TTShape shape = ctt.getShape();
  validateLeague(shape, duplicatedDim, nonDuplicatedDim, leaguesDim);
  const int c = shape.getDim(nonDuplicatedDim).getOriginalSize();
  CTileTensor t = transposeLeagueMatrices(ctt, duplicatedDim, nonDuplicatedDim, c);
  // Packed only after the transposition, because a bootstrap there can change the chain index of
  // ctt.
  const PTileTensor h = packDiagonalMatrixForLeague(ctt.getShape(), duplicatedDim,
                                                    nonDuplicatedDim, c, 0.5,
                                                    ctt.getChainIndex());
  // A candidate would tie with itself and score 0.5; the extra 0.5 on the diagonal makes that
  // comparison about 1, neutral in the product.
  CTileTensor x = ctt.getAddPlain(h);
  TTFunctionEvaluator tfe(he);
  CTileTensor ind = tfe.compare(x, t, gRep, fRep, 1.0);
  TTShape is = ind.getShape();
  is.getDim(duplicatedDim).setNumDuplicated(1);
  // Only the first c rows hold a transposed candidate, so the product must stop there.
  is.getDim(duplicatedDim).setOriginalSize(c);
  ind.internalChangeMetadata(is);
  ind.multiplyOverDim(duplicatedDim);
  if (!ind.getShape().getDim(duplicatedDim).isFullyDuplicated()) {
    ind.clearUnknowns();
    ind.duplicateOverDim(duplicatedDim);
  }
  ctt.multiply(ind);
  ctt.sumOverDim(nonDuplicatedDim);
  // The regrouping needs the winner in every position of this dimension.
  if (!ctt.getShape().getDim(nonDuplicatedDim).isFullyDuplicated()) {
    ctt.clearUnknowns();
    ctt.duplicateOverDim(nonDuplicatedDim);
  }
  indicators = std::move(ind);
  numCandidates /= c;
  reshapeForNextLeague(ctt, shape, duplicatedDim, nonDuplicatedDim, leaguesDim, numCandidates);
}

} // namespace norvanta

