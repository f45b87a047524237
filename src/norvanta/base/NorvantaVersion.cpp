/*
 * Holds a four-part version as single bytes and converts it to and from one 32-bit word and a
 * dotted text. Equality and order are both decided on the packed word, and the header derives the
 * other comparisons from these two.
 */
#include "norvanta/base/NorvantaVersion.h"
#include "norvanta/base/PrintUtils.h"


namespace norvanta {

// The casts keep the low byte: 258 is stored as 2 and -1 as 255.
NorvantaVersion::NorvantaVersion(int major, int minor, int patch, int build)
    : majorNum(static_cast<uint8_t>(major)), minorNum(static_cast<uint8_t>(minor)),
      patchNum(static_cast<uint8_t>(patch)), buildNum(static_cast<uint8_t>(build))
{
}

// Takes the bytes from the top down: 0x01050504 gives 1, 5, 5 and 4.
NorvantaVersion::NorvantaVersion(uint32_t packed)
    : majorNum(static_cast<uint8_t>(packed >> 24)),
      minorNum(static_cast<uint8_t>((packed >> 16) & 0xFF)),
      patchNum(static_cast<uint8_t>((packed >> 8) & 0xFF)),
      buildNum(static_cast<uint8_t>(packed & 0xFF))
{
}

NorvantaVersion::~NorvantaVersion() = default;

uint32_t NorvantaVersion::getPacked() const
{
  return uint32_t(majorNum) << 24 | uint32_t(minorNum) << 16 | uint32_t(patchNum) << 8 |
         uint32_t(buildNum);
}

std::string NorvantaVersion::getVersionStr() const
{
  // to_string prints the bytes as numbers; streamed directly, a uint8_t would come out as a
  // character.
  return std::to_string(majorNum) + "." + std::to_string(minorNum) + "." +
         std::to_string(patchNum) + "." + std::to_string(buildNum);
}

void NorvantaVersion::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "", title);
    out << std::endl;
  }
  out << "norvanta " << getVersionStr();
}

bool NorvantaVersion::operator==(const NorvantaVersion& other) const
{
  return getPacked() == other.getPacked();
}

bool NorvantaVersion::operator<(const NorvantaVersion& other) const
{
  // The packed word orders exactly as the fields do, major first.
  return getPacked() < other.getPacked();
}

} // namespace norvanta
