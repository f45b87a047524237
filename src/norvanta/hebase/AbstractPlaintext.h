#pragma once

#include "norvanta/base/Device.h"
#include "norvanta/base/Printable.h"

#include <cstdint>
#include <iostream>
#include <memory>

namespace norvanta {

class HeContext;

/// The backend interface of one encoded plaintext. Only the plaintext tile, the
/// backend encoder and the backend ciphertext touch it. The context that created it
/// must outlive it.
class AbstractPlaintext : public Printable
{
public:
  /// A plaintext of context `he`.
  explicit AbstractPlaintext(const HeContext& he) : he(he) {}
  AbstractPlaintext(const AbstractPlaintext& src) = default;
  AbstractPlaintext& operator=(const AbstractPlaintext&) = delete;
  ~AbstractPlaintext() override;

  /// Prints nothing at VERBOSITY_NONE; otherwise one summary line (chain index,
  /// scale, device and bit usage as the context's traits allow, and the largest
  /// absolute value), and above VERBOSITY_LOW the decoded values.
  /// @throws as the encoder's decoding does.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy.
  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;

  /// Writes the backend's saved form; returns the bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads the backend's saved form; returns the bytes read.
  /// @throws std::runtime_error if the stream is corrupt or short.
  virtual std::streamoff load(std::istream& in) = 0;

  /// Adds `other` slot-wise into this plaintext.
  /// @throws std::runtime_error "not implemented" unless the backend provides it.
  virtual void add(const AbstractPlaintext& other);

  /// Moves the data to a device; does nothing by default.
  virtual void toDevice(DeviceType type, int deviceId);

  /// The device the data lives on; (DEVICE_CPU, 0) by default.
  virtual Device getCurrentDevice() const;

  /// Sets the chain index.
  virtual void setChainIndex(int chainIndex) = 0;

  /// The chain index.
  virtual int getChainIndex() const = 0;

  /// Sets the scale.
  virtual void setScale(double scale) = 0;

  /// The scale.
  virtual double getScale() const = 0;

  /// The number of slots.
  virtual int slotCount() const = 0;

  /// Whether every slot is zero.
  /// @throws std::runtime_error "not implemented" unless the backend provides it.
  virtual bool isAllZeroes() const;

  /// Whether the plaintext holds nothing yet (never encoded nor loaded); false
  /// unless the backend tells.
  virtual bool isEmpty() const;

  /// An estimate of the memory used, in bytes; -1 (no estimate) by default.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// Multiplies slot-wise by `other`.
  /// @throws std::runtime_error "not implemented yet." unless the backend provides it.
  virtual void multiplyPlain(const AbstractPlaintext& other);

  /// Rotates the slots left by `offset`.
  /// @throws std::runtime_error "not implemented yet." unless the backend provides it.
  virtual void rotate(int offset);

  /// Lowers the chain index by one.
  /// @throws as the backend's setChainIndex does.
  void reduceChainIndex();

  /// Sets the chain index to that of `other`; scale and values stay.
  /// @throws as the backend's setChainIndex does.
  void setChainIndex(const AbstractPlaintext& other);

  /// Writes into `dest` the same slot values encoded at `chainIndex` with a fresh
  /// encoder's default scale; real values only on contexts without complex numbers.
  /// @throws as the encoder's decoding and encoding do.
  void reencode(AbstractPlaintext& dest, int chainIndex) const;

  /// The context this plaintext belongs to.
  const HeContext& getContext() const { return he; }

protected:
  const HeContext& he;
};

} // namespace norvanta
