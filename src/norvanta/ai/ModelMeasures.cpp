/*
 * Saves, loads, exports and prints a model's performance estimates. Two static tables pair member
 * pointers with keys, and the binary form, the JSON form and most of the printed report walk them,
 * so table order is also the binary layout. Fields outside the tables are handled by hand in each
 * method, and not every form carries all of them: the rotation list is only in the binary form,
 * the peak address space only in JSON and print. Both readers fill a separate object and assign it
 * at the end, so a throw midway leaves the target unchanged.
 */
#include "norvanta/ai/ModelMeasures.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/base/PrintUtils.h"

#include <array>
#include <iomanip>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>

namespace norvanta {

namespace {

// Limit handed to readInt32Vector when loadImpl reads the rotation list.
constexpr int32_t MAX_USED_ROTATIONS = 100000;

// The registration runs during static initialisation, and its name is the same text that
// getClassNameImpl returns.
const bool registeredModelMeasures =
    Saveable::registerLoaderNoContext<ModelMeasures>("ModelMeasures");

// The int64 measures in their saved, JSON and printed order, with their keys and
// labels, so that every form walks one list.
struct Int64Measure
{
  // A pointer to member lets one loop read the field from a const object with this->*field and
  // write it into another with loaded.*field.
  int64_t ModelMeasures::*field;
  const char* key;
  const char* label;
};

// A new entry needs the array size raised: too many initialisers do not compile, but too few leave
// trailing entries with null pointers. Moving or inserting entries changes the binary layout and
// shifts the group positions defined after this function.
const std::array<Int64Measure, 19>& int64Measures()
{
  static const std::array<Int64Measure, 19> list{{
      {&ModelMeasures::predictCpuTime, "predict_cpu_time", "Estimated predict CPU time (s)"},
      {&ModelMeasures::fitCpuTime, "fit_cpu_time", "Estimated fit CPU time (s)"},
      {&ModelMeasures::initModelCpuTime, "init_model_cpu_time",
       "Estimated init model CPU time (s)"},
      {&ModelMeasures::decryptModelCpuTime, "decrypt_model_cpu_time",
       "Estimated decrypt model CPU time (s)"},
      {&ModelMeasures::encryptInputCpuTime, "encrypt_input_cpu_time",
       "Estimated encrypt input CPU time (s)"},
      {&ModelMeasures::decryptAesInputCpuTime, "decrypt_aes_input_cpu_time",
       "Estimated decrypt AES input CPU time (s)"},
      {&ModelMeasures::packAesInputCpuTime, "pack_aes_input_cpu_time",
       "Estimated pack AES input CPU time (s)"},
      {&ModelMeasures::adjustGenericInputCpuTime, "adjust_generic_input_cpu_time",
       "Estimated adjust generically-packed input CPU time (s)"},
      {&ModelMeasures::decryptOutputCpuTime, "decrypt_output_cpu_time",
       "Estimated decrypt output CPU time (s)"},
      {&ModelMeasures::modelMemory, "model_memory", "Estimated model memory (MB)"},
      {&ModelMeasures::inputMemory, "input_memory", "Estimated input memory (MB)"},
      {&ModelMeasures::outputMemory, "output_memory", "Estimated output memory (MB)"},
      {&ModelMeasures::contextMemory, "context_memory", "Estimated context memory (MB)"},
      {&ModelMeasures::clientLatency, "client_latency", "Estimated client-side latency (s)"},
      {&ModelMeasures::serverLatency, "server_latency", "Estimated server-side latency (s)"},
      {&ModelMeasures::clientUploadTime, "client_upload_time",
       "Estimated client-side upload time (s)"},
      {&ModelMeasures::serverUploadTime, "server_upload_time",
       "Estimated server-side upload time (s)"},
      {&ModelMeasures::latency, "latency", "Estimated end-to-end inference latency (s)"},
      {&ModelMeasures::peakMemory, "peak_memory", "Estimated peak memory (MB)"},
  }};
  return list;
}

// Positions in int64Measures() where the report's groups end, and of the peak, which
// the report puts before the memories it sums.
constexpr std::size_t CPU_TIMES_END = 9;
// The groups are half-open ranges over the list: CPU times at 0 to 8, memories at 9 to 12,
// latencies at 13 to 17, and the peak alone at 18. An entry added to a group moves every later
// position.
constexpr std::size_t MEMORIES_END = 13;
constexpr std::size_t LATENCIES_END = 18;
constexpr std::size_t PEAK_MEMORY = 18;

// Forms written before the peak existed lack its key.
bool isOptionalKey(const Int64Measure& m) { return m.field == &ModelMeasures::peakMemory; }

// These entries carry no label because debugPrint does not walk this list; it prints bootstraps
// itself and leaves out the two chain indices.
struct Int32Measure
{
  int32_t ModelMeasures::*field;
  const char* key;
};

const std::array<Int32Measure, 3>& int32Measures()
{
  static const std::array<Int32Measure, 3> list{{
      {&ModelMeasures::chainIndexConsumedByModel, "chain_index_consumed_by_model"},
      {&ModelMeasures::chainIndexConsumedTotal, "chain_index_consumed_total"},
      {&ModelMeasures::bootstraps, "bootstraps"},
  }};
  return list;
}

const char* const THROUGHPUT_KEY = "throughput";
// Kept beside the list: the measures' binary form predates it.
const Int64Measure PEAK_ADDRESS_SPACE = {&ModelMeasures::peakAddressSpace, "peak_address_space",
                                         "Estimated peak address space (MB)"};
// This key and the next may be missing from the JSON that fromJson reads, which then stores -1 for
// the value.
const char* const PRECISION_BOUND_KEY = "precision_bound";
const char* const BOOTSTRAP_RANGE_KEY = "bootstrap_range";

} // namespace

ModelMeasures::ModelMeasures() = default;

ModelMeasures::~ModelMeasures() = default;

int32_t ModelMeasures::getContextId() const { return -1; }

std::string ModelMeasures::getClassNameImpl() const { return "ModelMeasures"; }

// The values are written without keys, so loadImpl has to read the same types in exactly this
// order.
void ModelMeasures::saveImpl(std::ostream& out) const
{
  for (const Int64Measure& m : int64Measures())
    BinIoUtils::writeInt64(out, this->*m.field);
  BinIoUtils::writeDouble(out, throughput);
  BinIoUtils::writeDouble(out, precisionBound);
  for (const Int32Measure& m : int32Measures())
    BinIoUtils::writeInt32(out, this->*m.field);
  BinIoUtils::writeInt32(out, bootstrapRange);
  BinIoUtils::writeInt32Vector(out, usedRotations);
  BinIoUtils::checkStream(out, "ModelMeasures::saveImpl");
}

void ModelMeasures::loadImpl(std::istream& in)
{
  // peakAddressSpace is not in the stream, so after a load it holds whatever the default
  // constructor gives it, not the target's earlier value.
  ModelMeasures loaded;
  for (const Int64Measure& m : int64Measures())
    loaded.*m.field = BinIoUtils::readInt64(in);
  loaded.throughput = BinIoUtils::readDouble(in);
  loaded.precisionBound = BinIoUtils::readDouble(in);
  for (const Int32Measure& m : int32Measures())
    loaded.*m.field = BinIoUtils::readInt32(in);
  loaded.bootstrapRange = BinIoUtils::readInt32(in);
  loaded.usedRotations = BinIoUtils::readInt32Vector(in, MAX_USED_ROTATIONS);
  BinIoUtils::checkStream(in, "ModelMeasures::loadImpl");
  *this = loaded;
}

// The prefix is joined to each key with no separator, so "a_" yields "a_latency". fromJson needs
// the same prefix to find the values again.
void ModelMeasures::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  for (const Int64Measure& m : int64Measures())
    jw.setInt64(prefix + m.key, this->*m.field);
  jw.setDouble(prefix + THROUGHPUT_KEY, throughput);
  for (const Int32Measure& m : int32Measures())
    jw.setInt(prefix + m.key, this->*m.field);
  jw.setDouble(prefix + PRECISION_BOUND_KEY, precisionBound);
  jw.setInt(prefix + BOOTSTRAP_RANGE_KEY, bootstrapRange);
  jw.setInt64(prefix + PEAK_ADDRESS_SPACE.key, peakAddressSpace);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Starting from a copy keeps what the JSON does not carry: usedRotations comes through
  // unchanged.
  ModelMeasures read(*this);
  // Only the peak memory falls back to -1 when its key is absent; the other keys are read without
  // an existence check.
  for (const Int64Measure& m : int64Measures())
    read.*m.field = isOptionalKey(m) && !jw.doesKeyExist(prefix + m.key)
                        ? -1
                        : jw.getInt64(prefix + m.key);
  read.throughput = jw.getDouble(prefix + THROUGHPUT_KEY);
  for (const Int32Measure& m : int32Measures())
    read.*m.field = jw.getInt(prefix + m.key);
  const JsonSubtree root = jw.getRoot();
  read.precisionBound = root.doesChildExist(prefix + PRECISION_BOUND_KEY)
                            ? jw.getDouble(prefix + PRECISION_BOUND_KEY)
                            : -1.0;
  read.bootstrapRange = root.doesChildExist(prefix + BOOTSTRAP_RANGE_KEY)
                            ? jw.getInt(prefix + BOOTSTRAP_RANGE_KEY)
                            : -1;
  read.peakAddressSpace = jw.doesKeyExist(prefix + PEAK_ADDRESS_SPACE.key)
                              ? jw.getInt64(prefix + PEAK_ADDRESS_SPACE.key)
                              : -1;
  *this = read;
}

