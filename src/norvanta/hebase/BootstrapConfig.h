#pragma once

#include "norvanta/base/Verbosity.h"
#include "norvanta/base/SaveableBasic.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace norvanta {

class JsonWrapper;

/// The range of input values a bootstrap supports.
enum BootstrapRange : uint32_t
{
  /// The default range of the underlying library.
  DEFAULT_RANGE = 0,
  /// Values in [-1, 1].
  UNIT_RANGE = 1,
  /// An extended range, whose extent differs between libraries.
  EXTENDED_RANGE = 2
};

/// The options of one bootstrapping setup. A plain value: nothing here checks
/// the fields, the bootstrap evaluators do.
class BootstrapConfig : public SaveableBasic
{
public:
  /// Size parameter of the Chebyshev coefficient sets of cosine and sine used by
  /// the modular-reduction step. 16 terms cost one chain index more than 14 and
  /// bring the series' own error, amplified by R q0 / scale, below 1e-3 with 8
  /// integer bits.
  int nT = 16;

  /// Whether the bootstrap supports complex slot values.
  bool supportComplexData = false;

  /// Whether the bootstrap duplicates real-valued input.
  bool duplicateRealInput = false;

  /// Chain index of a ciphertext after bootstrapping; -1 leaves it to the
  /// context.
  int targetChainIndex = -1;

  /// Lowest chain index at which a ciphertext can still be bootstrapped; -1
  /// leaves it to the context.
  int minChainIndexForBootstrapping = -1;

  /// Diagnostic output of the bootstrap.
  Verbosity verbose = VERBOSITY_NONE;

  /// Whether precomputed transform plaintexts are written to files.
  bool storeEncMatrices = true;

  /// Whether precomputed transform plaintexts are read from files.
  bool loadEncMatrices = true;

  /// Supported input range.
  BootstrapRange range = DEFAULT_RANGE;

  /// Whether the slot-to-coefficient transform runs as FFT layers.
  bool useSlot2CoefFft = true;

  /// Whether the coefficient-to-slot transform runs as FFT layers.
  bool useCoef2SlotFft = true;

  /// Whether the modular-reduction step adds plaintext multiplications that
  /// adjust the ciphertext's scale.
  bool adjustScaleInMod = false;

  /// Whether the SEAL bootstrapping applies its encoding and decoding factors;
  /// when false both factors are 1. Not part of the binary form.
  bool useScaleCorrectionFactors = true;

  /// Whether the modular reduction is replaced by a mock sine evaluation.
  bool useMockSin = false;

  /// Whether the modular reduction is replaced by a mock modulo (looked at only
  /// when useMockSin is false).
  bool useMockMod = false;

  /// Builds a configuration with the default of every field.
  BootstrapConfig() = default;

  ~BootstrapConfig() override;

  /// Writes the 29-byte binary form (every field but useScaleCorrectionFactors)
  /// and returns the number of bytes written.
  /// @throws std::runtime_error if the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form written by save and returns the number of bytes read.
  /// useScaleCorrectionFactors keeps its value.
  /// @throws std::runtime_error on a short read or an out-of-range verbosity or
  ///         range value; the object is then left as it was.
  std::streamoff load(std::istream& in) override;

  /// Writes the two chain indexes under prefix + "target_chain_index" and
  /// prefix + "min_chain_index_for_bootstrapping".
  /// @throws assert_error if jw holds no document.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the two chain indexes written by toJson; every other field keeps its
  /// value.
  /// @throws assert_error if jw holds no document.
  /// @throws the JsonWrapper getter errors on a missing or non-integer key; the
  ///         object is then left as it was.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Returns a text that tells configurations apart: every field in a fixed
  /// order, without separators, ended by a line break.
  /// @throws std::runtime_error if verbose is not a Verbosity value.
  std::string getSignature() const;
};

/// True when all fifteen fields are equal.
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b);

/// True when any field differs.
bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b);

} // namespace norvanta
