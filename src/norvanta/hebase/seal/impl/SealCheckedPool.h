#pragma once

// Internal to the SEAL backend: includes SEAL.

#include <seal/memorymanager.h>

#include <cstddef>
#include <cstdint>

namespace norvanta {

/// A memory pool for SEAL whose failed allocations throw std::bad_alloc.
///
/// SEAL as installed here allocates its pools with malloc and aligned_alloc and
/// does not check the result: under an address-space limit a pool that cannot
/// grow hands out a null item, and the next write through it ends the process with
/// SIGSEGV (in the context's tables, its keys, a product's temporaries). This pool
/// keeps SEAL's contract (an item per size, reused once returned, held until the
/// pool goes) with heads of its own that check every allocation, so that running
/// out becomes an exception the library can turn into a refusal.
class SealCheckedPool : public seal::util::MemoryPoolMT
{
public:
  SealCheckedPool() = default;

  seal::util::Pointer<seal::seal_byte> get_for_byte_count(std::size_t byteCount) override;

  /// Makes this pool the one that SEAL's default profile hands out
  /// (seal::MemoryManager::GetPool()), once per process; later calls do nothing.
  /// SEAL's pools made for a single object (mm_force_new: key generators,
  /// decryptors, one encryption's noise, serialisation buffers) stay SEAL's own:
  /// their callers count those before they call.
  static void install();

  /// The bytes that the installed pool holds, in use or free for reuse: SEAL
  /// never returns them to the system.
  static std::size_t heldBytes();

  /// The bytes of the installed pool's items that no object uses now: those that
  /// dropped objects gave back. The next work of their sizes takes them before it
  /// allocates, so the memory budget counts them as available (registered by
  /// install()).
  static std::size_t idleBytes();

  /// As above, for this pool.
  std::size_t idleByteCount() const;

  /// Checks, under an address-space limit only, that bytes more fit in it: the
  /// temporaries that SEAL takes from pools of its own for one call (an encryption's
  /// noise), which it does not check. Asked before every such call, it reads the
  /// process's size only where a limit is set.
  /// @throws OutOfMemory (a std::bad_alloc) "<what> ran out of memory, ..." when
  ///         they do not fit.
  static void requireWorkspace(const char* what, std::size_t bytes);

  /// What an encryption of a ciphertext of `polys` polynomials over `primes` primes
  /// of degree n takes in SEAL's own pools: its noise and its operands.
  static std::size_t encryptionWorkspace(std::size_t n, std::size_t primes)
  {
    return 4 * n * primes * sizeof(uint64_t);
  }
};

} // namespace norvanta
