/*
 * Checks the counting of homomorphic operations and the pricing of those counts from a table of
 * measured times. Counts are kept by operation, chain index and device; rotations go through a
 * dependency map built from the slot count and steps given at construction, so one rotation can
 * count as several keys. The time functions then look up each count in a caller's map through text
 * keys and sum the products. The key texts, the printed layout and the error messages are compared
 * literally, because measures are stored under these keys.
 */
#include "norvanta/hebase/RunStats.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

std::string printed(const RunStats& rs)
{
  std::ostringstream out;
  rs.debugPrint("", VERBOSITY_LOW, out);
  return out.str();
}

} // namespace

TEST(RunStatsTest, NewObjectIsEmpty)
{
  RunStats rs(16, {1, -1});
  EXPECT_EQ(printed(rs), "Run stats\n");
  // -1 stands for "no chain index recorded yet", so it must not be taken for a real index.
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getMaxChainIndex(), -1);
  EXPECT_TRUE(rs.getRotations().empty());
  std::ostringstream none;
  rs.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(RunStatsTest, CountsSumOverDevicesAndChainIndexes)
{
  RunStats rs(16, {});
  rs.increaseOpCounter(RunStats::ADD_RAW, 0, DEVICE_CPU, 2);
  // 100 is the highest chain index accepted and 101 the first refused.
  rs.increaseOpCounter(RunStats::ADD_RAW, 100, DEVICE_CPU, 3);
  rs.increaseOpCounter(RunStats::ADD_RAW, 0, DEVICE_GPU, 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 6);
  // Without an index the count covers all of them, 2 + 3 + 1 = 6. With index 0 it still sums both
  // devices, 2 + 1 = 3.
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW, 0), 3);

  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 101, DEVICE_CPU, 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 0, DeviceType(2), 1), std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::OperationType(25), 0, DEVICE_CPU, 1),
               std::out_of_range);
  // The four refused calls must leave the total at 6, so the ranges have to be checked before
  // anything is added.
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 6);

  rs.resetAll();
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 0);
}

TEST(RunStatsTest, RotationsCountComposingKeysAndRecordOffsetsOnce)
{
  RunStats rs(16, {1, -1, 2, -2, 4, -4, 8});
  // Counts given directly are taken as they are, here 2, with no composing. The two rotations by 7
  // below add two keys each, which makes 2 + 2 + 2 = 6.
  rs.increaseOpCounter(RunStats::ROTATE, 3, DEVICE_CPU, 2);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 2);
  rs.increaseRotationCounter(7, 3, DEVICE_CPU); // 8 - 1: two keys
  rs.increaseRotationCounter(7, 3, DEVICE_CPU);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE), 6);
  // The offset is listed once although it was rotated by twice; the list tells which offsets
  // occur, not how often.
  EXPECT_EQ(rs.getRotations(), std::vector<int>({7}));

  RunStats none(16, {});
  EXPECT_THROW(
      {
        try {
          none.increaseRotationCounter(3, 0, DEVICE_CPU);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("Insufficient rotation keys"), std::string::npos);
          // Rethrown so that the outer expectation can check the exception type after the message
          // was checked here.
          throw;
        }
      },
      std::runtime_error);
  // 16 is a full turn in 16 slots, so it composes from no steps even with an empty list. No key is
  // counted, but the offset is still recorded, as given and not reduced to 0.
  none.increaseRotationCounter(16, 0, DEVICE_CPU);
  EXPECT_EQ(none.getOperationCount(RunStats::ROTATE), 0);
  EXPECT_EQ(none.getRotations(), std::vector<int>({16}));
  EXPECT_THROW(RunStats(0, {}), std::invalid_argument);
}

TEST(RunStatsTest, ChainIndexRangeAndPrinting)
{
  RunStats rs(8, {});
  // The values arrive out of order so that neither the first nor the last one can pass for the
  // minimum, nor the first for the maximum.
  rs.addChainIndex(5);
  rs.addChainIndex(2);
  rs.addChainIndex(7);
  EXPECT_EQ(rs.getMinChainIndex(), 2);
  EXPECT_EQ(rs.getMaxChainIndex(), 7);

  // Counted in a different order from the printed one, which follows the operation types.
  // Operations with a count of zero get no line.
  rs.increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW, 1, DEVICE_CPU, 12);
  rs.increaseOpCounter(RunStats::C_COPY, 1, DEVICE_CPU, 3);
  rs.increaseOpCounter(RunStats::NEGATE, 1, DEVICE_CPU, 1);
  std::ostringstream out;
  rs.debugPrint("x", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "Run stats x:\n"
                       "copy           :    3\n"
                       "negate         :    1\n"
                       "multiplyPlain  :   12\n");
}

