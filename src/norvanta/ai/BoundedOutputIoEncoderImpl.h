#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"

namespace norvanta {

/// The encoder of a model whose single output is bounded by its activation: it keeps
/// the bound in its saved form, so that a client holding only the saved encoder is
/// warned at decryption as the model's own encoder warns.
class BoundedOutputIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// The longest text of a bound that load accepts, in bytes.
  static constexpr int64_t MAX_TEXT_LENGTH = 4096;

  /// An empty encoder, to be loaded.
  explicit BoundedOutputIoEncoderImpl(const HeContext& he);
  BoundedOutputIoEncoderImpl(const HeModel& model, OutputBound bound);
  ~BoundedOutputIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "BoundedOutputIoEncoderImpl"; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// @throws std::runtime_error naming the bound when its ends are not finite and
  ///         ordered, or a text is longer than MAX_TEXT_LENGTH; as the base's load
  ///         otherwise. A refused load leaves the encoder as it was.
  void loadImpl(std::istream& in) override;
};

} // namespace norvanta
