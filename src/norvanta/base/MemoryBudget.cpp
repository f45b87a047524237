#include "norvanta/base/MemoryBudget.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <malloc.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace norvanta {

namespace {

const char* const ADDRESS_SPACE_LIMIT = "the address-space limit (ulimit -v) less the process's size";

// glibc's arena of a thread: HEAP_MAX_SIZE on 64-bit machines.
constexpr uint64_t MALLOC_ARENA_BYTES = uint64_t(64) << 20;

// What the library caps the arenas at (0: not capped), set once as it loads.
int cappedArenas = 0;

// Whether the environment sets glibc's malloc parameter `name` ("ARENA_MAX"), by its
// variable (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_) or its tunable
// (glibc.malloc.arena_max): the user's setting stands.
bool userSetsMalloc(const std::string& name, bool trailingUnderscore)
{
  if (std::getenv(("MALLOC_" + name + (trailingUnderscore ? "_" : "")).c_str()) != nullptr)
    return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string lower = name;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tunables != nullptr && std::string(tunables).find(lower) != std::string::npos;
}

bool userSetsArenas() { return userSetsMalloc("ARENA_MAX", false); }

// What the allocator may keep free at the top of its heap before it hands memory back,
// and the size from which a block is mapped on its own (glibc's largest default).
constexpr uint64_t KEPT_FREE_BYTES = uint64_t(128) << 20;
constexpr uint64_t OWN_MAPPING_BYTES = uint64_t(32) << 20;

// Runs as the library loads, before the thread pools start. The threads of a run free
// and make the same large buffers over and over (OpenFHE's key switching makes the
// polynomials of its digits afresh in every call, a quarter megabyte each). glibc gave
// each thread an arena of its own, trimmed the top of a heap once half a megabyte was
// free there and dropped a thread's heap once it was empty, so every key switch touched
// its buffers afresh: 8.3 million page faults (38 s of system time) in a prediction of
// 10 trees of depth 3 on OpenFHE at 4 threads. One arena that keeps up to 128 MB free
// reuses them (a sixth of the faults, in 3 trees of depth 2), and holds less at its
// peak than the arenas of four threads did. Settings of the user's own stand.
int tuneMalloc()
{
  if (!userSetsMalloc("TRIM_THRESHOLD", true))
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
  if (!userSetsMalloc("MMAP_THRESHOLD", true))
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(OWN_MAPPING_BYTES));
  if (userSetsArenas())
    return 0;
  return mallopt(M_ARENA_MAX, 1) == 1 ? 1 : 0;
}

const bool arenasCapped = (cappedArenas = tuneMalloc()) > 0;

// A cgroup file's word: a number, "max" (no limit), missing, or unreadable.
struct CgroupValue
{
  enum State
  {
    NUMBER,
    UNLIMITED,
    MISSING,
    UNREADABLE
  } state;
  double value = -1;
};

CgroupValue readCgroupFile(const std::string& path)
{
  if (::access(path.c_str(), F_OK) != 0)
    return {CgroupValue::MISSING};
  std::ifstream in(path);
  std::string word;
  if (!(in >> word))
    return {CgroupValue::UNREADABLE};
  if (word == "max")
    return {CgroupValue::UNLIMITED};
  const double v = MemoryBudget::numberInFile(path);
  if (v < 0)
    return {CgroupValue::UNREADABLE};
  return {CgroupValue::NUMBER, v};
}

// OMP_STACKSIZE as libgomp reads it: a number with an optional B, K, M or G
// (kilobytes without one); 0 when it is unset or not of that form.
uint64_t ompStackSize()
{
  const char* text = std::getenv("OMP_STACKSIZE");
  if (text == nullptr)
    text = std::getenv("GOMP_STACKSIZE");
  if (text == nullptr)
    return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text)
    return 0;
  while (*end == ' ')
    ++end;
  uint64_t unit = 1024;
  switch (*end) {
  case 'b': case 'B': unit = 1; ++end; break;
  case 'k': case 'K': ++end; break;
  case 'm': case 'M': unit = uint64_t(1) << 20; ++end; break;
  case 'g': case 'G': unit = uint64_t(1) << 30; ++end; break;
  default: break;
  }
  return *end == '\0' || *end == ' ' ? n * unit : 0;
}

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
        return used == word.size() && v >= 0 ? v : -1;
      } catch (const std::exception&) {
        return -1;
      }
    }
  return -1;
}

