/*
 * Saves a model's common state to a stream and restores it so that a failed load leaves the model
 * as it was. Loading reads the fields into a separate holder, swaps them with the model's and
 * returns a guard that swaps them back unless it is told to keep the load. The write order in
 * saveImpl and the read order in loadBase form one format and must change together. The free
 * functions at the end load models and encoders from streams or files.
 */
#include "norvanta/ai/HeModel.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/SavedLists.h"
#include "norvanta/circuit/CtxtCacheMem.h"
#include "norvanta/circuit/Runner.h"
#include "norvanta/base/BinIoUtils.h"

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
  // The flag tells loadBase whether an encoder follows in the stream.
  BinIoUtils::writeBool(out, circuitIoEncoder != nullptr);
  if (circuitIoEncoder)
    circuitIoEncoder->save(out);
  // A stream stays in its failed state, so one check at the end also catches an earlier write that
  // failed.
  BinIoUtils::checkStream(out, "HeModel::saveImpl");
}

// What a load replaced: swapping it with the model's fields again undoes the load.
struct HeModel::BaseLoad::Previous
{
  HeProfile profile;
  ModelMode mode;
  bool fitMode = false;
  bool canSwitch = false;
  PlainModelHyperParams hyperParams;
  std::vector<HeTensorMetadata> inputs;
  std::vector<HeTensorMetadata> outputs;
  std::vector<PlainShape> plain;
  circuit::Schedule schedule;
  std::shared_ptr<circuit::CtxtCacheMem> cache;
  std::shared_ptr<ModelIoEncoder> encoder;
  std::optional<int32_t> fixedBatchSize;

  // Used both to commit a load and to undo it, and it must not throw because the guard's
  // destructor calls it. A field added to the saved form has to be swapped here too, or an undone
  // load would leave it changed.
  void swapWith(HeModel& m) noexcept
  {
    std::swap(m.profile, profile);
    std::swap(m.mode, mode);
    std::swap(m.fitMode, fitMode);
    std::swap(m.canSwitchBetweenPredictFitModes, canSwitch);
    std::swap(m.hyperParams, hyperParams);
    std::swap(m.inputsHeTensorMetadata, inputs);
    std::swap(m.outputsHeTensorMetadata, outputs);
    std::swap(m.inputsPlainTensorMetadata, plain);
    std::swap(m.schedule, schedule);
    std::swap(m.ctxtCache, cache);
    std::swap(m.circuitIoEncoder, encoder);
    // loadBase reads nothing into this field, so a load leaves the model's requirement empty, and
    // undoing the load brings the earlier value back.
    std::swap(m.requirementForFixedBatchSize, fixedBatchSize);
  }
};

HeModel::BaseLoad::BaseLoad(HeModel& model, std::unique_ptr<Previous> previous)
    : model(&model), previous(std::move(previous))
{
}

// Moving empties the other guard's pointer, so just one guard can undo the load.
HeModel::BaseLoad::BaseLoad(BaseLoad&& other) noexcept
    : model(other.model), previous(std::move(other.previous))
{
}

// Undoes the load unless keep was called or the guard was moved from. The runner is not among the
// swapped fields, so it is dropped separately before the old state returns.
HeModel::BaseLoad::~BaseLoad()
{
  if (!previous)
    return;
  model->markNotInit();
  model->runner.reset();
  previous->swapWith(*model);
}

void HeModel::BaseLoad::keep() noexcept { previous.reset(); }

// Used when the common state is all there is to read: the guard is released at once and the load
// stands.
void HeModel::loadImpl(std::istream& in) { loadBase(in).keep(); }

HeModel::BaseLoad HeModel::loadBase(std::istream& in)
{
  validateHasContext();
  validateNotInit();

  // Everything is read into locals first: a form refused or cut short anywhere leaves
  // this model uninitialised and unchanged.
  auto read = std::make_unique<BaseLoad::Previous>();
  read->profile.load(in);
  read->mode.load(in);
  read->fitMode = BinIoUtils::readBool(in);
  read->canSwitch = BinIoUtils::readBool(in);
  read->hyperParams.loadBin(in);
  read->inputs = SavedLists::read<HeTensorMetadata>(in);
  read->outputs = SavedLists::read<HeTensorMetadata>(in);
  read->plain = SavedLists::read<PlainShape>(in);
  read->schedule.load(in);
  read->cache = Saveable::loadAndVerifyClass<circuit::CtxtCacheMem>(*he, in, "CtxtCacheMem");
  if (BinIoUtils::readBool(in)) {
    read->encoder = std::make_shared<ModelIoEncoder>(*he);
    read->encoder->load(in);
  }
  BinIoUtils::checkStream(in, "HeModel::loadImpl");

  // Commit by swapping; the guard swaps back when the runner, the context check or
  // the family's own part refuses what was read.
  read->swapWith(*this);
  // The guard is built right after the swap, so an exception in any step below runs its destructor
  // and undoes the load. The holder it takes over now contains the model's former fields.
  BaseLoad base(*this, std::move(read));
  if (profile.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  // The runner is not saved, so it is set up again from the loaded state.
  if (circuitIoEncoder)
    initCircuitRunner();
  validateContext(false, false);
  // The guard is still active when returned. The caller must call keep after reading its own part,
  // or the load is undone when the guard goes out of scope.
  return base;
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<HeModel>(he, in, "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& path)
{
  return FileUtils::loadWholeFile(path, "model",
                                  [&](std::istream& in) { return loadHeModel(he, in); });
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in)
{
  return Saveable::loadAndVerifyClass<ModelIoEncoder>(he, in, "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he,
                                                      const std::string& path)
{
  return FileUtils::loadWholeFile(path, "model encoder",
                                  [&](std::istream& in) { return loadIoEncoder(he, in); });
}

} // namespace norvanta
