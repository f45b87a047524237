#include "norvanta/hebase/lattigo/latticpp/GoLibrary.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "liblattigo_interface.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/hebase/HeContext.h"

namespace latticpp::detail {

namespace {

constexpr const char* LIBRARY_NAME = "liblattigo_interface.so";

// What the runtime reserves whatever it runs: the page allocator's summaries
// (585 MB) and scavenger index (512 MB), the arena index (32 MB) and the first
// heap arena (64 MB), measured on Go 1.24 for linux/amd64, and the interface
// library's own image (44 MB, 34 of them its zeroed data): 1.24 GB of address space
// measured on Go 1.26 from the load to a first small context.
constexpr uint64_t GO_FIXED_RESERVATION = uint64_t(1260) << 20;

// Threads the runtime starts beside its processors: the monitor, the template
// thread and those that wait in system calls; 4 to 6 measured.
constexpr int GO_EXTRA_THREADS = 6;

// glibc's arena of a thread (HEAP_MAX_SIZE on 64-bit machines): each thread of the
// runtime makes one at its first allocation (its thread-local storage in this
// library) while glibc makes new ones.
constexpr uint64_t MALLOC_ARENA_BYTES = uint64_t(64) << 20;

std::atomic<bool> started{false};

// Go's strconv.ParseInt(s, 10, bits): an optional sign, then decimal digits only.
bool parseGoInt(const std::string& s, long long low, long long high, long long& value)
{
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || v < low || v > high)
    return false;
  value = v;
  return true;
}

// The runtime's parseByteCount: a non-negative count of bytes, with B or one of
// KiB, MiB, GiB, TiB after it, and no overflow.
bool goReadsByteCount(const std::string& s)
{
  long long n = 0;
  if (s.empty())
    return false;
  if (s.back() >= '0' && s.back() <= '9')
    return parseGoInt(s, 0, LLONG_MAX, n);
  if (s.back() != 'B' || s.size() < 2)
    return false;
  const char unit = s[s.size() - 2];
  if (unit >= '0' && unit <= '9')
    return parseGoInt(s.substr(0, s.size() - 1), 0, LLONG_MAX, n);
  if (unit != 'i' || s.size() < 4)
    return false;
  const std::string prefixes = "KMGT";
  const size_t power = prefixes.find(s[s.size() - 3]);
  if (power == std::string::npos || !parseGoInt(s.substr(0, s.size() - 3), 0, LLONG_MAX, n))
    return false;
  // The count of bytes must fit an int64.
  return static_cast<unsigned long long>(n) <= (static_cast<unsigned long long>(LLONG_MAX) >>
                                               (10 * (power + 1)));
}

// The directory of this library: the interface library is installed beside it,
// in the build tree as in an installed module.
std::string ownDirectory()
{
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&goRuntimeStarted), &info) != 0 &&
      info.dli_fname != nullptr) {
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos)
      return self.substr(0, slash + 1);
  }
  return "";
}

uint64_t threadStackBytes()
{
  // glibc gives a new thread RLIMIT_STACK's soft limit, or 2 MB when unlimited.
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
    return static_cast<uint64_t>(rl.rlim_cur);
  return uint64_t(2) << 20;
}

int maxProcs()
{
  long long n = 0;
  if (const char* p = std::getenv("GOMAXPROCS"); p != nullptr && parseGoInt(p, 1, INT_MAX, n))
    return static_cast<int>(n);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<int>(cpus) : 1;
}

// Keeps the Go heap within what it holds now and headroom more, less the heap's last
// arena, which an address-space limit counts whole: a call's work may grow it there,
// and the collector works to stay below rather than map more.
void boundGoHeapBeside(uint64_t headroom)
{
  const uint64_t slack = GO_HEAP_ARENA_BYTES;
  const uint64_t room = headroom > 2 * slack ? headroom - slack : headroom / 2;
  try {
    latticpp::boundMemoryBeside(static_cast<int64_t>(std::min<uint64_t>(room, INT64_MAX)));
  } catch (const std::exception&) {
    // The bound is a refinement: the work was counted already.
  }
}

