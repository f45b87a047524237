#pragma once

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelMode.h"
#include "norvanta/ai/compile/BatchPlan.h"
#include "norvanta/base/Warnings.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class ProgressTracker;

class CTileTensor;
class EmptyContext;
class EncryptedData;
class HeConfigRequirement;
class HeContext;
class HeModel;
class IntegerBitsChoice;
class MeasuresCompletion;
class ModelIoEncoder;
class PlainModel;
class RunStats;

/// Where the unrestricted tile dimensions of a mode lie relative to its inputs batch
/// dimension.
struct UnrestrictedDimsLocations
{
  UnrestrictedDimsLocations(int firstLocation, int lastLocation, int numAfterBatchDim)
      : firstLocation(firstLocation), lastLocation(lastLocation),
        numAfterBatchDim(numAfterBatchDim)
  {
  }
  /// Smallest index of an unrestricted dimension (the tile order when none).
  int firstLocation;
  /// Largest index of an unrestricted dimension (0 when none).
  int lastLocation;
  /// How many unrestricted dimensions follow the inputs batch dimension.
  int numAfterBatchDim;
};

/// What a profile search found: the profile it recommends, or why there is none.
/// Compile's lines are written from this value alone, so a caller that turns the
/// refusal into an error carries the same words.
struct ProfileSearch
{
  /// The reasons stored against rejected candidates: per reason text, its details and
  /// the smallest multiplication depth it was stored with (-1: none).
  using Reasons = std::map<std::string, std::pair<std::string, int>>;

  /// The recommended profile; empty when none is feasible or the best breaks a limit.
  std::optional<HeProfile> profile;
  /// Notices that hold whatever the search finds (a requested batch size that a mode
  /// ignores), each once, in the order first given.
  std::vector<std::string> notices;
  /// Without a profile: why, as compile says it (one text of several lines, no
  /// trailing newline); empty with a profile.
  std::string refusal;
  /// When the nearest profile was refused for memory: the limit it breaks, in one
  /// sentence; else empty.
  std::string memoryVerdict;
  /// The reasons behind a refusal because nothing was feasible; empty otherwise.
  Reasons reasons;
  /// What is said of the recommended profile (a long run, bootstraps of values not
  /// checked against the range), sent by report: a search itself says nothing.
  std::vector<Warning> profileWarnings;
  /// Whether the nearest profile of a refusal for the limits has a batch size that the
  /// search could not make smaller: one the model fixes, or its mode's layout holds.
  bool batchFixed = false;
  /// Whether no candidate was feasible at all (a refusal with its reasons), rather than
  /// the best one breaking a limit.
  bool noneFeasible = false;
  /// The profiles the search dry-ran, for the progress of a search that follows it.
  int64_t profilesTried = 0;

  /// Adds to a refusal for the limits what would meet them (each in words, naming its
  /// estimated peak), after its first sentences; nothing when `ways` is empty.
  void addWaysOut(const std::vector<std::string>& ways);

  /// The notices, then the refusal when there is one: compile's lines.
  std::vector<std::string> messages() const;

  /// Writes each message and a newline to `out`: what a verbose compile prints to
  /// standard output.
  void print(std::ostream& out) const;

  /// Warns the memory verdict (MEMORY), then each message as a COMPILE warning, so that
  /// every refusal and notice reaches the caller once, as a warning (in Python through
  /// its warnings module; in C++ by default one line on stderr each).
  /// @throws whatever the warning handler throws.
  void report() const;

  /// Throws runtime_error(outer) with the refusal (and below it the memory verdict)
  /// nested as its cause; does nothing when there is a profile.
  void refuse(const std::string& outer) const;
};

