/*
 * Holds k-means centroids in plain form and finds the nearest one for each sample. The centroids
 * come from a CSV file, from random values or from a matrix passed to setCentroids, and each route
 * stores them as [features, centroids, 1], the layout that KMeans::init encodes. doInit picks
 * between file and random values by whether a stream was given, and refuses settings that belong
 * to the other route. Prediction then calls findClosest for each row of the input.
 */
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/ai/ModelFileKind.h"
#include "norvanta/ai/PlainModelRegistry.h"
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/CsvMatrix.h"
#include "norvanta/base/RandUtils.h"
#include "norvanta/math/RandomTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"

#include <iostream>
#include <stdexcept>

namespace norvanta {

namespace {

// The lambda lets the registration run as the initialiser of a constant. The factory makes a new
// model on each call.
const bool registeredKMeansPlain = [] {
  PlainModelRegistry::setFactory(PlainModelFamily::KMEANS, [] { return std::make_shared<KMeansPlain>(); });
  return true;
}();

} // namespace

KMeansPlain::KMeansPlain() = default;

KMeansPlain::~KMeansPlain() = default;

void KMeansPlain::doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                         const std::vector<std::string>& files)
{
  // A user reaches each of these with the hyper-parameters of another model, or of none:
  // a refusal names the setting as the running program names it.
  const std::string call = callName("KMeansPlain::init");
  if (hyperParams.trainable())
    throw std::invalid_argument(call + ": a k-means model is not trainable here; set " +
                                callName("trainable") + " to false");
  if (streams.empty()) {
    // Also catches -1, the value that the file route below treats as not set.
    const auto needs = [&](const char* key, int value) {
      if (value < 1)
        throw std::invalid_argument(call + " without a file makes random centroids and needs " +
                                    callName(key) + " of 1 or more, and it is " +
                                    std::to_string(value));
    };
    needs("numberOfFeatures", hyperParams.numberOfFeatures());
    needs("numCenters", hyperParams.numCenters());
    // The two counts alone are not enough: random centroids must be requested explicitly, so a
    // forgotten file ends in an error and not in a random model.
    if (!hyperParams.initRandomWeights())
      throw std::invalid_argument(call + " without a file makes random centroids, and " +
                                  callName("initRandomWeights") +
                                  " is false: set it, or give the centroids' CSV file");
    numFeatures = hyperParams.numberOfFeatures();
    numCentroids = hyperParams.numCenters();
    const double sparseRate = hyperParams.sparseRate();
    const double max = hyperParams.maxRandValue();
    const double min = hyperParams.minRandValue();
    // Sizes the tensor from numFeatures and numCentroids, so both have to be set before the call.
    initRandomWeights(min, max, sparseRate);
    return;
  }
  if (streams.size() > 1)
    throw std::runtime_error("KMeans initialization takes no more than one file/stream, " +
                             std::to_string(streams.size()) + " were given");
  // The format is judged by the name, not the content, so a stream needs its name in files; at
  // throws std::out_of_range if that list is empty.
  const std::string ext = FileUtils::extractExtension(files.at(0));
  if (ext != ".csv") {
    throw std::runtime_error(
        "KMeans initialization: expecting CSV file/stream, " + ext +
        " given: KMeansPlain reads the centroids of a k-means model from a CSV file, one "
        "centroid a row (scikit-learn's cluster_centers_, written by np.savetxt(path, centers, "
        "delimiter=\",\"))" + ModelFileKind::ofFile(files.at(0)).clause());
  }
  // The file gives both counts; a count or random weights asked for besides would be
  // dropped without a word.
  for (const auto& [key, value] : {std::make_pair("numberOfFeatures", hyperParams.numberOfFeatures()),
                                   std::make_pair("numCenters", hyperParams.numCenters())})
    if (value != -1)
      throw std::invalid_argument(call + " reads the counts from the centroids' file, and " +
                                  callName(key) + " is " + std::to_string(value) +
                                  ": leave it at -1 (not set)");
  if (hyperParams.initRandomWeights())
    throw std::invalid_argument(call + " reads the centroids from the file, and " +
                                callName("initRandomWeights") + " is true: leave it false");
  takeMatrix(readMatrixFromCsvStream(*streams[0], false));
}

