#include "norvanta/hebase/lattigo/latticpp/GoHandle.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "norvanta/hebase/lattigo/latticpp/LatticppCall.h"

namespace latticpp::detail {

namespace {
std::atomic<uint64_t> refCalls{0};

std::atomic<bool> forkedChild{false};

// A child forked before the runtime started may start its own.
void markForkedChild()
{
  if (goRuntimeStarted())
    forkedChild.store(true, std::memory_order_relaxed);
}

// Registered when this library loads, before the interface library (and so the
// Go runtime) can have been loaded: every fork after the load is seen.
const bool forkWatchRegistered = pthread_atfork(nullptr, nullptr, &markForkedChild) == 0;
} // namespace

bool inForkedChild() noexcept { return forkedChild.load(std::memory_order_relaxed); }

void refuseInForkedChild()
{
  if (inForkedChild())
    throw std::runtime_error(
        "The lattigo backend cannot be used in a process forked from the one that loaded it: the "
        "Go runtime under it does not survive fork, and the call would wait forever. Start worker "
        "processes with the 'spawn' or 'forkserver' start method (for example "
        "multiprocessing.get_context('spawn')), or fork before the first lattigo call.");
}

// A failing incref or decref means the handle was never valid or was
// released too often; there is no caller to tell (destructors run here), and
// the library has already refused to touch any object. In a forked child the
// handles are copies that nothing can release, and a call would never return:
// they are left as they are.
void incRef(uint64_t handle) noexcept
{
  if (inForkedChild())
    return;
  refCalls.fetch_add(1, std::memory_order_relaxed);
  if (LATTIGO_FN(incref)(handle) != 0)
    std::free(LATTIGO_FN(lattigo_lastError)());
}

void decRef(uint64_t handle) noexcept
{
  if (inForkedChild())
    return;
  refCalls.fetch_add(1, std::memory_order_relaxed);
  if (LATTIGO_FN(decref)(handle) != 0)
    std::free(LATTIGO_FN(lattigo_lastError)());
}

uint64_t refCallCount() noexcept { return refCalls.load(std::memory_order_relaxed); }

int64_t liveHandleCount() { return peek(LATTIGO_FN(lattigo_handleCount)); }

int64_t referenceCount(uint64_t handle) { return peek(LATTIGO_FN(lattigo_refCount), handle); }

} // namespace latticpp::detail
