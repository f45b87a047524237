/*
 * Holds slot values in one of three forms and converts between them. Values enter as complex
 * numbers; compress() may turn them into reals and pack8dup64() may then shrink those to one copy
 * of each repeated sequence. The type field says which vector is valid, so signature, comparison,
 * printing and saving consult it before they touch the data. getSlotValues() and print() expand a
 * packed object on the fly and leave the stored form alone.
 */
#include "norvanta/circuit/LeveledRawValues.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/InternalFlags.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/PrintUtils.h"

#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>

namespace norvanta {
namespace circuit {

namespace {

// The variable exists for the side effect of its initialiser, which registers the loader during
// static initialisation. The string must match what getClassNameImpl() returns.
const bool registeredLeveledRawValues =
    Saveable::registerLoaderNoContext<LeveledRawValues>("LeveledRawValues");

} // namespace

LeveledRawValues::LeveledRawValues() = default;

LeveledRawValues::LeveledRawValues(const std::vector<std::complex<double>>& vals, int ci)
    : ci(ci)
{
  // The values are assigned in the body, not in the initialiser list, so that the copy happens
  // after the timer starts.
  NorvantaTimer timer("LeveledRawValues::LeveledRawValues");
  complexVals = vals;
}

// The Saveable part (an attached storage) is never copied.
LeveledRawValues::LeveledRawValues(const LeveledRawValues& other)
    : Saveable(), type(other.type), complexVals(other.complexVals),
      doubleVals(other.doubleVals), ci(other.ci)
{
}

LeveledRawValues& LeveledRawValues::operator=(const LeveledRawValues& other)
{
  type = other.type;
  complexVals = other.complexVals;
  doubleVals = other.doubleVals;
  ci = other.ci;
  return *this;
}

LeveledRawValues::~LeveledRawValues() = default;

void LeveledRawValues::compress()
{
  // The whole vector is checked before anything changes, so one non-zero imaginary part at the end
  // still leaves the object as it was.
  for (const auto& v : complexVals)
    if (!(v.imag() == 0))
      return;
  doubleVals.reserve(doubleVals.size() + complexVals.size());
  for (const auto& v : complexVals)
    doubleVals.push_back(v.real());
  // Swapping with an empty temporary releases the memory; clear() would keep the capacity.
  std::vector<std::complex<double>>().swap(complexVals);
  type = RAW_VALUES_REAL;
  if (norvantaInternalFlags().leveledRawValuesSimpleDupCompression())
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  NorvantaTimer timer("LeveledRawValues::pack8dup64");
  if (doubleVals.size() != static_cast<size_t>(NUM_UNPACKED))
    return;
  const size_t block = NUM_REPEATS * SEQ_SIZE;
  std::vector<double> packed;
  packed.reserve(NUM_SEQUENCES * SEQ_SIZE);
  for (size_t b = 0; b < static_cast<size_t>(NUM_SEQUENCES); ++b) {
    const double* p = doubleVals.data() + b * block;
    // A block is 64 * 8 = 512 values. Comparing each value with the one 8 places before it chains
    // all repeats to the first. A NaN never equals itself, so it prevents packing.
    for (size_t k = SEQ_SIZE; k < block; ++k)
      if (!(p[k] == p[k - SEQ_SIZE]))
        return;
    // The copies go to a separate vector because a later block may still fail the test, and
    // doubleVals must then be intact.
    packed.insert(packed.end(), p, p + SEQ_SIZE);
  }
  doubleVals = std::move(packed);
  doubleVals.shrink_to_fit();
  type = RAW_VALUES_REAL_8DUP64;
}

std::vector<double> LeveledRawValues::unpack8dup64() const
{
  NorvantaTimer timer("LeveledRawValues::unpack8dup64");
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  std::vector<double> res;
  res.reserve(NUM_UNPACKED);
  // Sequence s fills slots s * 512 to s * 512 + 511. Slot 1003 lies in sequence 1 at offset 3 and
  // so comes from doubleVals[11].
  for (int s = 0; s < NUM_SEQUENCES; ++s) {
    const double* seq = doubleVals.data() + s * SEQ_SIZE;
    for (int r = 0; r < NUM_REPEATS; ++r)
      res.insert(res.end(), seq, seq + SEQ_SIZE);
  }
  always_assert(res.size() == 32768);
  return res;
}

void LeveledRawValues::updateHash(size_t& hash, double value)
{
  constexpr uint64_t P = 947242025410275799ULL;
  uint64_t bits;
  // The hash works on the bit pattern, so 0.0 and -0.0 feed in different bits although they
  // compare equal. The unsigned arithmetic below wraps modulo 2^64 where it overflows.
  std::memcpy(&bits, &value, sizeof bits);
  uint64_t a = (13 * static_cast<uint64_t>(hash)) % P;
  uint64_t b = (a + bits) % P;
  hash = std::hash<double>()(static_cast<double>(b));
}

size_t LeveledRawValues::getSignature(const std::vector<double>& vals)
{
  size_t h = 17;
  updateHash(h, static_cast<double>(vals.size()));
  for (double v : vals)
    updateHash(h, v);
  return h;
}

size_t LeveledRawValues::getSignature(const std::vector<std::complex<double>>& vals)
{
  size_t h = 17;
  updateHash(h, static_cast<double>(vals.size()));
  for (const auto& v : vals) {
    updateHash(h, v.real());
    updateHash(h, v.imag());
  }
  return h;
}

size_t LeveledRawValues::getSignature() const
{
  // The stored form is hashed, not the slots: a packed object feeds in 512 values instead of
  // 32768, so compressing generally changes the signature.
  size_t h = type != RAW_VALUES_COMPLEX ? getSignature(doubleVals) : getSignature(complexVals);
  updateHash(h, static_cast<double>(ci));
  return h;
}

std::vector<std::complex<double>> LeveledRawValues::getSlotValues() const
{
  if (type == RAW_VALUES_COMPLEX)
    return complexVals;
  const std::vector<double> reals = type == RAW_VALUES_REAL_8DUP64 ? unpack8dup64() : doubleVals;
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  if (ci != other.ci)
    return false;
  // The stored vectors are compared without unpacking, so a packed object differs from an unpacked
  // one with the same slots: 512 values against 32768.
  if (type != RAW_VALUES_COMPLEX)
    return doubleVals == other.doubleVals;
  return complexVals == other.complexVals;
}

void LeveledRawValues::print(std::ostream& out) const
{
  const std::ios::fmtflags flags = out.flags();
  out << std::dec << std::setprecision(19);
  out << " CI=" << ci << " (";
  auto write = [&out](const auto& vals) {
    for (size_t i = 0; i < vals.size(); ++i) {
      if (i > 0)
        out << ", ";
      // Reals are widened to complex so that each form prints alike; 1.5 appears as (1.5,0) in the
      // default float format.
      out << std::complex<double>(vals[i]);
    }
  };
  if (type == RAW_VALUES_COMPLEX)
    write(complexVals);
  else if (type == RAW_VALUES_REAL_8DUP64)
    write(unpack8dup64());
  else
    write(doubleVals);
  out << ")";
  out.flags(flags);
}

void LeveledRawValues::debugPrint(const std::string& title, Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  out << "LeveledRawValues: ci=" << ci << " type=" << type << " numVals=" << complexVals.size()
      << " complex, " << doubleVals.size() << " doubles." << std::endl;
  std::cout << "complexArray=" << PrintUtils::toString(complexVals, false, false) << std::endl;
  std::cout << "doubleArray=" << PrintUtils::toString(doubleVals, false, false) << std::endl;
}

void LeveledRawValues::saveImpl(std::ostream& out) const
{
  // The type goes first because it tells loadImpl() which kind of vector follows. Both methods
  // must keep the order type, values, chain index.
  BinIoUtils::writeInt32(out, type);
  if (type != RAW_VALUES_COMPLEX)
    BinIoUtils::writeDoubleVector(out, doubleVals);
  else
    BinIoUtils::writeComplexVector(out, complexVals);
  BinIoUtils::writeInt32(out, ci);
}

void LeveledRawValues::loadImpl(std::istream& in)
{
  const int32_t newType = BinIoUtils::readInt32(in);
  std::vector<double> newDouble;
  std::vector<std::complex<double>> newComplex;
  if (newType != RAW_VALUES_COMPLEX)
    newDouble = BinIoUtils::readDoubleVector(in, MAX_LOADED_VALUES);
  else
    newComplex = BinIoUtils::readComplexVector(in, MAX_LOADED_VALUES);
  const int32_t newCi = BinIoUtils::readInt32(in);
  // Both vectors are replaced, the one not read by an empty one, so no values of the earlier form
  // remain.
  type = static_cast<RawValuesType>(newType);
  doubleVals = std::move(newDouble);
  complexVals = std::move(newComplex);
  ci = newCi;
}

} // namespace circuit
} // namespace norvanta
