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
