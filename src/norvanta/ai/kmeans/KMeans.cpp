/*
 * Computes squared distances between encrypted samples and centroids, and sets up, saves and loads
 * the packed centroids this needs. init packs the plain centroids and adjusts the input and output
 * metadata so that samples and centroids line up slot by slot; predictImpl then only subtracts,
 * squares and sums. The centroids come from init or from a load, one of which must precede
 * prediction, saving and the creation of an encoder.
 */
#include "norvanta/ai/kmeans/KMeans.h"
#include "norvanta/ai/kmeans/KMeansIoEncoderImpl.h"
#include "norvanta/ai/kmeans/KMeansPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {

namespace {

// Initialised for its side effect: the registered name lets Saveable create the class when it
// meets that name in a stream.
const bool registeredEncoder = Saveable::registerLoader<KMeansIoEncoderImpl>("KMeansIoEncoderImpl");

const bool registeredModel = Saveable::registerLoader<KMeans>("KMeans");

} // namespace

KMeans::KMeans() = default;

KMeans::KMeans(const HeContext& he) : HeModel(he) {}

KMeans::~KMeans() = default;

void KMeans::init(const PlainModel& plainModel, const HeProfile& prof, const PlainInputs&)
{
  always_assert(getProfile().getLazyMode() == NONE);
  const auto& plain = dynamic_cast<const KMeansPlain&>(plainModel);
  validateTileLayout(prof.getTileLayout());
  always_assert(inputsHeTensorMetadata.size() == 1);
  const TTEncoder encoder(getHeContext(), NONE);
  // Duplicating over the batch dimension repeats the centroids for each sample slot of a tile, so
  // one subtraction serves all samples in it.
  const TTShape shape = prof.getTileLayout().getWithDuplicatedDim(batchDimension);
  std::shared_ptr<TileTensor> packed;
  // Both branches end in a TileTensor pointer, so prediction and saving need no case for the mode.
  if (getIsEncryptedMode()) {
    auto c = std::make_shared<CTileTensor>(getHeContext());
    encoder.encodeEncrypt(*c, shape, plain.getCentroids(), getBaseChainIndex());
    packed = c;
  } else {
    auto p = std::make_shared<PTileTensor>(getHeContext());
    encoder.encode(*p, shape, plain.getCentroids(), getBaseChainIndex());
    packed = p;
  }
  // Metadata and members change only from here on, so an exception while encoding leaves them as
  // they were.
  HeTensorMetadata& in = inputsHeTensorMetadata.at(0);
  // One entry per tile dimension: features come from axis 1 of the plain input [batch, features],
  // centroids from no axis, samples from axis 0.
  in.tensorDimensionMapping = TensorDimensionMapping({1, std::nullopt, 0});
  in.ttShape.getDim(centroidsDimension).setOriginalSize(1);
  in.ttShape.getDim(centroidsDimension).setFullyDuplicated();
  HeTensorMetadata& out = outputsHeTensorMetadata.at(0);
  out.plainShape.setBatchDim(2);
  // A squared distance a centroid and sample: the layout decryption checks data against.
  out.ttShape = prof.getTileLayout();
  // The sum over the features leaves size 1 there. With 4 features and 3 centroids the output is
  // [1, 3, batch].
  out.ttShape.getDim(featuresDimension).setOriginalSize(1);
  out.ttShape.getDim(centroidsDimension).setOriginalSize(plain.getNumCentroids());
  numFeatures = plain.getNumFeatures();
  numCentroids = plain.getNumCentroids();
  centroids = std::move(packed);
}

std::vector<ModelMode> KMeans::getModelModes(const PlainModel&) const
{
  ModelMode m;
  m.name = "DEFAULT";
  // Has to match the number of dimensions that validateTileLayout accepts.
  m.tileDims = 3;
  m.inputsBatchDim = batchDimension;
  m.outputsBatchDim = batchDimension;
  return {m};
}

bool KMeans::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 3)
    throw std::invalid_argument("A 3-dimensional shape is expected, while the received shape has " +
                                std::to_string(shape.getNumDims()) + " dimensions.");
  if (!shape.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
  // A bad layout throws and false is never returned, so init can ignore the result.
  return true;
}

HeModel::CInputs KMeans::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  always_assert(centroids != nullptr);
  // The inputs are shared with the caller, so the in-place steps below work on a copy.
  CTileTensor d = *inputs[0];
  d.subTileTensor(*centroids);
  // Squaring has to precede the sum, or differences of opposite sign would cancel: 3 and -4 give 9
  // + 16 = 25. It also makes the direction of the subtraction irrelevant.
  d.square();
  d.sumOverDim(featuresDimension);
  return {std::make_shared<const CTileTensor>(std::move(d))};
}

std::map<int32_t, int32_t> KMeans::getUsedTiles() const
{
  validateInit();
  return {{centroids->getChainIndex(), centroids->getNumUsedTiles()}};
}

std::shared_ptr<PlainModel> KMeans::getPlainModel() const
{
  return std::make_shared<KMeansPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> KMeans::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<KMeansIoEncoderImpl>(*this);
}

void KMeans::saveImpl(std::ostream& out) const
{
  validateInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeDimInt(out, numCentroids);
  centroids->save(out);
  BinIoUtils::checkStream(out, "KMeans::saveImpl");
}

void KMeans::loadImpl(std::istream& in)
{
  BaseLoad base = loadBase(in);
  const int newNumFeatures = BinIoUtils::readDimInt(in);
  const int newNumCentroids = BinIoUtils::readDimInt(in);
  if (newNumFeatures < 0 || newNumCentroids < 0)
    throw std::runtime_error("KMeans: the saved counts of features " + std::to_string(newNumFeatures) +
                             " and centroids " + std::to_string(newNumCentroids) +
                             " must not be negative");
  // The base type is requested because init may have packed either a CTileTensor or a PTileTensor.
  auto newCentroids = Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in, "TileTensor");
  BinIoUtils::checkStream(in, "KMeans::loadImpl");
  numFeatures = newNumFeatures;
  numCentroids = newNumCentroids;
  centroids = std::move(newCentroids);
  base.keep();
}

} // namespace norvanta
