/*
 * Measures the rest of a stream by seeking to its end and back, which keeps the read position for
 * the caller.
 */
#include "norvanta/ai/SavedLists.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

uint64_t SavedLists::bytesLeft(std::istream& in, uint64_t bound)
{
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1))
    return bound;
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.seekg(here);
  if (end == std::istream::pos_type(-1) || !in)
    throw std::runtime_error("Cannot read the saved form's length");
  // With 40 bytes left and a bound of 100000, this gives 40.
  return std::min<uint64_t>(bound, static_cast<uint64_t>(end - here));
}

} // namespace norvanta