/// Compiles a plain model against run requirements: for every mode of the model's
/// family it searches tile layouts and slot counts, runs the whole model once per
/// candidate on a dry-run context that only counts operations, prices the counts
/// with the measured times and sizes of the requirements' single HE context option,
/// ranks the candidates against the limits and the optimisation target, and returns
/// the best profile, or the reasons why there is none (ProfileSearch).
///
/// The optimiser holds what a compile is set up with (the model, a copy of the
/// requirements, the batch plan, the option's measures and the memory it may use) and
/// the rules that read only those; it changes nothing after its construction. Each
/// search keeps what it gathers in a ProfileSearcher of its own, so that searching
/// twice, or with a second optimiser of another model in between, finds what a fresh
/// optimiser finds. Candidate layouts of one list are dry-run in parallel (OpenMP);
/// every dry run has its own context and HE model and only reads the plain model,
/// whose const calls must write nothing. Progress lines go to standard output when the
/// plain model is verbose.
class HeProfileOptimizer
{
public:
  using Reasons = ProfileSearch::Reasons;
  using StatsPtr = std::shared_ptr<const RunStats>;

  /// The optimiser of `plain` (which must outlive it) under a copy of `req`, with the
  /// batch plan made of them (BatchPlan::of, which validates the requirements: once per
  /// optimiser); reads the measured costs of the requirements' HE context option.
  /// @throws as BatchPlan::of (among them as PlainModel::validateInit for an
  ///         uninitialised model, as HeRunRequirements::validate for invalid
  ///         requirements), the runtime errors of validateExplicitHeConfReqPublicFunctions,
  ///         and as the context's getEstimatedMeasures. Where the measures hold a
  ///         reference of the speed they were taken at, their times are scaled to this
  ///         machine's (MeasuresCalibration::of, which may time it once).
  HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& req);
  ~HeProfileOptimizer();

  HeProfileOptimizer(const HeProfileOptimizer&) = delete;
  HeProfileOptimizer& operator=(const HeProfileOptimizer&) = delete;

  // ------------------------------------------------------------- search driver

  /// The best profile over the family's modes when it meets the limits, else why
  /// not: the reasons when nothing is feasible, the best profile found when it breaks
  /// the limits. A search of its own: a function of the model, the requirements and
  /// the plan alone. Writes none of compile's lines (only the verbose progress lines);
  /// reports the profiles it tried to `progress` (null: none), between its rounds, on
  /// the calling thread.
  /// Where fractional bits were asked (getKeptBitsAsked), it searches the contexts whose
  /// values keep them (FractionalBits::KEEP_ASKED); only where none of those holds the
  /// model does it search again, at no fewer bits than the default (NO_FEWER_THAN_DEFAULT),
  /// then, where that finds no profile, at the bits asked (AS_ASKED), and its profile then
  /// carries a PRECISION warning that says what the values keep and that no context of the
  /// option that holds the model keeps the bits asked.
  /// @throws std::runtime_error "Internal error: ..." for a mode whose tile
  ///         dimensions are all degenerate; any other exception of a dry run, a
  ///         strategy or a check propagates unchanged, rethrown on the calling
  ///         thread, with the OpenMP thread count restored.
  ProfileSearch search(ProgressTracker* progress = nullptr) const;

  /// search(), told as compile tells it: compile's lines printed to standard output
  /// when the plain model is verbose, then reported (ProfileSearch::report). A refusal
  /// for memory whose batch the search could not make smaller names the ways out
  /// (waysOutOfMemory), the model's own settings among them when it is `adjustable`
  /// (the same model as the optimiser's, given as modifiable; null: none).
  /// @throws as search, and whatever the warning handler throws.
  ProfileSearch searchAndReport(ProgressTracker* progress = nullptr,
                                PlainModel* adjustable = nullptr) const;

  /// What would meet the limits where the batch cannot shrink: each setting of
  /// `adjustable` that shrinks it (PlainModel::trySmallerSettings) and each other
  /// registered backend whose profile, under the same requirements, meets every limit,
  /// in words with its estimated peak memory. Each is searched quietly; one that fails
  /// is left out.
  std::vector<std::string> waysOutOfMemory(PlainModel* adjustable) const;

  /// searchAndReport()'s profile, or none.
  /// @throws as searchAndReport.
  std::optional<HeProfile> getOptimizedProfile() const;

  const BatchPlan& getBatchPlan() const { return plan; }

  // --------------------------------------------------- dry run and its costs

  /// The chain indexes a dry run reached so far (-1 = none yet).
  struct ChainIndexRange
  {
    int min = -1;
    int max = -1;
  };

  /// The operation counts of each phase of one dry run; a phase that did not run is
  /// an empty pointer (or list).
  struct DryRunRecord
  {
    StatsPtr init;
    StatsPtr encryptInput;
    StatsPtr adjustGeneric;
    /// One entry per batch: one decryption stands for all.
    std::vector<StatsPtr> decryptAes;
    StatsPtr packAes;
    StatsPtr run;
    StatsPtr decryptModel;
    StatsPtr decryptOutput;
  };

  /// Runs one phase of a dry run with the context counting into fresh statistics, and
  /// returns them. The phase widens `range` by the chain indexes it reached: both
  /// bounds, or only the minimum when `widenMax` is false (the inputs' preparation).
  static StatsPtr countPhase(const std::shared_ptr<EmptyContext>& context,
                             const std::function<void()>& phase, ChainIndexRange& range,
                             bool widenMax = true);

  /// Turns the statistics of a dry run's phases into the profile's estimated measures,
  /// and names in the profile the figures they priced that the option's measures did
  /// not hold (HeProfile::estimatedFigures).
  /// @throws std::runtime_error or std::out_of_range for a missing measures key.
  void populateMeasures(HeProfile& profile, int numSlots, int chainIndexOffset,
                        const std::shared_ptr<HeModel>& heModel, const EncryptedData& inputs,
                        const std::vector<std::shared_ptr<const CTileTensor>>& genericInputs,
                        const EncryptedData& outputs, const DryRunRecord& record) const;

  /// What predict's own check (HeModel::predict's MemoryBudget::Hold) counts beside the
  /// context with the model and the inputs of a batch: the model's estimated predict
  /// tiles (HeModel::getEstimatedPredictTiles) at the threads of a run here, each the size
  /// of an input tile of the imitated context; -1 where the run predicts nothing from
  /// its inputs' own tiles (training, AES or generic inputs) or a size is missing.
  int64_t getPredictCheckMemory(const HeProfile& profile, int numSlots, int chainIndexOffset,
                                const HeModel& heModel, const EncryptedData& inputs) const;

  // ------------------------------------------------- ranking and limits

  /// The largest ratio of a measured value to its limit over the 14 limits, with the
  /// inference memory measured by getInferenceMemory against getInferenceMemoryLimit.
  double getMaxMeasuredToRequiredRatio(const HeProfile& profile) const;

  /// One measure of a profile against its limit, in words.
  struct LimitCheck
  {
    int64_t measured;
    int64_t limit;
    /// The measure, e.g. "estimated peak memory".
    std::string what;
    /// The limit, e.g. "the limit on inference memory (setMaxInferenceMemory)".
    std::string limitText;
    /// A memory in bytes, else a time in microseconds.
    bool memory = true;
    /// Whether the limit is the memory available here rather than one the user set.
    bool available = false;

    /// "the estimated input memory, 2 MB (2097152 bytes), is above the limit on input
    /// memory (setMaxInputMemory), 1000 bytes"; a time in seconds or finer units.
    std::string brokenText() const;
    /// A value of this check's measure for people: a size, or a time.
    std::string valueText(int64_t value) const;
  };
  using MemoryCheck = LimitCheck;

  /// The memory measures of a profile against their limits: the model, the inputs, the
  /// outputs, the context, the batch and the client's share, then the inference memory
  /// and its address space.
  std::vector<MemoryCheck> getMemoryChecks(const ModelMeasures& m) const;

  /// The memory checks, then the seven times against theirs.
  std::vector<LimitCheck> getLimitChecks(const ModelMeasures& m) const;

  /// The checks of getLimitChecks that the profile breaks, worst first.
  std::vector<LimitCheck> getBrokenLimits(const HeProfile& profile) const;

  /// The memory a run under these measures holds at its peak: the estimated peak
  /// when known, else the sum of the context, model, input and output memories.
  static int64_t getInferenceMemory(const ModelMeasures& m);

  /// The address space a run under these measures needs at its peak: the estimated
  /// peak address space where the backend states one, else the inference memory.
  static int64_t getInferenceAddressSpace(const ModelMeasures& m);

  /// What the inference memory of a profile must stay within: the requirements'
  /// limit on inference memory (none: no limit), and for a context that computes (not
  /// a simulator, whose tiles hold no ciphertexts) at most the memory available to
  /// this process when the optimiser was built (MemoryBudget: the machine's and the
  /// memory cgroup's; the address-space limit bounds the peak address space).
  int64_t getInferenceMemoryLimit() const { return inferenceMemoryLimit; }

  /// The checks of getMemoryChecks that the profile breaks, worst first.
  std::vector<MemoryCheck> getBrokenMemoryChecks(const HeProfile& profile) const;

  /// Whether every measured value is within its limit (a NaN ratio fails).
  bool doesProfileSatisfiesLimitations(const HeProfile& profile) const;

  /// Whether `candidate` should replace `incumbent`; ties keep the incumbent.
  bool isBetter(const std::optional<HeProfile>& candidate,
                const std::optional<HeProfile>& incumbent) const;

  /// The sentence that the best profile found breaks a memory limit, naming the worst
  /// broken limit and the profile; empty when it breaks none.
  std::string memoryVerdict(const HeProfile& best) const;

  // --------------------------------------------------- layouts to try

  int getMinSupportedNumSlots(const ModelMode& mode) const;
  int getMaxSupportedNumSlots() const;

  /// The slot counts to try, ascending; with a batch tile size (not -1), none below it.
  std::vector<int> getNumSlotsOptions(const ModelMode& mode, int batchTile) const;

  /// numDims sizes whose product is the smallest power of 2 not below
  /// numSlotsToPopulate, spread over the last numDimsToPopulate entries.
  /// @throws assert_error for arguments out of range.
  static std::vector<int> getDimsSizes(int numDims, int numDimsToPopulate,
                                       int numSlotsToPopulate);

  /// The product of the sizes, times batchSize unless it is -1.
  static int getNumSlotsInTile(const std::vector<int>& sizes, int batchSize);

  /// The layout with the given unrestricted sizes and batch tile size (-1: the
  /// batch dimension takes its size from the list).
  /// @throws assert_error when the sizes do not fit the mode.
  static TTShape buildShape(const ModelMode& mode, const std::vector<int>& unrestrictedDimSizes,
                            int batchSize);

  /// The tile sizes of the layout's unrestricted dimensions, in index order.
  static std::vector<int> getUnrestrictedDimSizes(const ModelMode& mode, const TTShape& layout);

  /// @throws assert_error for a mode without an inputs batch dimension.
  static UnrestrictedDimsLocations getUnrestrictedDimsLocations(const ModelMode& mode);

  /// Every split of numSlots into numDims powers of 2, ordered by the last entry.
  std::vector<std::vector<int>> getDimSizesOptionsRecursive(int numDims, int numSlots) const;

  /// Every layout of numSlotsToPopulate slots; the batch dimension of the tile size
  /// batchTile, or, with -1, split like the others.
  std::vector<TTShape> getAllLayouts(const ModelMode& mode, int numSlotsToPopulate,
                                     int batchTile) const;

  /// The balanced or the unbalanced start layout of a slot count; the batch dimension
  /// of the tile size batchTile, or 1 with -1 (a searched tile size starts there).
  std::optional<TTShape> getStartState(const ModelMode& mode, int numSlotsToPopulate,
                                       bool balanced, int batchTile) const;

  /// The layouts a step of the local search tries from `layout`: each transfer of a
  /// factor 2 from one unrestricted dimension to another; without a fixed slot count,
  /// each dimension doubled, then each halved (within the option's slot counts); and,
  /// where the batch tile is searched, the two moves between the batch and the others.
  std::vector<TTShape> getNeighbourStates(const ModelMode& mode, const TTShape& layout) const;

  /// The transformer layout (rt, rt, heads) that splits `slots` over the heads.
  /// @throws std::invalid_argument unless the slots divide into `heads` squares.
  static TTShape getTransformerSplitLayout(int heads, int slots = 32768);

  // --------------------------------------------- finalisation and checks

  /// The memory of the context and the rotation keys of the profile's requirement, by
  /// the sizes the option carries to that requirement (HeContext::adjustEstimatedMeasures).
  int64_t getContextMemory(const HeProfile& profile) const;

  /// The figures among the measures keys `keys` that the option's measures did not
  /// hold, in words (MeasuresCompletion::describe).
  std::vector<std::string> describeEstimated(const std::set<std::string>& keys) const;
  /// What the threads of a run hold beside its tiles: the number of threads that work
  /// at once (OpenMP's when the optimiser was built, at most parallelItems, the items of
  /// the widest marked parallel loop the dry run saw) times the measured workspace of one
  /// thread at the profile's requirement; 0 where none is measured. Where the backend's
  /// memory pool keeps what a thread took, by size (keepsPoolBySize), a thread holds
  /// its workspace at each of workLevels, the chain indexes at which the run multiplied
  /// or switched keys, each of another size.
  int64_t getThreadsMemory(const HeProfile& profile, int parallelItems,
                           const std::vector<int>& workLevels = {}) const;

  /// Whether the backend's memory pool keeps what a tile or a thread's workspace took,
  /// by its size, for the rest of the process, for the next of that size (SEAL's):
  /// the measures that it adjusts for `req` hold POOL_BY_SIZE_KEY.
  bool keepsPoolBySize(const HeConfigRequirement& req) const;

  /// The key of HeContext::adjustEstimatedMeasures by which a backend says that its
  /// memory pool keeps what was taken, by size: "memory_pool_keeps_sizes".
  static const char* const POOL_BY_SIZE_KEY;
  int64_t getCTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  int64_t getPTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  bool isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req, int depth) const;

  /// @throws std::runtime_error "The maximal chain index used by the HE model is ..."
  ///         when the two differ.
  static void validateMaxChainIndex(int maxChainIndex, int baseChainIndex);

  /// @throws std::runtime_error when the explicit requirement lacks the encrypt,
  ///         relinearize or default conjugate key, or, bootstrappable on a backend
  ///         whose bootstrapping needs extra rotation keys, default rotations.
  void validateExplicitHeConfReqPublicFunctions() const;

  /// The option's file header code (the library name, "_" and the scheme name).
  std::string contextCode() const;

  // --------------------------------------------- the fractional bits kept

  /// The fractional bits that the values must keep: those set with
  /// setFractionalPartPrecision, unless they are the default's (written out, the default
  /// asks no more than when left unset: the bits of the ciphertexts' scale, whatever the
  /// noise leaves of them); -1 where nothing is asked, or an explicit requirement fixes
  /// the context.
  int getKeptBitsAsked() const { return keptBitsAsked; }

  /// The fractional bits that values of magnitude up to 1 keep under `req`: its
  /// fractional bits (the scale) less those that the noise of its products and a
  /// rotation takes (HeContext::getOperationNoise, rounded down); INT_MAX where the
  /// option adds no noise or states none.
  int keptFractionalBits(const HeConfigRequirement& req) const;

  /// The fewest fractional bits whose values keep getKeptBitsAsked() at `slots` slots;
  /// -1 where no prime of 60 bits keeps them there, or nothing is asked.
  int keepingBitsAt(int slots) const;

  /// What the candidates of a search ask of the option's fractional bits.
  enum class FractionalBits
  {
    /// Those that keep the bits asked (keepingBitsAt), where bits were asked.
    KEEP_ASKED,
    /// The bits asked, or the default's where those are more: no fewer than a context
    /// of the default precision keeps.
    NO_FEWER_THAN_DEFAULT,
    /// The bits asked.
    AS_ASKED,
  };

  /// The fractional bits a candidate of `slots` slots asks of the option, as `how` says
  /// (the bits asked being the run requirements' precision, or the default's where none
  /// was set); never fewer than the option offers (the fewest it offers above them). -1
  /// where no context of these slots keeps the bits asked (KEEP_ASKED).
  int fractionalBitsAt(int slots, FractionalBits how) const;
  /// "(with <slots> slots, security level ..., ...)", as reasons name a requirement.
  std::string describeRequirement(const HeConfigRequirement& req) const;
  /// ": " and the option's explanation of why it cannot meet `req`, or empty when it
  /// gives none.
  std::string because(const HeConfigRequirement& req) const;

  // ------------------------------------------------------- simulated inputs

  /// Fills `inputs` by decrypting one AES batch under HE on the dry-run context and
  /// packing copies of it; one decryption-statistics entry per batch needed.
  void prepareAesInputs(const std::shared_ptr<EmptyContext>& context,
                        const ModelIoEncoder& ioEncoder, std::optional<int> batchSize,
                        EncryptedData& inputs, DryRunRecord& record,
                        ChainIndexRange& range) const;

  /// Fills `inputs` by encrypting random inputs with the generic packing and
  /// adjusting them to the model's packing.
  void prepareGenericPackingInputs(const std::shared_ptr<EmptyContext>& context,
                                   const ModelIoEncoder& ioEncoder, std::optional<int> batchSize,
                                   EncryptedData& inputs,
                                   std::vector<std::shared_ptr<const CTileTensor>>& packedInputs,
                                   DryRunRecord& record, const ModelMode& mode,
                                   HeProfile& profile, ChainIndexRange& range) const;

