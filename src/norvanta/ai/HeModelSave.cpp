#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/SavedLists.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/hebase/utils/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace norvanta {

void HeModel::saveImpl(std::ostream& out) const
{
  validateAnyInit();
  if (hyperParams.debugMode())
    throw std::runtime_error("HeModel::saveImpl - cannot save a model in debug mode.");
  profile.save(out);
  mode.save(out);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, canSwitchBetweenPredictFitModes);
  hyperParams.saveBin(out);
  SavedLists::write(out, inputsHeTensorMetadata);
  SavedLists::write(out, outputsHeTensorMetadata);
  SavedLists::write(out, inputsPlainTensorMetadata);
  schedule.save(out);
  ctxtCache->save(out);
  BinIoUtils::writeBool(out, circuitIoEncoder != nullptr);
  if (circuitIoEncoder)
    circuitIoEncoder->save(out);
  BinIoUtils::checkStream(out, "HeModel::saveImpl");
}

void HeModel::loadImpl(std::istream& in)
{
  validateHasContext();
  validateNotInit();

  // Everything is read into locals first: a form refused or cut short anywhere leaves
  // this model uninitialised and unchanged.
  HeProfile newProfile;
  newProfile.load(in);
  ModelMode newMode;
  newMode.load(in);
  bool newFitMode = BinIoUtils::readBool(in);
  bool newCanSwitch = BinIoUtils::readBool(in);
  PlainModelHyperParams newHyperParams;
  newHyperParams.loadBin(in);
  std::vector<HeTensorMetadata> newInputs = SavedLists::read<HeTensorMetadata>(in);
  std::vector<HeTensorMetadata> newOutputs = SavedLists::read<HeTensorMetadata>(in);
  std::vector<PlainShape> newPlain = SavedLists::read<PlainShape>(in);
  circuit::Schedule newSchedule;
  newSchedule.load(in);
  std::shared_ptr<circuit::CtxtCacheMem> newCache =
      Saveable::loadAndVerifyClass<circuit::CtxtCacheMem>(*he, in, "CtxtCacheMem");
  std::shared_ptr<ModelIoEncoder> newEncoder;
  if (BinIoUtils::readBool(in)) {
    newEncoder = std::make_shared<ModelIoEncoder>(*he);
    newEncoder->load(in);
  }
  BinIoUtils::checkStream(in, "HeModel::loadImpl");

  // Commit by swapping; a second swap restores the previous state when the runner or
  // the context check refuses what was read.
  const auto swapState = [&]() {
    std::swap(profile, newProfile);
    std::swap(mode, newMode);
    std::swap(fitMode, newFitMode);
    std::swap(canSwitchBetweenPredictFitModes, newCanSwitch);
    std::swap(hyperParams, newHyperParams);
    std::swap(inputsHeTensorMetadata, newInputs);
    std::swap(outputsHeTensorMetadata, newOutputs);
    std::swap(inputsPlainTensorMetadata, newPlain);
    std::swap(schedule, newSchedule);
    std::swap(ctxtCache, newCache);
    std::swap(circuitIoEncoder, newEncoder);
  };
  swapState();
  const std::optional<int32_t> oldFixedBatchSize = requirementForFixedBatchSize;
  requirementForFixedBatchSize.reset();
  try {
    if (profile.getCircuitOptimization())
      markCircuitInit();
    else
      markInit();
    if (circuitIoEncoder)
      initCircuitRunner();
    validateContext(false, false);
  } catch (...) {
    markNotInit();
    runner.reset();
    swapState();
    requirementForFixedBatchSize = oldFixedBatchSize;
    throw;
  }
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<HeModel>(he, in, "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& path)
{
  return Saveable::verifyClass<HeModel>(Saveable::loadFromFile(he, path), "HeModel");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<ModelIoEncoder>(he, in, "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he,
                                                      const std::string& path)
{
  return Saveable::verifyClass<ModelIoEncoder>(Saveable::loadFromFile(he, path),
                                               "ModelIoEncoder");
}

} // namespace norvanta
