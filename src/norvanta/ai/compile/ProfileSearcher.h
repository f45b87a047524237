#pragma once

#include "norvanta/ai/compile/HeProfileOptimizer.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// One search of a HeProfileOptimizer: the search over the modes, their strategies, the
/// dry runs of candidate layouts and what the search gathers as it goes (the reasons
/// candidates were rejected, the notices, the layouts a round tried, the best profile
/// so far). Made for one search and discarded after it, so that nothing of one search
/// reaches the next; the optimiser it reads must outlive it.
class ProfileSearcher
{
public:
  using Reasons = ProfileSearch::Reasons;
  using StatsPtr = HeProfileOptimizer::StatsPtr;
  using ChainIndexRange = HeProfileOptimizer::ChainIndexRange;
  using DryRunRecord = HeProfileOptimizer::DryRunRecord;

  using FractionalBits = HeProfileOptimizer::FractionalBits;

  /// A search of `opt`, reporting the profiles it tried to `progress` (null: none),
  /// counted from `triedBefore` (those of a search before it), whose candidates ask the
  /// option for fractional bits as `bits` says (HeProfileOptimizer::fractionalBitsAt).
  explicit ProfileSearcher(const HeProfileOptimizer& opt, ProgressTracker* progress = nullptr,
                           FractionalBits bits = FractionalBits::AS_ASKED,
                           int64_t triedBefore = 0);

  ProfileSearcher(const ProfileSearcher&) = delete;
  ProfileSearcher& operator=(const ProfileSearcher&) = delete;

  /// The search (HeProfileOptimizer::search), once: on a searcher about to be discarded
  /// (ProfileSearcher(opt).run()), so that no second search starts from what a first one
  /// gathered.
  /// @throws as HeProfileOptimizer::search.
  ProfileSearch run() &&;

  /// The best profile of one mode, over the batch tile sizes its plan tries, or none
  /// (the reason is stored).
  /// @throws as run.
  std::optional<HeProfile> searchProfilesForMode(const ModelMode& mode);

  /// The strategy of a mode in one round, at one batch tile size (-1: none fixed).
  std::optional<HeProfile> runStrategy(const ModelMode& mode, int batchTile);

  /// The best profile of the layouts not evaluated before in this round, dry-run in
  /// parallel.
  /// @throws the first exception of any iteration, on the calling thread.
  std::optional<HeProfile> evaluateLayouts(const std::vector<TTShape>& layouts,
                                           const ModelMode& mode);

  /// The better of the bootstrappable and the non-bootstrappable variant of a layout
  /// (a tie goes to the non-bootstrappable one), single-threaded inside.
  std::optional<HeProfile> evaluateLayout(const TTShape& layout, const ModelMode& mode);

  /// One dry run of a layout under a bootstrappable or a non-bootstrappable
  /// requirement, finished; none with a stored reason when the variant is not
  /// possible or the model is too deep for it.
  /// @throws assert_error "!bootstrappable" when a bootstrappable dry run aborts.
  std::optional<HeProfile> evaluateLayoutHelper(const TTShape& layout, const ModelMode& mode,
                                                bool bootstrappable);

  /// What a dry run saw of a run's threads and phases, which the profile's measures do
  /// not hold: finalizeProfile sizes the threads' memory by it.
  struct RunShape
  {
    /// The items of the widest marked parallel loop (LiveTileMemory::widestLoop).
    int parallelItems = 0;
    /// The chain indexes of the context the profile makes at which the run multiplied
    /// or switched keys: where a thread takes its workspace
    /// (HeProfileOptimizer::getThreadsMemory).
    std::vector<int> workLevels;
  };

  /// Dry-runs the model under `profile` on `context` and fills the profile's
  /// measures; false when the model did not initialise, is too deep for the
  /// requirement, or the measured data does not cover it (reasons stored).
  /// A run the measures cannot price (a missing measures key) is a reason too.
  /// `shape`, where given, receives what finalizeProfile needs beside the measures.
  /// @throws HeModelAbort (with the context's abort flag up) for a too deep model;
  ///         std::runtime_error for an inconsistent maximal chain index; any error of
  ///         the model.
  bool runSimulation(const std::shared_ptr<EmptyContext>& context, HeProfile& profile,
                     const ModelMode& mode, RunShape* shape = nullptr);

