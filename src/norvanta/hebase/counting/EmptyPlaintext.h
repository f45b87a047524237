#pragma once

#include "norvanta/hebase/counting/TrackingPlaintext.h"

namespace norvanta {

class EmptyContext;

/// The plaintext of the dry-run context: a chain index and a device.
class EmptyPlaintext : public TrackingPlaintext
{
public:
  /// A plaintext of `he` at chain index -1.
  explicit EmptyPlaintext(const EmptyContext& he);
  EmptyPlaintext(const EmptyPlaintext& src) = default;
  ~EmptyPlaintext() override;

  /// A copy; counts nothing.
  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Does nothing.
  void add(const AbstractPlaintext& other) override {}

  /// Sets the chain index, then raises the context's abort flag at or below the
  /// abort chain index.
  /// @throws std::invalid_argument as TrackingPlaintext::setChainIndex does.
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;

  /// Ignored.
  void setScale(double scale) override {}
  /// Always 1.0.
  double getScale() const override { return 1.0; }

  /// Does nothing.
  void rotate(int offset) override {}

  /// The measured size of a plaintext at this chain index on the imitated context
  /// (the dry run's chain-index offset applied); where the measures hold none, half
  /// of HeContext::getCiphertextFloorBytes (one polynomial). 0 before it is encoded.
  int64_t getEstimatedMemoryUsageBytes() const override;

private:
  const EmptyContext& emptyContext;
};

} // namespace norvanta
