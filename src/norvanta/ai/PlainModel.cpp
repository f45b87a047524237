/*
 * Carries the life cycle shared by plain models: initialise once, then predict or train, with the
 * family's own work reached through virtual steps. Both init paths order the files by extension,
 * keep a copy of the old hyper-parameters, run the common checks and then the family's step,
 * undoing the base's state if that step throws. Later calls depend on the initialised flag and on
 * "trainable", which decides between fit and predict. Inputs are checked against the family's
 * shape metadata and reshaped before the family sees them.
 */
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/ModelIoEncoderImpl.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/base/CallNames.h"

#include <fstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Closes the parenthesis that the messages in initCommon open before the offending field's name.
const std::string TRAINABLE_FALSE = ", while the \"trainable\" flag is set to \"false\" in the PlainModelHyperParams object)";

std::string shapeText(const std::vector<int>& shape) { return PrintUtils::toString(shape, false, true); }

// Keras 3 saves a whole model as one zip archive by default: it is named with the two
// files that are read, before any extension check gives a list instead.
void refuseKerasArchives(const std::vector<std::string>& files)
{
  for (const std::string& file : files)
    if (FileUtils::extractExtension(file) == ".keras")
      throw std::runtime_error(
          file + " is a Keras 3 archive (.keras, a zip file), which is not read; give the "
                 "weights as Keras writes them with model.save_weights(\"model.weights.h5\") "
                 "and the architecture as model.to_json() writes it");
}

} // namespace

const std::set<std::string>& PlainModel::modelFileExtensions()
{
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid.
  static const std::set<std::string> extensions = {FileUtils::ONNX_EXTENSION, FileUtils::JSON_EXTENSION,
                                                   FileUtils::CSV_EXTENSION, FileUtils::H5_EXTENSION};
  return extensions;
}

const std::string PlainModel::UBJ_EXTENSION = ".ubj";

std::string PlainModel::ubjsonRefusal(const std::string& file)
{
  return "The provided file named " + file +
         " is in xgboost's UBJSON format, which is not read: save the model with "
         "save_model(\"x.json\") and give that JSON file";
}

PlainModel::PlainModel() = default;

PlainModel::~PlainModel() = default;

// Runs the family's step after initCommon has already stored the new settings and set the flag.
// The previous settings must therefore be a copy taken before initCommon, not a reference to the
// member. Any exception type is caught and rethrown unchanged, after the base's two fields are put
// back; fields the family set itself are not touched here.
template <typename F>
void PlainModel::initFamily(const PlainModelHyperParams& previous, F familyStep)
{
  try {
    familyStep();
  } catch (...) {
    initialized = false;
    hyperParams = previous;
    throw;
  }
}

void PlainModel::init(const PlainModelHyperParams& hp, const Streams& streams,
                      const std::vector<std::string>& files)
{
  // Streams and names are paired by position, so unequal counts are refused before anything is
  // sorted.
  if (streams.size() != files.size())
    throw std::runtime_error("Plain model initialization: the same number of streams and files is expected, " +
                             std::to_string(streams.size()) + " streams and " + std::to_string(files.size()) +
                             " files were given");
  refuseKerasArchives(files);
  // The caller's vectors keep their order because copies are sorted, but the copied pointers refer
  // to the same stream objects, whose read positions move for the caller too.
  Streams sortedStreams = streams;
  std::vector<std::string> sortedFiles = files;
  FileUtils::sortByExtension(sortedStreams, sortedFiles, modelFileExtensions());
  // Taken before initCommon overwrites the member; later it would save the new settings and the
  // rollback would restore nothing.
  const PlainModelHyperParams previous = hyperParams;
  initCommon(hp);
  initFamily(previous, [&] { doInit(hp, sortedStreams, sortedFiles); });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  // Before the refusals that name a file: a file's content given for its name would be
  // quoted whole.
  for (const std::string& file : files)
    FileUtils::checkPath(file);
  // A refusal names the files and says its cause in words, whichever reader refused.
  FileUtils::withFileNames(files, getClassName() + " model", [&] {
    // Runs inside the wrapper, as do the sorting and the family's step, so their errors pass
    // through withFileNames.
    refuseKerasArchives(files);
    // The sort expects streams as well as names; the files are not open yet, so an empty list is
    // passed and the names alone are ordered.
    Streams noStreams;
    std::vector<std::string> sortedFiles = files;
    FileUtils::sortByExtension(noStreams, sortedFiles, modelFileExtensions());
    const PlainModelHyperParams previous = hyperParams;
    initCommon(hp);
    initFamily(previous, [&] { doInitFromFiles(hp, sortedFiles); });
  });
}

