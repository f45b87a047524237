#include "norvanta/hebase/mockup/impl/ValueBuffers.h"

#include <cstddef>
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
    for (size_t i = 0; i < pool.kept.size(); ++i) {
      if (pool.kept[i].size() == n) {
        Values res = std::move(pool.kept[i]);
        // Erasing keeps the others oldest first; moving a few vectors is cheap.
        pool.kept.erase(pool.kept.begin() + static_cast<std::ptrdiff_t>(i));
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
    if (pool.kept.size() == KEPT) {
      // A full pool makes room by dropping its oldest vector of another size: a
      // thread that moves to another slot count would otherwise keep vectors it never
      // takes again and allocate every new one.
      size_t victim = KEPT;
      for (size_t i = 0; i < KEPT && victim == KEPT; ++i)
        if (pool.kept[i].size() != v.size())
          victim = i;
      if (victim == KEPT)
        return;
      pool.kept.erase(pool.kept.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    // The capacity is reserved, so this never allocates.
    pool.kept.push_back(std::move(v));
  } catch (...) {
    // Creating the pool failed: the vector is simply freed.
  }
}

std::vector<size_t> keptSizes()
{
  std::vector<size_t> sizes;
  if (!poolGone)
    for (const Values& v : pool.kept)
      sizes.push_back(v.size());
  return sizes;
}

} // namespace value_buffers
} // namespace norvanta
