#pragma once

#include "norvanta/ai/BootstrapRangeReport.h"
#include "norvanta/ai/HeModelAbort.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/circuit/Schedule.h"
#include "norvanta/base/Saveable.h"
#include "norvanta/math/tiletensor/HeTensorMetadata.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeRunRequirements;
class ModelIoEncoder;
class ModelIoEncoderImpl;
class PlainModel;
struct ProfileSearch;
class TrainingSetMetadata;

namespace circuit {
class CtxtCacheMem;
class Runner;
} // namespace circuit

/// Throws unless the encode variant matches the requirements' modelEncrypted.
/// @throws std::runtime_error "HeModel - encode[Encrypt] was called, but given
///         HeRunRequirements has modelEncrypted=<true|false>".
void validateModelEncryptedStatus(const HeRunRequirements& req, bool encrypt);

/// The abstract base of every model that computes on encrypted data. A model is built
/// on an HE context and initialised once, from a plain model of its family and a
/// profile, with its weights encoded or encrypted by the family (the regular path) or
/// recorded as a circuit and run by the circuit runner. It then predicts, or trains,
/// on encrypted batches prepared by the I/O encoder it hands out.
///
/// Messages begin with the family's class name (getClassNameImpl()). The caller keeps
/// the context the model was built on alive for the model's lifetime, unless the
/// model created its own context while compiling.
class HeModel : public Saveable
{
public:
  using CInputs = std::vector<std::shared_ptr<const CTileTensor>>;
  using PlainInputs = std::vector<std::shared_ptr<const DoubleTensor>>;
  using Streams = std::vector<std::shared_ptr<std::istream>>;

  explicit HeModel(const HeContext& he);
  ~HeModel() override;
  HeModel(const HeModel&) = delete;
  HeModel& operator=(const HeModel&) = delete;

  int32_t getContextId() const override;

  // ------------------------------------------------------------- the family's part

