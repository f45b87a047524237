#pragma once

#include "norvanta/ai/HeModel.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvanta {

class TileTensor;
class TTShape;

/// k-means on encrypted samples. Under encryption it computes only the squared
/// Euclidean distance of every sample to every centroid, as [1, numCentroids, batch]:
/// it never compares ciphertexts. The client's encoder (KMeansIoEncoderImpl) picks the
/// nearest centroid after decryption, so the key holder sees the distances to all
/// centroids, not only the winning index.
///
/// The tile layout has three incomplete dimensions: features (0), centroids (1) and the
/// samples of the batch (2). The centroids are packed [numFeatures, numCentroids, 1]
/// duplicated over the batch, the samples [numFeatures, 1, batch] duplicated over the
/// centroids. k-means is never trained.
class KMeans : public HeModel
{
public:
  static constexpr int featuresDimension = 0;
  static constexpr int batchDimension = 2;

  /// A model without an HE context; it can only be encoded from model files with run
  /// requirements, which create one.
  KMeans();
  explicit KMeans(const HeContext& he);
  ~KMeans() override;

  /// @throws assert_error "getProfile().getLazyMode() == NONE",
  ///         "inputsHeTensorMetadata.size() == 1"; std::bad_cast for a plain model of
  ///         another family; std::invalid_argument from validateTileLayout.
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// @throws std::invalid_argument "A 3-dimensional shape is expected, while the
  ///         received shape has <n> dimensions."; "Tile layout is expected to be
  ///         incomplete".
  bool validateTileLayout(const TTShape& shape) const;
  /// @throws assert_error "inputs.size() == 1"; the tile tensors' errors.
  CInputs predictImpl(const CInputs& inputs) const override;
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// A new, empty KMeansPlain: the centroids are not returned.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::string getClassNameImpl() const override { return "KMeans"; }

  int getNumFeatures() const { return numFeatures; }
  int getNumCentroids() const { return numCentroids; }
  int getCentroidsDimension() const { return centroidsDimension; }
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads every field before it changes any; a refused form leaves the model
  /// uninitialised and as it was.
  /// @throws std::runtime_error "Expected input to contain an object of type
  ///         TileTensor. Instead found <class>"; for negative counts or a short read.
  void loadImpl(std::istream& in) override;

private:
  std::shared_ptr<TileTensor> centroids;
  int centroidsDimension = 1;
  int numFeatures = 0;
  int numCentroids = 0;
};

} // namespace norvanta
