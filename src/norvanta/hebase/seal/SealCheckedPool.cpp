#include "norvanta/hebase/seal/impl/SealCheckedPool.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/hebase/HeContext.h"

#include <seal/util/locks.h>
#include <seal/util/pointer.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace norvanta {

namespace {

using seal::seal_byte;
using seal::util::MemoryPoolHead;
using seal::util::MemoryPoolItem;

// One size of item: a free list of items made one at a time, each allocation
// checked. SEAL's own heads grow in batches of 5% more items; one item at a time
// costs a malloc per item ever made, against the work of the products that use it.
class CheckedHead final : public MemoryPoolHead
{
public:
  explicit CheckedHead(std::size_t bytes) : bytes(bytes) {}

  ~CheckedHead() override
  {
    // Items still in use belong to objects that outlive the pool; the installed
    // pool is never destroyed, so this frees only pools of tests.
    for (MemoryPoolItem* item = first; item != nullptr;) {
      MemoryPoolItem* next = item->next();
      std::free(item->data());
      delete item;
      item = next;
    }
  }

  std::size_t item_byte_count() const noexcept override { return bytes; }

  std::size_t item_count() const noexcept override { return count.load(std::memory_order_relaxed); }

  MemoryPoolItem* get() override
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (first != nullptr) {
        MemoryPoolItem* item = first;
        first = item->next();
        item->next() = nullptr;
        idle.fetch_sub(1, std::memory_order_relaxed);
        return item;
      }
    }
    // As SEAL aligns whole cache lines.
    void* data = bytes % 64 == 0 ? std::aligned_alloc(64, bytes) : std::malloc(bytes);
    if (data == nullptr)
      throw std::bad_alloc();
    MemoryPoolItem* item = nullptr;
    try {
      item = new MemoryPoolItem(static_cast<seal_byte*>(data));
    } catch (...) {
      std::free(data);
      throw;
    }
    count.fetch_add(1, std::memory_order_relaxed);
    return item;
  }

  void add(MemoryPoolItem* item) noexcept override
  {
    std::lock_guard<std::mutex> lock(mutex);
    item->next() = first;
    first = item;
    idle.fetch_add(1, std::memory_order_relaxed);
  }

  /// The bytes of the items on the free list.
  std::size_t idleBytes() const noexcept { return idle.load(std::memory_order_relaxed) * bytes; }

private:
  const std::size_t bytes;
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> idle{0};
  std::mutex mutex;
  MemoryPoolItem* first = nullptr;
};

// The installed pool, kept for the life of the process.
std::shared_ptr<SealCheckedPool>* installed = nullptr;

// Resident and in the address space alike.
std::pair<uint64_t, uint64_t> idleInPool()
{
  const uint64_t idle = SealCheckedPool::idleBytes();
  return {idle, idle};
}

} // namespace

seal::util::Pointer<seal::seal_byte> SealCheckedPool::get_for_byte_count(std::size_t byteCount)
{
  if (byteCount == 0 || byteCount > max_single_alloc_byte_count)
    return MemoryPoolMT::get_for_byte_count(byteCount);
  // SEAL's search finds the head of this size among pools_ (in descending order
  // of size) and takes its item; a missing head is added here first, so that
  // SEAL's search never makes one of its own.
  bool found = false;
  {
    seal::util::ReaderLock lock(pools_locker_.acquire_read());
    for (const MemoryPoolHead* head : pools_)
      if (head->item_byte_count() == byteCount) {
        found = true;
        break;
      }
  }
  if (!found) {
    seal::util::WriterLock lock(pools_locker_.acquire_write());
    auto at = pools_.begin();
    while (at != pools_.end() && (*at)->item_byte_count() > byteCount)
      ++at;
    if (at == pools_.end() || (*at)->item_byte_count() != byteCount) {
      auto head = std::make_unique<CheckedHead>(byteCount);
      pools_.insert(at, head.get());
      head.release();
    }
  }
  return MemoryPoolMT::get_for_byte_count(byteCount);
}

void SealCheckedPool::install()
{
  static const bool done = [] {
    // Never destroyed: SEAL objects that outlive the static destructors (those
    // that an interpreter leaves at its exit) give their items back to it.
    installed = new std::shared_ptr<SealCheckedPool>(std::make_shared<SealCheckedPool>());
    seal::MemoryManager::SwitchProfile(
        std::make_unique<seal::MMProfFixed>(seal::MemoryPoolHandle(*installed)));
    MemoryBudget::addIdleMemory({idleInPool, nullptr, SEAL_LIBRARY_NAME});
    return true;
  }();
  (void)done;
}

void SealCheckedPool::requireWorkspace(const char* what, std::size_t bytes)
{
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return;
  const std::optional<uint64_t> left =
      MemoryBudget::addressSpaceHeadroom("/proc/self/status", static_cast<uint64_t>(rl.rlim_cur));
  // The stacks of the threads yet to start share what is left.
  const uint64_t threads = MemoryBudget::threadReservation();
  if (left && *left < threads + bytes)
    throw OutOfMemory::of(what, 0, AvailableMemory());
}

std::size_t SealCheckedPool::idleByteCount() const
{
  seal::util::ReaderLock lock(pools_locker_.acquire_read());
  std::size_t idle = 0;
  for (const MemoryPoolHead* head : pools_)
    if (const auto* checked = dynamic_cast<const CheckedHead*>(head))
      idle += checked->idleBytes();
  return idle;
}

std::size_t SealCheckedPool::idleBytes()
{
  return installed != nullptr ? (*installed)->idleByteCount() : 0;
}

std::size_t SealCheckedPool::heldBytes()
{
  return installed != nullptr ? (*installed)->alloc_byte_count() : 0;
}

} // namespace norvanta