  /// Encodes (and, for an encrypted profile, encrypts) the family's weights.
  /// `inputs` are representative plain inputs, possibly none.
  virtual void init(const PlainModel& plain, const HeProfile& profile,
                    const PlainInputs& inputs) = 0;
  /// The modes the family can run the plain model in.
  virtual std::vector<ModelMode> getModelModes(const PlainModel& plain) const = 0;
  /// Chain index to the number of tiles the weights occupy there.
  virtual std::map<int32_t, int32_t> getUsedTiles() const = 0;
  /// The family's encrypted inference on prepared inputs.
  virtual CInputs predictImpl(const CInputs& inputs) const = 0;
  /// @throws std::runtime_error "Fit is not supported for <class> model" here.
  virtual void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata);
  virtual void fitBatchEnd();
  virtual void fitEnd();
  /// What brings the model back to where it is now, for a fit that fails or is
  /// interrupted part way: called then, once. Empty (the default) where the family
  /// cannot tell; its interrupted fit then keeps the steps it finished, and says so.
  virtual std::function<void()> fitRestorePoint();
  /// A new, empty plain model of the family.
  virtual std::shared_ptr<PlainModel> getPlainModel() const = 0;
  /// The bytes the weights take, from the measures of the dry-run context.
  /// @throws std::runtime_error as validateInit; "Internal error: <class>::
  ///         getEstimatedModelMemoryUsageBytes was called in not-none lazy mode.";
  ///         std::bad_cast when the context is not the dry-run context.
  virtual int64_t getEstimatedModelMemoryUsageBytes() const;
  /// The memory that predicting inputs (one batch) takes beside the model and the
  /// inputs, at its peak: counted before the prediction starts, with what the other
  /// calls under way count (MemoryBudget::Hold). getEstimatedPredictTiles at OpenMP's
  /// threads, times the mean bytes of an input tile.
  uint64_t getEstimatedPredictBytes(const CInputs& inputs) const;
  /// The tiles, each the size of a tile of the inputs, that predicting inputs (one
  /// batch) takes beside the model and the inputs at its peak, run on `threads` threads;
  /// compile states a peak that holds them. Here: the inputs' own count again (as many
  /// outputs as inputs) and a product's operands on each thread that has a tile to work
  /// on; a family whose work grows otherwise (the comparisons of trees) says so.
  virtual uint64_t getEstimatedPredictTiles(const CInputs& inputs, int threads) const;
  /// The mean bytes of a tile of inputs (0 for none).
  static uint64_t estimatedTileBytes(const CInputs& inputs);
  /// A new ModelIoEncoderImpl built from this model.
  virtual std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const;
  /// @throws std::runtime_error "Internal error: <class>::decryptDecode is not
  ///         implemented." (after validateAnyInit) here.
  virtual std::shared_ptr<PlainModel> decryptDecode() const;
  /// The model's encrypted internals in fit mode, one batch marked as intermediate data
  /// (EncryptedDataContent::INTERMEDIATE), which decryptDecodeOutputs refuses.
  /// @throws std::runtime_error "Internal error: <class>::getEncryptedInternals is not
  ///         implemented." here.
  virtual EncryptedData getEncryptedInternals() const;
  /// @throws std::runtime_error "Internal error: <class>::
  ///         getPlainModelFromDecodedInternals is not implemented." here.
  virtual std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const;
  /// @throws std::runtime_error "HeModel::switchToPredictMode - not implemented" here.
  virtual void switchToPredictMode();
  /// What the model's plan knows of the values its bootstraps take, judged against
  /// the bootstrap of `backend` under `req` (the context the profile is for, which
  /// this model's own context may only imitate). Here: unchecked, no precision stated;
  /// a family whose plan records the ranges of its values says more.
  virtual BootstrapRangeReport describeBootstraps(const HeContext& backend,
                                                  const HeConfigRequirement& req) const;

  // ------------------------------------------------------- compiling and encoding

  /// The profile search for `plain` under `req`, reported: its lines each sent once as
  /// a COMPILE warning, and printed to standard output too when the plain model is
  /// verbose (HeProfileOptimizer::searchAndReport).
  /// @throws as PlainModel::validateInit and the profile optimiser.
  static ProfileSearch searchProfile(const PlainModel& plain, const HeRunRequirements& req);
  /// As above, after letting the plain model adapt to the sample batch it recorded
  /// (PlainModel::adaptToRecordedValues): a tree ensemble on its default grid of bins
  /// takes a finer one where that moves none of its recorded samples and a profile is
  /// found for it. The model keeps what it took. A refusal for memory at a batch the
  /// search cannot make smaller also names the model's own settings that would fit
  /// (PlainModel::trySmallerSettings), each tried and undone.
  /// @throws as above.
  static ProfileSearch searchProfile(PlainModel& plain, const HeRunRequirements& req);
  /// The profile chosen for `plain` under `req`; empty when none is feasible, said
  /// as searchProfile says it. A model given as modifiable adapts first, as
  /// searchProfile(PlainModel&) says.
  /// @throws as searchProfile.
  static std::optional<HeProfile> compile(const PlainModel& plain, const HeRunRequirements& req);
  static std::optional<HeProfile> compile(PlainModel& plain, const HeRunRequirements& req);
  /// A new context of the profile's kind, initialised with its requirement.
  static std::shared_ptr<HeContext> createContext(const HeProfile& profile);
  /// Compiles, then creates the profile's context and computes in it from now on.
  /// @throws std::runtime_error "HeModel - was unable to compile a model." when no
  ///         profile is feasible, with the search's refusal nested as its cause.
  std::optional<HeProfile> compileAndInitOwnedHeContext(const PlainModel& plain,
                                                        const HeRunRequirements& req);

  /// Initialises the model with plain-encoded weights.
  /// @throws std::runtime_error "<class>::encode was called with a profile that
  ///         indicates an encrypted model. ..." for an encrypted profile; as
  ///         initRegularOrCircuit.
  void encode(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs = {});
  /// Initialises the model with encrypted weights.
  /// @throws std::runtime_error "<class>::encodeEncrypt was called with a profile that
  ///         indicates a non-encrypted model. ..."; as initRegularOrCircuit.
  void encodeEncrypt(const PlainModel& plain, const HeProfile& profile,
                     const PlainInputs& inputs = {});
  /// Builds the plain model from the streams, compiles it, creates and keeps its own
  /// context and encodes. The requirements are checked before any stream is read.
  void encode(const Streams& streams, const std::vector<std::string>& files,
              const HeRunRequirements& req, const PlainModelHyperParams& hyperParams,
              const PlainInputs& inputs = {});
  void encode(const std::vector<std::string>& files, const HeRunRequirements& req,
              const PlainModelHyperParams& hyperParams, const PlainInputs& inputs = {});
  void encodeEncrypt(const Streams& streams, const std::vector<std::string>& files,
                     const HeRunRequirements& req, const PlainModelHyperParams& hyperParams,
                     const PlainInputs& inputs = {});
  void encodeEncrypt(const std::vector<std::string>& files, const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams, const PlainInputs& inputs = {});

  /// The common initialisation: checks the plain model, the profile and the context
  /// against each other, builds the tensor metadata, selects the mode and hands over
  /// to the family's init or to the circuit path. The model is marked initialised
  /// only when all of it succeeded; a failure leaves it as it was, ready for another
  /// attempt.
  /// @throws std::runtime_error "<class> has already been initialized"; the checks'
  ///         and the family's errors; "Initializing <class> with circuit optimization
  ///         failed: <cause>" with the cause nested.
  void initRegularOrCircuit(const PlainModel& plain, const HeProfile& profile,
                            const PlainInputs& inputs);

  /// Checks the context against the profile. Simulation, dry-run, debug and recording
  /// contexts are not held to the profile's library and security level.
  /// @throws std::runtime_error "HE model was constructed with an uninitialized HE
  ///         context", or "When building <class> model, received HE context that does
  ///         not match the HE profile: <detail>. ..."
  void validateContext(bool checkPublicFunctions, bool warnOnDevice) const;

  // ------------------------------------------------------- prediction and training

  /// One output per model output, for one input per model input.
  /// @throws std::runtime_error as validatePredictMode, validateNumInputs,
  ///         validateContext and validateCiAndBootstrapInputs (all before any work);
  ///         "Running <class> with circuit optimization failed: <cause>".
  CInputs predict(const CInputs& inputs) const;
  /// Appends the outputs of one batch to res.
  /// @throws std::invalid_argument, before any work, when res belongs to another
  ///         context; as predict(inputs).
  void predict(EncryptedBatch& res, const EncryptedBatch& inputs) const;
  /// Appends one output batch per input batch to res, which is marked as holding
  /// outputs (EncryptedDataContent::OUTPUTS): predicting twice into one data set
  /// appends the second outputs after the first.
  /// @throws std::runtime_error "Predict with circuit optimization can be done with a
  ///         single batch only" for two or more batches on the circuit path.
  /// @throws std::invalid_argument, before any work, for data sets of another context,
  ///         inputs without batches, or a res that holds batches marked as something
  ///         else than outputs (inputs, say).
  void predict(EncryptedData& res, const EncryptedData& inputs) const;
  /// One training step on one batch; checks fit mode (a model in predict mode keeps
  /// its weights), not the context.
  /// @throws as validateFitMode.
  void fit(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata);
  /// A whole training run, epoch by epoch and batch by batch.
  /// @throws std::runtime_error naming the batch and iteration counts when they differ
  ///         (before training); "HeModel::fit - expecting the fit batch size to be a
  ///         multiple of the system batch size."; HeModelAbort once the context raised
  ///         its abort flag.
  void fit(const EncryptedData& inputs, std::shared_ptr<TrainingSetMetadata> metadata);

