/*
 * Prepares the encrypted inputs for evaluating one tree level and the plain numbers to check the
 * outcome. fittedModel() runs preprocessing, fitting and the gradient computation in that order,
 * and keeps the scaled features, thresholds and gradients. handBuiltLevel() turns a chosen
 * assignment of samples to nodes into the TreeLevel that the tree reads. expectedSplit() computes
 * the same split in doubles from the same FittedModel, so both sides use one scaling.
 */
#pragma once

#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoostTree.h"
#include "norvanta/ai/trainable_xgboost/TreeLevel.h"
#include "norvanta/math/tiletensor/TTRemapOps.h"

#include "ai/trainable_xgboost/TrainableXGBoostTestUtils.h"

#include <cmath>
#include <vector>

namespace norvanta {
namespace testutil {

/// A model fitted on one feature, with the first tree's 2-D gradients and hessians and
/// what a double computation of a level's gains needs.
struct FittedModel
{
  TrainingSetup s;
  // Holds halved gradients, as hess2D holds halved hessians; expectedSplit() works with the full
  // ones.
  std::shared_ptr<CTileTensor> grad2D;
  std::shared_ptr<CTileTensor> hess2D;
  std::vector<double> values;     // the scaled feature
  std::vector<double> thresholds; // the candidates
  std::vector<double> grads;      // the scaled gradients (not halved)
};

inline FittedModel fittedModel(int slots, const std::vector<double>& x, const std::vector<double>& y,
                               const std::shared_ptr<XGBoostPlain>& plain)
{
  FittedModel f;
  // T2 is read from the given model so that the setup and the model agree on it.
  f.s = trainingSetup(slots, plain->getHyperParams().fitHyperParams.xgboostTensorsT2(), true, plain);
  const HeContext& he = *f.s.he;
  const int n = static_cast<int>(x.size());
  auto xs = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  auto ys = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  for (int i = 0; i < n; ++i) {
    xs->at(i, 0) = x[static_cast<size_t>(i)];
    ys->at(i, 0) = y[static_cast<size_t>(i)];
  }
  auto metadata = std::make_shared<XGBTrainingSetMetadata>(he);
  std::vector<std::shared_ptr<const DoubleTensor>> processed;
  // Preprocessing must come first: it fills processed, with features at 0 and labels at 1, and the
  // metadata that fitImpl() needs.
  metadata->preprocessInputAndInit(processed, {xs, ys});
  const auto labels = std::make_shared<const CTileTensor>(encryptColumns(he, *processed[1]));
  f.s.model->fitImpl({std::make_shared<const CTileTensor>(encryptColumns(he, *processed[0])), labels}, metadata);
  // These three are required outputs of computeGradHess(); only the 2-D forms are kept.
  CTileTensor grad(he), hess(he), margins(he);
  f.grad2D = std::make_shared<CTileTensor>(he);
  f.hess2D = std::make_shared<CTileTensor>(he);
  f.s.model->computeGradHess(grad, hess, *f.grad2D, *f.hess2D, margins, *labels);
  for (int i = 0; i < n; ++i) {
    f.values.push_back(processed[0]->at(i, 0, 0));
    // Before the first tree each prediction is 0.5, so label 1 gives +0.5 and label 0 gives -0.5,
    // times the model's gradient scale.
    f.grads.push_back((y[static_cast<size_t>(i)] - 0.5) * f.s.model->getGradScale());
  }
  const DoubleTensor t = decrypt(he, metadata->getCandidateThresholds());
  for (int c = 0; c < t.getDimSize(0); ++c)
    f.thresholds.push_back(t.at(c, 0, 0));
  return f;
}

/// The level record of nodes 0 .. nodes - 1, sample p in node nodeOf[p]: membership in
/// the 2-D packing and the node sums of the halved gradients and hessians.
inline std::shared_ptr<TreeLevel> handBuiltLevel(const FittedModel& f, const std::vector<int>& nodeOf, int nodes)
{
  const HeContext& he = *f.s.he;
  const int n = static_cast<int>(nodeOf.size());
  std::vector<CTileTensor> masks;
  DoubleTensor sumGrad(std::vector<int>{1, 1, nodes});
  DoubleTensor sumHess(std::vector<int>{1, 1, nodes});
  for (int k = 0; k < nodes; ++k) {
    std::vector<double> in;
    for (int p = 0; p < n; ++p) {
      const bool member = nodeOf[static_cast<size_t>(p)] == k;
      in.push_back(member ? 1 : 0);
      if (member) {
        // Halved to match grad2D and hess2D: a sample's hessian of 0.25 adds 0.125.
        sumGrad.at(0, 0, k) += 0.5 * f.grads[static_cast<size_t>(p)];
        sumHess.at(0, 0, k) += 0.125;
      }
    }
    // The flags go through the model's own reshape so that they line up with the samples in the
    // 2-D gradients.
    CTileTensor mask = f.s.model->reshape1DTo2D({encryptColumns(he, column(in))});
    mask.duplicateOverDim(1);
    masks.push_back(std::move(mask));
  }
  auto level = std::make_shared<TreeLevel>();
  // Nodes are stacked along the third dimension, in the order in which the sums are indexed.
  level->inMask = std::make_shared<CTileTensor>(CTileTensor::combineAlongDim(masks, 2));
  TTShape shape({he.slotCount(), 1, 1});
  shape.setOriginalSizes({1, 1, nodes});
  // Each node has one sum, repeated in all slots of the first dimension.
  shape.getDim(0).setFullyDuplicated();
  for (auto* target : {&level->sumGrad, &level->sumHess}) {
    *target = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(**target, shape, target == &level->sumGrad ? sumGrad : sumHess);
    // Complex packing puts two neighbouring nodes into the real and imaginary parts, so a single
    // node stays unpacked.
    if (nodes > 1)
      TTRemapOps::compressDimensionByComplexPacking(**target, 2, false);
  }
  return level;
}

/// The double computation of one node's split: gain numerator and denominator and covers.
struct SplitSums
{
  double num;
  double den;
  // Covers are plain hessian sums, without lambda.
  double coverBelow;
  double coverOther;
};

// Puts gb^2 / (hb + lambda) + go^2 / (ho + lambda) over one denominator. For hb = ho = 1, gb = 1,
// go = -2 and lambda 1 that is (1 * 2 + 4 * 2) / (2 * 2) = 10 / 4.
inline SplitSums expectedSplit(const FittedModel& f, const std::vector<int>& nodeOf, int node, int candidate,
                               double lambda = 1.0)
{
  double gb = 0, go = 0, hb = 0, ho = 0;
  for (size_t p = 0; p < nodeOf.size(); ++p) {
    if (nodeOf[p] != node)
      continue;
    // The comparison is strict: a value equal to the threshold counts on the other side.
    const bool below = f.thresholds[static_cast<size_t>(candidate)] > f.values[p];
    (below ? gb : go) += f.grads[p];
    (below ? hb : ho) += 0.25;
  }
  return {gb * gb * (ho + lambda) + go * go * (hb + lambda), (hb + lambda) * (ho + lambda), hb, ho};
}

} // namespace testutil
} // namespace norvanta