std::optional<uint64_t> MemoryBudget::cgroupHeadroom(const std::string& selfCgroup,
                                                     const std::string& root,
                                                     std::vector<std::string>* unreadable)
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
      const std::string limitFile = dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
      const std::string usageFile = dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes");
      const CgroupValue limit = readCgroupFile(limitFile);
      // Version 1 writes "no limit" as a number near 2^63.
      if (limit.state == CgroupValue::NUMBER && limit.value < 0x1p60) {
        const CgroupValue usage = readCgroupFile(usageFile);
        if (usage.state == CgroupValue::NUMBER) {
          const double cache =
              numberInFile(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
          const double room = std::max(limit.value - usage.value + std::max(cache, 0.0), 0.0);
          least = least ? std::min(*least, room) : room;
        } else if (unreadable != nullptr) {
          unreadable->push_back(usageFile);
        }
      } else if (limit.state == CgroupValue::UNREADABLE && unreadable != nullptr) {
        unreadable->push_back(limitFile);
      }
      if (path.empty() || path == "/")
        break;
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
  const uint64_t size = sizeKb < 0 ? 0 : static_cast<uint64_t>(sizeKb) * 1024;
  return *limit > size ? *limit - size : 0;
}

const char* MemoryBudget::addressSpaceLimitText() { return ADDRESS_SPACE_LIMIT; }

AvailableMemory MemoryBudget::available(const std::string& backend)
{
  Sources sources;
  sources.idle = idleBytes(backend);
  AvailableMemory res = available(sources);
  res.backend = backend;
  return res;
}

AvailableMemory MemoryBudget::available(const Sources& sources)
{
  AvailableMemory res;
  // Memory kept for reuse is taken before more is mapped: each leg counts the part
  // of it that the leg counts as used.
  const auto [idleResident, idleMapped] = sources.idle.value_or(std::pair<uint64_t, uint64_t>());
  const double machineKb = numberInFile(sources.meminfo, "MemAvailable:");
  if (machineKb >= 0) {
    res.bytes = static_cast<uint64_t>(machineKb) * 1024 + idleResident;
    res.limit = "the machine's MemAvailable";
  }
  std::vector<std::string> unreadable;
  if (std::optional<uint64_t> cgroup =
          cgroupHeadroom(sources.selfCgroup, sources.cgroupRoot, &unreadable);
      cgroup && *cgroup + idleResident < res.bytes) {
    res.bytes = *cgroup + idleResident;
    res.limit = "the memory cgroup's limit less its usage";
  }
  std::optional<uint64_t> asLimit = sources.addressSpaceLimit;
  if (!asLimit) {
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      asLimit = static_cast<uint64_t>(rl.rlim_cur);
  }
  if (std::optional<uint64_t> as = addressSpaceHeadroom(sources.selfStatus, asLimit)) {
    const uint64_t threads = sources.threadReservation.value_or(threadReservation());
    const uint64_t room = *as + idleMapped;
    res.addressSpace = room > threads ? room - threads : 0;
    if (res.addressSpace < res.bytes) {
      res.bytes = res.addressSpace;
      res.limit = ADDRESS_SPACE_LIMIT;
    }
  }
  // A limit that could not be read may be the one that holds: say so.
  for (const std::string& file : unreadable)
    res.limit += "; " + file + " could not be read, so its cgroup's limit is not counted";
  return res;
}

namespace {

std::mutex idleMutex;
std::vector<MemoryBudget::IdleMemory> idleMemory;

} // namespace

void MemoryBudget::addIdleMemory(IdleMemory memory)
{
  if (memory.idle == nullptr)
    throw std::invalid_argument("MemoryBudget::addIdleMemory needs a function that reports the "
                                "idle bytes");
  std::lock_guard<std::mutex> lock(idleMutex);
  for (IdleMemory& m : idleMemory)
    if (m.idle == memory.idle) {
      m = memory;
      return;
    }
  idleMemory.push_back(memory);
}

std::pair<uint64_t, uint64_t> MemoryBudget::idleBytes(const std::string& backend)
{
  if (backend.empty())
    return {0, 0};
  std::vector<IdleMemory> all;
  {
    std::lock_guard<std::mutex> lock(idleMutex);
    all = idleMemory;
  }
  uint64_t resident = 0, mapped = 0;
  for (const IdleMemory& m : all)
    if (m.backend == backend) {
      const auto [r, a] = m.idle();
      resident += r;
      mapped += std::max(a, r);
    }
  return {resident, mapped};
}

bool MemoryBudget::collectIdle(const std::string& backend)
{
  std::vector<IdleMemory> all;
  {
    std::lock_guard<std::mutex> lock(idleMutex);
    all = idleMemory;
  }
  bool ran = false;
  for (const IdleMemory& m : all)
    if (m.collect != nullptr && (backend.empty() || m.backend == backend)) {
      m.collect();
      ran = true;
    }
  return ran;
}