TEST(RunStatsTest, Keys)
{
  // A time key is the device prefix, operation, slot count and chain index joined by dots. The
  // slot count comes before the index, although the function takes them the other way round.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::MULTIPLY_RAW, 0, 16, DEVICE_GPU),
            "time_gpu.multiplyRaw.16.0");
  EXPECT_EQ(RunStats::getTimeKey(RunStats::ROTATE, 3, 4096, DEVICE_CPU), "time.rotate.4096.3");
  // Neither an index of -1 nor an unknown device is refused here: the index is written as it is,
  // and only the GPU gets its own prefix.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::ROTATE, -1, 4096, DeviceType(2)),
            "time.rotate.4096.-1");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::OBJ_CTILE, 2, 8), "size.ctile.8.2");

  std::map<std::string, int64_t> m = {{"size.ptile.8.2", 77}, {"time.encode.8.2", 5}};
  EXPECT_EQ(RunStats::getObjectSize(m, RunStats::OBJ_PTILE, 2, 8), 77);
  EXPECT_THROW(RunStats::getObjectSize(m, RunStats::OBJ_CTILE, 2, 8), std::out_of_range);
  // A context sized below the measured depths takes the next measured size above it;
  // tiles and anything beyond the measured depths are refused, naming the key.
  std::map<std::string, int64_t> ctx = {{"size.context.4096.5", 640}, {"size.ctile.4096.1", 9}};
  EXPECT_EQ(RunStats::getObjectSize(ctx, RunStats::OBJ_CONTEXT, 2, 4096), 640);
  EXPECT_EQ(RunStats::getObjectSize(ctx, RunStats::OBJ_CONTEXT, 5, 4096), 640);
  // Depth 6 lies above the only measured context depth, 5, so there is nothing larger to fall back
  // on. For the tile, depth 1 is measured but must not stand in for depth 0.
  for (auto [type, depth] : {std::pair{RunStats::OBJ_CONTEXT, 6}, {RunStats::OBJ_CTILE, 0}}) {
    try {
      RunStats::getObjectSize(ctx, type, depth, 4096);
      ADD_FAILURE() << depth;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()),
                "RunStats: no measured size under " + RunStats::getSizeKey(type, depth, 4096));
    }
  }
  EXPECT_EQ(RunStats::getOperationTime(m, RunStats::ENCODE, 2, 8, DEVICE_CPU), 5);
  try {
    // Unlike the context size, a single operation time has no fallback to another chain index:
    // depth 2 is measured, 3 is not, and the lookup throws.
    RunStats::getOperationTime(m, RunStats::ENCODE, 3, 8, DEVICE_CPU);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RunStats::getOperationTime - key doesn't exists. Key: time.encode.8.3");
  }
}

TEST(RunStatsTest, TotalCpuTimeIsTheHandSum)
{
  RunStats rs(8, {1, -1, 2, -2, 4, -4});
  std::map<std::string, int64_t> m = {
      {"time.multiplyRaw.8.3", 100}, {"time.multiplyRaw.8.2", 90}, {"time.multiplyRaw.8.1", 80},
      {"time.rescaleRaw.8.3", 7},    {"time_gpu.rotate.8.2", 11},  {"time.multiplyPlainRaw.8.1", 13},
      {"time.multiplyRaw.8.0", 70}};
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 0); // nothing counted: the map is not consulted

  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 2, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::RESCALE_RAW, 3, DEVICE_CPU, 4);
  // With these steps 3 is made of two, such as 4 - 1, so it costs twice the measured rotation
  // time. Being counted on the GPU, it is priced with the "time_gpu" key.
  rs.increaseRotationCounter(3, 2, DEVICE_GPU); // 2 keys
  // The table has no entry at index 0 for this operation, so the five counts take the time 13 from
  // index 1.
  rs.increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW, 0, DEVICE_CPU, 5); // priced at index 1
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 0), 2 * 100 + 90);
  // The sum is 200 + 90 + 28 + 22 + 65 = 405. The GPU rotations are part of it despite the name of
  // the function.
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 2 * 100 + 90 + 4 * 7 + 2 * 11 + 5 * 13);

  // With an offset every operation is priced lower; a count below it is refused.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 2), 2 * 80 + 70);
  try {
    rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_PLAIN_RAW, 2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The given chain index offset 2 is too large. Some operations have been "
                           "executed with a chain index 0 which is smaller than this chain "
                           "index offset.");
  }
}

