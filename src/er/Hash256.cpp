/*
 * Gives digests a hexadecimal text form and a total order, which lets them be sorted or used as
 * keys. The comparisons all reduce to memcmp over the 32 bytes.
 */
#include "er/Hash256.h"

#include <cstring>
#include <iostream>

namespace norvanta {
namespace er {

std::string Hash256::toHex() const
{
  static const char digits[] = "0123456789abcdef";
  std::string res(64, '0');
  // The high half of a byte comes first, so 0x3f becomes "3f". As '0' to '9' precede 'a' to 'f' in
  // ASCII, the texts sort like the digests.
  for (int i = 0; i < 32; ++i) {
    res[2 * i] = digits[data[i] >> 4];
    res[2 * i + 1] = digits[data[i] & 0xf];
  }
  return res;
}

void Hash256::print(const std::string& title) const
{
  std::cout << title << ": " << toHex() << std::endl;
}

bool operator==(const Hash256& a, const Hash256& b)
{
  return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
}

bool operator!=(const Hash256& a, const Hash256& b) { return !(a == b); }

bool operator<(const Hash256& a, const Hash256& b)
{
  // memcmp compares as unsigned char, which is the order we need.
  return std::memcmp(a.data, b.data, sizeof(a.data)) < 0;
}

bool operator>(const Hash256& a, const Hash256& b) { return b < a; }
bool operator<=(const Hash256& a, const Hash256& b) { return !(a > b); }
bool operator>=(const Hash256& a, const Hash256& b) { return !(a < b); }

} // namespace er
} // namespace norvanta
