#pragma once

#include "norvanta/ai/ModelValueBounds.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/base/Printable.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;
class HeConfigRequirement;
class HeContext;
class HeModel;
class PlainShape;

/// The abstract base of every model in plain (unencrypted) form. A model is
/// initialised once, from hyper-parameters and model files or streams that are handed
/// to the family ordered by extension (".csv", ".h5", ".json", ".onnx"); it predicts,
/// and for the families that support it trains, on plain tensors; and it is the source
/// from which an HE model of the same family is built.
///
/// Initialisation checks before it changes: a refused second initialisation keeps the
/// model's hyper-parameters, and a first one that fails (inconsistent training
/// settings, or the family's own step) leaves the model uninitialised with the
/// hyper-parameters it had, so it can be initialised again. Messages begin with the
/// family's class name.
class PlainModel : public Printable
{
public:
  using Inputs = std::vector<std::shared_ptr<const DoubleTensor>>;
  using Outputs = std::vector<std::shared_ptr<DoubleTensor>>;
  using Streams = std::vector<std::shared_ptr<std::istream>>;

  /// The extensions by which a model's files are ordered.
  static const std::set<std::string>& modelFileExtensions();
  /// The extension of xgboost's binary JSON (UBJSON), which no model reads.
  static const std::string UBJ_EXTENSION; // ".ubj"
  /// The refusal of a file in xgboost's UBJSON, saying how to save the model as JSON.
  static std::string ubjsonRefusal(const std::string& file);

  PlainModel();
  ~PlainModel() override;
  PlainModel(const PlainModel&) = delete;
  PlainModel& operator=(const PlainModel&) = delete;

  /// Initialises from streams, each paired with the file name at the same position
  /// (whose extension tells its format). The streams must be rewindable.
  /// @throws std::runtime_error "Plain model initialization: the same number of streams
  ///         and files is expected, <n> streams and <m> files were given"; "<file> is
  ///         a Keras 3 archive (.keras, a zip file), which is not read; ..." naming the
  ///         two files to write instead;
  ///         std::invalid_argument for an extension outside modelFileExtensions() among
  ///         two or more files; the errors of initCommon and of the family.
  void init(const PlainModelHyperParams& hyperParams, const Streams& streams,
            const std::vector<std::string>& files);