private:
  // fit's steps, within the naming of a failed allocation.
  void fitEncryptedData(const EncryptedData& inputs, std::shared_ptr<TrainingSetMetadata> metadata);

public:

  /// The inputs, each at the chain index the model expects: the same object when it
  /// already is, else a copy bootstrapped or lowered; the caller's tensors never change.
  /// @throws std::runtime_error "<class> was provided with an input at chain index <c>,
  ///         below the minimum chain-index expected by the model <e>".
  CInputs validateCiAndBootstrapInputs(const CInputs& inputs) const;
  /// Per input, the size of its batch dimension (none without one in the mode).
  std::vector<int> getNumBatchElements(const CInputs& inputs) const;
  /// The inputs with the batch dimension widened to its slot capacity.
  CInputs reinterpretInputs(const CInputs& inputs) const;
  /// The outputs with the batch dimension narrowed back to the given counts.
  CInputs reinterpretOutputs(const CInputs& outputs,
                             const std::vector<int>& numBatchElements) const;

  // ------------------------------------------------------------ state and getters

  void markInit();
  void markCircuitInit();
  void markNotInit();

  void validateNotInit() const;
  void validateAnyInit() const;
  void validateInit() const;
  void validateCircuitInit() const;
  void validateFitMode() const;
  void validatePredictMode() const;

  /// @throws std::runtime_error as validateHasContext.
  const HeContext& getHeContext() const
  {
    validateHasContext();
    return *he;
  }
  /// @throws std::runtime_error "<class> is bound to no HE context" for a model built
  ///         without one.
  void validateHasContext() const;
  bool hasHeContext() const { return he != nullptr; }
  std::shared_ptr<HeContext> getCreatedHeContext() const { return createdHeContext; }
  /// False for a model initialised with circuit optimisation.
  bool isInitialized() const { return initialized; }
  bool getCanSwitchBetweenPredictFitModes() const { return canSwitchBetweenPredictFitModes; }
  const HeProfile& getProfile() const;
  const ModelMode& getMode() const;
  const FitHyperParams& getFitHyperParams() const;
  bool isFitMode() const;
  int getBaseChainIndex() const;
  bool getIsEncryptedMode() const;
  bool getIsCircuitOptimization() const;
  bool isVerbose() const;
  const circuit::Circuit& getCircuit() const;

  /// The implementation of the model's I/O encoder: the circuit path's own, else a new
  /// one from createIoEncoderImpl().
  std::shared_ptr<ModelIoEncoderImpl> getIoEncoderImpl() const;
  ModelIoEncoder createModelIoEncoder() const;
  std::shared_ptr<EncryptedData> loadEncryptedData(std::istream& in) const;
  std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const std::string& path) const;
  /// Writes the runner's time statistics per era; nothing for a regular model.
  void outputCircuitTimeStatsPerLayer(std::ostream& out) const;

  /// "model".
  std::string getSavedObjectName() const override { return "model"; }