void KMeansPlain::setCentroids(const DoubleTensor& c)
{
  if (c.order() != 2)
    throw std::invalid_argument(callName("KMeansPlain::setCentroids") +
                                " takes a matrix of shape [centers, features], one centroid a "
                                "row, and a tensor of shape " +
                                PrintUtils::toString(c.getShape(), false, false) + " was given");
  // Comes after the shape check, so a refused tensor leaves the model as it was.
  initCommon(PlainModelHyperParams());
  takeMatrix(c);
}

// Turns one centroid per row into the stored layout, on a copy of the argument: a matrix of 3
// centroids with 4 features goes from [3, 4] to [4, 3] and then [4, 3, 1]. Both counts are read
// from the result, so they cannot disagree with the tensor.
void KMeansPlain::takeMatrix(const DoubleTensor& c)
{
  DoubleTensor t = c;
  t.transpose(0, 1);
  t.addDim(2);
  numFeatures = t.getDimSize(0);
  numCentroids = t.getDimSize(1);
  centroids = std::move(t);
}

void KMeansPlain::initRandomWeights(double min, double max, double sparseRate)
{
  DoubleTensor t({numFeatures, numCentroids, 1});
  t.init({numFeatures, numCentroids, 1}, 0.0);
  RandUtils rand;
  initRandom(rand, t, min, max, sparseRate);
  centroids = std::move(t);
}

// Scans all centroids for row i of x and returns the index of the nearest with its squared
// distance, or -1 and 0.0 if there are no centroids. The caller must make sure that x has
// numFeatures columns.
std::pair<int32_t, double> KMeansPlain::findClosest(const DoubleTensor& x, int i) const
{
  if (numCentroids < 1)
    return {-1, 0.0};
  int32_t best = -1;
  double bestDist = 0.0;
  for (int c = 0; c < numCentroids; ++c) {
    double d = 0;
    for (int f = 0; f < numFeatures; ++f) {
      const double diff = centroids.at(f, c, 0) - x.at(i, f);
      // No square root is taken, as it would not change which centroid is nearest. Differences of
      // 1 and 2 give 5.
      d += diff * diff;
    }
    // The first centroid is taken whatever its distance. The strict comparison keeps the lowest
    // index on a tie, the same rule as in the client's encoder, so both paths agree on equal
    // distances.
    if (best < 0 || d < bestDist) {
      best = c;
      bestDist = d;
    }
  }
  return {best, bestDist};
}

KMeansPlain::Outputs KMeansPlain::predictImpl(const Inputs& inputs) const
{
  validateInit();
  const DoubleTensor& x = *inputs.at(0);
  if (x.order() != 2)
    throw std::invalid_argument(
        "KMeansPlain expects a two dimension input tensor. Received tensor with shape " + x.getShapeAsString());
  // findClosest reads numFeatures columns of each row, so the width has to match before the loop
  // starts.
  if (x.getDimSize(1) != numFeatures)
    throw std::invalid_argument("KMeansPlain expects inputs of shape [batch," + std::to_string(numFeatures) +
                                "]Received tensor with shape " + x.getShapeAsString());
  const int batch = x.getDimSize(0);
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, batch});
  // The index is stored as a double, which represents each int32_t value exactly.
  for (int i = 0; i < batch; ++i)
    res->at(0, i) = findClosest(x, i).first;
  return {res};
}

std::vector<PlainShape> KMeansPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(!isFitMode());
  // The batch is axis 0 and its size stays open as -1. The features on axis 1 are what
  // KMeans::init maps to the first tile dimension.
  return {PlainShape({-1, numFeatures}, 0)};
}

std::shared_ptr<HeModel> KMeansPlain::getEmptyHeModel(const HeContext& he) const
{
  // The new model has a context but no centroids yet; KMeans::init fills it from a KMeansPlain.
  return std::make_shared<KMeans>(he);
}

void KMeansPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "KMeansPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << std::endl;
  out << numCentroids << " centroids with " << numFeatures << " features:" << std::endl;
  // Prints the whole centroid tensor at any verbosity other than VERBOSITY_NONE, so the output
  // grows with both counts.
  out << centroids << std::endl << std::endl;
  out << "Expecting input of shape [batch," << numFeatures << "]" << std::endl;
  out << "Returning output of shape [1,batch], where the i'th element is the index of the closest centroid "
         "of the i'th sample"
      << std::endl;
}

} // namespace norvanta
