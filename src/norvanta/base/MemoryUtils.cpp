/*
 * Reads memory figures from the Linux process file system and writes them as a status line. The
 * resident and virtual sizes go through one field scanner, which turns the kernel's kilobytes into
 * whole megabytes, while the available figure comes from MemoryBudget in bytes. A figure that
 * cannot be had becomes -1 and is printed as such.
 */
#include "norvanta/base/MemoryUtils.h"
#include "norvanta/base/MemoryBudget.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace norvanta {

int MemoryUtils::extractMemInfoField(std::ifstream& in, const std::string& field)
{
  std::string word;
  while (in >> word) {
    // Only the first word of each line is compared, since the rest of a line that does not match
    // is skipped below.
    if (word == field) {
      uint64_t kb;
      if (!(in >> kb))
        return -1;
      // Rounds down: 2047 kB gives 1 MB.
      return static_cast<int>(kb >> 10);
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

namespace {

// A figure of a process file, or -1 when the file cannot be opened.
int readProcField(const char* path, const std::string& field)
{
  std::ifstream in(path);
  if (!in.is_open())
    return -1;
  return MemoryUtils::extractMemInfoField(in, field);
}

} // namespace

int MemoryUtils::getUsedRam() { return readProcField("/proc/self/status", "VmRSS:"); }

int MemoryUtils::getAvailableMemory()
{
  const AvailableMemory have = MemoryBudget::available();
  return have.known() ? static_cast<int>(have.bytes >> 20) : -1;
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
