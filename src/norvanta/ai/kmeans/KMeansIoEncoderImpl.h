#pragma once

#include "norvanta/ai/ModelIoEncoderImpl.h"

#include <string>

namespace norvanta {

/// The client side of k-means: after decryption it replaces the distances of each
/// sample by the index of the nearest centroid, the lowest index among equal distances,
/// as the plain model's prediction [1, batch].
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  explicit KMeansIoEncoderImpl(const HeModel& model);
  explicit KMeansIoEncoderImpl(const HeContext& he);
  ~KMeansIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }
  /// @throws std::out_of_range for no outputs.
  PlainInputs postprocess(const PlainInputs& outputs) const override;
};

} // namespace norvanta