  /// Initialises from named files, opened by extension unless the family reads them
  /// itself.
  /// @throws as init.
  void initFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files);

  /// Stores the hyper-parameters, checks their training settings and marks the model
  /// initialised; refused, it leaves the model as it was.
  /// @throws std::runtime_error "<class> has already been initialized", or naming the
  ///         inconsistent training setting; std::invalid_argument as
  ///         FitHyperParams::validate for a training setting out of its range.
  void initCommon(const PlainModelHyperParams& hyperParams);
  /// @throws as validateNotInit.
  void markInit();

  bool isInitialized() const { return initialized; }
  /// @throws std::runtime_error "<class> has not been initialized yet".
  void validateInit() const;
  /// @throws std::runtime_error "<class> has already been initialized".
  void validateNotInit() const;

  /// @throws as validateInit.
  const PlainModelHyperParams& getHyperParams() const;

  /// Checks predict mode and the inputs (validateInputs), then predicts.
  /// @throws std::runtime_error as validatePredictMode in fit mode (setPredictMode turns
  ///         a trained model to predict mode); "<class>::predict takes one array, the
  ///         samples: <n> given; pass [x] ..." for another count (<class>.predict to a
  ///         Python user); as validateInputs.
  Outputs predict(const Inputs& inputs) const;
  /// Checks fit mode and the inputs, then trains one epoch per "numberOfEpochs".
  void fit(const Inputs& inputs);

  /// The current "trainable".
  bool isFitMode() const;
  /// @throws std::runtime_error "<class> cannot perform fit-related operations at it is
  ///         in predict mode. ..." in predict mode.
  void validateFitMode() const;
  /// @throws std::runtime_error "<class> cannot perform predict-related operations at it
  ///         is in fit mode. ..." in fit mode.
  void validatePredictMode() const;
  /// Turns a trainable model into a predict-mode model.
  void setPredictMode();
  bool isVerbose() const;
  void setVerbose(bool verbose);

  /// Checks the batch dimensions of the inputs against "modelSpecifiedFixedBatchSize"
  /// and "fitBatchSize".
  /// @throws std::runtime_error naming the class and the inconsistency.
  void validateBatchDim() const;
  /// The size of the first input along the batch dimension when
  /// "modelSpecifiedFixedBatchSize" is true; none otherwise.
  /// @throws as validateBatchDim.
  std::optional<int> getRequirementForFixedBatchSize() const;

  /// At VERBOSITY_NONE nothing; otherwise "Plain Model" with the title, then the lines
  /// initialized=, fitMode= and verbose=. On a model not initialised the first line is
  /// written and then validateInit throws.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Checks the number and shapes of the inputs against getInputsPlainTensorMetadata().
  virtual void validateInputs(const Inputs& inputs) const;
  /// The inputs checked by validateInputs and brought to the model's shapes: trailing
  /// dimensions of size 1 that the check lets a caller add or leave out are dropped or
  /// added, so the family reads each input in the order of its expected shape.
  /// @throws as validateInputs.
  Inputs validatedInputs(const Inputs& inputs) const;

  /// Compile calls it with the profile it found: a family whose plain model recorded a
  /// sample batch warns of what the encrypted model cannot compute for it. Does nothing
  /// by default.
  virtual void warnOfRecordedValuesAtCompile() const {}
  /// Compile calls it, on a model given as modifiable, with the backend and the
  /// requirement of the profile it found, before it warns: a family that states a bound
  /// on its encrypted results states it from then on for the noise of that context
  /// (HeContext::getOperationNoise), so that the bound follows the bits the context
  /// keeps. Does nothing by default.
  virtual void stateBoundsAt(const HeContext& backend, const HeConfigRequirement& req) {}
  /// Compile calls it with the backend and the requirement of the profile it found: a
  /// family whose encrypted results need more precision than that context keeps says
  /// so in a PRECISION warning, with the bound that holds there. Does nothing by
  /// default.
  virtual void warnOfContextAtCompile(const HeContext& backend, const HeConfigRequirement& req) const {}
  /// encode and encodeEncrypt call it with the model they encode: a family whose
  /// encrypted results may stray from its maker's in a way no compile of this model said
  /// warns of it here, for a server that encodes a profile compiled elsewhere. Does
  /// nothing by default.
  virtual void warnAtEncode() const {}
  /// Compile calls it before its search: a family whose plain model recorded a sample
  /// batch may change what its encrypted model computes for those samples, keeping a
  /// change only where searchFinds (a search of the model as it then is) finds a
  /// profile; a tree ensemble chooses a finer grid of bins. Does nothing by default.
  virtual void adaptToRecordedValues(const std::function<bool()>& searchFinds) {}
  /// What the model states of the values its encrypted run holds (see ModelValueBounds),
  /// for inputs within the range recorded on it, each element's ends moved out by
  /// `growth` times the largest magnitude recorded of its input; none by default. A tree
  /// ensemble bounds its margins whatever its inputs, a network or a logistic regression
  /// carries the range of the inputs recorded (recordValueRanges) through its layers
  /// with its weights. Compile takes the integer bits that hold them: a context's values
  /// past its integer bits come back wrong. Nothing in predict mode's place in fit mode.
  /// @throws std::invalid_argument for a growth that is negative or not finite.
  virtual std::optional<ModelValueBounds> getValueBounds(double growth) const
  {
    return std::nullopt;
  }
  /// Settings of the model that make its encrypted computation shallower, each in words
  /// naming the setting, for a compile refused for depth to offer; none by default.
  virtual std::vector<std::string> getShallowerSettings() const { return {}; }
  /// Settings of the model that shrink the memory of its encrypted computation, for a
  /// compile refused for memory at a batch it cannot make smaller to offer: for each,
  /// calls `search` with the setting in words while the model holds it, and leaves the
  /// model as it came. A setting the model refuses is skipped. None by default.
  /// @throws whatever `search` throws, the model then as it came.
  virtual void trySmallerSettings(const std::function<void(const std::string&)>& search) {}
  /// One shape per input: of predict's inputs in predict mode, of fit's in fit mode.
  virtual std::vector<PlainShape> getInputsPlainTensorMetadata() const = 0;
  /// The batch dimension common to every input.
  /// @throws assert_error when the inputs disagree; std::out_of_range without inputs.
  virtual std::optional<int> getInputsBatchDim() const;
  /// An empty, not initialised HE model of the family.
  virtual std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const = 0;
  /// The family's class name, which starts every message of the model.
  virtual std::string getClassName() const = 0;
  /// @throws std::runtime_error "PlainModel::compareWeights - not implemented" here.
  virtual void compareWeights(const PlainModel& other, bool verbose, double eps) const;
  /// The number of attention heads of a transformer, for the split tile layout.
  /// @throws std::runtime_error "The developer flag transformerUseSplitDims applies to
  ///         neural networks only, not to <class name>" here.
  virtual int getNumTransformerAttentionHeads() const;

  /// Finds the one family that accepts the hyper-parameters and files (or streams) by
  /// trying every registered family in order (see PlainModelRegistry).
  /// @throws std::runtime_error listing every family's reason when none accepts, or
  ///         "Conflict: ..." naming the families when more than one does.
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams,
                                            const std::vector<std::string>& files);
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams, const Streams& streams,
                                            const std::vector<std::string>& files);
  static std::shared_ptr<PlainModel> create(const PlainModelHyperParams& hyperParams);
  static std::shared_ptr<PlainModel> createHelper(const PlainModelHyperParams& hyperParams,
                                                  const std::vector<std::string>& files,
                                                  const Streams& streams);
  /// Fresh prototypes of every registered family, in registry order.
  static std::vector<std::shared_ptr<PlainModel>> getAllModelTypes();
  /// "\n*** <class> ***\n<reason>" for each position in order.
  /// @throws assert_error "models.size() == errorMessages.size()".
  static std::string getModelMismatchReasons(const std::vector<std::shared_ptr<PlainModel>>& models,
                                             const std::vector<std::string>& errorMessages);

