// The batch plan of a compile: how a requested or fixed batch size becomes the batch
// dimension's tile size, what the search tries under a memory limit, and what it says
// of a request a mode cannot honour.

#include "ai/OptimizerTestUtils.h"

#include "norvanta/ai/compile/BatchPlan.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace norvanta;
using namespace norvanta::testutil;

namespace {

// The notices test compares these two texts whole, so a change to the plan's wording has to be
// made here as well.
const std::string DEGENERATE = "The model defines a mode where the batch dimension is "
                               "degenerate. Therefore the batch size can't be tuned. Ignoring "
                               "the request for batch size.";
const std::string NO_FREEDOM = "Model defines mode that leaves no freedom to choose a batch "
                               "size, ignoring the requested batch size.";

// TestLinear's model, trainable with a fit batch size or fixing its own batch size
// in its inputs' shape (-1: neither).
std::shared_ptr<TestLinearPlain> plainWith(int fitBatch, int modelSpecified)
{
  auto plain = std::make_shared<TestLinearPlain>();
  PlainModelHyperParams hp;
  // The fit batch size goes in with the trainable flag, whereas a fixed batch size needs both the
  // model's own batchSize and a flag in the hyper-parameters. The two branches are independent, so
  // a caller may pass both, as plainWith(16, 4) does in the dry-run test. Everything is set before
  // init, which receives the finished hyper-parameters.
  if (fitBatch != -1) {
    hp.setTrainable(true);
    hp.fitHyperParams.setFitBatchSize(fitBatch);
  }
  if (modelSpecified != -1) {
    plain->batchSize = modelSpecified;
    hp.setModelSpecifiedFixedBatchSize(true);
  }
  plain->init(hp, {}, {});
  return plain;
}

// One batch dimension serves both inputs and outputs; std::nullopt makes a mode with no batch
// dimension at all. The degenerate dimensions are given by index, so modeOf(3, 1, {1}) is a mode
// whose batch dimension is itself degenerate.
ModelMode modeOf(int tileDims, std::optional<int> batchDim, std::vector<int> degenerate = {},
                 const std::string& name = "free")
{
  ModelMode m;
  m.name = name;
  m.tileDims = tileDims;
  m.inputsBatchDim = batchDim;
  m.outputsBatchDim = batchDim;
  m.degenerateDims = std::move(degenerate);
  return m;
}

} // namespace

