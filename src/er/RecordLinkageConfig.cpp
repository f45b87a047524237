/*
 * Holds the settings that both parties must share: the field names, the name field, the banding
 * numbers and the MinHash coefficients derived from them. Setting the banding draws the
 * coefficients from a generator with a fixed seed, so equal band numbers give equal coefficients
 * on any machine. Saving and loading pass the same values in one fixed order, and loading checks
 * them before it replaces a member. Each object owns its curve group, which is duplicated on
 * copying and freed on destruction but not written to the stream.
 */
#include "er/RecordLinkageConfig.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/PrintUtils.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

// The Park-Miller minimal standard generator (multiplier 16807, modulus 2^31 - 1).
class ParkMiller
{
public:
  // The seed must not be 0 or a multiple of 2147483647, since a state of 0 would repeat forever.
  // From any other seed the values stay within 1 to 2147483646.
  explicit ParkMiller(uint64_t seed) : x(seed) {}

  uint64_t next()
  {
    // After the first step x is below 2^31, so the product stays below 2^46 and cannot overflow.
    // Seed 7 gives 117649 first.
    x = (16807 * x) % 2147483647;
    return x;
  }

private:
  uint64_t x;
};

// A uniform draw in [lo, hi] over unsigned 64-bit integers. Both parties must draw
// the same coefficients, so this algorithm is fixed here rather than left to a
// standard-library distribution, whose algorithm differs between implementations.
uint64_t drawUniform(ParkMiller& engine, uint64_t lo, uint64_t hi)
{
  const uint64_t engineRange = 2147483645; // engine maximum minus minimum
  const uint64_t range = hi - lo;
  uint64_t r;
  // Draws that would favour some results are thrown away. For a range of 9 there are 10 outcomes,
  // scaling is 214748364 and past is 2147483640, so the six draws from 2147483640 up are repeated
  // and the others divide evenly into 0 to 9.
  if (range < engineRange) {
    const uint64_t outcomes = range + 1;
    const uint64_t scaling = engineRange / outcomes;
    const uint64_t past = outcomes * scaling;
    do {
      r = engine.next() - 1;
    } while (r >= past);
    r /= scaling;
  } else if (range == engineRange) {
    r = engine.next() - 1;
  } else {
    // One draw is too small here, so r is put together as a number in base 2147483646: a recursive
    // draw gives the upper part, one engine step the lowest digit. For the coefficient ranges the
    // recursive range is 1073741825, which takes the first branch, so the recursion is one level
    // deep. The upper part must be drawn first, as the order decides the result.
    const uint64_t engineOutcomes = engineRange + 1;
    uint64_t high;
    do {
      high = engineOutcomes * drawUniform(engine, 0, range / engineOutcomes);
      // Repeated when r lies beyond the range or when the addition wrapped around 2^64, which
      // shows as r below high.
      r = high + (engine.next() - 1);
    } while (r > range || r < high);
  }
  return lo + r;
}

// The number of MinHash permutations, numBands * sizeBands, computed in 64 bits; a
// product below 1 means none. Generation and loading must agree on it.
int64_t numPermutations(int32_t numBands, int32_t sizeBands)
{
  // The product of two 32-bit numbers fits in 64 bits, so the limit checks compare the true value
  // and not a wrapped one.
  return std::max<int64_t>(static_cast<int64_t>(numBands) * static_cast<int64_t>(sizeBands), 0);
}

// What a saved configuration may hold is what a configuration may be set to, so that
// every configuration that can be made can be saved and loaded again.
std::string permutationsBeyondMaximum(int32_t numBands, int32_t sizeBands)
{
  return std::to_string(numBands) + " bands of " + std::to_string(sizeBands) +
         " hashes need " + std::to_string(numPermutations(numBands, sizeBands)) +
         " MinHash permutations, more than the maximum of " +
         std::to_string(RecordLinkageConfig::MAX_LOADED_COEFFICIENTS);
}

} // namespace

RecordLinkageConfig::RecordLinkageConfig()
    : ecGroup(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1))
{
  if (ecGroup == nullptr)
    throw std::runtime_error("RecordLinkageConfig - failed to create the curve group P-256");
}

// The destructor frees the group, so the copy needs its own; a shared pointer would be freed
// twice.
RecordLinkageConfig::RecordLinkageConfig(const RecordLinkageConfig& other)
    : SaveableBasic(other),
      verbosity(other.verbosity),
      fieldsNames(other.fieldsNames),
      nameFieldName(other.nameFieldName),
      ecGroup(EC_GROUP_dup(other.ecGroup)),
      numBands(other.numBands),
      sizeBands(other.sizeBands),
      minHashA(other.minHashA),
      minHashB(other.minHashB)
{
  if (ecGroup == nullptr)
    throw std::runtime_error("RecordLinkageConfig - failed to duplicate the curve group");
}

