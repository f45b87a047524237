#pragma once

#include "norvanta/ai/PlainModel.h"
#include "norvanta/math/DoubleTensor.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

/// k-means in plain form: fixed centroids and a nearest-centroid prediction. The
/// centroids come from a CSV file (one centroid per line, no header), from a matrix
/// (setCentroids) or from random values; they are held transposed, as
/// [numFeatures, numCentroids, 1]. k-means has no fit mode.
class KMeansPlain : public PlainModel
{
public:
  KMeansPlain();
  ~KMeansPlain() override;

  /// Initialises from a matrix whose row i is centroid i, with default
  /// hyper-parameters.
  /// @throws std::invalid_argument naming the shape of a tensor that is not a matrix;
  ///         std::runtime_error "KMeansPlain has already been initialized" (both before
  ///         any change).
  void setCentroids(const DoubleTensor& c);

  /// New random centroids of the current counts: uniform in [min, max], each zero with
  /// probability sparseRate; not reproducible.
  void initRandomWeights(double min, double max, double sparseRate);

  /// (index of the nearest centroid, its squared distance) for row i of x; the lowest
  /// index wins among equal distances; (-1, 0) without centroids.
  std::pair<int32_t, double> findClosest(const DoubleTensor& x, int i) const;

  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "KMeansPlain"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  const DoubleTensor& getCentroids() const { return centroids; }
  int getNumCentroids() const { return numCentroids; }
  int getNumFeatures() const { return numFeatures; }

protected:
  /// @throws std::invalid_argument naming the setting for a trainable model, for random
  ///         initialisation without counts of 1 or more or without "initRandomWeights",
  ///         and for a CSV with counts or "initRandomWeights" set; std::runtime_error "KMeans initialization takes no more than one
  ///         file/stream, <n> were given", "KMeans initialization: expecting CSV
  ///         file/stream, <ext> given" (the extension compared case-sensitively); the CSV
  ///         reader's errors.
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// @throws std::invalid_argument for an input that is not [batch, numFeatures].
  Outputs predictImpl(const Inputs& inputs) const override;

private:
  // Takes a [centroids, features] matrix as the model's centroids.
  void takeMatrix(const DoubleTensor& c);

  DoubleTensor centroids;
  int numCentroids = -1;
  int numFeatures = -1;
};

} // namespace norvanta
