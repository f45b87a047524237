/*
 * Reduces a decrypted distance tensor of shape [1, centroids, batch] to one centroid index per
 * sample.
 */
#include "norvanta/ai/kmeans/KMeansIoEncoderImpl.h"
#include "norvanta/math/DoubleTensor.h"

namespace norvanta {

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

KMeansIoEncoderImpl::~KMeansIoEncoderImpl() = default;

KMeansIoEncoderImpl::PlainInputs KMeansIoEncoderImpl::postprocess(const PlainInputs& outputs) const
{
  const DoubleTensor& distances = *outputs.at(0);
  const int batch = distances.getDimSize(2);
  // The argmin and the reshape change the tensor in place, so they run on a copy and leave the
  // caller's distances intact.
  auto res = std::make_shared<DoubleTensor>(distances);
  res->argMinOverDim(1);
  res->reshape({1, batch});
  return {res};
}

} // namespace norvanta