protected:
  /// A model bound to no HE context, for bindings that construct the object before
  /// they have a context: initialising, loading and every call that needs the context
  /// refuse it.
  HeModel();

  /// Switch a trained model between modes; the family checks that its weights suit
  /// the new mode before it calls them.
  void setFitMode(bool value) { fitMode = value; }
  void setMode(const ModelMode& value) { mode = value; }

  /// Whether fit refuses inputs divided into another number of batches than the
  /// iterations per epoch; a family that reads its batches its own way says no.
  virtual bool checksFitBatchCount() const { return true; }

  /// A model is saved whole in a checked body: a changed byte of its weights or settings
  /// is refused by place before anything is read.
  bool checksItsBody() const override { return true; }

  /// Writes the base part of the saved form; each family writes its own fields after it.
  /// @throws std::runtime_error as validateAnyInit; "HeModel::saveImpl - cannot save a
  ///         model in debug mode." before anything is written.
  void saveImpl(std::ostream& out) const override;
  /// Reads the base part. Everything is read before the model changes, so a refused
  /// or short form leaves an uninitialised model as it was.
  /// @throws std::runtime_error "<class> has already been initialized" before reading;
  ///         "Expected input to contain an object of type CtxtCacheMem. Instead found
  ///         <class>"; a metadata count above 100000 or the bytes left; the errors of
  ///         the embedded objects and of validateContext.
  void loadImpl(std::istream& in) override;

  /// The base part of a family's load, already taken into the model. Unless kept, it
  /// puts back what the model held before and leaves it uninitialised when it ends, so
  /// that a family whose own part is refused leaves the whole model as it was.
  class BaseLoad
  {
  public:
    BaseLoad(BaseLoad&& other) noexcept;
    BaseLoad& operator=(BaseLoad&&) = delete;
    ~BaseLoad();
    /// The family's part loaded too: the model keeps the loaded base.
    void keep() noexcept;

  private:
    friend class HeModel;
    struct Previous;
    BaseLoad(HeModel& model, std::unique_ptr<Previous> previous);
    HeModel* model;
    std::unique_ptr<Previous> previous;
  };
  /// Reads the base part as loadImpl does and takes it into the model; the family
  /// reads its own part next and then keeps the result.
  /// @throws std::runtime_error as loadImpl.
  BaseLoad loadBase(std::istream& in);

  /// Builds inputsPlainTensorMetadata and inputsHeTensorMetadata from the plain model
  /// and the profile.
  void initInputsHeTensorMetadata(const PlainModel& plain);
  /// @throws std::runtime_error "<class> encountered an unknown mode <name> in the HE
  ///         profile".
  void initModelMode(const PlainModel& plain);
  /// @throws assert_error when the mode's and the plain model's batch dimensions
  ///         disagree.
  void validateBatchDimInfo(const PlainModel& plain) const;

  /// Records one prediction of a fresh model of the family on a recording context as a
  /// circuit (or loads it, by the developer flags), optimises it, moves its constants
  /// into the cache and encrypts them, schedules it with the profile's strategy and
  /// builds the runner. A failure leaves the model's circuit members as they were.
  /// @throws std::runtime_error "Fit is not yet supported for a model with circuit
  ///         optimization"; "HeModel::initCircuit - unrecognized circuit scheduling
  ///         strategy. Given strategy: <name>" (names are case-sensitive); "Circuit
  ///         optimization with two or more GPU workers requires a non-mockup context and
  ///         exactly one CPU worker"; "HeModel::initCircuit - circuit scheduling strategy
  ///         does not support multiple GPUs"; "Error in child process"; the recording's,
  ///         the passes' and the scheduler's errors.
  void initCircuit(const PlainModel& plain, const PlainInputs& inputs);
  /// Builds the runner from the schedule and the cached constants and pre-runs it.
  /// @throws std::runtime_error as validateCircuitInit; the runner's errors.
  void initCircuitRunner();
  /// Runs the circuit on one encrypted input. The runner holds one run at a time, so
  /// calls on one model must not overlap.
  /// @throws std::runtime_error as validateCircuitInit; std::invalid_argument "Circuit
  ///         optimization can be used only with number of elements not exceeding the
  ///         batch size" (through TTShape::reportError) for an input with more than one
  ///         tile along the batch dimension.
  std::shared_ptr<const CTileTensor>
  runCircuit(const std::shared_ptr<const CTileTensor>& input) const;

