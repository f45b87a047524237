// Compile prices a backend's measures at this machine's speed: it times the measures'
// reference once, keeps the times in the cache folder, reads them back on the next
// compile, times again on request or when the file is damaged, and scales by the ratio.

#include "norvanta/hebase/MeasuresCalibration.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/base/CacheFiles.h"

#include "base/CapturedWarnings.h"
#include "base/TestHelpers.h"
#include "base/ScratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace norvanta {
namespace {

using Calibration = MeasuresCalibration;

// The first real backend of the build: one is always there (lattigo); SEAL times fastest.
std::string someBackend()
{
  for (const char* name : {"SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(name))
      return name;
  return "";
}

// Measures of one time and a reference of `ns` nanoseconds per operation and slot count.
std::map<std::string, int64_t> measuresWithReference(int64_t ns)
{
  std::map<std::string, int64_t> m = {{RunStats::getTimeKey(heop::ROTATE, 2, 1024, DEVICE_CPU), 1000},
                                      {Calibration::DATE_KEY, 20261216}};
  for (int slots : Calibration::CALIBRATED_SLOTS)
    for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op)
      m[Calibration::referenceKey(Calibration::Operation(op), slots)] = ns;
  return m;
}

// The file's identity: a rewrite (through a temporary file renamed over it) makes a new one.
ino_t inodeOf(const std::string& path)
{
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MeasuresCalibrationTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    backend = someBackend();
    if (backend.empty())
      GTEST_SKIP() << "no backend in this build";
    scratch.setEnv("NORVANTA_CACHE_DIR", scratch.file("cache"));
    file = Calibration::cacheFile(backend);
  }

  testutil::ScratchDir scratch{false};
  std::string backend;
  std::string file;
};

TEST_F(MeasuresCalibrationTest, TheMachineIsTimedOnceAndAgainOnRequest)
{
  const auto measures = measuresWithReference(1000000);
  EXPECT_EQ(0u, file.rfind(scratch.file("cache") + "/measures_calibration/", 0)) << file;
  const auto first = Calibration::of(backend, measures);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->factor, 0);
  EXPECT_EQ(20261216, first->measuredOn);
  // Several timings, and more where their spread was wide.
  EXPECT_GE(first->timings, Calibration::TIMINGS);
  EXPECT_LE(first->timings, Calibration::MOST_TIMINGS);
  EXPECT_TRUE(!first->wide() || first->timings == Calibration::MOST_TIMINGS)
      << first->describe();
  EXPECT_LE(first->low, first->factor);
  EXPECT_GE(first->high, first->factor);
  const ino_t written = inodeOf(file);
  ASSERT_NE(0u, written) << file;
  const std::string content = testutil::fileContent(file);

  // The next compile reads the times: the same factor, the file untouched.
  const auto second = Calibration::of(backend, measures);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->factor, second->factor);
  EXPECT_EQ(first->describe(), second->describe());
  EXPECT_EQ(written, inodeOf(file));
  EXPECT_EQ(content, testutil::fileContent(file));

  // A refresh times anew and rewrites the file, which the next compile reads.
  const auto refreshed = Calibration::refresh(backend, measures);
  ASSERT_TRUE(refreshed.has_value());
  const ino_t rewritten = inodeOf(file);
  EXPECT_NE(written, rewritten);
  EXPECT_EQ(refreshed->factor, Calibration::of(backend, measures)->factor);
  EXPECT_EQ(rewritten, inodeOf(file));
}

