#include "norvanta/hebase/MeasuresCalibration.h"

#include "norvanta/hebase/AbstractCiphertext.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/HeConfigRequirement.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/Blake2b.h"
#include "norvanta/base/CacheFiles.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/NorvantaVersion.h"
#include "norvanta/base/OmpSerialGuard.h"
#include "norvanta/base/Warnings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace norvanta {

const std::string MeasuresCalibration::DATE_KEY = "measured_on";

const std::vector<int> MeasuresCalibration::CALIBRATED_SLOTS = {1024, 2048};

namespace {

constexpr const char* OPERATION_NAMES[MeasuresCalibration::NUM_OPERATIONS] = {
    "multiplyRelinearize", "rescale", "rotate", "encode", "encrypt", "decrypt"};

// Calls per operation and slot count in one timing: a median of three ignores a call
// that another process or a page fault stretches.
constexpr int ROUNDS = 3;

// The pause between two timings: timings taken back to back catch one moment of a machine
// whose speed moves over seconds (five of them within 5 % of each other, and a call a
// second later 50 % slower, all five).
constexpr int PAUSE_MILLISECONDS = 250;

// What a cache file may hold: a time of more than an hour is damage.
constexpr int64_t MOST_NANOSECONDS = 3600LL * 1000 * 1000 * 1000;

double processCpuSeconds()
{
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The machine the times were taken on, as far as a cache folder shared between machines
// (a home folder over the network) tells them apart: its name, its processor and its
// number of logical processors.
std::string machineText()
{
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (cpu.empty() && std::getline(info, line))
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      cpu = colon == std::string::npos ? line : line.substr(colon + 1);
      cpu.erase(0, std::min(cpu.find_first_not_of(' '), cpu.size()));
    }
  std::string text = std::string(host) + "|" + cpu + "|" +
                     std::to_string(std::thread::hardware_concurrency());
  // One line of the cache file.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string libraryText() { return NorvantaVersion::getCurrentVersion().getVersionStr(); }

using Timing = MeasuresCalibration::Timing;
using Times = std::vector<Timing>;

// A timing's ratio: the sums of this machine's and the reference's times over what both
// hold; none where they share nothing.
std::optional<double> ratioOf(const Timing& machine, const std::map<std::string, int64_t>& measures)
{
  double here = 0, there = 0;
  for (const auto& [at, ns] : machine) {
    const auto it = measures.find(MeasuresCalibration::referenceKey(at.first, at.second));
    if (it == measures.end() || it->second <= 0)
      continue;
    here += static_cast<double>(ns);
    there += static_cast<double>(it->second);
  }
  if (!(there > 0) || !(here > 0))
    return std::nullopt;
  return here / there;
}

bool holdsReference(const std::map<std::string, int64_t>& measures)
{
  for (int slots : MeasuresCalibration::CALIBRATED_SLOTS)
    for (int op = 0; op < MeasuresCalibration::NUM_OPERATIONS; ++op)
      if (measures.count(
              MeasuresCalibration::referenceKey(MeasuresCalibration::Operation(op), slots)) != 0)
        return true;
  return false;
}

// Several timings, and more after a pause while their spread is wide.
Times timeMachine(const std::string& backend, const std::map<std::string, int64_t>& measures)
{
  Times res = MeasuresCalibration::timeReference(backend, MeasuresCalibration::TIMINGS, ROUNDS,
                                                 PAUSE_MILLISECONDS);
  for (;;) {
    const std::optional<MeasuresCalibration::Scale> s = MeasuresCalibration::scaleOf(res, measures);
    if (!s || !s->wide() || static_cast<int>(res.size()) >= MeasuresCalibration::MOST_TIMINGS)
      return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MILLISECONDS));
    const int more = std::min(MeasuresCalibration::TIMINGS,
                              MeasuresCalibration::MOST_TIMINGS - static_cast<int>(res.size()));
    for (Timing& t : MeasuresCalibration::timeReference(backend, more, ROUNDS, PAUSE_MILLISECONDS))
      res.push_back(std::move(t));
  }
}

