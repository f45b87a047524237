#pragma once

#include "norvanta/base/Printable.h"

#include <cstdint>
#include <string>

namespace norvanta {

/// A library version: major, minor, patch and build, one byte each. Saved objects
/// carry the version that wrote them, and loading accepts only the running one.
class NorvantaVersion : public Printable
{
public:
  /// The packed form of the running library's version, 1.5.5.4.
  static constexpr uint32_t CURRENT_PACKED = 0x01050504;

  /// Returns the running library's version, 1.5.5.4.
  static NorvantaVersion getCurrentVersion() { return NorvantaVersion(CURRENT_PACKED); }

  /// Constructs a version from its four numbers, each taken modulo 256.
  NorvantaVersion(int major, int minor, int patch, int build);

  /// Constructs a version from its packed form major << 24 | minor << 16 | patch << 8 | build.
  explicit NorvantaVersion(uint32_t packed);

  ~NorvantaVersion() override;

  /// Returns the packed form of this version.
  uint32_t getPacked() const;

  /// Returns the text form, the four numbers joined by "." (for example "1.5.5.4").
  std::string getVersionStr() const;

  uint8_t getMajor() const { return majorNum; }
  uint8_t getMinor() const { return minorNum; }
  uint8_t getPatch() const { return patchNum; }
  uint8_t getBuild() const { return buildNum; }

  /// Writes "norvanta " and the text form, after the title and a line end when the
  /// title is not empty; writes nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  // Versions compare field by field, major first, as numbers.
  bool operator==(const NorvantaVersion& other) const;
  bool operator!=(const NorvantaVersion& other) const { return !(*this == other); }
  bool operator<(const NorvantaVersion& other) const;
  bool operator<=(const NorvantaVersion& other) const { return !(other < *this); }
  bool operator>(const NorvantaVersion& other) const { return other < *this; }
  bool operator>=(const NorvantaVersion& other) const { return !(*this < other); }

private:
  // Not named major/minor: glibc defines macros of those names.
  uint8_t majorNum;
  uint8_t minorNum;
  uint8_t patchNum;
  uint8_t buildNum;
};

} // namespace norvanta