// The lattigo formula option offers 512 to 32768 slots.
TEST(BatchPlanTest, ABatchSizeBecomesTheSmallestPowerOfTwoTileHoldingItWithinTheSlots)
{
  // In the four settings -1 means that the setting is not applied. An effective size of -1 is the
  // answer expected when the requirements leave the batch size open.
  struct Case
  {
    const char* what;
    int request, fitBatch, modelSpecified, fixedSlots;
    bool noFixed;
    int effective;
    // -1: searched.
    int tile;
    int samplesOnATileOf64;
  };
  // The two roundings go opposite ways. A request of 100 is lowered to 64, and both the effective
  // size and the tile become 64. A fit batch size of 100 stays 100 as the effective size and gets
  // a tile of 128. Slots cap the tile but not the model's own batch: 1000 within 512 slots keeps
  // an effective size of 1000 on a tile of 512.
  const Case cases[] = {
      {"nothing asked", -1, -1, -1, -1, false, 1, 1, 64},
      // A request is read as the requirements read it: down to a power of 2 that the
      // batches fill, within a fixed slot count.
      {"a request", 100, -1, -1, -1, false, 64, 64, 64},
      {"a request of a power of 2", 64, -1, -1, -1, false, 64, 64, 64},
      {"a request below fixed slots", 100, -1, -1, 1024, false, 64, 64, 64},
      {"a request above fixed slots", 2000, -1, -1, 512, false, 512, 512, 64},
      // The model's own batch is held whole: up to a power of 2, within the slots.
      {"a fit batch size", -1, 100, -1, -1, false, 100, 128, 100},
      {"a fit batch size of a power of 2", -1, 64, -1, -1, false, 64, 64, 64},
      {"a fit batch size above fixed slots", -1, 1000, -1, 512, false, 1000, 512, 1000},
      {"a fit batch size above every slot count", -1, 40000, -1, -1, false, 40000, 32768, 40000},
      {"no fixed batch size", -1, -1, -1, -1, true, -1, -1, 64},
      {"a batch the inputs' shape fixes", -1, -1, 4, -1, false, 4, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = plainWith(c.fitBatch, c.modelSpecified);
    HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
    if (c.request != -1)
      req.optimizeForBatchSize(c.request);
    if (c.fixedSlots != -1)
      req.setFixedNumSlots(c.fixedSlots);
    if (c.noFixed)
      req.setNoFixedBatchSize();
    const BatchPlan plan = BatchPlan::of(*plain, req);
    EXPECT_EQ(plan.getEffective(), c.effective);
    EXPECT_EQ(plan.isTileSearched(), c.tile == -1);
    // A searched tile has no value yet, so reading it is an assertion failure rather than a
    // returned -1. Callers have to ask isTileSearched first.
    if (c.tile != -1)
      EXPECT_EQ(plan.getTile(), c.tile);
    else
      EXPECT_THROW(plan.getTile(), assert_error);
    // The tile of 64 is passed in and need not be the plan's own. Only a batch the model fixes
    // overrides it: a request of 2000 within 512 slots still answers 64, while a fit batch size of
    // 100 answers 100.
    EXPECT_EQ(plan.getSamplesPerBatch(64), c.samplesOnATileOf64);
    // The request is kept as the user gave it, before any rounding: 100 is returned here although
    // the effective size is 64.
    EXPECT_EQ(plan.getRequested(), c.request == -1 ? std::nullopt : std::optional<int>(c.request));
  }
}

// A list of several tiles is expected only for a request in a mode with a free batch dimension. In
// the other cases the list has one entry, where -1 leaves the tile to the search.
TEST(BatchPlanTest, OnlyABatchTheUserSizesIsHalvedAndOnlyInAModeWhoseLayoutIsSearched)
{
  const ModelMode free = modeOf(3, 1);
  const ModelMode noBatch = modeOf(2, std::nullopt);
  const ModelMode degenerateBatch = modeOf(3, 1, {1});
  const ModelMode oneDimensional = modeOf(2, 0, {1});
  const ModelMode transformer = modeOf(3, 1, {}, ModelMode::TRANSFORMER_MODE);
  // The order matters, because the vectors are compared element by element: the requested size
  // comes first and each later entry is half the one before, down to a single sample.
  const std::vector<int> halves = {16, 8, 4, 2, 1};
  struct Case
  {
    const char* what;
    int request, fitBatch;
    bool noFixed;
    ModelMode mode;
    std::vector<int> tiles;
  };
  // The same request of 16 gives three different answers depending on the mode: five halvings when
  // the layout is free, -1 when the batch dimension is degenerate, and just 16 when the mode has
  // one usable dimension or is a transformer. A fit batch size of 16 is not halved even in the
  // free mode.
  const std::vector<Case> cases = {
      {"a request", 16, -1, false, free, halves},
      {"the default", -1, -1, false, free, {1}},
      {"the model's batch", -1, 16, false, free, {16}},
      {"a searched tile", -1, -1, true, free, {-1}},
      {"no batch dimension", -1, -1, false, noBatch, {-1}},
      {"a degenerate batch dimension", 16, -1, false, degenerateBatch, {-1}},
      {"one dimension", 16, -1, false, oneDimensional, {16}},
      {"a transformer", 16, -1, false, transformer, {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
    if (c.request != -1)
      req.optimizeForBatchSize(c.request);
    if (c.noFixed)
      req.setNoFixedBatchSize();
    EXPECT_EQ(BatchPlan::of(*plainWith(c.fitBatch, -1), req).getTilesToTry(c.mode), c.tiles);
  }
  // A fixed layout holds the batch it holds.
  HeRunRequirements fixed = optimizerRequirements(std::make_shared<FormulaOption>());
  // The mode below has its batch in dimension 0, where this layout has size 1, so 1 is the only
  // tile to try.
  fixed.setFixedTileLayout(TTShape({1, 16384}));
  EXPECT_EQ(BatchPlan::of(*plainWith(-1, -1), fixed).getTilesToTry(modeOf(2, 0)),
            std::vector<int>{1});
}

// Notices depend on both the plan and the mode: the plan knows whether a batch size was requested,
// and the mode whether it can be honoured.
TEST(BatchPlanTest, ARequestAModeCannotHonourIsNoticedOnce)
{
  struct Case
  {
    const char* what;
    ModelMode mode;
    std::vector<std::string> notices;
  };
  // The notices are compared in order, the degenerate one first. With two dimensions and dimension
  // 1 degenerate, a batch in dimension 0 only lacks freedom, while a batch in dimension 1 earns
  // both notices. The transformer has the same shape as the third case and stays silent.
  const std::vector<Case> cases = {
      {"a free batch", modeOf(3, 1), {}},
      {"a degenerate batch", modeOf(3, 1, {1}), {DEGENERATE}},
      {"one dimension holding the batch", modeOf(2, 0, {1}), {NO_FREEDOM}},
      {"one dimension beside a degenerate batch", modeOf(2, 1, {1}), {DEGENERATE, NO_FREEDOM}},
      {"a transformer's single dimension", modeOf(2, 0, {1}, ModelMode::TRANSFORMER_MODE), {}},
  };
  HeRunRequirements asked = optimizerRequirements(std::make_shared<FormulaOption>());
  asked.optimizeForBatchSize(8);
  // The test's only pointer to the model goes away at the end of this statement, yet the plan is
  // queried in the loop below. The test therefore relies on the plan answering getNotices without
  // going back to the model.
  const BatchPlan plan = BatchPlan::of(*plainWith(-1, -1), asked);
  const BatchPlan unasked =
      BatchPlan::of(*plainWith(-1, -1), optimizerRequirements(std::make_shared<FormulaOption>()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan.getNotices(c.mode), c.notices);
    // With no request there is nothing to ignore, so even the modes that would refuse one give no
    // notice.
    EXPECT_TRUE(unasked.getNotices(c.mode).empty());
  }
}

TEST(BatchPlanTest, APlanIsMadeOnlyOfValidRequirements)
{
  auto plain = plainWith(-1, -1);
  HeRunRequirements two;
  // Two context options are refused before any batch size comes into play, as none is set here.
  two.setHeContextOptions({std::make_shared<FormulaOption>(), std::make_shared<FormulaOption>()});
  EXPECT_THROW(BatchPlan::of(*plain, two), std::invalid_argument);
  HeRunRequirements tooBig = optimizerRequirements(std::make_shared<FormulaOption>());
  tooBig.optimizeForBatchSize(65536);
  EXPECT_THROW(BatchPlan::of(*plain, tooBig), std::invalid_argument);
  // A model that fixes its fit batch size refuses a requested one.
  HeRunRequirements asked = optimizerRequirements(std::make_shared<FormulaOption>());
  asked.optimizeForBatchSize(8);
  EXPECT_THROW(BatchPlan::of(*plainWith(16, -1), asked), std::invalid_argument);
  // This model never went through init. The expected type differs from the cases above:
  // std::invalid_argument does not derive from std::runtime_error, so the check tells an unready
  // model from bad requirements.
  TestLinearPlain fresh;
  EXPECT_THROW(BatchPlan::of(fresh, asked), std::runtime_error);
}

// A request is read down to a power of 2 that its batches fill, within a fixed slot count.
TEST(BatchPlanTest, ARequestIsReadDownToAPowerOfTwoWithinTheFixedSlots)
{
  // A fixedSlots of -1 means no fixed count. 100 within 128 slots gives 64, since the batch must
  // fill the tile, and 100 within 32 gives 32. 65536 comes back unchanged: this function does not
  // apply the largest supported slot count, which BatchPlan::of checks.
  const struct
  {
    int request, fixedSlots, effective;
  } cases[] = {
      {1, -1, 1}, {100, -1, 64}, {64, -1, 64}, {100, 32, 32}, {100, 128, 64}, {2000, 512, 512},
      {65536, -1, 65536},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BatchPlan::effectiveRequest(c.request, c.fixedSlots), c.effective)
        << c.request << " within " << c.fixedSlots;
}

// Every check of the batch size is the plan's, made after the requirements' own and in
// this order.
TEST(BatchPlanTest, TheBatchIsCheckedAfterTheRequirementsInOrder)
{
  const std::string ABOVE = "Cannot set batch size to be more than the maximal number of "
                            "supported slots, which is 32768";
  const std::string BESIDE_MODEL =
      "HE run requirements cannot include requirement to optimize for a specific batch size "
      "when the plain model defines a fixed batch size (fit batch size or model-specified fixed "
      "batch size) in its parameters.";
  const std::string OPEN_BESIDE_MODEL =
      "HE run requirements cannot include requirement to optimize for non-fixed batch size "
      "when the plain model defines a fixed batch size (fit batch size or model-specified fixed "
      "batch size) in its parameters.";
  const std::string BESIDE_LAYOUT = "When using a fixed tile layout, cannot set a requirement to "
                                    "optimize for a given batch size";
  const std::string OPEN_BESIDE_LAYOUT =
      "When using a fixed tile layout, cannot set a requirement for non-fixed batch size";
  struct Case
  {
    const char* what;
    std::function<void(HeRunRequirements&)> setUp;
    int fitBatch, modelSpecified;
    std::string message; // empty: accepted
  };
  // The inner lambda copies n, because the outer parameter is gone by the time setUp runs.
  const auto ask = [](int n) { return [n](HeRunRequirements& r) { r.optimizeForBatchSize(n); }; };
  const auto open = [](HeRunRequirements& r) { r.setNoFixedBatchSize(); };
  const auto layout = [](HeRunRequirements& r) { r.setFixedTileLayout(TTShape({1, 16384})); };
  // The limit applies to the request after it is read down: 40000 becomes 32768 and passes, and
  // 65536 within 1024 fixed slots becomes 1024. Cases that break two rules pin the order by the
  // message they expect: the requirements' own conflicts, then the slot limit, then the model's
  // batch, then the fixed layout.
  const std::vector<Case> cases = {
      {"a request above every slot count", ask(65536), -1, -1, ABOVE},
      {"a request read down to the largest slot count", ask(40000), -1, -1, ""},
      {"a request above the slots, read down to fixed slots",
       [](HeRunRequirements& r) {
         r.optimizeForBatchSize(65536);
         r.setFixedNumSlots(1024);
       },
       -1, -1, ""},
      {"a request beside a fit batch size", ask(8), 16, -1, BESIDE_MODEL},
      {"a request beside the batch the inputs' shape fixes", ask(8), -1, 4, BESIDE_MODEL},
      {"no fixed batch size beside a fit batch size", open, 16, -1, OPEN_BESIDE_MODEL},
      {"no fixed batch size beside the batch the inputs' shape fixes", open, -1, 4,
       OPEN_BESIDE_MODEL},
      {"a request beside a fixed layout",
       [&](HeRunRequirements& r) {
         layout(r);
         r.optimizeForBatchSize(8);
       },
       -1, -1, BESIDE_LAYOUT},
      {"no fixed batch size beside a fixed layout",
       [&](HeRunRequirements& r) {
         layout(r);
         r.setNoFixedBatchSize();
       },
       -1, -1, OPEN_BESIDE_LAYOUT},
      {"a request above the slots beside a fit batch size", ask(65536), 16, -1, ABOVE},
      {"a request beside a fit batch size and a fixed layout",
       [&](HeRunRequirements& r) {
         layout(r);
         r.optimizeForBatchSize(8);
       },
       16, -1, BESIDE_MODEL},
      {"a request above the slots beside requirements that conflict",
       [](HeRunRequirements& r) {
         r.optimizeForBatchSize(65536);
         r.setSystemSpec(2, 4, 100, 100);
       },
       -1, -1,
       "Specifying system specifications is only supported when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
    c.setUp(req);
    auto plain = plainWith(c.fitBatch, c.modelSpecified);
    if (c.message.empty()) {
      EXPECT_NO_THROW(BatchPlan::of(*plain, req));
      continue;
    }
    try {
      BatchPlan::of(*plain, req);
      // This failure is not fatal, so the remaining cases still run. An exception of another type
      // is not caught below and fails the test.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The dry run's batches hold the model's batch, else the layout's batch tile; a model that
// fixes its batch in its inputs' shape and is trained with a fit batch size runs its
// batches as its inputs' shape fixes them.
TEST(BatchPlanTest, ADryRunBatchHoldsTheModelsBatchElseTheLayoutsTile)
{
  HeRunRequirements req = optimizerRequirements(std::make_shared<FormulaOption>());
  EXPECT_EQ(BatchPlan::of(*plainWith(-1, -1), req).getSamplesPerBatch(32), 32);
  // The model's batch is not capped by the tile: 100 samples are reported for a tile of 32.
  EXPECT_EQ(BatchPlan::of(*plainWith(100, -1), req).getSamplesPerBatch(32), 100);
  EXPECT_EQ(BatchPlan::of(*plainWith(-1, 4), req).getSamplesPerBatch(32), 4);
  // With both batches set, the one from the inputs' shape wins: 4 samples, neither the fit size of
  // 16 nor the tile of 32.
  const BatchPlan both = BatchPlan::of(*plainWith(16, 4), req);
  EXPECT_EQ(both.getModelFixed(), std::optional<int>(4));
  EXPECT_EQ(both.getSamplesPerBatch(32), 4);
}
