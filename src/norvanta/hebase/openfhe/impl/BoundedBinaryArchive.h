#pragma once

// Internal to the OpenFHE backend: a reader of cereal's portable binary format (the
// format of OpenFHE's binary serialisation) that never trusts a count. Cereal's
// own reader resizes a container to whatever element count the data names before
// it reads a single element, so a corrupt count makes OpenFHE allocate gigabytes;
// this one refuses any count above the bytes left in the stream (every element
// takes at least one byte) before the container is allocated.
//
// Included by exactly one source file, after OpenFHE's serialisation headers.

#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>

#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace norvanta {

class BoundedBinaryInputArchive
    : public cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>
{
public:
  /// Reads from `stream`, of which at most `limit` bytes belong to the object.
  /// @throws cereal::Exception when the first byte cannot be read.
  BoundedBinaryInputArchive(std::istream& stream, std::streamsize limit)
      : cereal::InputArchive<BoundedBinaryInputArchive, cereal::AllowEmptyClassElision>(this), stream(stream),
        remaining(limit)
  {
    uint8_t streamLittleEndian = 0;
    this->operator()(streamLittleEndian);
    convertEndianness = cereal::portable_binary_detail::is_little_endian() ^ streamLittleEndian;
  }

  template <std::streamsize DataSize>
  void loadBinary(void* const data, std::streamsize size)
  {
    if (size < 0 || size > remaining)
      throw cereal::Exception("The saved data asks for " + std::to_string(size) + " bytes, but only " +
                              std::to_string(remaining) + " are left");
    auto const readSize = stream.rdbuf()->sgetn(reinterpret_cast<char*>(data), size);
    if (readSize != size)
      throw cereal::Exception("Failed to read " + std::to_string(size) + " bytes from the stream; read " +
                              std::to_string(readSize));
    remaining -= size;
    if (convertEndianness) {
      auto* ptr = reinterpret_cast<std::uint8_t*>(data);
      for (std::streamsize i = 0; i < size; i += DataSize)
        cereal::portable_binary_detail::swap_bytes<DataSize>(ptr + i);
    }
  }

  /// Refuses a container of `count` elements of at least `elementBytes` bytes each
  /// that the bytes left cannot hold.
  template <typename T>
  void checkCount(T count, unsigned long long elementBytes = 1) const
  {
    if (static_cast<unsigned long long>(count) >
        static_cast<unsigned long long>(remaining) / elementBytes)
      throw cereal::Exception("The saved data names " + std::to_string(count) + " elements, but only " +
                              std::to_string(remaining) + " bytes are left");
  }

private:
  std::istream& stream;
  std::streamsize remaining;
  uint8_t convertEndianness = 0;
};

// Never written: cereal pairs every input archive with an output archive for its
// traits (which save_minimal a load_minimal answers).
class BoundedBinaryOutputArchive : public cereal::OutputArchive<BoundedBinaryOutputArchive>
{
public:
  BoundedBinaryOutputArchive() : cereal::OutputArchive<BoundedBinaryOutputArchive>(this) {}
};

template <class T>
inline typename std::enable_if<std::is_arithmetic<T>::value, void>::type
CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, T& t)
{
  static_assert(!std::is_floating_point<T>::value || std::numeric_limits<T>::is_iec559,
                "Portable binary only supports IEEE 754 floating point");
  ar.template loadBinary<sizeof(T)>(std::addressof(t), sizeof(t));
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::NameValuePair<T>& t)
{
  ar(t.value);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::SizeTag<T>& t)
{
  ar(t.size);
  ar.checkCount(t.size);
}

template <class T>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, cereal::BinaryData<T>& bd)
{
  typedef typename std::remove_pointer<T>::type TT;
  ar.template loadBinary<sizeof(TT)>(bd.data, static_cast<std::streamsize>(bd.size));
}

// The last enumerator of each enumeration OpenFHE saves. Cereal stores an
// enumeration as its underlying integer and casts a loaded one back unchecked, and a
// value outside the enumeration is undefined behaviour before any check of ours could
// look at it: such a value is refused as it is read.
template <class E>
struct SavedEnumLast;

