#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace norvanta {

class NorvantaVersion;

/// The header at the start of every saved object: a magic number, the version of the
/// library that wrote it, the class name under which the object's class is registered,
/// and the id of the HE context the object belongs to (-1 for none).
///
/// Stored form: uint32 magic 0x4E565441, uint32 packed version, the class name as a
/// string (at most 99 characters), int32 context id.
class SaveableHeader
{
public:
  /// The magic number of every saved object of the library.
  static constexpr uint32_t MAGIC_NUMBER = 0x4E565441;

  /// Constructs the header of an object about to be saved, with the running version.
  SaveableHeader(const std::string& className, int32_t contextId);

  /// Reads a header from `in` (see load).
  explicit SaveableHeader(std::istream& in);

  /// Writes magic, version, class name and context id.
  void save(std::ostream& out) const;

  /// Reads a header. The magic and the version are checked before the class name is
  /// read; on failure this header is left as it was.
  /// @throws std::runtime_error "Input file is corrupt, or not an Norvanta file." on a
  ///         wrong magic number, "Failed loading object from file: unsupported version."
  ///         on any version other than the running one (both after explanatory lines
  ///         on std::cerr), the corrupt-stream message for a class name of 100 or more
  ///         characters, or on a short read.
  void load(std::istream& in);

  /// Returns the stored version.
  NorvantaVersion getNorvantaVersion() const;

  /// Returns true exactly when the stored version is the running version.
  bool isVersionSupported() const;

  /// Checks the magic number, then the version.
  /// @throws std::runtime_error as load.
  void verifyMagicNumberAndVersion() const;

  uint32_t getMagicNumber() const { return magic; }
  uint32_t getVersion() const { return version; }
  const std::string& getClassName() const { return className; }
  int32_t getContextId() const { return contextId; }

  /// @throws std::runtime_error "Input file is corrupt, or not an Norvanta file"
  ///         naming the first 4 bytes found and expected, always.
  [[noreturn]] void reportMagicNumberError() const;

  /// @throws std::runtime_error "Failed loading object from file: unsupported version"
  ///         naming the stored and the running version, always.
  [[noreturn]] void reportVersionError() const;

  /// @throws std::runtime_error "loading failed due to a mismatching class name field"
  ///         naming the expected and the stored class name, always.
  [[noreturn]] void reportClassNameError(const std::string& expectedClassName) const;

  /// @throws std::runtime_error "loading failed due to mismatching contexts" naming
  ///         the stored context id and `contextIdInMemory`, always.
  [[noreturn]] void reportContextIdError(int32_t contextIdInMemory) const;

private:
  uint32_t magic = 0;
  uint32_t version = 0;
  std::string className;
  int32_t contextId = -1;
  int maxClassNameLength = 100;
};

} // namespace norvanta
