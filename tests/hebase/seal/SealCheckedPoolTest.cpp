#ifdef NORVANTA_HAVE_SEAL

#include "norvanta/hebase/seal/impl/SealCheckedPool.h"

#include <gtest/gtest.h>
#include <seal/seal.h>

#include <functional>
#include <new>
#include <vector>

using namespace norvanta;

namespace {

// More than any machine maps: malloc refuses it at once, as it refuses what an
// address-space limit leaves no room for.
constexpr size_t NO_ROOM = size_t(1) << 52;

} // namespace

// SEAL's own pools hand out a null item when malloc refuses, and the next write
// through it is a segmentation fault; the library's objects allocate from the pool
// the default profile hands out, which refuses with std::bad_alloc instead and
// serves the next request as before.
TEST(SealCheckedPool, AnAllocationThatCannotBeMadeThrowsAndThePoolServesOn)
{
  SealCheckedPool::install();
  const seal::MemoryPoolHandle pool = seal::MemoryManager::GetPool();
  struct Case
  {
    const char* what;
    std::function<void()> allocate;
  };
  const std::vector<Case> cases = {
      {"bytes", [&] { (void)seal::util::allocate<seal::seal_byte>(NO_ROOM, pool); }},
      {"words", [&] { (void)seal::util::allocate<uint64_t>(NO_ROOM / 8, pool); }},
      {"a ciphertext's data", [&] {
         seal::DynArray<uint64_t> data(pool);
         data.resize(NO_ROOM / 8);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.allocate(), std::bad_alloc) << c.what;
    auto served = seal::util::allocate<uint64_t>(1024, pool);
    ASSERT_NE(served.get(), nullptr) << c.what;
    served[1023] = 7;
    EXPECT_EQ(served[1023], 7u) << c.what;
  }
}

// The pool keeps SEAL's contract: an item given back is served again, not made anew.
TEST(SealCheckedPool, AnItemGivenBackIsServedAgain)
{
  SealCheckedPool::install();
  const seal::MemoryPoolHandle pool = seal::MemoryManager::GetPool();
  const size_t bytes = 3 * 4096 + 8;
  const void* first = nullptr;
  {
    auto item = seal::util::allocate<seal::seal_byte>(bytes, pool);
    first = item.get();
  }
  const size_t held = SealCheckedPool::heldBytes();
  auto again = seal::util::allocate<seal::seal_byte>(bytes, pool);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(SealCheckedPool::heldBytes(), held);
}

#endif
