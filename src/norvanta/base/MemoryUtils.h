#pragma once

#include <fstream>
#include <iostream>
#include <string>

namespace norvanta {

/// The process's memory figures from the Linux process file system, in
/// megabytes (the files' kilobytes divided by 1024); -1 when not available.
class MemoryUtils
{
public:
  /// Scans in for the word field (such as "VmRSS:") and returns the number
  /// after it in megabytes; -1 when the field or its number cannot be read.
  static int extractMemInfoField(std::ifstream& in, const std::string& field);

  /// The resident set size ("VmRSS:" of /proc/self/status), or -1.
  static int getUsedRam();

  /// The memory available to this process (MemoryBudget::available(): the lowest
  /// of the machine's, the memory cgroup's and the address space's), or -1.
  static int getAvailableMemory();

  /// Writes "MEMORY[ <title>]: Used (RSS)=<n> MB, Free=<n> MB, Total used
  /// (virtual)=<n> MB." and a line break.
  /// @throws std::invalid_argument "can't open /proc/self/status" when the
  ///         virtual size cannot be read (the start of the line stays written).
  static void printMemoryStatus(const std::string& title = "", std::ostream& out = std::cout);
};

} // namespace norvanta