// One line per operation and slot count, its time in each timing.
void writeTimes(const std::string& path, const std::string& backend, const Times& times)
{
  createOwnerOnlyDirs(path.substr(0, path.rfind('/')));
  writeFileAtomically(path, [&](std::ostream& out) {
    out << "library " << libraryText() << "\n"
        << "backend " << backend << "\n"
        << "machine " << machineText() << "\n";
    for (const auto& [at, ns] : times.front()) {
      out << "time " << MeasuresCalibration::operationName(at.first) << " " << at.second;
      for (const Timing& t : times)
        out << " " << t.at(at);
      out << "\n";
    }
  });
}

// The times a cache file holds for this backend, machine and library; none when it holds
// those of another, or a single timing as files did before timings were repeated (it is
// then timed again and replaced).
// @throws std::runtime_error (CacheFileMismatch among them) for a damaged file.
std::optional<Times> readTimes(const std::string& path, const std::string& backend)
{
  Times times;
  bool current = true;
  readFile(path, [&](std::istream& in) {
    const auto field = [&](const char* name, const std::string& expected) {
      std::string line;
      if (!std::getline(in, line) || line.rfind(std::string(name) + " ", 0) != 0)
        throw std::runtime_error(std::string("its line \"") + name + " ...\" is missing");
      current = current && line.substr(std::string(name).size() + 1) == expected;
    };
    field("library", libraryText());
    field("backend", backend);
    field("machine", machineText());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string keyword, name;
      int slots = 0;
      std::vector<long long> ns;
      if (!(words >> keyword >> name >> slots) || keyword != "time")
        throw std::runtime_error("its line \"" + line.substr(0, 80) + "\" is no time");
      for (long long t = 0; words >> t;)
        ns.push_back(t);
      if (!words.eof() || ns.empty() || (!times.empty() && ns.size() != times.size()))
        throw std::runtime_error("its line \"" + line.substr(0, 80) +
                                 "\" holds no times, or not as many as the other lines");
      if (times.empty())
        times.resize(ns.size());
      int op = 0;
      while (op < MeasuresCalibration::NUM_OPERATIONS && name != OPERATION_NAMES[op])
        ++op;
      const auto at = std::make_pair(MeasuresCalibration::Operation(op), slots);
      const bool inRange = std::all_of(ns.begin(), ns.end(), [](long long t) {
        return t > 0 && t <= MOST_NANOSECONDS;
      });
      if (op == MeasuresCalibration::NUM_OPERATIONS || !inRange || times[0].count(at) != 0)
        throw std::runtime_error("its line \"" + line.substr(0, 80) +
                                 "\" names no operation, repeats one or holds a time out of "
                                 "range");
      for (size_t i = 0; i < ns.size(); ++i)
        times[i][at] = ns[i];
    }
  });
  if (!current || times.size() < 2)
    return std::nullopt;
  for (int slots : MeasuresCalibration::CALIBRATED_SLOTS)
    for (int op = 0; op < MeasuresCalibration::NUM_OPERATIONS; ++op)
      if (times[0].count({MeasuresCalibration::Operation(op), slots}) == 0)
        return std::nullopt;
  return times;
}

// Timing one backend twice at once would time each against the other.
std::mutex& calibrationMutex()
{
  static std::mutex m;
  return m;
}

// The times this process took where no cache file could hold them (no cache folder, or
// one that cannot be written), by the file they were meant for and the backend: every
// later compile of the process prices at that speed rather than timing it again, each
// time at a slightly other speed; a cache folder set afterwards is written as ever.
// Under calibrationMutex.
std::map<std::string, Times>& timesInMemory()
{
  static std::map<std::string, Times> held;
  return held;
}

std::string memoryKey(const std::string& path, const std::string& backend)
{
  return path + "\n" + backend;
}

// The cache file of `backend`, or why there is none.
std::string cachePath(const std::string& backend, std::string& why)
{
  try {
    return MeasuresCalibration::cacheFile(backend);
  } catch (const std::exception& e) {
    why = e.what();
    return "";
  }
}