  /// Fixes the simulated requirement into the one the profile will carry and sets
  /// the context memory; returns a copy of the finished profile, or none with a stored
  /// reason when the option's measures hold no size for it. The peak adds to the
  /// tiles' the context and the threads' workspaces as `shape` sizes them.
  /// @throws std::runtime_error when the backend's actual security level is below
  ///         the requested one.
  std::optional<HeProfile> finalizeProfile(HeProfile& profile, const RunShape& shape);
  /// As above, for a run of one thread's shape (no parallel loop, no levels told).
  std::optional<HeProfile> finalizeProfile(HeProfile& profile);

  bool validateMeasures(const HeProfile& profile);
  bool isModelDepthFeasible(const HeProfile& profile);
  void storeTooDeepModelReason(const HeProfile& profile);

  /// Records why a candidate was rejected, once per reason text: the entry with the
  /// smallest required depth, else the first one. `note` ends its details; `slots`, the
  /// candidate's slot count, joins the slot counts the reason names, so that a reason
  /// whose text names no slot count is said once for all of them.
  void storeReason(const std::string& reason, const std::optional<TTShape>& layout = std::nullopt,
                   const std::optional<HeConfigRequirement>& req = std::nullopt,
                   const std::optional<int>& depth = std::nullopt, const std::string& note = "",
                   std::optional<int> slots = std::nullopt);

  /// Records a requirement that the option meets at no multiplication depth (or, for a
  /// bootstrappable one, at none above 0), once per kind and slot count. Its reason is
  /// said with the others of the same limit (getReasons).
  void storeInfeasibleRequirement(const HeConfigRequirement& req);

  /// The stored reasons as compile says them, ordered by their text: a heading line,
  /// then for each a separator line, the reason and its details.
  std::string reasonsText() const;

  /// The stored reasons, and one per limit that the infeasible requirements break
  /// (RequirementShortfall), naming their slot counts.
  Reasons getReasons() const;

  /// What keeps a requirement that the option meets at no depth from being met: the
  /// first of its security level, its fractional bits, its integer bits, both, that
  /// the option would meet with the others as asked; else its slot count at that level
  /// (or, bootstrappable, no depth left after bootstrapping).
  struct RequirementShortfall
  {
    enum Limit { SECURITY, FRACTIONAL, INTEGER, PRECISION, SLOTS, NO_DEPTH_LEFT };
    Limit limit = SLOTS;
    /// SECURITY: the highest level the option offers at those slots and precisions.
    int level = 0;
  };
  RequirementShortfall shortfallOf(const HeConfigRequirement& req) const;

  // ---------------------------------------------------- search strategies

  std::optional<HeProfile> getStartProfile(const ModelMode& mode, int batchTile);
  std::optional<HeProfile> runLocalSearch(const ModelMode& mode, int batchTile);
  std::optional<HeProfile> runExhaustiveSearch(const ModelMode& mode, int batchTile);
  std::optional<HeProfile> run1DModeSearch(const ModelMode& mode, int batchTile);
  std::optional<HeProfile> runTransformerSearch(const ModelMode& mode);
  std::optional<HeProfile> runCustomGenerationSearch(const ModelMode& mode);

  /// Why nothing was feasible, in one sentence or two for the refusal's head: the
  /// requirement that could not be met (depth, slots, a cost not measured) and the
  /// settings that would meet it (the model's own, fewer fractional bits, another
  /// backend, measuring); a general sentence when the reasons say nothing of those.
  std::string summarizeRefusal() const;

private:
  /// The head's sentence and settings when every requirement that does not bootstrap
  /// is met at no depth: what falls short, over the slot counts tried, and what would
  /// meet it.
  void summarizeInfeasible(std::vector<std::string>& unmet,
                           std::vector<std::string>& settings) const;