// Gives a family step that takes no sorted files the same rollback as init: if it throws, the
// model can be initialised again.
void PlainModel::initCommonThen(const PlainModelHyperParams& hp,
                                const std::function<void()>& familyStep)
{
  const PlainModelHyperParams previous = hyperParams;
  initCommon(hp);
  initFamily(previous, familyStep);
}

void PlainModel::doInitFromFiles(const PlainModelHyperParams& hp, const std::vector<std::string>& files)
{
  using std::ios_base;
  Streams streams;
  for (const std::string& file : files) {
    const std::string ext = FileUtils::extractExtension(file);
    // Binary mode with exceptions on badbit is the starting point, and an ONNX file passes through
    // the chain below with exactly these settings.
    ios_base::openmode mode = ios_base::binary;
    ios_base::iostate exceptions = ios_base::badbit;
    // With failbit in the mask, a failed or short read of JSON or HDF5 throws at once. CSV is
    // opened as text without it, so a read loop that ends by setting failbit at the end of the
    // file does not throw.
    if (ext == FileUtils::JSON_EXTENSION || ext == FileUtils::H5_EXTENSION)
      exceptions |= ios_base::failbit;
    else if (ext == FileUtils::CSV_EXTENSION)
      mode = ios_base::in;
    else if (ext == UBJ_EXTENSION)
      throw std::runtime_error(ubjsonRefusal(file));
    else if (ext != FileUtils::ONNX_EXTENSION)
      throw std::runtime_error("The provided file named " + file +
                               " has a name with invalid file extension. Extension must either be " +
                               FileUtils::ONNX_EXTENSION + " or " + FileUtils::JSON_EXTENSION + " or " +
                               FileUtils::CSV_EXTENSION + " or " + FileUtils::H5_EXTENSION);
    // Appended in the order of the names, so the stream at each position belongs to the file at
    // that position, as doInit requires.
    streams.push_back(std::make_shared<std::ifstream>(FileUtils::openIfstream(file, mode, exceptions)));
  }
  doInit(hp, streams, files);
}

// Makes every check on the argument before the first assignment, so a refusal leaves the model
// untouched and needs no rollback. In non-fit mode the fit batch size must be unset and the epoch
// and iteration counts must be 1.
void PlainModel::initCommon(const PlainModelHyperParams& hp)
{
  validateNotInit();
  const std::string name = getClassName();
  const FitHyperParams& fit = hp.fitHyperParams;
  const bool trainable = hp.trainable();
  const std::optional<int> batch = fit.fitBatchSize();
  if (batch && !trainable)
    throw std::runtime_error(name + " cannot be set with a fit batch size in non-fit mode (the \"fitBatchSize\" field it set to " +
                             std::to_string(*batch) + TRAINABLE_FALSE);
  const int epochs = fit.numberOfEpochs();
  if (epochs != 1 && !trainable)
    throw std::runtime_error(name + " cannot be set with a number of epochs (other than 1) in non-fit mode (the \"numberOfEpochs\" field it set to " +
                             std::to_string(epochs) + TRAINABLE_FALSE);
  const int iterations = fit.numberOfIterations();
  if (iterations != 1 && !trainable)
    throw std::runtime_error(name + " cannot be set with a number of iterations (other than 1) in non-fit mode (the \"numberOfIterations\" field it set to " +
                             std::to_string(iterations) + TRAINABLE_FALSE);
  // Reached with a count other than 1 only in fit mode, since the check above refuses the rest.
  // For example, a trainable model with 5 iterations and no fit batch size stops here.
  if (iterations != 1 && !batch)
    throw std::runtime_error(name + " cannot be set with a number of iterations (other than 1) if fit batch size is not set (the \"numberOfIterations\" field it set to " +
                             std::to_string(iterations) +
                             ", while the \"fitBatchSize\" is not set in the PlainModelHyperParams object)");
  // The fit settings drive the base's epochs and batches and compile's batch plan, where a
  // batch size of 0 would divide by zero; values stored through the generic setters
  // reach here unchecked.
  fit.validate();
  // From here on the state changes. An error in the family's step after this point is undone by
  // initFamily, not here.
  hyperParams = hp;
  markInit();
}

void PlainModel::markInit()
{
  // Repeats the check of initCommon because this method is public and can be called without it.
  validateNotInit();
  initialized = true;
}

void PlainModel::validateInit() const
{
  if (!initialized)
    throw std::runtime_error(getClassName() +
                             " has not been initialized yet: call its init(hyper_params, "
                             "buffers, files) or init_from_files(hyper_params, files) first");
}

void PlainModel::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error(getClassName() + " has already been initialized");
}