// A file of one timing, as the cache held before timings were repeated, says no spread:
// it is timed again and replaced without a word, as a file of another library version is.
TEST_F(MeasuresCalibrationTest, ACacheOfOneTimingIsTimedAgain)
{
  const auto measures = measuresWithReference(1000000);
  ASSERT_TRUE(Calibration::of(backend, measures).has_value());
  std::string header, lines;
  readFile(file, [&](std::istream& in) {
    std::string line;
    for (int i = 0; i < 3 && std::getline(in, line); ++i)
      header += line + "\n";
    // "time <operation> <slots> <first timing> ...": the first timing alone.
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string keyword, name, slots, ns;
      words >> keyword >> name >> slots >> ns;
      lines += keyword + " " + name + " " + slots + " " + ns + "\n";
    }
  });
  writeFileAtomically(file, [&](std::ostream& out) { out << header << lines; });
  const ino_t single = inodeOf(file);
  CapturedWarnings warnings;
  const auto scale = Calibration::of(backend, measures);
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ("", warnings.text);
  EXPECT_GE(scale->timings, Calibration::TIMINGS);
  EXPECT_NE(single, inodeOf(file));
}

TEST_F(MeasuresCalibrationTest, ADamagedCacheIsNeverTrusted)
{
  const auto measures = measuresWithReference(1000000);
  const auto timed = Calibration::of(backend, measures);
  ASSERT_TRUE(timed.has_value());
  const std::string good = testutil::fileContent(file);
  const size_t lastTime = good.rfind(' ') + 1;
  // Every time a thousand times longer (the file then holds more than its header says);
  // one digit changed in place (its content then no longer matches its digest); the
  // file cut short.
  std::string slower = good;
  for (size_t at = slower.find("\ntime "); at != std::string::npos;
       at = slower.find("\ntime ", at + 1))
    slower.insert(slower.find('\n', at + 1), "000");
  std::string changed = good;
  changed[lastTime] = changed[lastTime] == '1' ? '2' : '1';
  for (const std::string& damaged : {slower, changed, good.substr(0, good.size() / 2)}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    CapturedWarnings warnings;
    const auto scale = Calibration::of(backend, measures);
    ASSERT_TRUE(scale.has_value());
    EXPECT_NE(std::string::npos, warnings.text.find("The cache of this machine's speed is "
                                                    "damaged, and compile times " +
                                                    backend + "'s reference operations again"))
        << warnings.text;
    EXPECT_NE(std::string::npos, warnings.text.find(file)) << warnings.text;
    // Timed anew, not read: the times a thousand times longer would give a factor a
    // thousand times larger.
    EXPECT_LT(scale->factor, 100 * timed->factor);
    EXPECT_NE(damaged, testutil::fileContent(file));
    // The cache is whole again: the next compile reads it without a word.
    CapturedWarnings after;
    EXPECT_EQ(scale->factor, Calibration::of(backend, measures)->factor);
    EXPECT_EQ("", after.text);
  }
}

// Where no file can hold the times (the cache folder a file, or the variable empty),
// compile still scales, with a warning, and the process keeps the times: its next
// compile prices at the same speed without a word; a refresh replaces them.
TEST_F(MeasuresCalibrationTest, WithoutACacheFolderTheProcessKeepsTheTimes)
{
  const auto measures = measuresWithReference(1000000);
  std::ofstream(scratch.file("plain-file")) << "not a folder";
  for (const std::string& folder : {scratch.file("plain-file"), scratch.file("plain-file/sub"),
                                    std::string()}) {
    scratch.setEnv("NORVANTA_CACHE_DIR", folder);
    CapturedWarnings warnings;
    const auto first = Calibration::of(backend, measures);
    ASSERT_TRUE(first.has_value()) << folder;
    EXPECT_NE(std::string::npos, warnings.text.find("The speed of this machine could not be "
                                                    "cached, and this process keeps it in "
                                                    "memory: "))
        << warnings.text;
    CapturedWarnings next;
    EXPECT_EQ(first->factor, Calibration::of(backend, measures)->factor) << folder;
    EXPECT_EQ("", next.text);
    const auto refreshed = Calibration::refresh(backend, measures);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_NE(std::string::npos, next.text.find("could not be cached")) << next.text;
    EXPECT_EQ(refreshed->factor, Calibration::of(backend, measures)->factor) << folder;
  }
  // The empty variable names no file, where it would name one at the root.
  EXPECT_THROW(Calibration::cacheFile(backend), std::runtime_error);
  // A folder that can hold the file gets it.
  scratch.setEnv("NORVANTA_CACHE_DIR", scratch.file("cache"));
  ASSERT_TRUE(Calibration::of(backend, measures).has_value());
  EXPECT_NE(0u, inodeOf(file));
}