public:
  /// The circuit path's workers: the profile's GPU workers, then its CPU threads (the
  /// processors available to the process for a negative count).
  static std::vector<circuit::WorkerMetadata> getCircuitWorkers(const HeProfile& profile);

protected:

  const HeContext* he;
  std::shared_ptr<HeContext> nonMockupContext;
  std::shared_ptr<HeContext> createdHeContext;
  HeProfile profile;
  ModelMode mode;
  bool initialized = false;
  bool circuitInitialized = false;
  bool fitMode = false;
  PlainModelHyperParams hyperParams;
  bool canSwitchBetweenPredictFitModes = false;
  std::optional<int32_t> requirementForFixedBatchSize;
  circuit::Schedule schedule;
  std::shared_ptr<circuit::CtxtCacheMem> ctxtCache;
  std::shared_ptr<ModelIoEncoder> circuitIoEncoder;
  std::shared_ptr<circuit::Runner> runner;
  // The runner holds one run's inputs and results: circuit predictions take turns.
  mutable std::mutex runnerMutex;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
  std::vector<PlainShape> inputsPlainTensorMetadata;

private:
  friend class ModelIoEncoderImpl;

  /// @throws std::runtime_error when the circuit path left no encoder.
  const ModelIoEncoder& circuitEncoder() const;
  /// In a child process, encrypts the constants under a copy of nonMockupContext loaded
  /// from the hand-over context file and writes them owner-only to the constants file.
  /// @throws std::runtime_error "Error in child process".
  void writeGpuConstants(const circuit::CtxtCacheMem& constants) const;

  // The initialisation's steps after the check that the model is not initialised;
  // initRegularOrCircuit keeps the model's state aside and restores it on failure.
  void initSteps(const PlainModel& plain, const HeProfile& givenProfile, const PlainInputs& inputs);
  /// PlainModel::warnAtEncode on a context that holds ciphertexts (not compile's dry
  /// runs, whose compile says it).
  void warnAtEncode(const PlainModel& plain) const;
  template <bool Encrypt, typename MakePlain>
  void encodeCompiling(const HeRunRequirements& req, const PlainInputs& inputs,
                       MakePlain makePlain);
};

/// The HE model saved in `in`, of whatever registered family, living in `he`.
/// @throws std::runtime_error "Expected input to contain an object of type HeModel.
///         Instead found <class>"; the header's and the model's load errors.
std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in);
/// As loadHeModel, from a file that holds the model and nothing else.
std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& path);
/// The model I/O encoder saved in `in`, living in `he`.
/// @throws std::runtime_error "Expected input to contain an object of type
///         ModelIoEncoder. Instead found <class>"; the header's and the load's errors.
std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in);
/// As loadIoEncoder, from a file that holds the encoder and nothing else.
std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he,
                                                      const std::string& path);

} // namespace norvanta
