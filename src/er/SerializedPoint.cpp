/*
 * Handles a point as a fixed block of SIZE raw characters: reading and writing it, printing it as
 * hex, and comparing it so that it can serve as a map key. The characters are treated as opaque
 * bytes throughout.
 */
#include "er/SerializedPoint.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace er {

void SerializedPoint::save(std::ostream& out) const { out.write(data, SIZE); }

void SerializedPoint::load(std::istream& in)
{
  char buf[SIZE];
  // Reading into a buffer first keeps data intact on a short stream: with 100 characters left,
  // gcount is 100 and the call throws before the copy.
  in.read(buf, SIZE);
  if (!in || in.gcount() != SIZE)
    throw std::runtime_error("SerializedPoint::load - the stream ended after " +
                             std::to_string(in.gcount()) + " of " + std::to_string(SIZE) +
                             " characters of a point.");
  std::memcpy(data, buf, SIZE);
}

void SerializedPoint::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  static const char digits[] = "0123456789abcdef";
  if (!title.empty())
    out << title << ": ";
  std::string hex(2 * SIZE, '0');
  for (int i = 0; i < SIZE; ++i) {
    // Going through unsigned char keeps the digit indices in 0..15 even where char is signed; the
    // character 'A' (0x41) prints as 41.
    const auto c = static_cast<unsigned char>(data[i]);
    hex[2 * i] = digits[c >> 4];
    hex[2 * i + 1] = digits[c & 0xf];
  }
  out << hex << std::endl;
}

bool operator==(const SerializedPoint& a, const SerializedPoint& b)
{
  return std::memcmp(a.data, b.data, SerializedPoint::SIZE) == 0;
}

bool operator!=(const SerializedPoint& a, const SerializedPoint& b) { return !(a == b); }

bool operator<(const SerializedPoint& a, const SerializedPoint& b)
{
  for (int i = 0; i < SerializedPoint::SIZE; ++i) {
    // The cast fixes the order whatever the signedness of char: 0x80 counts as -128 and sorts
    // before 0x00, unlike in memcmp. Saved packages list their points in this order.
    const auto x = static_cast<int8_t>(a.data[i]);
    const auto y = static_cast<int8_t>(b.data[i]);
    if (x != y)
      return x < y;
  }
  return false;
}

bool operator>(const SerializedPoint& a, const SerializedPoint& b) { return b < a; }
bool operator<=(const SerializedPoint& a, const SerializedPoint& b) { return !(a > b); }
bool operator>=(const SerializedPoint& a, const SerializedPoint& b) { return !(a < b); }

} // namespace er
} // namespace norvanta