uint64_t MemoryBudget::threadReservation()
{
  const uint64_t stack = ompStackSize() > 0 ? ompStackSize() : MemoryBudget::defaultThreadStackBytes();
  const uint64_t workers = static_cast<uint64_t>(std::max(omp_get_max_threads() - 1, 0));
  // A new thread makes an arena of its own while there are fewer than the cap.
  const uint64_t arenas = std::min<uint64_t>(workers, uint64_t(std::max(mallocArenas() - 1, 0)));
  return workers * stack + arenas * MALLOC_ARENA_BYTES;
}

int MemoryBudget::openMpThreadsThatFit()
{
  const int threads = std::max(omp_get_max_threads(), 1);
  rlimit rl{};
  if (threads == 1 || getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return threads;
  const std::optional<uint64_t> left =
      addressSpaceHeadroom("/proc/self/status", static_cast<uint64_t>(rl.rlim_cur));
  if (!left)
    return threads;
  const uint64_t workers = static_cast<uint64_t>(threads - 1);
  const uint64_t all = threadReservation();
  if (all <= *left / 2)
    return threads;
  // Each worker's share of the reservation, its stack and, while arenas are made, its
  // arena.
  const uint64_t each = std::max<uint64_t>(all / workers, 1);
  return 1 + static_cast<int>(std::min<uint64_t>(workers, *left / 2 / each));
}

int MemoryBudget::mallocArenas()
{
  if (cappedArenas > 0)
    return cappedArenas;
  if (const char* env = std::getenv("MALLOC_ARENA_MAX"); env != nullptr && std::atoi(env) > 0)
    return std::atoi(env);
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables != nullptr) {
    const std::string text = tunables;
    const std::string key = "glibc.malloc.arena_max=";
    if (const size_t at = text.find(key); at != std::string::npos) {
      const int n = std::atoi(text.c_str() + at + key.size());
      if (n > 0)
        return n;
    }
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return 8 * static_cast<int>(std::max(cores, 1L));
}

std::string MemoryBudget::sizeText(uint64_t bytes)
{
  char text[48];
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // A limit of 1000 bytes read "0 MB".
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%llu byte%s", static_cast<unsigned long long>(bytes),
                  bytes == 1 ? "" : "s");
  else if (mb < 1)
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  else if (mb < 1024)
    std::snprintf(text, sizeof text, "%.0f MB", mb);
  else
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  return text;
}