// Writes the times to `path`, or keeps them in this process where they cannot be
// written (a warning says why, and `call` names what was called).
void keep(const std::string& path, const std::string& why, const std::string& backend,
          const Times& times, const std::string& call)
{
  std::string failure = why;
  if (!path.empty()) {
    try {
      writeTimes(path, backend, times);
      timesInMemory().erase(memoryKey(path, backend));
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  timesInMemory()[memoryKey(path, backend)] = times;
  warn(WarningKind::PERFORMANCE, call,
       "The speed of this machine could not be cached, and this process keeps it in memory: " +
           failure);
}

const char* const SITE = "compile";

} // namespace

const char* MeasuresCalibration::operationName(Operation op)
{
  if (op < 0 || op >= NUM_OPERATIONS)
    throw std::invalid_argument("MeasuresCalibration: no reference operation " +
                                std::to_string(static_cast<int>(op)));
  return OPERATION_NAMES[op];
}

std::vector<heop::Counter> MeasuresCalibration::tableOperations(Operation op)
{
  switch (op) {
  case MULTIPLY_RELINEARIZE:
    return {heop::C_COPY, heop::MULTIPLY_RAW, heop::RELINEARIZE};
  case RESCALE:
    return {heop::C_COPY, heop::RESCALE_RAW};
  case ROTATE:
    return {heop::ROTATE};
  case ENCODE:
    return {heop::ENCODE};
  case ENCRYPT:
    return {heop::ENCRYPT};
  case DECRYPT:
    return {heop::DECRYPT};
  default:
    operationName(op);
    return {};
  }
}

std::string MeasuresCalibration::referenceKey(Operation op, int slots)
{
  return std::string("reference.") + operationName(op) + "." + std::to_string(slots);
}

HeConfigRequirement MeasuresCalibration::referenceRequirement(int slots)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 2, 36, 10);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({1});
  return req;
}

struct MeasuresCalibration::Operations::Impl
{
  const HeContext& he;
  int chainIndex;
  std::shared_ptr<AbstractEncoder> encoder;
  std::vector<double> values;
  std::shared_ptr<AbstractPlaintext> plain, scratchPlain;
  std::shared_ptr<AbstractCiphertext> a, b, product, rotated, encrypted;

  Impl(const HeContext& he, int chainIndex) : he(he), chainIndex(chainIndex) {}
};

MeasuresCalibration::Operations::Operations(const HeContext& he, int chainIndex)
{
  const int top = he.getTopChainIndex();
  if (chainIndex < 1 || chainIndex > top)
    throw std::invalid_argument("MeasuresCalibration: the reference operations need a chain "
                                "index from 1 to the context's top, " +
                                std::to_string(top) + ", not " + std::to_string(chainIndex));
  auto s = std::make_unique<Impl>(he, chainIndex);
  s->encoder = he.getEncoder();
  const int slots = he.slotCount();
  s->values.resize(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i)
    s->values[static_cast<size_t>(i)] = std::sin(0.1 * i) * 0.5;
  s->plain = he.createAbstractPlain();
  s->scratchPlain = he.createAbstractPlain();
  s->encoder->encode(*s->plain, s->values, chainIndex);
  s->a = he.createAbstractCipher();
  s->b = he.createAbstractCipher();
  s->encrypted = he.createAbstractCipher();
  s->encoder->encrypt(*s->a, *s->plain);
  s->encoder->encrypt(*s->b, *s->plain);
  // A product with a plaintext doubles the scale, which the rescale takes back.
  s->product = s->a->doClone();
  s->product->multiplyPlainRaw(*s->plain);
  s->rotated = s->a->doClone();
  impl = std::move(s);
}

MeasuresCalibration::Operations::~Operations() = default;

double MeasuresCalibration::Operations::sample(Operation op)
{
  Impl& s = *impl;
  const double start = processCpuSeconds();
  switch (op) {
  case MULTIPLY_RELINEARIZE: {
    auto d = s.a->doClone();
    d->multiplyRaw(*s.b);
    d->relinearize();
    break;
  }
  case RESCALE: {
    auto d = s.product->doClone();
    d->rescaleRaw();
    break;
  }
  case ROTATE:
    s.rotated->rotate(1);
    break;
  case ENCODE:
    s.encoder->encode(*s.scratchPlain, s.values, s.chainIndex);
    break;
  case ENCRYPT:
    s.encoder->encrypt(*s.encrypted, *s.plain);
    break;
  case DECRYPT:
    s.encoder->decrypt(*s.scratchPlain, *s.a);
    break;
  default:
    operationName(op);
  }
  return processCpuSeconds() - start;
}