RecordLinkageConfig& RecordLinkageConfig::operator=(const RecordLinkageConfig& other)
{
  if (this == &other)
    return *this;
  // Duplicated before any member changes, so a failure here leaves this object as it was. The old
  // group is freed further down, once its replacement exists.
  EC_GROUP* group = EC_GROUP_dup(other.ecGroup);
  if (group == nullptr)
    throw std::runtime_error("RecordLinkageConfig - failed to duplicate the curve group");
  verbosity = other.verbosity;
  fieldsNames = other.fieldsNames;
  nameFieldName = other.nameFieldName;
  EC_GROUP_free(ecGroup);
  ecGroup = group;
  numBands = other.numBands;
  sizeBands = other.sizeBands;
  minHashA = other.minHashA;
  minHashB = other.minHashB;
  return *this;
}

RecordLinkageConfig::~RecordLinkageConfig() { EC_GROUP_free(ecGroup); }

void RecordLinkageConfig::setRecordsFields(const std::vector<std::string>& fieldsNames,
                                           const std::string& titleOfNameField)
{
  if (fieldsNames.empty())
    throw std::runtime_error("fieldsNames is empty.");
  // Checked before anything changes: a name field outside the field names would make
  // every record fail its nickname lookup later.
  if (std::find(fieldsNames.begin(), fieldsNames.end(), titleOfNameField) == fieldsNames.end())
    throw std::runtime_error("titleOfNameField doesn't appear in fieldsNames.");
  this->fieldsNames = fieldsNames;
  nameFieldName = titleOfNameField;
}

void RecordLinkageConfig::setNumBandsAndSizeBands(int numBands, int sizeBands)
{
  const std::string call = callName("RecordLinkageConfig::setNumBandsAndSizeBands");
  // Without a band, or a hash in one, the min-hash blocks nothing; the managers would
  // refuse the configuration later only as "not fully initialized".
  for (const auto& [name, value] : {std::make_pair("numBands", numBands),
                                    std::make_pair("sizeBands", sizeBands)})
    if (value < 1)
      throw std::invalid_argument(call + " - " + callName(name) + " is " + std::to_string(value) +
                                  ", and it takes 1 or more");
  // Both numbers are at least 1 here, and the limit is checked before any member changes, so a
  // refused call keeps the earlier banding and coefficients.
  const int64_t n = numPermutations(numBands, sizeBands);
  if (n > MAX_LOADED_COEFFICIENTS)
    throw std::invalid_argument(call + " - " + permutationsBeyondMaximum(numBands, sizeBands));
  this->numBands = numBands;
  this->sizeBands = sizeBands;
  // Emptied first, so a second call replaces the coefficients instead of adding to them.
  minHashA.clear();
  minHashB.clear();
  // 2^61 - 1, the same value as the prime in MinHash.
  const uint64_t maxCoefficient = (uint64_t(1) << 61) - 1;
  // The seed is part of what the parties agree on: with another one, equal shingles would no
  // longer give equal band hashes.
  ParkMiller engine(7);
  minHashA.reserve(n);
  minHashB.reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    // Multipliers and addends alternate on one engine, so drawing each list in its own loop would
    // change nearly all values. The first multiplier comes from the engine values 117649 and
    // 1977326743: 117648 * 2147483646 + 1977326742, plus the lower bound 1.
    minHashA.push_back(drawUniform(engine, 1, maxCoefficient));
    minHashB.push_back(drawUniform(engine, 0, maxCoefficient));
  }
}

bool RecordLinkageConfig::isFullyInitialized() const
{
  // The coefficient lists need no test here, because setNumBandsAndSizeBands and load change them
  // together with the band numbers.
  return !fieldsNames.empty() && numBands > 0 && sizeBands > 0;
}

// The order and widths written here are the format that load reads back, so both must change
// together. Each list follows its own count. Verbosity is left out, as a local setting that load
// does not touch.
std::streamoff RecordLinkageConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fieldsNames.size()));
  for (const std::string& name : fieldsNames)
    BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, nameFieldName);
  BinIoUtils::writeInt32(out, numBands);
  BinIoUtils::writeInt32(out, sizeBands);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashA.size()));
  for (uint64_t a : minHashA)
    BinIoUtils::writeUint64(out, a);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashB.size()));
  for (uint64_t b : minHashB)
    BinIoUtils::writeUint64(out, b);
  // The byte count is a difference of stream positions; a stream that cannot tell its position
  // reports -1 both times and gives 0.
  return out.tellp() - start;
}

