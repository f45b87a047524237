#pragma once

// Internal to the SEAL backend: includes SEAL.

#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/StringUtils.h"
#include "norvanta/hebase/HeContext.h"

#include <seal/seal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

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
    // Between two objects a Ctrl-C stops a save: files are written through a
    // temporary.
    checkInterrupt();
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
    std::string bytes = readObject(in);
    if constexpr (std::is_base_of_v<seal::KSwitchKeys, T>)
      checkKSwitchKeysObjects(bytes);
    try {
      return obj.load(context, asSealBytes(bytes), bytes.size());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::logic_error& e) {
      // SEAL's own verdict on the data ("Plaintext data is invalid", "SecretKey
      // data is invalid", ...) reaches the caller as SEAL words it.
      if (isInvalidData(e))
        throw;
      std::throw_with_nested(std::runtime_error(
          std::string("Failed to read a SEAL object: ") + e.what()));
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(
          std::string("Failed to read a SEAL object: ") + e.what()));
    }
  }

  /// Runs load on the next SEAL object of `in`, with the copies it makes counted
  /// against the memory budget first: its bytes as read, and SEAL's object of them
  /// (the same size again, and extraBytes beside, where a compressed form grows).
  /// A load that cannot fit is refused before it reads a byte; one that still runs
  /// out says so. Both are OutOfMemory (a MemoryError in Python) naming `object`
  /// ("a SEAL ciphertext") and its size, and the file where one is read.
  /// @throws NotEnoughMemory "The copies that loading <object> (<size>) makes need
  ///         about ...", OutOfMemory "... ran out of memory ...".
  template <typename F>
  static auto countedLoad(const std::string& object, std::istream& in, uint64_t extraBytes,
                          F load) -> decltype(load())
  {
    std::optional<uint64_t> size = peekObjectSize(in);
    // A header that declares more than the stream holds is damaged, not large: the
    // read refuses it as such.
    if (const std::optional<uint64_t> left = bytesLeft(in); size && left && *size > *left)
      size.reset();
    const std::string what = "The copies that loading " + object + " (" +
                             MemoryBudget::sizeText(size.value_or(0)) + ", " +
                             std::to_string(size.value_or(0)) + " bytes) makes";
    const uint64_t estimate = MemoryBudget::sum(2 * size.value_or(0), extraBytes);
    const AvailableMemory before = MemoryBudget::available(SEAL_LIBRARY_NAME);
    if (size)
      MemoryBudget::require(what, estimate, 0, before);
    try {
      return load();
    } catch (const OutOfMemory&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw OutOfMemory::of(what, estimate, before);
    }
  }

  /// Reads encryption parameters; returns the bytes read.
  /// @throws std::runtime_error for a short or corrupt stream, with SEAL's reason.
  static std::streamoff loadParms(seal::EncryptionParameters& parms, std::istream& in)
  {
    std::string bytes = readObject(in);
    checkParmsObjects(bytes);
    try {
      return parms.load(asSealBytes(bytes), bytes.size());
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Failed to read SEAL encryption parameters: ") +
                               e.what());
    }
  }

  /// Reads one SEAL object, header included, exactly as long as its header says,
  /// for loading from memory. SEAL itself sizes its decompression buffer from the
  /// header before reading a byte, and its allocator does not check for failure: a
  /// corrupt size makes it write through a null pointer. Here the size is checked
  /// and the bytes are read in pieces, so memory grows only with data that exists.
  /// @throws std::runtime_error for a corrupt header or a stream that ends early.
  static std::string readObject(std::istream& in)
  {
    std::string bytes(sizeof(seal::Serialization::SEALHeader), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size()))
      throw std::runtime_error("Failed to read a SEAL object: the stream ends inside its header");
    const uint64_t size = checkedHeader(bytes, 0, UINT64_MAX).size;
    constexpr uint64_t piece = uint64_t(1) << 20;
    while (bytes.size() < size) {
      const size_t have = bytes.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, size - have));
      bytes.resize(have + want);
      in.read(bytes.data() + have, static_cast<std::streamsize>(want));
      if (in.gcount() != static_cast<std::streamsize>(want))
        throw std::runtime_error("Failed to read a SEAL object: its header declares " +
                                 std::to_string(size) + " bytes, but the stream ends after " +
                                 std::to_string(have + static_cast<size_t>(in.gcount())));
    }
    return bytes;
  }

  /// The size that the SEAL header at the stream's position declares, the stream left
  /// where it was; empty where the stream cannot seek back or holds no valid header
  /// there (the read that follows names what is wrong).
  static std::optional<uint64_t> peekObjectSize(std::istream& in)
  {
    const std::streampos at = in.tellg();
    if (at == std::streampos(-1))
      return std::nullopt;
    std::string bytes(sizeof(seal::Serialization::SEALHeader), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const bool whole = in.gcount() == static_cast<std::streamsize>(bytes.size());
    in.clear();
    in.seekg(at);
    if (!whole)
      return std::nullopt;
    try {
      return checkedHeader(bytes, 0, UINT64_MAX).size;
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }

  /// The bytes from the read position of `in` to its end; empty for a stream that
  /// cannot tell. The position is left as it was.
  static std::optional<uint64_t> bytesLeft(std::istream& in)
  {
    const std::streampos at = in.tellg();
    if (at == std::streampos(-1))
      return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.clear();
    in.seekg(at);
    if (end == std::streampos(-1) || end < at)
      return std::nullopt;
    return static_cast<uint64_t>(end - at);
  }

  /// Whether `e` is SEAL's refusal of loaded data that does not fit its context.
  static bool isInvalidData(const std::logic_error& e)
  {
    return StringUtils::endsWith(e.what(), "data is invalid");
  }

private:
  static const seal::seal_byte* asSealBytes(const std::string& b)
  {
    return reinterpret_cast<const seal::seal_byte*>(b.data());
  }

  /// The SEAL header at `pos` of `b`, checked to be this SEAL's, with a supported
  /// compression mode and a size of at least the header and at most `room`.
  static seal::Serialization::SEALHeader checkedHeader(const std::string& b, size_t pos,
                                                       uint64_t room)
  {
    seal::Serialization::SEALHeader h;
    if (b.size() < pos || b.size() - pos < sizeof(h))
      throw std::runtime_error("Failed to read a SEAL object: the data ends inside a SEAL header");
    std::memcpy(&h, b.data() + pos, sizeof(h));
    if (!seal::Serialization::IsValidHeader(h))
      throw std::runtime_error("Failed to read a SEAL object: invalid SEAL header");
    if (h.size < sizeof(h) || h.size > room)
      throw std::runtime_error("Failed to read a SEAL object: invalid size " +
                               std::to_string(h.size) + " in its SEAL header");
    return h;
  }

  /// Reads a little-endian integer of the object body at `pos`, advancing it.
  static uint64_t readU64(const std::string& b, size_t& pos)
  {
    uint64_t v;
    if (b.size() < pos || b.size() - pos < sizeof(v))
      throw std::runtime_error("Failed to read a SEAL object: its data ends early");
    std::memcpy(&v, b.data() + pos, sizeof(v));
    pos += sizeof(v);
    return v;
  }

  /// Checks `count` SEAL objects nested from `pos` on: SEAL loads each with its own
  /// header and would size a buffer from that header as well.
  static void checkNested(const std::string& b, size_t& pos, uint64_t count)
  {
    for (uint64_t i = 0; i < count; ++i) {
      auto h = checkedHeader(b, pos, b.size() - std::min(pos, b.size()));
      if (h.compr_mode != seal::compr_mode_type::none)
        throw std::runtime_error("Failed to read a SEAL object: a nested object is compressed");
      pos += static_cast<size_t>(h.size);
    }
  }

  /// SEAL writes the objects nested in these containers uncompressed, inside a
  /// container that is uncompressed too when this backend saves it; only that form
  /// can be checked before SEAL reads it.
  static size_t uncompressedBody(const std::string& b)
  {
    if (uint8_t(b[5]) != static_cast<uint8_t>(seal::compr_mode_type::none))
      throw std::runtime_error("Failed to read a SEAL object: compressed SEAL keys or "
                               "parameters are not accepted");
    return sizeof(seal::Serialization::SEALHeader);
  }

  static void checkParmsObjects(const std::string& b)
  {
    size_t pos = uncompressedBody(b) + 1 + sizeof(uint64_t); // scheme, degree
    uint64_t moduli = readU64(b, pos);
    if (moduli > SEAL_COEFF_MOD_COUNT_MAX)
      throw std::runtime_error("Failed to read SEAL encryption parameters: " +
                               std::to_string(moduli) + " coefficient moduli");
    checkNested(b, pos, moduli + 1); // and the plain modulus
  }

  static void checkKSwitchKeysObjects(const std::string& b)
  {
    size_t pos = uncompressedBody(b) + sizeof(seal::parms_id_type);
    uint64_t outer = readU64(b, pos);
    if (outer > b.size())
      throw std::runtime_error("Failed to read SEAL keys: invalid key count");
    for (uint64_t i = 0; i < outer; ++i) {
      uint64_t inner = readU64(b, pos);
      if (inner > b.size())
        throw std::runtime_error("Failed to read SEAL keys: invalid key count");
      checkNested(b, pos, inner);
    }
  }
};

} // namespace norvanta