  /// The option's backend as a context still to be made, for the feasibility queries.
  std::shared_ptr<const HeContext> freshContext() const;

  /// Keeps a notice for the outcome of the search, once.
  void notice(const std::string& text);

  /// Keeps why the option offers no bootstrappable candidate, the first time.
  void noteNoBootstrap(const std::string& why);

  /// Keeps the operations whose cost the option's measures hold nowhere, priced by the
  /// dry run of `profile`, as a reason; false when there are some.
  bool checkMeasured(const HeProfile& profile, const std::vector<std::pair<StatsPtr, int>>& priced);

  /// Gives a bootstrappable `req` the bootstrap configuration that the option's
  /// backend holds once initialised with it, so that the dry run bootstraps at the
  /// chain indexes the encrypted run will. False, with the backend's refusal stored
  /// as the reason, when the backend cannot bootstrap `req`.
  bool completeBootstrapConfig(HeConfigRequirement& req);

  const HeProfileOptimizer& opt;
  // The optimiser's set-up, read under the names its rules use.
  const PlainModel& plain;
  const HeRunRequirements& heRunReq;
  const std::shared_ptr<const HeContext>& he;
  const bool verbose;
  ProgressTracker* const progress;
  /// What the candidates ask of the option's fractional bits.
  const FractionalBits bits;

  Reasons reasons;
  // The slot counts of the candidates behind each reason that names none.
  std::map<std::string, std::set<int>> reasonSlots;
  // The requirements met at no depth, by whether they bootstrap and their slot count,
  // and what each falls short in, found once when the refusal is said.
  std::map<std::pair<bool, int>, HeConfigRequirement> infeasible;
  mutable std::map<std::pair<bool, int>, RequirementShortfall> shortfalls;
  std::vector<std::string> notices;
  // What the refusal's summary reads (summarizeRefusal): the shallowest depth a
  // candidate needed beyond the option's, with its requirement; why the option offered
  // no bootstrappable candidate; the operations it has no cost of; the most slots a mode
  // needed beyond the option's.
  std::optional<std::pair<int, HeConfigRequirement>> tooDeep;
  std::string noBootstrap;
  std::set<std::string> unmeasured;
  int slotsNeeded = -1;
  /// What the best profile of a batch size that a mode's rounds tried breaks, and its
  /// estimated peak memory.
  struct BatchOutcome
  {
    std::vector<HeProfileOptimizer::LimitCheck> broken;
    int64_t peak = -1;
    /// Whether it breaks no memory limit.
    bool fitsMemory() const;
  };
  /// The modes whose search could not make the batch smaller (BatchPlan::getTilesToTry).
  std::set<std::string> fixedBatchModes;
  /// By batch size: what a refusal for the limits says of each batch.
  std::map<int, BatchOutcome> batchesTried;
  /// The sentence that names the batch that fits the memory, or that none does, naming
  /// the memory that breaks its limit; empty when no round tried a smaller batch.
  std::string batchAdvice(const HeProfile& best) const;
  /// Where the search keeps the bits asked: how many fractional bits the values keep
  /// under the chosen requirement, for the notice that names it; empty otherwise.
  std::string keptText(const HeConfigRequirement& chosen) const;
  /// The sentence that names, for each batch size tried, the limits its best profile
  /// breaks (the worst memory and the worst time), and the largest batch that fits the
  /// memory; empty when no batch was tried.
  std::string limitsByBatch() const;
  /// The best profile over the modes searched so far.
  std::optional<HeProfile> bestProfile;
  /// The layouts evaluated in the current round of a mode's search, by their text.
  std::map<std::string, bool> visitedLayouts;
  /// Dry runs completed since the current mode's search began.
  std::atomic<int> numEvaluatedProfiles{0};
  /// Profiles tried over every mode, for progress reports.
  std::atomic<int64_t> profilesTried{0};
};

} // namespace norvanta