// Returns a reference to the model's own settings, so a caller holding it sees later changes by
// setPredictMode, setVerbose or replaceHyperParams; copy it to keep a snapshot.
const PlainModelHyperParams& PlainModel::getHyperParams() const
{
  validateInit();
  return hyperParams;
}

// Swaps the settings without running initCommon's checks, so the caller must pass settings that
// are already consistent.
void PlainModel::replaceHyperParams(const PlainModelHyperParams& hp)
{
  validateInit();
  hyperParams = hp;
}

namespace {

// Each input is handed to the family in the model's own order, which the families read
// by: labels of shape (n,) where (n, 1) is expected, as scikit-learn passes them, or
// samples of shape (n, features, 1).
PlainModel::Inputs inModelOrder(const PlainModel::Inputs& inputs,
                                const std::vector<PlainShape>& metadata)
{
  // Copies the pointers, not the tensors. An input whose shape already fits is passed on as the
  // same object.
  PlainModel::Inputs res = inputs;
  for (std::size_t i = 0; i < res.size() && i < metadata.size(); ++i) {
    const std::vector<int> shape =
        ModelIoEncoderImpl::shapeInModelOrder(res[i]->getShape(), metadata[i].getShape());
    if (shape == res[i]->getShape())
      continue;
    // The caller's tensor is const and may be shared, so the reshape is done on a copy. Eight
    // labels of shape (8,) become a new tensor of shape (8, 1), and the caller's stays (8,).
    auto copy = std::make_shared<DoubleTensor>(*res[i]);
    copy->reshape(shape);
    res[i] = std::move(copy);
  }
  return res;
}

} // namespace

PlainModel::Inputs PlainModel::validatedInputs(const Inputs& inputs) const
{
  // Checking comes first: the reordering below assumes shapes that have been accepted. The call is
  // virtual, so a family's stricter check applies here too.
  validateInputs(inputs);
  return inModelOrder(inputs, getInputsPlainTensorMetadata());
}

PlainModel::Outputs PlainModel::predict(const Inputs& inputs) const
{
  // A model in fit mode takes the labels too: its count of inputs would invite them,
  // and an untrained model would answer.
  validatePredictMode();
  // Counted before validateInputs so that the common slip gets its own explanation: a 100-row
  // array passed without a list arrives as 100 inputs where one was expected.
  const std::size_t arrays = getInputsPlainTensorMetadata().size();
  if (inputs.size() != arrays)
    throw std::runtime_error(
        callName(getClassName() + "::predict") + " takes " +
        (arrays == 1
             ? std::string("one array, the samples")
             : std::to_string(arrays) + " arrays, the samples of each of the model's inputs") +
        ": " + std::to_string(inputs.size()) + " given; pass " +
        (arrays == 1 ? std::string("[x]") : std::string("a list with one array per model input")) +
        " (an array passed alone counts each of its rows as an input)");
  return predictImpl(validatedInputs(inputs));
}

void PlainModel::fit(const Inputs& inputs)
{
  validateFitMode();
  // Checked and reshaped once, then reused, so 3 epochs call fitImpl three times on the same
  // tensors. The number of iterations is not applied in this loop.
  const Inputs shaped = validatedInputs(inputs);
  for (int epoch = 0; epoch < hyperParams.fitHyperParams.numberOfEpochs(); ++epoch)
    fitImpl(shaped);
}

bool PlainModel::isFitMode() const
{
  // Checked first, so the fit and predict checks built on this method report an uninitialised
  // model as such and not as being in the wrong mode.
  validateInit();
  return hyperParams.trainable();
}

void PlainModel::validateFitMode() const
{
  if (!isFitMode())
    throw std::runtime_error(getClassName() +
                             " cannot perform fit-related operations as it is in predict mode. To create a model in fit mode, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void PlainModel::validatePredictMode() const
{
  if (isFitMode())
    throw std::runtime_error(getClassName() +
                             " cannot perform predict-related operations as it is in fit mode. To create a model in predict mode, set the \"trainable\" flag to \"false\" in the PlainModelHyperParams object.");
}

void PlainModel::setPredictMode()
{
  validateInit();
  // Changes the flag alone. A model trained with 5 epochs keeps that count in predict mode, a pair
  // that initCommon would refuse, because those checks run at initialisation and not here.
  hyperParams.setBool("trainable", false);
}

bool PlainModel::isVerbose() const
{
  validateInit();
  return hyperParams.verbose();
}

void PlainModel::setVerbose(bool verbose)
{
  validateInit();
  hyperParams.setBool("verbose", verbose);
}

void PlainModel::validateInputs(const Inputs& inputs) const
{
  validateInit();
  const std::vector<PlainShape> metadata = getInputsPlainTensorMetadata();
  // The count has to be settled before the loop, which indexes the metadata by the position of the
  // input.
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()), static_cast<int>(metadata.size()));
  // The first input's batch dimension is used for all inputs; a model with no inputs fails here
  // with std::out_of_range.
  const std::optional<int> batchDim = metadata.at(0).getBatchDim();
  for (size_t i = 0; i < inputs.size(); ++i)
    ModelIoEncoderImpl::validateGivenInputShape(inputs[i]->getShape(), metadata[i].getShape(), batchDim);
}

