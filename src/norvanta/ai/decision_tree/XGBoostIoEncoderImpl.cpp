#include "norvanta/ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "norvanta/ai/decision_tree/DTreeFeaturesManager.h"
#include "norvanta/ai/decision_tree/XGBTrainingSetMetadata.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

const bool registered = Saveable::registerLoader<XGBoostIoEncoderImpl>("XGBoostIoEncoderImpl");

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model, const std::set<int>& used)
    : ModelIoEncoderImpl(model), usedFeatures(used)
{
}

XGBoostIoEncoderImpl::~XGBoostIoEncoderImpl() = default;

void XGBoostIoEncoderImpl::setFeaturesManager(std::shared_ptr<DTreeFeaturesManager> manager)
{
  featuresManager = std::move(manager);
}

ModelIoEncoderImpl::PlainInputs XGBoostIoEncoderImpl::preprocess(const PlainInputs& originals,
                                                                 bool keepValues) const
{
  if (isFitMode())
    return originals;
  always_assert(originals.size() == 1);
  always_assert(!usedFeatures.empty());
  const std::shared_ptr<const DoubleTensor>& origInput = originals[0];
  always_assert(origInput->order() == 2);
  for (int feature : usedFeatures)
    always_assert(feature < origInput->getDimSize(1));
  if (!keepValues && !featuresManager)
    throw std::runtime_error("XGBoostIoEncoderImpl: no features manager to map the values");
  const int r = origInput->getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{r, static_cast<int>(usedFeatures.size())});
  for (int i = 0; i < r; ++i) {
    int k = 0;
    for (int f : usedFeatures) {
      const double v = origInput->at(i, f);
      res->at(i, k++) = keepValues ? v : featuresManager->mapFeatureValue(v, f);
    }
  }
  return {res};
}

void XGBoostIoEncoderImpl::preprocessAndCreateMetadata(PlainInputs& processed,
                                                       std::shared_ptr<TrainingSetMetadata>& metadata,
                                                       const PlainInputs& originals) const
{
  auto created = std::make_shared<XGBTrainingSetMetadata>(getHeContext());
  PlainInputs result;
  created->preprocessInputAndInit(result, originals);
  processed = std::move(result);
  metadata = std::move(created);
}

void XGBoostIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  // An encoder without a manager (the training model's) saves an empty one, so the
  // form stays the same.
  if (featuresManager)
    featuresManager->save(out);
  else
    DTreeFeaturesManager().save(out);
}

void XGBoostIoEncoderImpl::loadImpl(std::istream& in)
{
  std::stringstream backup;
  ModelIoEncoderImpl::saveImpl(backup);
  try {
    ModelIoEncoderImpl::loadImpl(in);
    const uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_USED_FEATURES);
    std::set<int> used;
    for (uint64_t i = 0; i < n; ++i)
      used.insert(BinIoUtils::readInt32(in));
    auto manager = std::make_shared<DTreeFeaturesManager>();
    manager->load(in);
    usedFeatures = std::move(used);
    featuresManager = std::move(manager);
  } catch (...) {
    ModelIoEncoderImpl::loadImpl(backup);
    throw;
  }
}

} // namespace norvanta
