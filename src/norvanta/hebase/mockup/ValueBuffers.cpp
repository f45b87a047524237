#include "norvanta/hebase/mockup/ValueBuffers.h"

#include <cstring>
#include <utility>

namespace norvanta {
namespace value_buffers {

namespace {

constexpr size_t KEPT = 4;

struct Pool
{
  Pool() { kept.reserve(KEPT); }
  ~Pool();
  std::vector<Values> kept;
};

// Ciphertexts destroyed while the thread ends, after its pool, must not reach it;
// a flag without a destructor outlives the pool.
thread_local bool poolGone = false;
thread_local Pool pool;

Pool::~Pool() { poolGone = true; }

} // namespace

Values take(size_t n)
{
  if (n == 0)
    return Values();
  if (!poolGone) {
    for (Values& v : pool.kept) {
      if (v.size() == n) {
        Values res = std::move(v);
        std::swap(v, pool.kept.back());
        pool.kept.pop_back();
        return res;
      }
    }
  }
  return Values(n);
}

Values copyOf(const Values& src)
{
  Values res = take(src.size());
  if (!src.empty())
    std::memcpy(static_cast<void*>(res.data()), src.data(), src.size() * sizeof(src[0]));
  return res;
}

void give(Values&& v) noexcept
{
  if (v.empty() || poolGone)
    return;
  try {
    // The capacity is reserved, so this never allocates.
    if (pool.kept.size() < KEPT)
      pool.kept.push_back(std::move(v));
  } catch (...) {
    // Creating the pool failed: the vector is simply freed.
  }
}

} // namespace value_buffers
} // namespace norvanta