// Exactly -1 marks a value that is not available and prints nothing, while 0 is still printed.
// Stored values are millionths of the unit in the label, so 2500000 under a label in seconds
// appears as 2.50 with debugPrint's formatting.
void ModelMeasures::printMeasure(std::ostream& out, const std::string& label, long value)
{
  if (value == -1)
    return;
  out << label << ": " << static_cast<double>(value) / 1000000 << std::endl;
}

void ModelMeasures::debugPrint(const std::string& title, Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  out << std::endl;

  // A stream object without a buffer serves purely to hold the caller's formatting, which the last
  // statement puts back after the precision and notation changes made here.
  std::ios savedFormat(nullptr);
  savedFormat.copyfmt(out);
  out << std::fixed << std::setprecision(2);

  const auto& list = int64Measures();
  out << "Required bootstrap operations: " << bootstraps << std::endl;
  // Any value other than these two constants prints no line about the range.
  if (bootstrapRange == BOOTSTRAP_RANGE_UNCHECKED)
    out << "Bootstrapped values: unchecked against the bootstrap's range (no recorded value "
           "ranges)"
        << std::endl;
  else if (bootstrapRange == BOOTSTRAP_RANGE_CHECKED)
    out << "Bootstrapped values: within the bootstrap's range on the recorded value ranges"
        << std::endl;
  // Two fixed decimals would show a small bound as 0.00, so this line switches to three
  // significant digits: 0.000123456 prints as 0.000123. The fixed format is then set again for the
  // measures that follow.
  if (precisionBound != -1.0) {
    out << std::defaultfloat << std::setprecision(3)
        << "Estimated precision of the outputs: " << precisionBound << std::endl;
    out << std::fixed << std::setprecision(2);
  }
  for (std::size_t i = 0; i < CPU_TIMES_END; ++i)
    printMeasure(out, list[i].label, this->*list[i].field);
  if (throughput != -1.0)
    out << "Estimated throughput (samples/s): " << throughput << std::endl;
  // The peak is last in the list but is printed ahead of the individual memories, hence the access
  // by position.
  printMeasure(out, list[PEAK_MEMORY].label, this->*list[PEAK_MEMORY].field);
  printMeasure(out, PEAK_ADDRESS_SPACE.label, peakAddressSpace);
  for (std::size_t i = CPU_TIMES_END; i < MEMORIES_END; ++i)
    printMeasure(out, list[i].label, this->*list[i].field);
  // The parts of the end-to-end latency mean little without it.
  if (latency != -1)
    for (std::size_t i = MEMORIES_END; i < LATENCIES_END; ++i)
      printMeasure(out, list[i].label, this->*list[i].field);

  out.copyfmt(savedFormat);
}

} // namespace norvanta
