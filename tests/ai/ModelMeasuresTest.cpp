/*
 * Pins down how ModelMeasures is reported, saved and restored. Most cases start from
 * distinctMeasures, whose values differ from the defaults, send it through the text report, the
 * binary form or the JSON form, and compare the result. Equality is mostly checked by saving both
 * objects and comparing bytes, so a measure outside the binary form, such as peakAddressSpace,
 * needs a check of its own. A value of -1 stands for a measure that is not stated, and a failed
 * read must leave its target as it was.
 */
#include "norvanta/ai/ModelMeasures.h"
#include "base/TestHelpers.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace norvanta {
namespace {

using testutil::bytesOf;

// Every measure at a value of its own, the rotations included.
ModelMeasures distinctMeasures()
{
  ModelMeasures m;
  // v grows before it is stored, so predictCpuTime gets 1250000, fitCpuTime 1500000 and the last
  // of these 19 fields, peakMemory, 1000000 + 19 * 250000 = 5750000. As no two are equal, a value
  // read back into the wrong field changes the saved bytes. A new int64_t measure has to join this
  // list to be covered by the round trips.
  int64_t v = 1000000;
  for (int64_t* f : {&m.predictCpuTime, &m.fitCpuTime, &m.initModelCpuTime,
                     &m.decryptModelCpuTime, &m.encryptInputCpuTime, &m.decryptAesInputCpuTime,
                     &m.packAesInputCpuTime, &m.adjustGenericInputCpuTime,
                     &m.decryptOutputCpuTime, &m.modelMemory, &m.inputMemory, &m.outputMemory,
                     &m.contextMemory, &m.clientLatency, &m.serverLatency, &m.clientUploadTime,
                     &m.serverUploadTime, &m.latency, &m.peakMemory})
    *f = (v += 250000);
  m.throughput = 12.5;
  m.chainIndexConsumedByModel = 7;
  m.chainIndexConsumedTotal = 9;
  m.bootstraps = 2;
  m.precisionBound = 2.5e-4;
  m.bootstrapRange = ModelMeasures::BOOTSTRAP_RANGE_CHECKED;
  // One negative step is included so that the sign of a rotation has to survive the binary form.
  m.usedRotations = {-4, 1, 8};
  m.peakAddressSpace = 7250000;
  return m;
}

std::string report(const ModelMeasures& m, const std::string& title = "")
{
  std::ostringstream out;
  m.debugPrint(title, VERBOSITY_REGULAR, out);
  return out.str();
}

TEST(ModelMeasuresTest, ADefaultReportIsTheTitleAndTheBootstrapLine)
{
  // Measures that are not stated get no line, but the bootstrap count is printed even at its
  // default of -1. A title is put after the heading and followed by a colon; without one there is
  // no colon.
  EXPECT_EQ("Model measures\nRequired bootstrap operations: -1\n", report(ModelMeasures()));
  EXPECT_EQ("Model measures run:\nRequired bootstrap operations: -1\n",
            report(ModelMeasures(), "run"));
  std::ostringstream none;
  ModelMeasures().debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
}

TEST(ModelMeasuresTest, TheReportDividesByAMillionWithTwoDecimals)
{
  ModelMeasures m;
  m.predictCpuTime = 1500000;
  m.modelMemory = 2500000;
  // Zero counts as a stated value: the throughput line appears as 0.00, while the measures left at
  // their defaults are absent. The throughput is also printed undivided, unlike the times and
  // memory sizes.
  m.throughput = 0.0;
  EXPECT_EQ("Model measures\n"
            "Required bootstrap operations: -1\n"
            "Estimated predict CPU time (s): 1.50\n"
            "Estimated throughput (samples/s): 0.00\n"
            "Estimated model memory (MB): 2.50\n",
            report(m));
}

TEST(ModelMeasuresTest, LatencyPartsArePrintedOnlyWithTheLatency)
{
  ModelMeasures m;
  m.clientLatency = 1000000;
  m.serverLatency = 2000000;
  m.clientUploadTime = 3000000;
  m.serverUploadTime = 4000000;
  // The client and server latencies are already set here, yet neither may show up until the
  // end-to-end latency is stated as well.
  EXPECT_EQ(std::string::npos, report(m).find("latency"));
  m.latency = 10000000;
  EXPECT_NE(std::string::npos,
            report(m).find("Estimated client-side latency (s): 1.00\n"
                           "Estimated server-side latency (s): 2.00\n"
                           "Estimated client-side upload time (s): 3.00\n"
                           "Estimated server-side upload time (s): 4.00\n"
                           "Estimated end-to-end inference latency (s): 10.00\n"));
}

TEST(ModelMeasuresTest, TheReportRestoresTheStreamFormat)
{
  std::ostringstream out;
  // The caller's format differs from the fixed two decimals of the report in both notation and
  // precision, so a setting left behind by debugPrint would be noticed.
  out << std::scientific << std::setprecision(5);
  distinctMeasures().debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(5, out.precision());
  EXPECT_TRUE(out.flags() & std::ios::scientific);
  ModelMeasures::printMeasure(out, "x", -1);
  std::ostringstream plain;
  // printMeasure divides by a million but leaves the number format to the stream: 1500000 gives
  // 1.5 here, where the report gives 1.50. The two decimals are therefore set by debugPrint.
  ModelMeasures::printMeasure(plain, "x", 1500000);
  EXPECT_EQ("x: 1.5\n", plain.str());
}

TEST(ModelMeasuresTest, BinaryFormKeepsAllMeasuresAndRegistersTheClass)
{
  const std::string bytes = bytesOf(distinctMeasures());
  std::istringstream in(bytes);
  // Loading through the base class depends on the class being registered, since the caller does
  // not name the type to build. The cast gives null if something else was built, which the
  // assertion below catches before the pointer is used.
  auto loaded = std::dynamic_pointer_cast<ModelMeasures>(Saveable::loadWithoutContext(in));
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(bytes, bytesOf(*loaded));
  EXPECT_EQ(std::vector<int32_t>({-4, 1, 8}), loaded->usedRotations);
  EXPECT_EQ(-1, loaded->getContextId());
}

TEST(ModelMeasuresTest, JsonFormKeepsTheMeasuresButNotTheRotations)
{
  JsonWrapper jw;
  jw.init();
  distinctMeasures().toJson(jw, "measures.");
  // The dot in the prefix nests the keys under a "measures" child. The 26 keys are the 19 int64_t
  // fields of the loop in distinctMeasures plus throughput, two chain indices, bootstraps,
  // precision bound, bootstrap range and peak address space. A new JSON measure changes this
  // count.
  EXPECT_EQ(26u, jw.getRoot().getChild("measures").getAllKeys().size());
  ModelMeasures back;
  // A rotation that distinctMeasures does not have shows that fromJson neither fills nor clears
  // the list: {5} must still be there afterwards.
  back.usedRotations = {5};
  back.fromJson(jw, "measures.");
  ModelMeasures expected = distinctMeasures();
  expected.usedRotations = {5};
  EXPECT_EQ(bytesOf(expected), bytesOf(back));
  // Beside the list that the binary form walks.
  EXPECT_EQ(7250000, back.peakAddressSpace);
}

TEST(ModelMeasuresTest, AJsonFormWrittenBeforeThePeakReadsItAsUnknown)
{
  JsonWrapper jw;
  jw.init();
  ModelMeasures written = distinctMeasures();
  written.toJson(jw, "");
  JsonWrapper older;
  older.init();
  // The older text is rebuilt by copying the keys one at a time, leaving out the four that may be
  // missing. Each value is copied with the accessor of its own type, so a new key that is not an
  // int64_t needs a branch here.
  for (const std::string& key : jw.getRoot().getAllKeys())
    if (key != "peak_memory" && key != "precision_bound" && key != "bootstrap_range" &&
        key != "peak_address_space") {
      if (key == "throughput")
        older.setDouble(key, jw.getDouble(key));
      else if (key == "chain_index_consumed_by_model" || key == "chain_index_consumed_total" ||
               key == "bootstraps")
        older.setInt(key, jw.getInt(key));
      else
        older.setInt64(key, jw.getInt64(key));
    }
  // The target starts with stated values, so the -1 results below prove that a missing key resets
  // its measure and does not just keep what was there.
  ModelMeasures back = distinctMeasures();
  back.fromJson(older, "");
  written.peakMemory = -1;
  written.precisionBound = -1;
  written.bootstrapRange = -1;
  EXPECT_EQ(bytesOf(written), bytesOf(back));
  EXPECT_EQ(-1, back.peakAddressSpace);
}

TEST(ModelMeasuresTest, ThePeakIsReportedBesideTheTimesBeforeItsParts)
{
  ModelMeasures m;
  m.predictCpuTime = 1500000;
  m.peakMemory = 9000000;
  m.modelMemory = 2500000;
  EXPECT_EQ("Model measures\n"
            "Required bootstrap operations: -1\n"
            "Estimated predict CPU time (s): 1.50\n"
            "Estimated peak memory (MB): 9.00\n"
            "Estimated model memory (MB): 2.50\n",
            report(m));
  // The address space beside the resident peak, where a backend states it.
  m.peakAddressSpace = 9500000;
  EXPECT_NE(std::string::npos, report(m).find("Estimated peak memory (MB): 9.00\n"
                                              "Estimated peak address space (MB): 9.50\n"
                                              "Estimated model memory (MB): 2.50\n"));
}

// Texts written before the precision and the bootstrap range were measured lack their
// keys: they read as not stated.
TEST(ModelMeasuresTest, JsonWithoutThePrecisionKeysReadsThemAsNotStated)
{
  JsonWrapper jw;
  jw.init();
  ModelMeasures written = distinctMeasures();
  written.toJson(jw, "measures.");
  JsonWrapper older;
  older.init();
  // Copying the values as strings is enough here, because fromJson is expected to read numbers
  // from their text; the predict time and the bootstrap count are compared below to confirm it.
  for (const std::string& key : jw.getRoot().getChild("measures").getAllKeys())
    if (key != "precision_bound" && key != "bootstrap_range")
      older.setString("measures." + key, jw.getString("measures." + key));
  ModelMeasures back;
  back.fromJson(older, "measures.");
  EXPECT_EQ(-1.0, back.precisionBound);
  EXPECT_EQ(-1, back.bootstrapRange);
  EXPECT_EQ(written.predictCpuTime, back.predictCpuTime);
  EXPECT_EQ(written.bootstraps, back.bootstraps);
}

TEST(ModelMeasuresTest, TheReportStatesTheBootstrapRangeAndThePrecision)
{
  ModelMeasures m;
  m.bootstraps = 3;
  m.bootstrapRange = ModelMeasures::BOOTSTRAP_RANGE_CHECKED;
  // The precision bound is not cut to two decimals like the times, which would turn it into 0.00;
  // 0.000123456 is printed as 0.000123.
  m.precisionBound = 0.000123456;
  m.predictCpuTime = 1500000;
  EXPECT_EQ("Model measures\n"
            "Required bootstrap operations: 3\n"
            "Bootstrapped values: within the bootstrap's range on the recorded value ranges\n"
            "Estimated precision of the outputs: 0.000123\n"
            "Estimated predict CPU time (s): 1.50\n",
            report(m));
  m.bootstrapRange = ModelMeasures::BOOTSTRAP_RANGE_UNCHECKED;
  // A bound of -1 is not stated, so its line has to disappear while the bootstrap range line
  // stays.
  m.precisionBound = -1;
  EXPECT_NE(std::string::npos,
            report(m).find("Bootstrapped values: unchecked against the bootstrap's range"));
  EXPECT_EQ(std::string::npos, report(m).find("precision"));
}

TEST(ModelMeasuresTest, RefusedReadsLeaveTheMeasuresAsTheyWere)
{
  const std::string good = bytesOf(distinctMeasures());
  std::vector<std::string> bad;
  // Prefixes of 0, 7, 14 and so on bytes end the stream at many different fields, the empty stream
  // included.
  for (std::size_t n = 0; n < good.size(); n += 7)
    bad.push_back(good.substr(0, n));
  // A rotation count of 100001 in place of the three rotations.
  std::ostringstream count;
  BinIoUtils::writeInt32(count, 100001);
  // The rotations close the binary form with a four-byte count and three four-byte values, 4 + 3 *
  // 4 = 16 bytes. Cutting 16 bytes keeps the measures before them intact, so the read gets as far
  // as the count.
  bad.push_back(good.substr(0, good.size() - 16) + count.str());
  for (const std::string& bytes : bad) {
    ModelMeasures target;
    std::istringstream in(bytes);
    EXPECT_THROW(target.load(in), std::runtime_error) << bytes.size() << " bytes";
    // The measures ahead of the broken place were readable, so this holds only if load changes the
    // target after the whole read has succeeded.
    EXPECT_EQ(bytesOf(ModelMeasures()), bytesOf(target));
  }

  JsonWrapper partial;
  partial.init();
  // One valid key is present and other required ones are missing. The 5 must not reach the target
  // when fromJson throws.
  partial.setInt64("predict_cpu_time", 5);
  ModelMeasures target;
  EXPECT_THROW(target.fromJson(partial, ""), std::exception);
  EXPECT_EQ(bytesOf(ModelMeasures()), bytesOf(target));

  // Without init() the wrapper has no document to work on, and both directions refuse it by
  // assertion.
  JsonWrapper empty;
  EXPECT_THROW(target.toJson(empty, ""), assert_error);
  EXPECT_THROW(target.fromJson(empty, ""), assert_error);
}

} // namespace
} // namespace norvanta
