#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvanta {

/// The memory this process may still take, and the limit that sets it.
struct AvailableMemory
{
  /// Bytes; UINT64_MAX when no figure could be read (known() is false).
  uint64_t bytes = UINT64_MAX;
  /// Which limit applied, in words: "the machine's MemAvailable", "the memory
  /// cgroup's limit less its usage", "the address-space limit (ulimit -v) less
  /// the process's size", or "no known limit".
  std::string limit = "no known limit";

  bool known() const { return bytes != UINT64_MAX; }
};

/// The one measure of memory for every check that decides whether work fits. A
/// process on Linux runs out at the lowest of three limits, and /proc/meminfo
/// shows only the first: the machine's available memory, the memory cgroup's
/// limit (a container, systemd-run -p MemoryMax=...) less its usage, and the
/// address-space limit (RLIMIT_AS, which `ulimit -v` sets) less the process's
/// virtual size. A check against the machine alone passes where the allocation
/// then fails, or where the kernel kills the process without a word.
class MemoryBudget
{
public:
  /// Where the figures are read; tests point them at fake files.
  struct Sources
  {
    std::string meminfo = "/proc/meminfo";
    std::string selfCgroup = "/proc/self/cgroup";
    std::string cgroupRoot = "/sys/fs/cgroup";
    std::string selfStatus = "/proc/self/status";
    /// The soft RLIMIT_AS in bytes; unset: read it with getrlimit.
    std::optional<uint64_t> addressSpaceLimit;
  };

  /// The memory available to this process: the lowest of the three limits.
  static AvailableMemory available();

  /// As above, read from sources.
  static AvailableMemory available(const Sources& sources);

  /// The bytes that the memory cgroups of this process still let it take: the
  /// least, over its memory cgroup (version 1 or 2) and that cgroup's ancestors,
  /// of the limit less the usage, with inactive file cache counted as free.
  /// Empty when no cgroup limits the process or its files cannot be read.
  static std::optional<uint64_t> cgroupHeadroom(const std::string& selfCgroup,
                                                const std::string& root);

  /// The address-space limit less the process's virtual size ("VmSize:" of
  /// statusFile); empty when no limit is set.
  static std::optional<uint64_t> addressSpaceHeadroom(const std::string& statusFile,
                                                      std::optional<uint64_t> limit);

  /// Checks that work estimated at estimateBytes fits in what is available.
  /// Unknown available memory lets everything pass.
  /// @param what names the work, as the subject of a sentence ("the keys of
  ///        this context").
  /// @throws std::runtime_error "<what> need about <e> (<estimate> bytes), more
  ///         than the <a> available (<limit>)." when it does not fit.
  static void require(const std::string& what, uint64_t estimateBytes,
                      const AvailableMemory& have = available());

  /// The bytes that a CKKS ciphertext of `slots` slots holds at least: two
  /// polynomials of twice as many coefficients, each a 64-bit word per prime, with
  /// the one prime of the lowest chain index. A backend that estimates nothing
  /// (the simulator) is costed no lower.
  static uint64_t ciphertextFloorBytes(int slots);

  /// The first number after key in the file (key empty: the file's first word),
  /// or -1 when missing. A word that is not a non-negative number, such as
  /// cgroup v2's "max", reads as -1: no limit.
  static double numberInFile(const std::string& path, const std::string& key = "");

  /// A size for people: "512 MB", "2.4 GB".
  static std::string sizeText(uint64_t bytes);
};

} // namespace norvanta