private:
  // A search reads the set-up as its own.
  friend class ProfileSearcher;

  const PlainModel& plain;
  const HeRunRequirements heRunReq;
  const BatchPlan plan;
  std::shared_ptr<const HeContext> he;
  /// The option's measures, their times scaled to this machine (MeasuresCalibration) and
  /// completed where its file holds no figure (MeasuresCompletion); `completion` names
  /// the estimates, `measuresCalibrationText` the scaling (HeProfile::measuresCalibration).
  std::map<std::string, int64_t> estimatedMeasures;
  std::string measuresCalibrationText;
  std::shared_ptr<const MeasuresCompletion> completion;
  bool verbose = false;
  int runThreads = 1;
  int64_t inferenceMemoryLimit = HeRunRequirements::NO_LIMIT;
  std::string inferenceMemoryLimitText;
  /// What the peak address space must stay within: the address space left under the
  /// process's address-space limit (MemoryBudget's address-space leg) when the optimiser
  /// was built, for a context that computes; none without such a limit.
  int64_t addressSpaceLimit = HeRunRequirements::NO_LIMIT;
  /// The fractional precision the candidates ask of the option: the run requirements',
  /// or, where the option offers no context that keeps so few bits, the fewest it offers
  /// above them (more bits are more precise); `fractionalRaisedText` then says so.
  int fractionalPrecision = -1;
  std::string fractionalRaisedText;
  /// getKeptBitsAsked().
  int keptBitsAsked = -1;
  /// The integer bits from what the model states of its values (IntegerBitsChoice), and
  /// what the search reads of them: the integer precision the candidates ask of the
  /// option (the run requirements', or the bits the bounds need where they are more:
  /// `integerRaisedText` then says so), those bits (-1 in integerBitsNeeded where the
  /// model states none) and the bounds in words (`outputRangeText`).
  std::shared_ptr<const IntegerBitsChoice> integerBits;
  int integerPrecision = -1;
  int integerBitsNeeded = -1;
  std::string integerRaisedText;
  std::string outputRangeText;
  /// Where an explicit requirement keeps fewer integer bits than the bounds need, the
  /// precision warning of the profile that says so.
  std::string integerShortText;

  /// Asks the model for its bounds (IntegerBitsChoice) into the fields above.
  void takeValueBounds();

  /// Where values of magnitude up to 1 keep fewer fractional bits under `chosen` than
  /// were asked (getKeptBitsAsked): what they keep, what the noise takes, and that no
  /// context of the option that holds the model keeps them; empty otherwise.
  std::string keepsFewerBits(const HeConfigRequirement& chosen) const;

  /// The fewest fractional bits, from `asked` up, of a context the option offers at
  /// some slot count at the run requirements' security and integer precision; `asked`
  /// when it offers none.
  int leastOfferedFractionalPrecision(int asked) const;
};

} // namespace norvanta
