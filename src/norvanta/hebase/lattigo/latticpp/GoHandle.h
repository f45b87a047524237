#pragma once

#include <cstdint>

namespace latticpp {

/// The kinds of object of the lattigo interface library. A kind only types a
/// GoHandle, so that a handle of one kind cannot be passed where another is
/// expected.
enum class GoType
{
  Parameters,
  BootstrappingParameters,
  KeyGenerator,
  SecretKey,
  PublicKey,
  RelinearizationKey,
  RotationKeys,
  SwitchingKey,
  EvaluationKey,
  BootstrappingKey,
  Encoder,
  Encryptor,
  Decryptor,
  Evaluator,
  Bootstrapper,
  Plaintext,
  Ciphertext,
  CiphertextQP,
  MetaData,
  Ring,
  RingQP,
  Poly,
  PolyQP,
  BasisExtender,
  UniformSampler,
};

namespace detail {
/// Adds one reference to a live handle of the interface library.
void incRef(uint64_t handle) noexcept;
/// Drops one reference of a live handle of the interface library.
void decRef(uint64_t handle) noexcept;
/// Number of incRef and decRef calls made so far by this process (for tests).
uint64_t refCallCount() noexcept;
} // namespace detail

/// An owned reference to one object of the lattigo interface library. 0 is the
/// null handle and holds nothing; every other value holds one reference, which
/// the GoHandle releases when it is destroyed or assigned over.
template <GoType T>
class GoHandle
{
public:
  /// A null handle.
  GoHandle() noexcept = default;

  /// Takes over the reference that an interface call handed out (no incref).
  explicit GoHandle(uint64_t handle) noexcept : handle_(handle) {}

  /// Shares other's object: one more reference when it is not null.
  GoHandle(const GoHandle& other) noexcept : handle_(other.handle_)
  {
    if (handle_ != 0)
      detail::incRef(handle_);
  }

  /// Takes over other's reference; other becomes null.
  GoHandle(GoHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

  /// Holds other's object instead of its own. Nothing happens when both
  /// already hold the same handle (self-assignment included).
  GoHandle& operator=(const GoHandle& other) noexcept
  {
    if (handle_ != other.handle_) {
      if (other.handle_ != 0)
        detail::incRef(other.handle_);
      uint64_t old = handle_;
      handle_ = other.handle_;
      if (old != 0)
        detail::decRef(old);
    }
    return *this;
  }

  /// Takes over other's reference and releases the held one.
  GoHandle& operator=(GoHandle&& other) noexcept
  {
    if (this != &other) {
      uint64_t old = handle_;
      handle_ = other.handle_;
      other.handle_ = 0;
      // The moved-in reference is other's own, so ours goes even when both
      // referred to the same object.
      if (old != 0)
        detail::decRef(old);
    }
    return *this;
  }

  /// Releases the held reference, if any.
  ~GoHandle()
  {
    if (handle_ != 0)
      detail::decRef(handle_);
  }

  /// The raw handle, for passing to the interface library; 0 when null.
  uint64_t getRawHandle() const noexcept { return handle_; }

  /// True when the handle is null.
  bool isNull() const noexcept { return handle_ == 0; }

private:
  uint64_t handle_ = 0;
};

} // namespace latticpp