std::vector<MeasuresCalibration::Timing>
MeasuresCalibration::timeReference(const std::string& backend, int timings, int rounds,
                                   int pauseMilliseconds)
{
  if (timings < 1 || rounds < 1 || pauseMilliseconds < 0)
    throw std::invalid_argument("MeasuresCalibration::timeReference: timings and rounds must "
                                "be at least 1 and the pause at least 0, not " +
                                std::to_string(timings) + ", " + std::to_string(rounds) +
                                " and " + std::to_string(pauseMilliseconds) + " ms");
  // The reference is one thread's work: a machine's speed, not its number of cores, nor
  // what waking threads costs at the small rings where it is timed.
  OmpSerialGuard oneThread;
  std::vector<std::shared_ptr<HeContext>> contexts;
  std::vector<std::unique_ptr<Operations>> ops;
  for (int slots : CALIBRATED_SLOTS) {
    contexts.push_back(HeContext::create(backend, referenceRequirement(slots)));
    ops.push_back(std::make_unique<Operations>(*contexts.back(), contexts.back()->getTopChainIndex()));
  }
  for (const auto& o : ops)
    for (int op = 0; op < NUM_OPERATIONS; ++op)
      o->sample(Operation(op));
  std::vector<Timing> res;
  for (int k = 0; k < timings; ++k) {
    if (k > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
    // Every operation of every slot count in turn, so that a slower moment stretches
    // all of them alike rather than one.
    std::map<std::pair<Operation, int>, std::vector<double>> t;
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < ops.size(); ++i)
        for (int op = 0; op < NUM_OPERATIONS; ++op)
          t[{Operation(op), CALIBRATED_SLOTS[i]}].push_back(ops[i]->sample(Operation(op)));
    Timing timing;
    for (auto& [at, v] : t) {
      std::nth_element(v.begin(), v.begin() + rounds / 2, v.end());
      timing[at] = std::max<int64_t>(1, std::llround(v[static_cast<size_t>(rounds / 2)] * 1e9));
    }
    res.push_back(std::move(timing));
  }
  return res;
}

const int MeasuresCalibration::TIMINGS = 5;
const int MeasuresCalibration::MOST_TIMINGS = 15;
// A median whose middle half lies within a quarter of each other is the speed of the
// machine within about a tenth either way.
const double MeasuresCalibration::WIDE_SPREAD = 1.25;

bool MeasuresCalibration::Scale::wide() const
{
  return timings > 1 && !(high <= WIDE_SPREAD * low);
}

std::optional<MeasuresCalibration::Scale>
MeasuresCalibration::scaleOf(const std::vector<Timing>& timings,
                             const std::map<std::string, int64_t>& measures)
{
  std::vector<double> ratios;
  for (const Timing& t : timings)
    if (const std::optional<double> r = ratioOf(t, measures))
      ratios.push_back(*r);
  if (ratios.empty())
    return std::nullopt;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  Scale s;
  s.factor = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  s.timings = static_cast<int>(n);
  s.low = ratios[(n - 1) / 4];
  s.high = ratios[n - 1 - (n - 1) / 4];
  const auto date = measures.find(DATE_KEY);
  s.measuredOn = date == measures.end() ? 0 : static_cast<int>(date->second);
  return s;
}

std::string MeasuresCalibration::Scale::describe() const
{
  std::ostringstream s;
  s << "measures of ";
  if (measuredOn > 0) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", measuredOn / 10000, measuredOn / 100 % 100,
                  measuredOn % 100);
    s << date;
  } else {
    s << "an unknown date";
  }
  s << ", scaled by " << std::setprecision(2) << factor << " for this machine";
  if (timings > 1)
    s << " (the median of " << timings << " timings, the middle half from " << low << " to "
      << high << ")";
  return s.str();
}

std::string MeasuresCalibration::cacheFile(const std::string& backend)
{
  const std::string folder = getCacheDir(false);
  // An empty folder would put the file at the root of the file system.
  if (folder.empty())
    throw std::runtime_error("NORVANTA_CACHE_DIR is set to the empty string, which names no "
                             "cache folder");
  Blake2b digest;
  const std::string id = machineText() + "\n" + libraryText();
  digest.update(id.data(), id.size());
  const std::string d = digest.finish();
  char hex[17];
  for (int i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(d[static_cast<size_t>(i)]));
  return folder + "/measures_calibration/" + sanitizeDirName(backend) + "_" + hex +
         ".txt";
}

