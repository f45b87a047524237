/*
 * Builds the encrypted-training setup that the tests share, on the "Mockup_Mockup" context.
 * trainingSetup() chains the helpers: requirement, context, plain model, empty encrypted model,
 * then encodeEncrypt() with a profile made from the context's requirement. encryptColumns() and
 * decrypt() carry values into and out of that context, so both must be given the same HeContext as
 * the model.
 */
#pragma once

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/ai/trainable_xgboost/TrainableXGBoost.h"
#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <memory>
#include <vector>

namespace norvanta {
namespace testutil {

/// The clear-value simulator; bootstrappable ones bootstrap automatically.
inline HeConfigRequirement trainingRequirement(int slots, bool bootstrappable = true)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, bootstrappable ? 14 : 40, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.bootstrapConfig = BootstrapConfig();
  }
  return req;
}

// The model is created from plain and he. Members are destroyed in reverse order, so the context
// reference held here is released last.
struct TrainingSetup
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<XGBoostPlain> plain;
  std::shared_ptr<TrainableXGBoost> model;
};

// Hyper-parameters must be complete before init(), which gets two empty lists because there is no
// trained model to load.
inline std::shared_ptr<XGBoostPlain> trainablePlain(int t2, int numFeatures = 3)
{
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumberOfFeatures(numFeatures);
  hp.setGRep(3);
  hp.setFRep(1);
  hp.fitHyperParams.setInt("xgboostTensorsT2", t2);
  hp.fitHyperParams.setInt("maxTreeDepth", 3);
  auto plain = std::make_shared<XGBoostPlain>();
  plain->init(hp, {}, {});
  return plain;
}

inline HeProfile trainingProfile(const HeConfigRequirement& req, const TTShape& layout)
{
  return HeProfile::createForTest(req, layout, "DEFAULT", 0, true, false, NONE, "Mockup_Mockup");
}

/// An initialised model on the simulator with the given fit hyper-parameter changes.
inline TrainingSetup trainingSetup(int slots, int t2, bool bootstrappable = true,
                                   const std::shared_ptr<XGBoostPlain>& plain = nullptr)
{
  TrainingSetup s;
  const HeConfigRequirement req = trainingRequirement(slots, bootstrappable);
  s.he = HeContext::create("Mockup_Mockup", req);
  // A plain model passed in wins, and t2 is then unused; callers take T2 from that model's own
  // hyper-parameters.
  s.plain = plain ? plain : trainablePlain(t2);
  s.model = std::dynamic_pointer_cast<TrainableXGBoost>(s.plain->getEmptyHeModel(*s.he));
  s.model->encodeEncrypt(*s.plain, trainingProfile(s.he->getHeConfigRequirement(), TTShape({slots, 1, 1})));
  return s;
}

/// vals [n, f, d] encrypted with tile sizes [slots, 1, 1].
inline CTileTensor encryptColumns(const HeContext& he, const DoubleTensor& vals, int chainIndex = -1)
{
  // The tile has slotCount() rows and the original sizes come from vals, so 16 samples with 8
  // slots spread over two tiles.
  TTShape shape({he.slotCount(), 1, 1});
  shape.setOriginalSizes(vals.getShape());
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, vals, chainIndex);
  return res;
}

// Shapes a list as [n, 1, 1], one sample per row, the layout encryptColumns() expects.
inline DoubleTensor column(const std::vector<double>& v)
{
  DoubleTensor t(std::vector<int>{static_cast<int>(v.size()), 1, 1});
  for (size_t i = 0; i < v.size(); ++i)
    t.at(static_cast<int>(i), 0, 0) = v[i];
  return t;
}

inline DoubleTensor decrypt(const HeContext& he, const CTileTensor& c) { return TTEncoder(he).decryptDecodeDouble(c); }

} // namespace testutil
} // namespace norvanta
