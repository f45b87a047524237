#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/base/Printable.h"
#include "norvanta/hebase/HeOperations.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>

namespace norvanta {

class HeContext;
class AbstractPlaintext;

/// The backend interface of one ciphertext. Higher layers reach it only through a
/// CTile. The context that created it must outlive it.
///
/// Raw variants perform the operation alone; the plain variant also performs
/// whatever relinearization and rescaling the scheme needs after it. Operations
/// with a base body compose the backend's pure operations and may be overridden.
class AbstractCiphertext : public Printable
{
public:
  /// A ciphertext of context `he`.
  explicit AbstractCiphertext(const HeContext& he) : he(he) {}
  AbstractCiphertext(const AbstractCiphertext& src) = default;
  AbstractCiphertext& operator=(const AbstractCiphertext&) = delete;
  ~AbstractCiphertext() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise one summary line and, above
  /// VERBOSITY_LOW, the decrypted values. Decrypts nothing on a context without a
  /// secret key or with a multi-party key.
  /// @throws as the encoder's decryption does.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy.
  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  /// Writes the backend's saved form; returns the bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads the backend's saved form; returns the bytes read.
  /// @throws std::runtime_error if the stream is corrupt or short.
  virtual std::streamoff load(std::istream& in) = 0;

  // The operations every backend performs, one row each in HeOperations.h.
  NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_HE_CIPHERTEXT_PURE_VIRTUAL)

  // The operations composed of those above, which a backend may override with its own,
  // one row each in HeOperations.h.
  NORVANTA_HE_COMPOSED_OPERATIONS(NORVANTA_HE_COMPOSED_VIRTUAL)

  /// Sets the recorded scale.
  virtual void setScale(double scale) = 0;
  /// The recorded scale.
  virtual double getScale() const = 0;

  /// The number of polynomials of the ciphertext.
  /// @throws std::runtime_error unless the backend provides it.
  virtual uint64_t getSize() const;

  /// The device the data lives on; (DEVICE_CPU, 0) by default.
  virtual Device getCurrentDevice() const;

  /// Lowers the ciphertext to `chainIndex`.
  /// @throws std::invalid_argument for a chain index the backend refuses.
  virtual void setChainIndex(int chainIndex) = 0;
  /// The chain index.
  virtual int getChainIndex() const = 0;

  /// The number of slots.
  virtual int slotCount() const = 0;

  /// Whether the ciphertext holds nothing yet.
  virtual bool isEmpty() const = 0;

  /// Whether the ciphertext carries no encryption; false by default.
  virtual bool isTransparent() const;

  /// Adds a fresh encryption of zero at the chain index and scale of a
  /// transparent ciphertext: it then carries an encryption, and keeps its value.
  /// @throws as the encoder does.
  virtual void encryptZeroIfTransparent();

  /// An estimate of the memory used, in bytes; -1 (no estimate) by default.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// Lowers the chain index by one.
  void reduceChainIndex();

  /// Sets the chain index to that of `other`.
  void setChainIndex(const AbstractCiphertext& other);

  /// The context this ciphertext belongs to.
  const HeContext& getContext() const { return he; }

protected:
  /// The steps of innerSum(rot1, rot2, reverse) without a timing section, for
  /// backends that time the sum under their own name or not at all.
  /// @throws std::invalid_argument if rot1 < 1 or rot2 < 1.
  void innerSumSteps(int rot1, int rot2, bool reverse);

public:
  /// Calls step(k) for the doubling rotations k = rot1, 2 rot1, 4 rot1, ... below
  /// rot2, each negated when `reverse`: the steps of a sum or a product over slots.
  /// @throws std::invalid_argument if rot1 < 1 or rot2 < 1.
  static void forEachDoublingRotation(int rot1, int rot2, bool reverse,
                                      const std::function<void(int)>& step);

protected:

  const HeContext& he;

private:
  void validateComplexSupport() const;
};

} // namespace norvanta
