#include "norvanta/hebase/HeOperations.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

using namespace norvanta;

namespace {

bool costs(const heop::Cost& cost, heop::Counter c)
{
  for (int i = 0; i < cost.size; ++i)
    if (cost.counters[i] == c)
      return true;
  return false;
}

} // namespace

TEST(HeOperationsTest, EveryGateRowIsConsistentWithWhatItsGateDoes)
{
  for (int g = 0; g < heop::GATE_COUNT; ++g) {
    const heop::GateRow& row = heop::row(static_cast<heop::Gate>(g));
    SCOPED_TRACE(row.name);
    // Only a rescale lowers the chain index, and a gate that rescales is priced above
    // its output chain index.
    EXPECT_EQ(row.cost.move == heop::LOWERS_CHAIN_INDEX, costs(row.cost, heop::RESCALE_RAW));
    // Only two operands of one kind can be swapped.
    if (row.order == heop::COMMUTATIVE) {
      EXPECT_EQ(row.operands, heop::TWO_CIPHERTEXTS);
    }
    EXPECT_LE(row.cost.size, heop::MAX_COST_COUNTERS);
    for (int i = 0; i < row.cost.size; ++i)
      EXPECT_LT(int(row.cost.counters[i]), heop::COUNTER_COUNT);
    // Each gate is named once.
    for (int other = 0; other < g; ++other)
      EXPECT_STRNE(row.name, heop::gateName(static_cast<heop::Gate>(other)));
  }
}

TEST(HeOperationsTest, MeasuresKeysNameTheDeviceTheTextTheSlotsAndTheChainIndex)
{
  const struct
  {
    heop::Counter counter;
    int chainIndex, slots;
    DeviceType device;
    std::string key;
  } cases[] = {
      {heop::ENCODE, 0, 4096, DEVICE_CPU, "time.encode.4096.0"},
      {heop::TO_DEVICE, 7, 8, DEVICE_GPU, "time_gpu.toDevice.8.7"},
      {heop::MULTIPLY_PLAIN_RAW, -1, 16, DEVICE_CPU, "time.multiplyPlainRaw.16.-1"},
  };
  std::map<std::string, int64_t> measures;
  for (const auto& c : cases) {
    EXPECT_EQ(heop::timeKey(c.counter, c.chainIndex, c.slots, c.device), c.key);
    measures[c.key] = c.chainIndex + 100;
  }
  for (const auto& c : cases)
    EXPECT_EQ(heop::measuredTime(measures, c.counter, c.chainIndex, c.slots, c.device),
              c.chainIndex + 100);
  try {
    heop::measuredTime(measures, heop::ENCODE, 1, 4096, DEVICE_CPU);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "RunStats::getOperationTime - key doesn't exists. Key: time.encode.4096.1");
  }
}

TEST(HeOperationsTest, AValueThatIsNoCounterIsRefused)
{
  for (int bad : {-1, heop::COUNTER_COUNT}) {
    try {
      heop::counterText(static_cast<heop::Counter>(bad));
      FAIL() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "HE operation counter " + std::to_string(bad) +
                                           " is out of range [0, 24]");
    }
    EXPECT_THROW(heop::timeKey(static_cast<heop::Counter>(bad), 0, 8, DEVICE_CPU),
                 std::out_of_range);
  }
}

