#include "norvanta/hebase/lattigo/latticpp/GoHandle.h"

#include <atomic>

#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp::detail {

namespace {
std::atomic<uint64_t> refCalls{0};
}

// A failing incref or decref means the handle was never valid or was
// released too often; there is no caller to tell (destructors run here), and
// the library has already refused to touch any object.
void incRef(uint64_t handle) noexcept
{
  refCalls.fetch_add(1, std::memory_order_relaxed);
  if (incref(handle) != 0)
    std::free(lattigo_lastError());
}

void decRef(uint64_t handle) noexcept
{
  refCalls.fetch_add(1, std::memory_order_relaxed);
  if (decref(handle) != 0)
    std::free(lattigo_lastError());
}

uint64_t refCallCount() noexcept { return refCalls.load(std::memory_order_relaxed); }

int64_t liveHandleCount() { return lattigo_handleCount(); }

int64_t referenceCount(uint64_t handle) { return lattigo_refCount(handle); }

} // namespace latticpp::detail