std::optional<MeasuresCalibration::Scale>
MeasuresCalibration::of(const std::string& backend, const std::map<std::string, int64_t>& measures)
{
  if (!holdsReference(measures))
    return std::nullopt;
  std::lock_guard<std::mutex> lock(calibrationMutex());
  std::string why;
  const std::string path = cachePath(backend, why);
  std::optional<Times> times;
  if (!path.empty() && FileUtils::fileExists(path)) {
    try {
      times = readTimes(path, backend);
    } catch (const std::exception& e) {
      warn(WarningKind::PERFORMANCE, SITE,
           "The cache of this machine's speed is damaged, and compile times " + backend +
               "'s reference operations again: " + e.what());
    }
  }
  if (!times) {
    const auto held = timesInMemory().find(memoryKey(path, backend));
    if (held != timesInMemory().end())
      times = held->second;
  }
  if (!times) {
    try {
      times = timeMachine(backend, measures);
    } catch (const std::exception& e) {
      warn(WarningKind::PERFORMANCE, SITE,
           "Compile prices " + backend + "'s operations at the speed of the machine its "
           "measures were taken on: timing them on this machine failed: " + e.what());
      return std::nullopt;
    }
    // Another process that compiled at the same moment may have timed and written them
    // meanwhile: both then price at its times, where a rewrite would change them under it.
    std::optional<Times> theirs;
    if (!path.empty() && FileUtils::fileExists(path)) {
      try {
        theirs = readTimes(path, backend);
      } catch (const std::exception&) {
        // Damaged still: the times just taken replace it.
      }
    }
    if (theirs)
      times = theirs;
    else
      keep(path, why, backend, *times, SITE);
  }
  return MeasuresCalibration::scaleOf(*times, measures);
}

std::optional<MeasuresCalibration::Scale>
MeasuresCalibration::refresh(const std::string& backend,
                             const std::map<std::string, int64_t>& measures)
{
  std::lock_guard<std::mutex> lock(calibrationMutex());
  const Times times = timeMachine(backend, measures);
  std::string why;
  const std::string path = cachePath(backend, why);
  keep(path, why, backend, times, callName("refreshMeasuresCalibration"));
  return MeasuresCalibration::scaleOf(times, measures);
}

std::vector<std::string> MeasuresCalibration::calibratedBackends()
{
  std::vector<std::string> res;
  for (const auto& [name, prototype] : HeContext::getRegisteredHeContextMap()) {
    try {
      if (holdsReference(prototype->getEstimatedMeasures()))
        res.push_back(name);
    } catch (const std::runtime_error&) {
      // A backend that keeps no measures (BGV, a simulator) is priced by no reference.
    }
  }
  return res;
}

MeasuresCalibration::Scale refreshMeasuresCalibration(const std::string& backend)
{
  const std::vector<std::string> known = MeasuresCalibration::calibratedBackends();
  if (std::find(known.begin(), known.end(), backend) == known.end()) {
    std::string names;
    for (const std::string& k : known)
      names += (names.empty() ? "" : ", ") + k;
    throw std::invalid_argument(callName("refreshMeasuresCalibration") + ": \"" + backend +
                                "\" is no backend whose measures hold a reference of their "
                                "machine's speed; those of this build are: " +
                                (names.empty() ? std::string("none") : names));
  }
  return *MeasuresCalibration::refresh(
      backend, HeContext::getRegisteredHeContext(backend)->getEstimatedMeasures());
}

std::map<std::string, int64_t>
MeasuresCalibration::scaled(const std::map<std::string, int64_t>& measures, double factor)
{
  if (!(factor > 0) || !std::isfinite(factor))
    throw std::invalid_argument("MeasuresCalibration::scaled: the factor must be positive and "
                                "finite, not " +
                                std::to_string(factor));
  std::map<std::string, int64_t> res = measures;
  for (auto& [key, value] : res)
    if (key.rfind("time.", 0) == 0 && value > 0)
      value = std::max<int64_t>(1, std::llround(static_cast<double>(value) * factor));
  return res;
}

} // namespace norvanta