int PlainModel::getNumTransformerAttentionHeads() const
{
  // The base has no attention heads to report, so a family that supports the split layout must
  // override this.
  throw std::runtime_error("The developer flag transformerUseSplitDims applies to neural "
                           "networks only, not to " + getClassName());
}

std::optional<int> PlainModel::getInputsBatchDim() const
{
  validateInit();
  const std::vector<PlainShape> metadata = getInputsPlainTensorMetadata();
  // Starts at 1 because every shape is compared with the first. With no inputs the loop is skipped
  // and the at(0) below throws.
  for (size_t i = 1; i < metadata.size(); ++i)
    always_assert(metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim());
  return metadata.at(0).getBatchDim();
}

// Requires the batch size in the shapes and the fixed-size setting to agree. With batch dimension
// 0, the shape (-1, 10) passes only when no fixed size is set, and (32, 10) only when one is.
void PlainModel::validateBatchDim() const
{
  validateInit();
  const std::string name = getClassName();
  const std::optional<int> b = getInputsBatchDim();
  const bool fixed = hyperParams.modelSpecifiedFixedBatchSize();
  // Without a batch dimension, both settings that presume one are refused before the shapes are
  // examined.
  if (!b) {
    if (fixed)
      throw std::runtime_error(name + " cannot be set with a fixed batch size, no batch dimension exists for the model");
    if (hyperParams.fitHyperParams.fitBatchSize())
      throw std::runtime_error(name + " cannot be set with a fit batch size, no batch dimension exists for the model");
  }
  for (const PlainShape& shape : getInputsPlainTensorMetadata()) {
    shape.validate();
    // The base's getInputsBatchDim already asserts agreement, but it is virtual, so this
    // comparison also covers a family that overrides it.
    if (shape.getBatchDim() != b)
      throw std::runtime_error(name + " plainShape batch dimension is inconsistent");
    // Skips the size checks, which would otherwise dereference an absent dimension.
    if (!b)
      continue;
    const int n = shape.getDimSize(*b);
    if (fixed && n == -1)
      throw std::runtime_error(name + " defines input shape of " + shapeText(shape.getShape()) +
                               " with dimension of size -1 marking a dynamic batch dimension, cannot set model-specified fixed batch size");
    if (!fixed && n != -1)
      throw std::runtime_error(name + " defines a dynamic batch dimension " + std::to_string(*b) +
                               " but the input shape " + shapeText(shape.getShape()) +
                               " specifies a specific size for this dimension. Should be -1");
  }
}

std::optional<int> PlainModel::getRequirementForFixedBatchSize() const
{
  // Once this passes with a fixed size set, the batch dimension exists and its size is not -1, so
  // the value returned below is a real size: 32 for an input of shape (32, 10).
  validateBatchDim();
  if (!hyperParams.modelSpecifiedFixedBatchSize())
    return std::nullopt;
  const std::optional<int> batchDim = getInputsBatchDim();
  always_assert(batchDim.has_value());
  // Reading the first input is enough for the presence of the dimension, as its position is common
  // to the inputs; the other inputs' sizes along it are not compared with this one.
  return getInputsPlainTensorMetadata().at(0).getDimSize(*batchDim);
}

void PlainModel::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Plain Model", title);
  out << "\tinitialized=" << PrintUtils::boolToString(initialized) << std::endl;
  const bool fitMode = isFitMode(); // fails on a model not initialised, after its first line
  out << "\tfitMode=" << PrintUtils::boolToString(fitMode) << std::endl;
  out << "\tverbose=" << PrintUtils::boolToString(isVerbose()) << std::endl;
}

void PlainModel::compareWeights(const PlainModel&, bool, double) const
{
  // A family that can compare weights overrides this; the base ignores its arguments and throws.
  throw std::runtime_error(
      withPythonName("PlainModel::compareWeights - not implemented", "PlainModel::compareWeights"));
}

// The default for families that only predict. Since fit checks the mode and the inputs first, this
// error appears only for a model in fit mode with acceptable inputs.
void PlainModel::fitImpl(const Inputs&)
{
  throw std::runtime_error("Fit is not supported for " + getClassName() + " model");
}

} // namespace norvanta
