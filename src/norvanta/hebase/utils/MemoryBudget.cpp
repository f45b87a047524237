/*
 * Estimates how much memory the process can still take and refuses work that needs more.
 * available() reads the machine's free memory, the cgroup limits and the address-space limit, and
 * keeps the smallest together with a text naming it; require() compares an estimate with that
 * result and puts the text in its error. A source that cannot be read or sets no limit is left out
 * instead of counting as zero. Nothing is reserved, so the figure holds only for the moment it was
 * read.
 */
#include "norvanta/hebase/utils/MemoryBudget.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <sys/resource.h>

namespace norvanta {

namespace {

// Compares whole comma-separated items: "cpu,memory" matches at its second item, while a longer
// name that merely contains "memory" does not.
bool namesMemoryController(const std::string& controllers)
{
  for (size_t i = 0; i <= controllers.size();) {
    const size_t j = std::min(controllers.find(',', i), controllers.size());
    if (controllers.compare(i, j - i, "memory") == 0)
      return true;
    i = j + 1;
  }
  return false;
}

} // namespace

// Returns the word after `key`, or the file's first word when `key` is empty; -1 stands for a
// missing file, a missing key or anything but a plain non-negative number. A cgroup "max"
// therefore gives -1, which callers take as no limit.
double MemoryBudget::numberInFile(const std::string& path, const std::string& key)
{
  std::ifstream in(path);
  std::string word;
  while (in >> word)
    if (key.empty() || word == key) {
      if (!key.empty() && !(in >> word))
        return -1;
      try {
        size_t used = 0;
        const double v = std::stod(word, &used);
        // Requires the whole word to be consumed, since stod would accept "12abc" as 12.
        return used == word.size() && v >= 0 ? v : -1;
      } catch (const std::exception&) {
        return -1;
      }
    }
  return -1;
}

// Returns the least room over every matching hierarchy and each of its ancestors, or empty when no
// level has both a readable limit and usage.
std::optional<uint64_t> MemoryBudget::cgroupHeadroom(const std::string& selfCgroup,
                                                     const std::string& root)
{
  std::ifstream in(selfCgroup);
  std::string line;
  std::optional<double> least;
  while (std::getline(in, line)) {
    // "id:controllers:path": version 2 has id 0 and no controllers, version 1 a
    // hierarchy of its own whose controllers include "memory".
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos)
      continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && !namesMemoryController(controllers))
      continue;
    const std::string base = v2 ? root : root + "/memory";
    // A parent's limit holds its children too: walk up to the root.
    for (;;) {
      const std::string dir = base + (path == "/" ? "" : path);
      const double limit = numberInFile(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
      const double usage = numberInFile(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
      // Version 1 writes "no limit" as a number near 2^63.
      if (limit >= 0 && limit < 0x1p60 && usage >= 0) {
        // Inactive file cache counts as usage, but the kernel can reclaim it, so it is added back:
        // limit 1000, usage 900 and cache 300 leave 400. An unreadable cache figure adds nothing,
        // and usage above the limit gives 0.
        const double cache =
            numberInFile(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
        const double room = std::max(limit - usage + std::max(cache, 0.0), 0.0);
        least = least ? std::min(*least, room) : room;
      }
      if (path.empty() || path == "/")
        break;
      // Drops the last component: "/a/b" becomes "/a", then "/", which is checked as the root
      // itself before the loop ends.
      const size_t up = path.rfind('/');
      path = up == 0 || up == std::string::npos ? "/" : path.substr(0, up);
    }
  }
  if (!least)
    return std::nullopt;
  return static_cast<uint64_t>(*least);
}

std::optional<uint64_t> MemoryBudget::addressSpaceHeadroom(const std::string& statusFile,
                                                           std::optional<uint64_t> limit)
{
  if (!limit || *limit == uint64_t(RLIM_INFINITY))
    return std::nullopt;
  const double sizeKb = numberInFile(statusFile, "VmSize:");
  // VmSize is in kB. If it cannot be read, the size counts as 0 and the whole limit is reported as
  // room.
  const uint64_t size = sizeKb < 0 ? 0 : static_cast<uint64_t>(sizeKb) * 1024;
  return *limit > size ? *limit - size : 0;
}

AvailableMemory MemoryBudget::available() { return available(Sources()); }

AvailableMemory MemoryBudget::available(const Sources& sources)
{
  AvailableMemory res;
  const double machineKb = numberInFile(sources.meminfo, "MemAvailable:");
  if (machineKb >= 0)
    res = {static_cast<uint64_t>(machineKb) * 1024, "the machine's MemAvailable"};
  // The strict comparison replaces bytes and text together, so the reported reason always belongs
  // to the reported number; on a tie the earlier source stays.
  if (std::optional<uint64_t> cgroup = cgroupHeadroom(sources.selfCgroup, sources.cgroupRoot);
      cgroup && *cgroup < res.bytes)
    res = {*cgroup, "the memory cgroup's limit less its usage"};
  // A limit given in `sources` takes precedence; the process's own is queried only without one.
  std::optional<uint64_t> asLimit = sources.addressSpaceLimit;
  if (!asLimit) {
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      asLimit = static_cast<uint64_t>(rl.rlim_cur);
  }
  if (std::optional<uint64_t> as = addressSpaceHeadroom(sources.selfStatus, asLimit);
      as && *as < res.bytes)
    res = {*as, "the address-space limit (ulimit -v) less the process's size"};
  return res;
}

uint64_t MemoryBudget::ciphertextFloorBytes(int slots)
{
  // Two times 2 * slots words of 8 bytes: 8192 slots give 262,144 bytes. Widening before
  // multiplying avoids int overflow.
  return slots <= 0 ? 0 : uint64_t(2) * 2 * static_cast<uint64_t>(slots) * sizeof(uint64_t);
}

std::string MemoryBudget::sizeText(uint64_t bytes)
{
  char text[48];
  // Units are binary: 1536 MB prints as "1.5 GB". Sizes below half a megabyte print as "0 MB",
  // which is why require() adds the exact byte count of the estimate.
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (mb < 1024)
    std::snprintf(text, sizeof text, "%.0f MB", mb);
  else
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  return text;
}

void MemoryBudget::require(const std::string& what, uint64_t estimateBytes,
                           const AvailableMemory& have)
{
  // Unknown availability lets the work proceed, and an estimate exactly equal to what is available
  // still passes.
  if (!have.known() || estimateBytes <= have.bytes)
    return;
  throw std::runtime_error(what + " need about " + sizeText(estimateBytes) + " (" +
                           std::to_string(estimateBytes) + " bytes), more than the " +
                           sizeText(have.bytes) + " available (" + have.limit + ").");
}

} // namespace norvanta