#define NORVANTA_SAVED_ENUM(E, LAST)                                                              \
  template <>                                                                                     \
  struct SavedEnumLast<E>                                                                         \
  {                                                                                               \
    static constexpr long long value = LAST;                                                      \
  };
NORVANTA_SAVED_ENUM(lbcrypto::SecretKeyDist, lbcrypto::SPARSE_TERNARY)
NORVANTA_SAVED_ENUM(lbcrypto::ProxyReEncryptionMode, lbcrypto::NOISE_FLOODING_HRA)
NORVANTA_SAVED_ENUM(lbcrypto::MultipartyMode, lbcrypto::NOISE_FLOODING_MULTIPARTY)
NORVANTA_SAVED_ENUM(lbcrypto::ExecutionMode, lbcrypto::EXEC_NOISE_ESTIMATION)
NORVANTA_SAVED_ENUM(lbcrypto::DecryptionNoiseMode, lbcrypto::NOISE_FLOODING_DECRYPT)
NORVANTA_SAVED_ENUM(lbcrypto::SecurityLevel, lbcrypto::HEStd_NotSet)
NORVANTA_SAVED_ENUM(lbcrypto::KeySwitchTechnique, lbcrypto::HYBRID)
NORVANTA_SAVED_ENUM(lbcrypto::ScalingTechnique, lbcrypto::INVALID_RS_TECHNIQUE)
NORVANTA_SAVED_ENUM(lbcrypto::EncryptionTechnique, lbcrypto::EXTENDED)
NORVANTA_SAVED_ENUM(lbcrypto::MultiplicationTechnique, lbcrypto::HPSPOVERQLEVELED)
NORVANTA_SAVED_ENUM(lbcrypto::COMPRESSION_LEVEL, lbcrypto::SLACK)
NORVANTA_SAVED_ENUM(lbcrypto::PlaintextEncodings, lbcrypto::CKKS_PACKED_ENCODING)
NORVANTA_SAVED_ENUM(lbcrypto::SCHEME, lbcrypto::BGVRNS_SCHEME)
NORVANTA_SAVED_ENUM(Format, COEFFICIENT)
#undef NORVANTA_SAVED_ENUM

template <class E>
inline typename std::enable_if<std::is_enum<E>::value && (SavedEnumLast<E>::value >= 0), void>::type
load_minimal(BoundedBinaryInputArchive const&, E& e, typename std::underlying_type<E>::type const& value)
{
  const long long v = static_cast<long long>(value);
  if (v < 0 || v > SavedEnumLast<E>::value)
    throw cereal::Exception("The saved data holds " + std::to_string(v) +
                            " where an enumeration of values 0 to " +
                            std::to_string(SavedEnumLast<E>::value) + " belongs");
  e = static_cast<E>(v);
}

// OpenFHE's vectors of native integers size themselves from the count they read,
// before a single value is there: the count is held against the bytes left first.
template <class I>
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, intnat::NativeVectorT<I>& v,
                                      std::uint32_t const version)
{
  if (version > intnat::NativeVectorT<I>::SerializedVersion())
    throw cereal::Exception("serialized object version " + std::to_string(version) +
                            " is from a later version of the library");
  cereal::size_type size = 0;
  ar(size);
  ar.checkCount(size, sizeof(I));
  std::vector<I> values(static_cast<size_t>(size));
  if (size > 0)
    ar(cereal::binary_data(values.data(), static_cast<size_t>(size) * sizeof(I)));
  I modulus;
  ar(modulus);
  intnat::NativeVectorT<I> loaded(static_cast<usint>(size), modulus);
  for (size_t i = 0; i < values.size(); ++i)
    loaded[i] = values[i];
  v = std::move(loaded);
}

} // namespace norvanta

namespace cereal {
// Our reader of native vectors replaces OpenFHE's own for this archive.
template <class I>
struct specialize<norvanta::BoundedBinaryInputArchive, intnat::NativeVectorT<I>,
                  specialization::non_member_load_save>
{
};
} // namespace cereal

CEREAL_SETUP_ARCHIVE_TRAITS(norvanta::BoundedBinaryInputArchive, norvanta::BoundedBinaryOutputArchive)