TEST_F(MeasuresCalibrationTest, TheFactorIsTheMachinesTimesOverTheReference)
{
  const auto full = Calibration::of(backend, measuresWithReference(2000000));
  const auto halved = Calibration::of(backend, measuresWithReference(1000000));
  ASSERT_TRUE(full && halved);
  EXPECT_DOUBLE_EQ(2 * full->factor, halved->factor);

  // Measures without a reference are priced as they are: nothing is timed.
  EXPECT_FALSE(Calibration::of(backend, {{"time.rotate.1024.2", 1000}}).has_value());
}

// Each timing's ratio is its times over the reference's; the factor is their median and
// the spread their middle half, which a slow moment or two leave as it is.
TEST(MeasuresCalibration, TheFactorIsTheMedianOfTheTimingsAndTheSpreadTheirMiddleHalf)
{
  const auto measures = measuresWithReference(1000);
  const auto timingAt = [](double ratio) {
    Calibration::Timing t;
    for (int slots : Calibration::CALIBRATED_SLOTS)
      for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op)
        t[{Calibration::Operation(op), slots}] = std::llround(1000 * ratio);
    return t;
  };
  const auto timingsAt = [&](const std::vector<double>& ratios) {
    std::vector<Calibration::Timing> res;
    for (double r : ratios)
      res.push_back(timingAt(r));
    return res;
  };
  struct Case
  {
    std::vector<double> ratios;
    double factor, low, high;
    bool wide;
  } cases[] = {
      // Two slow moments of five: the median and the middle half keep the speed.
      {{1.6, 1.0, 1.2, 3.0, 1.1}, 1.2, 1.1, 1.6, true},
      {{1.2, 1.0, 1.2, 3.0, 1.1}, 1.2, 1.1, 1.2, false},
      // An even count: the mean of the two middle ones.
      {{1.0, 1.3, 1.2, 1.1, 1.2, 1.0}, 1.15, 1.0, 1.2, false},
      {{2.0}, 2.0, 2.0, 2.0, false},
  };
  for (const Case& c : cases) {
    const auto s = Calibration::scaleOf(timingsAt(c.ratios), measures);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(c.factor, s->factor) << testing::PrintToString(c.ratios);
    EXPECT_DOUBLE_EQ(c.low, s->low) << testing::PrintToString(c.ratios);
    EXPECT_DOUBLE_EQ(c.high, s->high) << testing::PrintToString(c.ratios);
    EXPECT_EQ(static_cast<int>(c.ratios.size()), s->timings);
    EXPECT_EQ(c.wide, s->wide()) << testing::PrintToString(c.ratios);
    EXPECT_EQ(20261216, s->measuredOn);
  }
  // A timing that shares nothing with the reference counts for nothing.
  std::vector<Calibration::Timing> others = timingsAt({1.5, 1.5});
  others.push_back({{{Calibration::ROTATE, 64}, 1}});
  EXPECT_EQ(2, Calibration::scaleOf(others, measures)->timings);
  EXPECT_FALSE(Calibration::scaleOf({{{{Calibration::ROTATE, 64}, 1}}}, measures).has_value());
}