// The check that ties every ciphertext operation to its gate and its count refuses a row
// that lacks either; the build applies it to the catalogue itself.
TEST(HeOperationsTest, AnOperationRowWithoutItsGateOrItsCountIsNamed)
{
  using heop::Gate;
  const heop::OperationRow whole = {"add", Gate::ADD, heop::CIPHERTEXT};
  const struct
  {
    const char* what;
    heop::OperationRow row;
  } cases[] = {
      {"a gate outside the catalogue", {"noGate", static_cast<Gate>(heop::GATE_COUNT), heop::NOTHING}},
      {"a gate that counts nothing", {"uncounted", Gate::OUTPUT, heop::NOTHING}},
      {"a gate of other operands", {"addPlain", Gate::ADD, heop::PLAINTEXT}},
      {"the gate of another row", {"addAgain", Gate::ADD, heop::CIPHERTEXT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const heop::OperationRow rows[] = {whole, c.row};
    const char* incomplete =
        heop::firstIncompleteOperation(rows, 2, heop::GATES, heop::GATE_COUNT);
    ASSERT_NE(incomplete, nullptr);
    EXPECT_STREQ(incomplete, c.row.name);
  }
  const heop::OperationRow wholeRows[] = {whole, {"rotate", Gate::ROTATE, heop::OFFSET}};
  EXPECT_EQ(heop::firstIncompleteOperation(wholeRows, 2, heop::GATES, heop::GATE_COUNT), nullptr);
}

// Behaviour reads the traits on a gate's row, never its cost: a row re-priced with its
// traits unchanged keeps what the tiles do around it, and a row whose new cost disagrees
// with its traits does not build.
namespace {

using heop::Gate;

struct Catalogue
{
  heop::GateRow rows[heop::GATE_COUNT];
};

// The catalogue with `g` priced at `cost`, its traits as they are.
constexpr Catalogue repriced(Gate g, heop::Cost cost)
{
  Catalogue c{};
  for (int i = 0; i < heop::GATE_COUNT; ++i)
    c.rows[i] = heop::GATES[i];
  c.rows[static_cast<int>(g)].cost = cost;
  return c;
}

constexpr bool keepsItsBehaviour(const Catalogue& c, Gate g)
{
  const heop::GateRow& now = c.rows[static_cast<int>(g)];
  return heop::firstInconsistentGate(c.rows, heop::GATE_COUNT) == nullptr &&
         heop::multiplies(now) == heop::multiplies(g) &&
         heop::mayLoseItsMask(now) == heop::mayLoseItsMask(g) &&
         (now.cost.move == heop::LOWERS_CHAIN_INDEX) == heop::lowersChainIndex(g);
}

// A plaintext product that also relinearizes, a raw product priced as a square, a
// difference priced as a sum, a scalar product that also rescales: each still bootstraps
// first, adds a fresh zero after, and rescales, as it did.
static_assert(keepsItsBehaviour(repriced(Gate::PMUL, heop::cost(heop::LOWERS_CHAIN_INDEX,
                                                                 heop::MULTIPLY_PLAIN_RAW,
                                                                 heop::RELINEARIZE,
                                                                 heop::RESCALE_RAW)),
                                Gate::PMUL));
static_assert(keepsItsBehaviour(repriced(Gate::MUL_RAW, heop::cost(heop::KEEPS_CHAIN_INDEX,
                                                                   heop::SQUARE_RAW)),
                                Gate::MUL_RAW));
static_assert(keepsItsBehaviour(repriced(Gate::SUB, heop::cost(heop::KEEPS_CHAIN_INDEX,
                                                               heop::ADD_RAW)),
                                Gate::SUB));
static_assert(keepsItsBehaviour(repriced(Gate::PMUL_RAW, heop::cost(heop::KEEPS_CHAIN_INDEX,
                                                                    heop::MULTIPLY_PLAIN_RAW,
                                                                    heop::ENCODE)),
                                Gate::PMUL_RAW));

// A plaintext product priced as a product of two ciphertexts would, read off its cost,
// neither bootstrap first nor add a fresh zero after: the build refuses it.
static_assert(heop::firstInconsistentGate(repriced(Gate::PMUL,
                                                   heop::cost(heop::LOWERS_CHAIN_INDEX,
                                                              heop::MULTIPLY_RAW,
                                                              heop::RESCALE_RAW))
                                              .rows,
                                          heop::GATE_COUNT) != nullptr);

} // namespace

TEST(HeOperationsTest, ARowWhoseCostDisagreesWithItsTraitsIsNamed)
{
  using heop::cost;
  const struct
  {
    const char* what;
    Gate gate;
    heop::Cost cost;
  } cases[] = {
      {"a plaintext product priced as a ciphertext product", Gate::PMUL,
       cost(heop::LOWERS_CHAIN_INDEX, heop::MULTIPLY_RAW, heop::RESCALE_RAW)},
      {"a product priced as a relinearization", Gate::MUL_RAW,
       cost(heop::KEEPS_CHAIN_INDEX, heop::RELINEARIZE)},
      {"a sum priced as nothing", Gate::ADD, cost(heop::KEEPS_CHAIN_INDEX)},
      {"a sum priced as a product", Gate::ADD, cost(heop::KEEPS_CHAIN_INDEX, heop::MULTIPLY_RAW)},
      {"a rotation priced as a product", Gate::ROTATE,
       cost(heop::KEEPS_CHAIN_INDEX, heop::MULTIPLY_PLAIN_RAW)},
      {"a rescale that keeps the chain index", Gate::RESC,
       cost(heop::KEEPS_CHAIN_INDEX, heop::RESCALE_RAW)},
      {"a product that lowers the chain index without a rescale", Gate::MUL,
       cost(heop::LOWERS_CHAIN_INDEX, heop::MULTIPLY_RAW, heop::RELINEARIZE)},
      {"an exact product that rescales", Gate::MUL_SCALAR_INT,
       cost(heop::LOWERS_CHAIN_INDEX, heop::MULTIPLY_PLAIN_RAW, heop::RESCALE_RAW)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Catalogue wrong = repriced(c.gate, c.cost);
    const char* named = heop::firstInconsistentGate(wrong.rows, heop::GATE_COUNT);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named, heop::gateName(c.gate));
  }
  // Traits changed with the cost unchanged are refused alike.
  Catalogue untraited = repriced(Gate::PMUL, heop::row(Gate::PMUL).cost);
  untraited.rows[static_cast<int>(Gate::PMUL)].traits = heop::MULTIPLIES;
  EXPECT_STREQ(heop::firstInconsistentGate(untraited.rows, heop::GATE_COUNT), "PMUL");
  untraited.rows[static_cast<int>(Gate::PMUL)].traits = heop::ALL_TRAITS;
  EXPECT_STREQ(heop::firstInconsistentGate(untraited.rows, heop::GATE_COUNT), "PMUL");
  untraited.rows[static_cast<int>(Gate::PMUL)].traits = heop::MAY_LOSE_MASK;
  EXPECT_STREQ(heop::firstInconsistentGate(untraited.rows, heop::GATE_COUNT), "PMUL");
}

// The operations that AbstractCiphertext composes are in the catalogue too: each names
// no gate, or one of one operand that costs what a dry run counts for it.
TEST(HeOperationsTest, AComposedOperationWithAGateThatCannotRecordItIsNamed)
{
  const struct
  {
    const char* what;
    heop::ComposedRow row;
  } cases[] = {
      {"a gate outside the catalogue", {"noGate", static_cast<Gate>(heop::GATE_COUNT)}},
      {"a gate of two operands", {"twoOperands", Gate::PMUL_RAW}},
      {"a gate that counts nothing", {"uncounted", Gate::SET_CI}},
  };
  const heop::ComposedRow whole[] = {{"addScalar", Gate::ADD_SCALAR_INT},
                                     {"innerSum", heop::NO_GATE}};
  EXPECT_EQ(heop::firstIncompleteComposed(whole, 2, heop::GATES, heop::GATE_COUNT), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const heop::ComposedRow rows[] = {whole[0], whole[1], c.row};
    EXPECT_STREQ(heop::firstIncompleteComposed(rows, 3, heop::GATES, heop::GATE_COUNT),
                 c.row.name);
  }
  // The scalar sums and products, the imaginary unit's product, the real part and the
  // move to a device are recorded by gates of their own; the sums of rotations, the
  // raw scalar products, the modulus raise and the change of scale are not.
  int gated = 0;
  for (const heop::ComposedRow& r : heop::COMPOSED_OPERATIONS)
    gated += r.gate != heop::NO_GATE;
  EXPECT_EQ(heop::COMPOSED_COUNT, 18);
  EXPECT_EQ(gated, 10);
}