protected:
  /// initCommon, then the family's own step; when the step throws, the model is left
  /// uninitialised with the hyper-parameters it had.
  /// @throws as initCommon; the step's errors.
  void initCommonThen(const PlainModelHyperParams& hyperParams,
                      const std::function<void()>& familyStep);

  /// Reads the model from the streams (one per name, same order) or from the
  /// hyper-parameters alone. The model is already marked initialised.
  virtual void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
                      const std::vector<std::string>& files) = 0;
  /// Opens each file by its extension and calls doInit.
  /// @throws std::runtime_error for an extension outside modelFileExtensions() (as
  ///         ubjsonRefusal for ".ubj") or a file that cannot be opened.
  virtual void doInitFromFiles(const PlainModelHyperParams& hyperParams, const std::vector<std::string>& files);
  /// @throws std::runtime_error "Fit is not supported for <class> model" here.
  virtual Outputs predictImpl(const Inputs& inputs) const = 0;
  virtual void fitImpl(const Inputs& inputs);
  /// Replaces the hyper-parameters that getHyperParams gives, for a family that changes
  /// a setting of its own after init (a tree ensemble's grid chosen at compile).
  void replaceHyperParams(const PlainModelHyperParams& hyperParams);

private:
  // Runs the family's step after initCommon; a failure there undoes the whole
  // initialisation so that the model can be initialised again.
  template <typename F>
  void initFamily(const PlainModelHyperParams& previous, F familyStep);

  bool initialized = false;
  PlainModelHyperParams hyperParams;
};

} // namespace norvanta
