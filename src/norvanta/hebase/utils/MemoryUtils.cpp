/*
 * Reads memory figures from the Linux /proc text files and prints them on one line in whole
 * megabytes. Each getter opens its file afresh and lets extractMemInfoField scan forward to the
 * named field; -1 stands for a file or field that could not be read.
 */
#include "norvanta/hebase/utils/MemoryUtils.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace norvanta {

int MemoryUtils::extractMemInfoField(std::ifstream& in, const std::string& field)
{
  std::string word;
  while (in >> word) {
    if (word == field) {
      uint64_t kb;
      if (!(in >> kb))
        return -1;
      // The figure is in kB, so the shift by 10 gives megabytes rounded down: 2047 becomes 1.
      return static_cast<int>(kb >> 10);
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

int MemoryUtils::getUsedRam()
{
  std::ifstream in("/proc/self/status");
  if (!in.is_open())
    return -1;
  return extractMemInfoField(in, "VmRSS:");
}

int MemoryUtils::getAvailableMemory()
{
  std::ifstream in("/proc/meminfo");
  if (!in.is_open())
    return -1;
  return extractMemInfoField(in, "MemAvailable:");
}

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  out << ": " << "Used (RSS)=" << getUsedRam() << " MB," << " Free=" << getAvailableMemory()
      << " MB,";
  std::ifstream status("/proc/self/status");
  if (!status.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  out << " Total used (virtual)=" << extractMemInfoField(status, "VmSize:") << " MB." << std::endl;
}

} // namespace norvanta