TEST(RunStatsTest, MissingTimes)
{
  RunStats rs(8, {});
  rs.increaseOpCounter(RunStats::ADD_RAW, 4, DEVICE_CPU, 1);
  // Known at chain index 1 only: not available at 4, the estimate is -1.
  EXPECT_EQ(rs.getTotalCpuTime({{"time.addRaw.8.1", 3}}, 0), -1);
  // Missing altogether.
  try {
    rs.getTotalCpuTime({}, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error retrieving time for key time.addRaw.8.4");
  }
  RunStats bs(8, {});
  bs.increaseOpCounter(RunStats::BOOTSTRAP, 4, DEVICE_CPU, 1);
  // Bootstrapping has the same gap, measured at 1 and counted at 4, but throws instead of
  // returning -1.
  EXPECT_THROW(bs.getTotalCpuTime({{"time.bootstrap.8.1", 3}}, 0), std::runtime_error);
}

TEST(RunStatsTest, EveryOperationTypeKeepsItsTextInTheMeasuresKeys)
{
  // The measures files of every backend are written and read with these texts.
  const std::pair<RunStats::OperationType, const char*> texts[] = {
      {RunStats::ENCODE, "encode"},
      {RunStats::ENCRYPT, "encrypt"},
      {RunStats::DECODE_DOUBLE, "decodeDouble"},
      {RunStats::DECRYPT, "decrypt"},
      {RunStats::C_COPY, "cCopy"},
      {RunStats::ADD_RAW, "addRaw"},
      {RunStats::SUB_RAW, "subRaw"},
      {RunStats::ADD_PLAIN_RAW, "addPlainRaw"},
      {RunStats::SUB_PLAIN_RAW, "subPlainRaw"},
      {RunStats::NEGATE, "negate"},
      {RunStats::RELINEARIZE, "relinearize"},
      {RunStats::ROTATE, "rotate"},
      {RunStats::MULTIPLY_RAW, "multiplyRaw"},
      {RunStats::MULTIPLY_PLAIN_RAW, "multiplyPlainRaw"},
      {RunStats::SQUARE_RAW, "squareRaw"},
      {RunStats::RESCALE_RAW, "rescaleRaw"},
      {RunStats::BOOTSTRAP, "bootstrap"},
      {RunStats::BOOTSTRAP_REAL, "bootstrapReal"},
      {RunStats::CONJUGATE, "conjugate"},
      {RunStats::MULTIPLY_IMAGINARY_UNIT, "multiplyImaginaryUnit"},
      {RunStats::C_SAVE, "cSave"},
      {RunStats::C_LOAD, "cLoad"},
      {RunStats::P_SAVE, "pSave"},
      {RunStats::P_LOAD, "pLoad"},
      {RunStats::TO_DEVICE, "toDevice"},
  };
  // Both sizes are asserted before the loop because it indexes the two arrays together; a new
  // operation type without its text stops the test here instead of reading past an end.
  ASSERT_EQ(std::size(texts), size_t(RunStats::NUM_OPERATION_TYPES));
  ASSERT_EQ(RunStats::operationTypeStrs.size(), size_t(RunStats::NUM_OPERATION_TYPES));
  for (size_t i = 0; i < std::size(texts); ++i) {
    const auto& [op, text] = texts[i];
    SCOPED_TRACE(text);
    // The enum value is also the index into the text array, so inserting or moving an enumerator
    // without its text would shift the keys that follow.
    EXPECT_EQ(int(op), int(i));
    EXPECT_EQ(RunStats::operationTypeStrs[i], text);
    EXPECT_EQ(RunStats::getTimeKey(op, 2, 8, DEVICE_CPU), std::string("time.") + text + ".8.2");
  }
}