// The Go heap's idle pages: reused before the heap maps more. Read after the library
// is loaded (the entry is registered by load()).
std::pair<uint64_t, uint64_t> goIdle()
{
  try {
    const auto [resident, mapped] = latticpp::goIdleBytes();
    return {static_cast<uint64_t>(std::max<int64_t>(resident, 0)),
            static_cast<uint64_t>(std::max<int64_t>(mapped, 0))};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

void collectGo()
{
  try {
    latticpp::collectGoIdle();
  } catch (const std::exception&) {
    // Only a refinement: the refusal that follows stands.
  }
}

template <class F>
F symbolOf(void* library, const char* name)
{
  void* address = ::dlsym(library, name);
  if (address == nullptr)
    throw std::runtime_error(std::string("The lattigo interface library has no function ") + name +
                             ": it is not the one this backend was built with.");
  return reinterpret_cast<F>(address);
}

void* load()
{
  if (std::optional<std::string> fault =
          goEnvironmentFault(std::getenv("GOGC"), std::getenv("GOMEMLIMIT")))
    throw std::runtime_error(*fault);
  // Estimated before the runtime starts: one that cannot reserve its indexes
  // ends the whole process ("failed to reserve page summary memory"), and one that
  // cannot start a thread too ("runtime/cgo: pthread_create failed"). Its guard band
  // is kept free beside it, as every check keeps it once the runtime runs: the start
  // maps a heap arena more in some runs.
  norvanta::MemoryBudget::require(
      "The Go runtime under the lattigo backend and its threads", 0,
      norvanta::MemoryBudget::sum(
          goRuntimeAddressSpace(maxProcs(), threadStackBytes(),
                                std::max(norvanta::MemoryBudget::mallocArenas() - 1, 0)),
          latticpp::GO_GUARD_BAND_BYTES));
  void* library = nullptr;
  if (const std::string dir = ownDirectory(); !dir.empty())
    library = ::dlopen((dir + LIBRARY_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    library = ::dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("The lattigo backend cannot load its interface library ") +
                             LIBRARY_NAME + ": " + (why != nullptr ? why : "unknown reason"));
  }
  started.store(true, std::memory_order_release);
  // The collector's bound follows what is available once the runtime holds its
  // own reservation. Resolved here directly: goExport is still being set up.
  const auto bound = symbolOf<decltype(&::lattigo_boundMemory)>(library, "lattigo_boundMemory");
  const auto lastError = symbolOf<decltype(&::lattigo_lastError)>(library, "lattigo_lastError");
  // Under an address-space limit the heap's last arena is reserved whole: the
  // soft limit leaves room for it.
  const norvanta::AvailableMemory have = norvanta::MemoryBudget::available();
  int64_t limit = 0;
  if (have.known()) {
    const uint64_t slack = have.addressSpace != UINT64_MAX ? GO_HEAP_ARENA_BYTES : 0;
    limit = static_cast<int64_t>(have.bytes > 2 * slack ? have.bytes - slack : have.bytes / 2);
  }
  int64_t gcPercent = 0, memoryLimit = 0;
  if (bound(limit, &gcPercent, &memoryLimit) != 0)
    std::free(lastError());
  // The threads that the runtime's processors run on start now, counted by the check
  // above, and stay: one started later, beyond the limit, would end the process.
  const auto start = symbolOf<decltype(&::lattigo_startThreads)>(library, "lattigo_startThreads");
  int64_t made = 0;
  if (start(0, &made) != 0)
    std::free(lastError());
  // Each call that counts its work bounds the heap beside the room it leaves, and every
  // check from now on keeps the guard band free.
  norvanta::MemoryBudget::setCollectedHeap({boundGoHeapBeside, latticpp::GO_GUARD_BAND_BYTES});
  // What dropped objects left in the heap is the next work's before the heap grows.
  norvanta::MemoryBudget::addIdleMemory({goIdle, collectGo, norvanta::LATTIGO_LIBRARY_NAME});
  return library;
}

} // namespace

std::optional<std::string> goEnvironmentFault(const char* gogc, const char* gomemlimit)
{
  long long percent = 0;
  if (gogc != nullptr && *gogc != '\0' && std::string(gogc) != "off" &&
      !parseGoInt(gogc, INT_MIN, INT_MAX, percent))
    return "The environment's GOGC=\"" + std::string(gogc) +
           "\" is not a setting that the Go runtime under the lattigo backend reads (it would "
           "collect at its default of 100 instead, and the library's own bound would be dropped "
           "too): set a whole percentage such as 50, or off, or unset it.";
  if (gomemlimit != nullptr && *gomemlimit != '\0' && std::string(gomemlimit) != "off" &&
      !goReadsByteCount(gomemlimit))
    return "The environment's GOMEMLIMIT=\"" + std::string(gomemlimit) +
           "\" is not a size that the Go runtime under the lattigo backend reads (it would end "
           "the process as it starts): set a whole number of bytes, with B, KiB, MiB, GiB or TiB "
           "after it if you like (such as 8GiB), or off, or unset it.";
  return std::nullopt;
}

uint64_t goRuntimeAddressSpace(int maxProcs, uint64_t stackBytes, int newArenas)
{
  const uint64_t threads = uint64_t(std::max(maxProcs, 1) + GO_EXTRA_THREADS);
  return GO_FIXED_RESERVATION + threads * stackBytes +
         std::min<uint64_t>(threads, uint64_t(std::max(newArenas, 0))) * MALLOC_ARENA_BYTES;
}

bool goRuntimeStarted() noexcept { return started.load(std::memory_order_acquire); }

void requireGoGuardBand()
{
  norvanta::MemoryBudget::requireGuardBand(
      "The heap arena, thread and buffers that the Go runtime under the lattigo backend may "
      "map during its next call",
      norvanta::LATTIGO_LIBRARY_NAME);
}

void* goExport(const char* name)
{
  // A load that throws leaves nothing behind, so a later call tries again.
  static std::mutex mutex;
  static void* library = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (library == nullptr)
      library = load();
  }
  return reinterpret_cast<void*>(symbolOf<void (*)()>(library, name));
}

} // namespace latticpp::detail
