#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/MultiPartyConfig.h"
#include "norvanta/hebase/PublicFunctions.h"
#include "norvanta/base/DeviceType.h"
#include "norvanta/base/Printable.h"
#include "norvanta/base/SaveableBasic.h"

#include <iosfwd>
#include <optional>
#include <string>

namespace norvanta {

class JsonWrapper;

/// What an HE context must provide: slots, multiplication depth, precision,
/// security level, bootstrapping, default device, optional bootstrap and
/// multi-party settings, and the public functions. A plain copyable value; -1 in
/// an integer field means "not set".
class HeConfigRequirement : public SaveableBasic
{
public:
  /// Number of slots of each ciphertext.
  int numSlots = -1;

  /// Multiplications a fresh ciphertext must support.
  int multiplicationDepth = -1;

  /// Bits of precision after the binary point.
  int fractionalPartPrecision = -1;

  /// Bits of precision before the binary point.
  int integerPartPrecision = -1;

  /// Plaintext modulus, for schemes with modular arithmetic. Not part of the
  /// binary or JSON forms.
  int plaintextModulus = -1;

  /// Security level in bits; 0 means insecure.
  int securityLevel = 128;

  /// Whether ciphertexts of the context can be bootstrapped.
  bool bootstrappable = false;

  /// Whether bootstrapping is applied automatically where a chain-index-consuming
  /// operation would otherwise fail.
  bool automaticBootstrapping = false;

  /// Device of new ciphertexts and plaintexts.
  DeviceType defaultDevice = DEVICE_CPU;

  /// Id of the default device.
  int defaultDeviceId = 0;

  /// Whether devices of different types are used together.
  bool hybridDeviceUtilization = false;

  /// Bootstrapping options, when set.
  std::optional<BootstrapConfig> bootstrapConfig;

  /// Multi-party setup, when set.
  std::optional<MultiPartyConfig> multiPartyConfig;

  /// The public-key functionalities.
  PublicFunctions publicFunctions;

  /// Builds a requirement with every field at its default (security level 128,
  /// the rest not set or off).
  HeConfigRequirement();

  /// Builds a requirement with the given five values, everything else default.
  /// @throws std::invalid_argument naming the level if securityLevel is below 128
  ///         (use insecure() for a requirement without security).
  HeConfigRequirement(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                      int integerPartPrecision, int securityLevel = 128);

  HeConfigRequirement(const HeConfigRequirement&) = default;
  HeConfigRequirement(HeConfigRequirement&&) = default;
  HeConfigRequirement& operator=(const HeConfigRequirement&) = default;
  HeConfigRequirement& operator=(HeConfigRequirement&&) = default;
  ~HeConfigRequirement() override;

  /// Returns a requirement with the given four values and security level 0.
  static HeConfigRequirement insecure(int numSlots, int multiplicationDepth,
                                      int fractionalPartPrecision, int integerPartPrecision);

  /// Returns `value` when the integer field named (as in C++: "numSlots") takes it: the
  /// slot count, the fractional part precision and the plaintext modulus -1 (not set)
  /// or 1 or more; the depth and the integer part precision -1 or 0 or more; the
  /// default device id -1 or 0 or more. The security level takes any value: each backend
  /// rounds it up to a level it provides, or refuses it at init.
  /// The Python properties check every value they are given through it.
  /// @throws std::invalid_argument "The requirement's <field> is <value>: it takes
  ///         <what>", the field as the running program names it.
  static int checkedField(const std::string& field, int value);

  /// Checks that the security level, slots, depth and both precisions are set.
  /// @throws std::invalid_argument naming the first field that is -1 and the least
  ///         value it needs.
  void assertComplete() const;

  /// Checks every integer field through checkedField; a context's init calls it before
  /// its backend looks. What a backend takes beyond that (slots, depth, bits, the
  /// security level it rounds up to) its init checks.
  /// @throws std::invalid_argument naming the first field refused and its value.
  void checkValues() const;

  /// Writes the binary form and returns the number of bytes written. The
  /// plaintext modulus is not written.
  /// @throws std::runtime_error if the stream fails.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form written by save and returns the number of bytes read.
  /// The plaintext modulus keeps its value.
  /// @throws std::runtime_error on a short read, an out-of-range device type,
  ///         key-owner count or nested value, or ill-typed public functions;
  ///         std::invalid_argument for a public-functions key outside the scheme;
  ///         the JSON library's parse error for malformed public functions. The
  ///         object is left as it was when anything is refused.
  std::streamoff load(std::istream& in) override;

  /// Writes the JSON form: scalar keys and the two "exists" flags under prefix,
  /// the nested configurations under "bootstrap_config.", "multi_party_config."
  /// and "public_functions." (without prefix). Devices and the plaintext modulus
  /// are not written.
  /// @throws assert_error if jw holds no document.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the JSON form written by toJson. A present nested configuration starts
  /// from its defaults; an absent one is emptied. Devices and the plaintext
  /// modulus keep their values. The object is left as it was when anything is
  /// refused.
  /// @throws assert_error if jw holds no document.
  /// @throws the JsonWrapper getter errors on a missing or ill-typed key, and the
  ///         errors of PublicFunctions::fromJson.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// Returns the number of rotation keys implied by the public functions: the
  /// number of custom steps, 2 * log2(numSlots) - 1 for the default set (never
  /// below 0), or 0 without rotations. Hierarchical and conjugation keys are not
  /// counted.
  /// @throws std::runtime_error for the default set when numSlots is not
  ///         positive, and "Unknown rotation policy" for an unknown set.
  int getNumRotationKeys() const;

  /// Prints the sizes, precisions, security level, bootstrapping flags,
  /// multi-party setup and rotation-key policy; prints nothing at
  /// VERBOSITY_NONE.
  /// @throws std::runtime_error "Invalid rotation type: <n>" for an unknown
  ///         rotation set.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
};

/// Compares slots, depth, precisions, security level, bootstrapping flags, the
/// nested configurations and the public functions; the plaintext modulus and the
/// device fields take no part.
bool operator==(const HeConfigRequirement& a, const HeConfigRequirement& b);

/// The negation of ==.
bool operator!=(const HeConfigRequirement& a, const HeConfigRequirement& b);

} // namespace norvanta