namespace {

// Reads a count stored as int32; a negative count means no elements.
int32_t readCount(std::istream& in, int32_t maxCount, const char* what)
{
  // The upper limit is tested before the caller reads a single element. A negative count passes
  // that test and is turned into 0 at the end.
  const int32_t count = BinIoUtils::readInt32(in);
  if (count > maxCount)
    throw std::runtime_error(std::string("RecordLinkageConfig::load - the number of ") + what +
                             " (" + std::to_string(count) + ") exceeds the maximum (" +
                             std::to_string(maxCount) + ")");
  return std::max(count, 0);
}

std::vector<uint64_t> readCoefficients(std::istream& in, const char* what)
{
  const int32_t count =
      readCount(in, RecordLinkageConfig::MAX_LOADED_COEFFICIENTS, what);
  // Grown as the values arrive: a forged count on a short stream costs nothing.
  std::vector<uint64_t> res;
  for (int32_t i = 0; i < count; ++i)
    res.push_back(BinIoUtils::readUint64(in));
  return res;
}

} // namespace

std::streamoff RecordLinkageConfig::load(std::istream& in)
{
  // Everything is read into locals first, so an exception on the way leaves the current
  // configuration unchanged.
  const std::streampos start = in.tellg();
  const int32_t numFields = readCount(in, MAX_LOADED_FIELDS, "field names");
  std::vector<std::string> names;
  for (int32_t i = 0; i < numFields; ++i)
    names.push_back(BinIoUtils::readString(in, MAX_STRING_LENGTH));
  std::string nameField = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  const int32_t bands = BinIoUtils::readInt32(in);
  const int32_t hashesPerBand = BinIoUtils::readInt32(in);
  // Checked before the coefficients are read. Band numbers of 0 need no permutations, so a
  // configuration saved before its banding was set to anything else loads with two empty lists.
  if (numPermutations(bands, hashesPerBand) > MAX_LOADED_COEFFICIENTS)
    throw std::runtime_error("RecordLinkageConfig::load - " +
                             permutationsBeyondMaximum(bands, hashesPerBand));
  std::vector<uint64_t> a = readCoefficients(in, "MinHash multipliers");
  std::vector<uint64_t> b = readCoefficients(in, "MinHash addends");
  // The MinHash reads one coefficient pair per permutation.
  const int64_t expected = numPermutations(bands, hashesPerBand);
  // For 4 bands of 5 hashes each list must hold exactly 20 values. Both are compared, since a
  // multiplier without its addend makes no permutation.
  if (a.size() != static_cast<size_t>(expected) || b.size() != static_cast<size_t>(expected))
    throw std::runtime_error(
        "RecordLinkageConfig::load - the stream holds " + std::to_string(a.size()) +
        " multipliers and " + std::to_string(b.size()) + " addends for " +
        std::to_string(bands) + " bands of " + std::to_string(hashesPerBand) +
        " hashes; expected " + std::to_string(expected) + " of each");

  // The object changes only from here on; its verbosity and curve group keep their values.
  fieldsNames = std::move(names);
  nameFieldName = std::move(nameField);
  numBands = bands;
  sizeBands = hashesPerBand;
  minHashA = std::move(a);
  minHashB = std::move(b);
  return in.tellg() - start;
}

void RecordLinkageConfig::debugPrint(const std::string& title, Verbosity verbosity,
                                     std::ostream& out) const
{
  // The argument decides whether anything is printed, not the object's own verbosity. The
  // coefficients are not shown.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "RecordLinkageConfig", title);
  out << std::endl;
  out << "number of bands: " << numBands << std::endl;
  out << "hashes per band: " << sizeBands << std::endl;
}

bool operator==(const RecordLinkageConfig& lhs, const RecordLinkageConfig& rhs)
{
  if (lhs.fieldsNames != rhs.fieldsNames)
    return false;
  if (lhs.nameFieldName != rhs.nameFieldName)
    return false;
  // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 on an error, which must
  // not pass for a mere difference.
  const int cmp = EC_GROUP_cmp(lhs.ecGroup, rhs.ecGroup, nullptr);
  if (cmp == -1)
    throw std::runtime_error(
        "RecordLinkageConfig::isEqual - Unexpected error while checking EC group equality");
  if (cmp != 0)
    return false;
  if (lhs.numBands != rhs.numBands || lhs.sizeBands != rhs.sizeBands)
    return false;
  // Verbosity takes no part in the comparison, so two configurations that differ only there are
  // equal.
  return lhs.minHashA == rhs.minHashA && lhs.minHashB == rhs.minHashB;
}

bool operator!=(const RecordLinkageConfig& lhs, const RecordLinkageConfig& rhs)
{
  // Built on operator==, so the two cannot disagree, and an error in the group comparison is
  // thrown from here too.
  return !(lhs == rhs);
}

} // namespace er
} // namespace norvanta
