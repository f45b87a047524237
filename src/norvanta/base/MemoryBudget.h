#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  /// The address-space leg alone, in bytes (UINT64_MAX when no address-space
  /// limit is set): what memory that is reserved but not yet touched, such as
  /// thread stacks and a runtime's indexes, must fit in.
  uint64_t addressSpace = UINT64_MAX;
  /// What else a refusal names beside the limit: the memory that other calls under way
  /// counted (MemoryBudget::Hold); empty when none.
  std::string note;
  /// The backend whose kept memory (MemoryBudget::IdleMemory) the figures count, by its
  /// library's name; empty: none.
  std::string backend;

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
    /// The address space that threads yet to start will reserve; unset:
    /// threadReservation().
    std::optional<uint64_t> threadReservation;
    /// What the runtimes and pools of the process keep for reuse, resident and all
    /// (IdleMemory); unset: none. available(backend) reads those of the backend.
    std::optional<std::pair<uint64_t, uint64_t>> idle;
  };

  /// Memory that a runtime or pool of the process keeps for reuse once the objects
  /// that used it are gone: the Go runtime's heap under lattigo, SEAL's memory pool. A
  /// process under an address-space limit never gets it back from the system's view
  /// (its size stays), yet the next work of its backend takes it before it maps more, so
  /// it counts as available to that work. Another backend's work cannot take it (the Go
  /// heap's pages and SEAL's items serve only their own allocations): to that work it is
  /// part of the process's size, as any memory held.
  struct IdleMemory
  {
    /// The bytes kept: first those resident, which the machine's and the cgroup's
    /// figures count as used, then all of them, resident or not, which the address
    /// space counts.
    std::pair<uint64_t, uint64_t> (*idle)() = nullptr;
    /// Turns what dropped objects left behind into idle memory (a collection); null
    /// where nothing waits for one.
    void (*collect)() = nullptr;
    /// The backend whose work takes it back, by its library's name
    /// (HeContext::getLibraryName: "SEAL", "Lattigo").
    std::string backend;
  };

  /// Registers memory kept for reuse (one entry per runtime or pool; registering the
  /// same idle function again replaces its entry). available(backend) counts it for the
  /// work of its backend; such a check that would refuse first collects and looks again.
  static void addIdleMemory(IdleMemory memory);

  /// The bytes kept for reuse, resident and all, over the registered entries of
  /// backend (a library's name; empty: none).
  static std::pair<uint64_t, uint64_t> idleBytes(const std::string& backend);

  /// Runs the registered collections of backend (empty: of every backend); whether
  /// there was one to run.
  static bool collectIdle(const std::string& backend = std::string());

  /// The memory available to this process for work of backend (a library's name, as
  /// HeContext::getLibraryName gives it; empty: work that no backend's runtime or pool
  /// serves): the lowest of the three limits. The address-space leg is also less the
  /// stacks and allocator arenas of threads that may yet start (threadReservation),
  /// since every run starts them. Each leg counts the memory that backend keeps for
  /// reuse (IdleMemory) where the leg counts it as used; what other backends keep is
  /// taken, as any memory the process holds. A cgroup file that exists but cannot be
  /// read is named in the limit's words.
  static AvailableMemory available(const std::string& backend = std::string());

  /// As above, read from sources.
  static AvailableMemory available(const Sources& sources);

  /// The words that name the address-space leg of available(): "the address-space limit
  /// (ulimit -v) less the process's size".
  static const char* addressSpaceLimitText();

  /// The stack a new thread gets by default (8 MB where it cannot be read): the
  /// address space each thread yet to start will reserve.
  static uint64_t defaultThreadStackBytes();

  /// The bytes that the memory cgroups of this process still let it take: the
  /// least, over its memory cgroup (version 1 or 2) and that cgroup's ancestors,
  /// of the limit less the usage, with inactive file cache counted as free.
  /// Empty when no cgroup limits the process or its files cannot be read. A file
  /// that exists but cannot be read, or holds no number where one belongs, is
  /// added to unreadable (when given): its cgroup's limit is not counted.
  static std::optional<uint64_t> cgroupHeadroom(const std::string& selfCgroup,
                                                const std::string& root,
                                                std::vector<std::string>* unreadable = nullptr);

  /// The address-space limit less the process's virtual size ("VmSize:" of
  /// statusFile); empty when no limit is set.
  static std::optional<uint64_t> addressSpaceHeadroom(const std::string& statusFile,
                                                      std::optional<uint64_t> limit);

  /// Checks that work estimated at estimateBytes fits in what is available: the
  /// one check of every decision whether work fits. Unknown available memory
  /// lets everything pass. Work that does not fit is looked at again after the
  /// collections of have's backend (collectIdle) ran, with what they freed added to
  /// have, so that memory a dropped object left to its runtime's heap is not refused.
  /// @param what names the work, as the subject of a sentence ("the keys of
  ///        this context").
  /// @throws NotEnoughMemory (a std::bad_alloc, a MemoryError in Python, on every
  ///         backend alike) "<what> need about <e> (<estimate> bytes), more than the <a>
  ///         available (<limit>)." when it does not fit.
  static void require(const std::string& what, uint64_t estimateBytes,
                      const AvailableMemory& have = available());

  /// As above, for work that also reserves reservedBytes of address space that
  /// it may never touch (thread stacks, a runtime's indexes): those count
  /// against the address-space limit only, where the sentence names the sum.
  static void require(const std::string& what, uint64_t estimateBytes, uint64_t reservedBytes,
                      const AvailableMemory& have = available());

  /// The address space that threads yet to start will reserve: a stack for
  /// each OpenMP worker (OMP_STACKSIZE, or the default thread stack) and an
  /// allocator arena (64 MB) for each while mallocArenas() allows. Counted in
  /// full, whether or not the pool has started.
  static uint64_t threadReservation();

  /// The OpenMP threads, the caller's included, whose stacks and allocator arenas fit
  /// in half the address space left, so that the other half is the work's: all of
  /// omp_get_max_threads() where no address-space limit is set or they fit, else fewer
  /// and at least one. libgomp ends the process ("Thread creation failed") when a
  /// parallel region cannot start its threads: a call under a tight limit runs on fewer.
  static int openMpThreadsThatFit();

  /// The number of allocator arenas that threads may make. Under an
  /// address-space limit, each arena takes 64 MB of it, and glibc makes up to 8
  /// per core: 8 OpenMP workers and the Go runtime's threads took half a
  /// gigabyte of a 2 GB limit before any work. When the library loads, the arenas
  /// are capped at one, which keeps up to 128 MB free for reuse (the threads of a run
  /// free and make the same large buffers over and over), unless MALLOC_ARENA_MAX or
  /// GLIBC_TUNABLES sets a number of its own.
  static int mallocArenas();

  /// The first number after key in the file (key empty: the file's first word),
  /// or -1 when missing. A word that is not a non-negative number, such as
  /// cgroup v2's "max", reads as -1: no limit.
  static double numberInFile(const std::string& path, const std::string& key = "");

  /// a + b, or UINT64_MAX where that overflows: estimates that add up never wrap.
  static uint64_t sum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

  /// A size for people: "512 MB", "2.4 GB"; below a megabyte "12 KB", below a
  /// kilobyte "1000 bytes" (or "1 byte").
  static std::string sizeText(uint64_t bytes);
  /// sizeText with the bytes beside it, "512 MB (536870912 bytes)"; a size that sizeText
  /// already gives in bytes alone, "1000 bytes".
  static std::string exactSizeText(uint64_t bytes);

  /// Work counted against the budget for as long as it runs. A call checks its work
  /// against what is available less what the other calls under way counted and may not
  /// have taken yet, so that calls from several threads (on one model, say) count
  /// against the one budget rather than each against all of it. Where a collected heap
  /// is registered (setCollectedHeap), it is bounded beside the room the work leaves.
  class Hold
  {
  public:
    /// Checks as require(what, estimateBytes) against the memory available to work of
    /// backend (available(backend)) less what the other holds count, then counts
    /// estimateBytes until destroyed.
    /// @throws NotEnoughMemory (a MemoryError in Python) in require's words, naming what
    ///         the other calls count.
    Hold(const std::string& what, uint64_t estimateBytes,
         const std::string& backend = std::string());
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    /// What the holds alive count, in bytes.
    static uint64_t counted();

  private:
    uint64_t bytes = 0;
  };

  /// A heap that its runtime collects only once it has grown by a share of what it
  /// holds (the Go runtime under lattigo), unless bounded: bound(headroom) keeps it
  /// within what it holds now and headroom more, collecting rather than growing.
  struct CollectedHeap
  {
    void (*bound)(uint64_t headroom) = nullptr;
    /// The guard band: the address space that the runtime may map between two checks
    /// beyond what the work counted (its heap's growth step, a thread, its pools). A
    /// runtime that cannot allocate ends the process, so every check keeps it free.
    uint64_t guardBytes = 0;
  };

  /// Registers the collected heap of the process (one runtime per process); holds made
  /// later apply it, and every check under an address-space limit then counts its
  /// guard band beside the work, against that limit alone (as reserved bytes count).
  static void setCollectedHeap(CollectedHeap heap);

  /// The guard band of the registered collected heap; 0 where none is registered.
  static uint64_t guardBand();

  /// The check before each call into the collected heap's runtime that may allocate:
  /// the address space left, with what the runtime keeps for reuse, must hold the guard
  /// band, so that no allocation between two checks can take more than the band. Costs
  /// one getrlimit where no address-space limit is set, and a read of the process's
  /// size where one is.
  /// @param what names what the band holds, as the subject of the refusal's sentence.
  /// @param backend the runtime's backend, whose kept memory counts (IdleMemory).
  /// @throws NotEnoughMemory "<what> need about <band> (<bytes> bytes), more than the
  ///         <a> available (<limit>)." after a collection (collectIdle) found too little.
  static void requireGuardBand(const char* what, const std::string& backend);
};

/// A std::bad_alloc that names the work that ran out and the memory it had: it reaches
/// Python as a MemoryError with its sentence in place of "std::bad_alloc".
class OutOfMemory : public std::bad_alloc
{
public:
  explicit OutOfMemory(std::string text) : text(std::move(text)) {}

  /// "<what> ran out of memory with about <e> (<estimate> bytes) counted against the
  /// <a> available (<limit>) when it began." (estimateBytes 0: "... ran out of memory,
  /// with <a> available (<limit>) now.")
  static OutOfMemory of(const std::string& what, uint64_t estimateBytes,
                        const AvailableMemory& before);

  const char* what() const noexcept override { return text.c_str(); }

private:
  std::string text;
};

/// Work refused before it began, since the memory available cannot hold it: an
/// OutOfMemory (a MemoryError in Python) with the budget's sentence, "<what> need
/// about <e> (<estimate> bytes), more than the <a> available (<limit>)."
class NotEnoughMemory : public OutOfMemory
{
public:
  using OutOfMemory::OutOfMemory;
};

} // namespace norvanta