TEST(MeasuresCalibration, ScalingMultipliesTheTimesAlone)
{
  const std::map<std::string, int64_t> m = {{"time.rotate.1024.2", 1000},
                                            {"time.negate.1024.2", 1},
                                            {"time_gpu.rotate.1024.2", 50},
                                            {"size.ctile.1024.2", 4096},
                                            {"reference.rotate.1024", 777},
                                            {"time.bootstrap.1024.9", -1}};
  const auto s = Calibration::scaled(m, 2.4);
  EXPECT_EQ(2400, s.at("time.rotate.1024.2"));
  EXPECT_EQ(2, s.at("time.negate.1024.2"));
  EXPECT_EQ(50, s.at("time_gpu.rotate.1024.2"));
  EXPECT_EQ(4096, s.at("size.ctile.1024.2"));
  EXPECT_EQ(777, s.at("reference.rotate.1024"));
  EXPECT_EQ(-1, s.at("time.bootstrap.1024.9"));
  // Faster machines keep every time above 0.
  EXPECT_EQ(1, Calibration::scaled(m, 0.1).at("time.negate.1024.2"));
  for (double bad : {0.0, -1.0, std::nan("")})
    EXPECT_THROW(Calibration::scaled(m, bad), std::invalid_argument);
}

TEST(MeasuresCalibration, TheScaleSaysTheDateAndTheFactor)
{
  EXPECT_EQ("measures of 2026-12-16, scaled by 2.4 for this machine",
            (Calibration::Scale{2.4321, 20261216}.describe()));
  EXPECT_EQ("measures of 2027-01-05, scaled by 0.57 for this machine",
            (Calibration::Scale{0.5678, 20270105}.describe()));
  EXPECT_EQ("measures of an unknown date, scaled by 1 for this machine",
            (Calibration::Scale{1.0, 0}.describe()));
  EXPECT_EQ("measures of 2026-12-16, scaled by 1.3 for this machine (the median of 15 "
            "timings, the middle half from 1.2 to 1.6)",
            (Calibration::Scale{1.2987, 20261216, 15, 1.1951, 1.6012}.describe()));
}

// The measures files every backend ships hold a reference at each slot count they time
// at chain index 2, and the date of their table.
TEST(MeasuresCalibration, EveryBackendsMeasuresHoldTheirReferenceAndDate)
{
  const std::vector<std::string> calibrated = Calibration::calibratedBackends();
  for (const auto& [name, prototype] : HeContext::getRegisteredHeContextMap()) {
    std::map<std::string, int64_t> m;
    try {
      m = prototype->getEstimatedMeasures();
    } catch (const std::runtime_error&) {
      continue; // a backend the optimiser does not price (BGV)
    }
    if (m.empty())
      continue; // a simulator
    EXPECT_NE(calibrated.end(), std::find(calibrated.begin(), calibrated.end(), name)) << name;
    EXPECT_GT(m[Calibration::DATE_KEY], 20260000) << name;
    for (int slots = prototype->getMinSupportedNumSlots();
         slots <= prototype->getMaxSupportedNumSlots(); slots *= 2) {
      if (m.count(RunStats::getTimeKey(heop::ROTATE, 2, slots, DEVICE_CPU)) == 0)
        continue;
      for (int op = 0; op < Calibration::NUM_OPERATIONS; ++op)
        EXPECT_GT(m[Calibration::referenceKey(Calibration::Operation(op), slots)], 0)
            << name << " " << Calibration::operationName(Calibration::Operation(op)) << " "
            << slots;
    }
  }
}

TEST(MeasuresCalibration, ARefreshOfAnUnknownBackendIsRefusedNamingTheKnownOnes)
{
  try {
    refreshMeasuresCalibration("SEAL_CKKR");
    FAIL() << "refused nothing";
  } catch (const std::invalid_argument& e) {
    std::string known;
    for (const std::string& k : Calibration::calibratedBackends())
      known += (known.empty() ? "" : ", ") + k;
    EXPECT_EQ("refreshMeasuresCalibration: \"SEAL_CKKR\" is no backend whose measures hold a "
              "reference of their machine's speed; those of this build are: " +
                  (known.empty() ? "none" : known),
              std::string(e.what()));
  }
}

} // namespace
} // namespace norvanta
