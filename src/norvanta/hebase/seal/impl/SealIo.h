#pragma once

// Internal to the SEAL backend: includes SEAL.

#include "norvanta/hebase/utils/StringUtils.h"

#include <seal/seal.h>

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace norvanta {

/// Writing and reading SEAL objects inside the backend's saved forms.
class SealIo
{
public:
  /// zstd when SEAL was built with it, else zlib, else none: the mode of the
  /// compressed objects (plaintexts, full secret keys).
  static seal::compr_mode_type compressedMode()
  {
    // Named by number: SEAL declares the zstd mode only when built with zstd.
    constexpr uint8_t zstd = 2;
    if (seal::Serialization::IsSupportedComprMode(zstd))
      return static_cast<seal::compr_mode_type>(zstd);
    if (seal::Serialization::IsSupportedComprMode(seal::compr_mode_type::zlib))
      return seal::compr_mode_type::zlib;
    return seal::compr_mode_type::none;
  }

  /// Writes `obj` in SEAL's serialised form; returns the bytes written.
  /// @throws std::runtime_error if the stream fails.
  template <typename T>
  static std::streamoff save(const T& obj, std::ostream& out, seal::compr_mode_type mode)
  {
    std::streamoff n = obj.save(out, mode);
    if (!out)
      throw std::runtime_error("Failed to write a SEAL object to the stream");
    return n;
  }

  /// Reads `obj` in SEAL's serialised form, validated against `context`; returns
  /// the bytes read.
  /// @throws std::logic_error SEAL's "... data is invalid" for data that does not
  ///         fit `context`.
  /// @throws std::runtime_error for a short or corrupt stream, with SEAL's reason.
  template <typename T>
  static std::streamoff load(T& obj, const seal::SEALContext& context, std::istream& in)
  {
    try {
      return obj.load(context, in);
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::logic_error& e) {
      // SEAL's own verdict on the data ("Plaintext data is invalid", "SecretKey
      // data is invalid", ...) reaches the caller as SEAL words it.
      if (isInvalidData(e))
        throw;
      throw std::runtime_error(std::string("Failed to read a SEAL object: ") + e.what());
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Failed to read a SEAL object: ") + e.what());
    }
  }

  /// Reads encryption parameters; returns the bytes read.
  /// @throws std::runtime_error for a short or corrupt stream, with SEAL's reason.
  static std::streamoff loadParms(seal::EncryptionParameters& parms, std::istream& in)
  {
    try {
      return parms.load(in);
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Failed to read SEAL encryption parameters: ") +
                               e.what());
    }
  }

  /// Whether `e` is SEAL's refusal of loaded data that does not fit its context.
  static bool isInvalidData(const std::logic_error& e)
  {
    return StringUtils::endsWith(e.what(), "data is invalid");
  }
};

} // namespace norvanta