std::string MemoryBudget::exactSizeText(uint64_t bytes)
{
  return bytes < 1024 ? sizeText(bytes) : sizeText(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

namespace {

[[noreturn]] void refuse(const std::string& what, uint64_t estimateBytes, uint64_t haveBytes,
                         std::string limit, const std::string& note)
{
  if (!note.empty())
    limit += ", " + note;
  throw NotEnoughMemory(what + " need about " + MemoryBudget::exactSizeText(estimateBytes) +
                        ", more than the " + MemoryBudget::sizeText(haveBytes) + " available (" +
                        limit + ").");
}

} // namespace

void MemoryBudget::require(const std::string& what, uint64_t estimateBytes,
                           const AvailableMemory& have)
{
  require(what, estimateBytes, 0, have);
}

namespace {

bool fits(uint64_t estimateBytes, uint64_t total, const AvailableMemory& have)
{
  return !(have.known() && estimateBytes > have.bytes) &&
         !(have.addressSpace != UINT64_MAX && total > have.addressSpace);
}

uint64_t plus(uint64_t a, uint64_t b) { return a == UINT64_MAX || b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void refuseUnlessFits(const std::string& what, uint64_t estimateBytes, uint64_t total,
                      const AvailableMemory& have)
{
  if (have.known() && estimateBytes > have.bytes)
    refuse(what, estimateBytes, have.bytes, have.limit, have.note);
  if (have.addressSpace != UINT64_MAX && total > have.addressSpace)
    refuse(what, total, have.addressSpace, ADDRESS_SPACE_LIMIT, have.note);
}

uint64_t gained(uint64_t before, uint64_t after)
{
  return before == UINT64_MAX || after == UINT64_MAX || after < before ? 0 : after - before;
}

} // namespace

void MemoryBudget::require(const std::string& what, uint64_t estimateBytes, uint64_t reservedBytes,
                           const AvailableMemory& given)
{
  const uint64_t total = plus(plus(estimateBytes, reservedBytes), guardBand());
  if (fits(estimateBytes, total, given))
    return;
  AvailableMemory have = given;
  // Objects dropped since the last collection still hold their memory inside a
  // runtime's heap: what a collection gives back to the work's backend counts before
  // the work is refused.
  if (have.backend.empty())
    refuseUnlessFits(what, estimateBytes, total, have);
  const AvailableMemory before = available(have.backend);
  if (collectIdle(have.backend)) {
    const AvailableMemory after = available(have.backend);
    if (have.known())
      have.bytes = plus(have.bytes, gained(before.bytes, after.bytes));
    if (have.addressSpace != UINT64_MAX)
      have.addressSpace = plus(have.addressSpace, gained(before.addressSpace, after.addressSpace));
  }
  refuseUnlessFits(what, estimateBytes, total, have);
}

namespace {

std::mutex holdsMutex;
uint64_t holdsCounted = 0;
MemoryBudget::CollectedHeap collectedHeap;
// Read before every call into the runtime: apart from the mutex.
std::atomic<uint64_t> guardBytes{0};

uint64_t less(uint64_t a, uint64_t b) { return a == UINT64_MAX ? a : (a > b ? a - b : 0); }

} // namespace

MemoryBudget::Hold::Hold(const std::string& what, uint64_t estimateBytes,
                         const std::string& backend)
{
  std::lock_guard<std::mutex> lock(holdsMutex);
  const auto lessHolds = [](AvailableMemory have) {
    if (holdsCounted > 0) {
      have.bytes = less(have.bytes, holdsCounted);
      have.addressSpace = less(have.addressSpace, holdsCounted);
      have.note = "less " + sizeText(holdsCounted) + " that other calls under way count";
    }
    return have;
  };
  AvailableMemory have = lessHolds(available(backend));
  const uint64_t total = plus(estimateBytes, guardBand());
  // What dropped objects left to the backend's heap is counted after a collection,
  // before the work is refused.
  if (!fits(estimateBytes, total, have) && !backend.empty() && collectIdle(backend))
    have = lessHolds(available(backend));
  refuseUnlessFits(what, estimateBytes, total, have);
  bytes = estimateBytes;
  holdsCounted += bytes;
  // A collected heap grows into the room left beside this work and the others', no
  // further: its collector works to stay within it rather than map more.
  if (collectedHeap.bound != nullptr && have.known())
    collectedHeap.bound(have.bytes);
}

MemoryBudget::Hold::~Hold()
{
  std::lock_guard<std::mutex> lock(holdsMutex);
  holdsCounted -= bytes;
}

uint64_t MemoryBudget::Hold::counted()
{
  std::lock_guard<std::mutex> lock(holdsMutex);
  return holdsCounted;
}

void MemoryBudget::setCollectedHeap(CollectedHeap heap)
{
  std::lock_guard<std::mutex> lock(holdsMutex);
  collectedHeap = heap;
  guardBytes.store(heap.guardBytes, std::memory_order_release);
}

uint64_t MemoryBudget::guardBand() { return guardBytes.load(std::memory_order_acquire); }

namespace {

// VmSize, from the first field of /proc/self/statm (pages): read before every call into
// the runtime, so without a stream; UINT64_MAX where it cannot be read.
uint64_t processSize()
{
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return UINT64_MAX;
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0)
    return UINT64_MAX;
  text[n] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text)
    return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

void MemoryBudget::requireGuardBand(const char* what, const std::string& backend)
{
  const uint64_t band = guardBand();
  rlimit rl{};
  if (band == 0 || getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return;
  const uint64_t size = processSize();
  const uint64_t limit = static_cast<uint64_t>(rl.rlim_cur);
  // The two quick looks first, as available() counts: the address space left less the
  // threads yet to start, then with the runtime's idle heap.
  const uint64_t need = plus(band, threadReservation());
  const uint64_t room = size == UINT64_MAX || size >= limit ? 0 : limit - size;
  if (room >= need || plus(room, idleBytes(backend).second) >= need)
    return;
  require(what, 0, available(backend));
}

OutOfMemory OutOfMemory::of(const std::string& what, uint64_t estimateBytes,
                            const AvailableMemory& before)
{
  if (estimateBytes == 0 || !before.known()) {
    const AvailableMemory now = MemoryBudget::available();
    return OutOfMemory(what + " ran out of memory, with " + MemoryBudget::sizeText(now.bytes) +
                       " available (" + now.limit + ") now.");
  }
  return OutOfMemory(what + " ran out of memory with about " +
                     MemoryBudget::sizeText(estimateBytes) + " (" + std::to_string(estimateBytes) +
                     " bytes) counted against the " + MemoryBudget::sizeText(before.bytes) +
                     " available (" + before.limit + ") when it began.");
}

uint64_t MemoryBudget::defaultThreadStackBytes()
{
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size > 0 ? size : uint64_t(8) << 20;
}

} // namespace norvanta
