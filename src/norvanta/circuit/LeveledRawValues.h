#pragma once

#include "norvanta/base/Saveable.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {
namespace circuit {

/// Which representation of LeveledRawValues holds the slot values. Stored as int32.
enum RawValuesType : int32_t
{
  /// Complex values in complexVals.
  RAW_VALUES_COMPLEX = 0,
  /// Real values in doubleVals, imaginary parts all zero.
  RAW_VALUES_REAL = 1,
  /// 64 sequences of 8 reals in doubleVals; each sequence stands for itself
  /// repeated 64 times, sequence after sequence (32768 slots).
  RAW_VALUES_REAL_8DUP64 = 2,
};

/// Plain slot values together with the chain index at which they are to be encoded
/// when a recorded circuit runs. A circuit keeps these instead of plaintexts.
/// Saved under the class name "LeveledRawValues" with context id -1.
class LeveledRawValues : public Saveable
{
public:
  static constexpr int NUM_SEQUENCES = 64;
  static constexpr int SEQ_SIZE = 8;
  static constexpr int NUM_REPEATS = 64;
  static constexpr int NUM_UNPACKED = NUM_SEQUENCES * NUM_REPEATS * SEQ_SIZE;
  /// Largest value count a load accepts.
  static constexpr int32_t MAX_LOADED_VALUES = 100000;

  /// An empty object of type RAW_VALUES_COMPLEX; loading fills it.
  LeveledRawValues();

  /// Copies the values; type RAW_VALUES_COMPLEX. Does not compress.
  LeveledRawValues(const std::vector<std::complex<double>>& vals, int ci);

  LeveledRawValues(const LeveledRawValues& other);
  LeveledRawValues& operator=(const LeveledRawValues& other);
  ~LeveledRawValues() override;

  /// Turns complex values whose imaginary parts are all zero (either sign; a NaN is
  /// not zero) into real values and frees the complex storage; then, when the
  /// developer flag leveledRawValuesSimpleDupCompression is on, calls pack8dup64().
  /// Values with a non-zero imaginary part leave the object untouched.
  /// @throws the developer flags' errors when the flag cannot be read as a boolean
  ///         (the conversion to real values has then already happened).
  void compress();

  /// Packs 32768 real values made of 64 blocks that each repeat their first 8
  /// values into the 512-value form; any other content leaves the object unchanged.
  void pack8dup64();

  /// Returns the 32768 slot values of a packed object.
  /// @throws assert_error "doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE" when
  ///         doubleVals does not hold 512 values.
  std::vector<double> unpack8dup64() const;

  /// Folds one double into a running hash (the modular step, then the standard
  /// library's hash of a double). Signatures are compared within one run only.
  static void updateHash(size_t& hash, double value);
  /// The hash of a value vector: 17, the count, then every value.
  static size_t getSignature(const std::vector<double>& vals);
  /// The hash of a value vector: 17, the count, then every real and imaginary part.
  static size_t getSignature(const std::vector<std::complex<double>>& vals);
  /// The signature of the selected values, then the chain index.
  size_t getSignature() const;

  /// The slot values as complex numbers, whatever the representation.
  /// @throws assert_error as unpack8dup64 for a packed object without 512 values.
  std::vector<std::complex<double>> getSlotValues() const;

  /// Exact equality of the chain index and of the vector this object's type selects.
  bool equals(const LeveledRawValues& other) const;

  /// Writes " CI=<ci> (" then every slot value as "(re,im)" separated by ", ",
  /// then ")". Leaves the stream at a precision of 19 digits; restores its flags.
  void print(std::ostream& out) const;

  /// A summary line to `out`, the two arrays to standard output; nothing at
  /// VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }

  RawValuesType getType() const { return type; }
  int getChainIndex() const { return ci; }
  void setChainIndex(int chainIndex) { ci = chainIndex; }
  const std::vector<std::complex<double>>& getComplexVals() const { return complexVals; }
  const std::vector<double>& getDoubleVals() const { return doubleVals; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads into locals first, so a refused load leaves the object as it was.
  /// @throws std::runtime_error on a short read or a count outside [0, 100000].
  void loadImpl(std::istream& in) override;

private:
  RawValuesType type = RAW_VALUES_COMPLEX;
  std::vector<std::complex<double>> complexVals;
  std::vector<double> doubleVals;
  int32_t ci = 0;
};

} // namespace circuit
} // namespace norvanta
