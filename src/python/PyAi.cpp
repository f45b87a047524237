// The single entry of the AI bindings: registers their classes in one fixed order. A
// class comes after its Python base, and the class objects PlainModel and HeModel
// exist before the functions that add their members fetch them by name. The order
// also fixes the signature texts: a class registered before a member is bound is
// named by its Python name there.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/ai/decision_tree/DTreeComparisonSharpness.h"
#include "norvanta/ai/decision_tree/DTreeDefaultEvaluator.h"
#include "norvanta/ai/decision_tree/XGBoost.h"
#include "norvanta/ai/decision_tree/XGBoostPlain.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Registers the metadata class that HeModel.fit takes. bindAi calls this before bindHeModel, so
// that the signatures bound there can show the class by its Python name.
void bindTrainingSetMetadata(py::module_& m)
{
  // Saveable must be registered by now, since pybind11 throws at import for an unknown base. It
  // also refuses a class with a shared_ptr holder whose base has the default one, or the reverse,
  // so the holder cannot be changed here alone.
  py::class_<TrainingSetMetadata, Saveable, std::shared_ptr<TrainingSetMetadata>>(
      m, "TrainingSetMetadata", R"(
    A class describing metadata for training. Some HeModels require it for training
    (the metadata argument of HeModel.fit); the model's encoder creates it as it
    preprocesses the training set.
    )")
      // The metadata refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor.

    :param he: The HeContext to initialize the TrainingSetMetadata with.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");
}

// Registers the plain and the encrypted XGBoost model. Their bases, PlainModel and HeModel, must
// exist already; bindAi creates both first. The plain class carries the diagnostics of comparisons
// and binning, which are handed to Python as dicts, so the C++ structs behind them need no
// registration.
void bindXGBoost(py::module_& m)
{
  py::class_<XGBoostPlain, PlainModel, std::shared_ptr<XGBoostPlain>>(
      m, "XGBoostPlain", "A class representing a plaintext XGBoost model")
      .def(py::init<>(), R"(A constructor: an empty model, not initialized (init or init_from_files fills it).

Raises nothing.)")
      .def(
          "get_comparison_precision",
          [](const XGBoostPlain& self) {
            // The reference is used within this call only: the fields are copied into the dict,
            // which is a snapshot and does not follow a later compile of the model.
            const DTreeComparisonSharpness& s = self.getComparisonSharpness();
            py::dict res;
            res["grep"] = s.gRep;
            res["frep"] = s.fRep;
            res["gap"] = s.gap;
            // NaN when the model has no gap, and comparing NaN with a limit gives false, so a
            // caller should look at "gap" before testing this value against one.
            res["comparison_error"] = s.comparisonError;
            // Asked of the model and not of the sharpness, because it also counts encryption
            // noise: the value can differ before and after HeModel.compile.
            res["margin_error_bound"] = self.getMarginErrorBound();
            // Kept apart from the bound above because the two measure different steps: encrypted
            // against plain margins there, binned against exact comparisons here. With bounds of
            // 0.01 and 0.2, an encrypted margin can lie up to 0.21 from xgboost's, its
            // single-precision rounding aside.
            res["binning_margin_bound"] = self.getBinningMarginBound();
            return res;
          },
          R"(
    How sharp the encrypted comparisons of this model are and what they cost in
    precision, as chosen when the model was initialised from its file. grep and frep
    are the hyper-parameters' when they keep every comparison of mapped values within
    the required error, else the cheapest that do. Without feature_ranges and
    store_thresholds the values are binned into ranges taken from the model's
    thresholds.

    :return: a dict: "grep" and "frep" (the sign steps compared with), "gap" (the
             smallest distance of a mapped value from a mapped threshold, as a fraction
             of the comparison's range; 0 for a model without splits),
             "comparison_error" (the largest error of one comparison; NaN without a
             gap), "margin_error_bound" (how far an encrypted margin can stray from the
             plain model's margin, which predict gives in double precision, through the
             comparisons and the encryption's noise: the noise of
             the context that the last HeModel.compile of this model chose, at its slots
             and fractional bits, which compile warns of (PrecisionWarning) where it
             moves a tree by more than its comparisons may; before any compile, a
             nominal noise of 2**-20), "binning_margin_bound" (how far binning can
             move a margin, plain and encrypted alike, from xgboost's: the sum over a
             class's trees of their leaves' spread; 0 with store_thresholds).

             Which bound holds when: with store_thresholds binning moves nothing, and
             every encrypted margin keeps within margin_error_bound of the plain
             model's. xgboost sums its own margins in single precision, so that they
             differ from the plain ones by that rounding, which margin_error_bound does
             not count: against xgboost's margins, allow both. With
             the values binned (the default), margin_error_bound holds for the samples
             that binning does not move, and binning_margin_bound for any sample:
             binning_report names the samples of a batch that it moves, and compile,
             given a sample batch (record_value_ranges), names them too and chooses a
             grid that moves none; without one, compile and encode_encrypt warn of
             binning_margin_bound (PrecisionWarning).
    :rtype: dict
    :raises RuntimeError: for a model not initialised from a file.
    )")
      .def(
          "binning_report",
          [](const XGBoostPlain& self, const NumpyArray<double>& x) {
            const XGBoostPlain::BinningReport r = self.binningReport(numpyToDoubleTensor(x));
            py::dict res;
            res["samples"] = r.numSamples;
            // Being near a threshold does not mean being moved: a value less than one bin away
            // counts here, but the sample enters the next count only if binning changes its
            // margin.
            res["samples_near_threshold"] = r.samplesNearThreshold;
            res["samples_moved"] = r.samplesMoved;
            res["largest_margin_change"] = r.largestMarginChange;
            // Built even when no sample moved, so the key is present in every report. If samples 1
            // and 4 move, the list is [1, 4] and "samples_moved" is 2.
            py::list moved;
            for (const int sample : r.moved)
              moved.append(sample);
            res["moved_samples"] = moved;
            return res;
          },
          py::arg("x"), R"(
    What binning the values into their ranges does to a batch's margins, against the
    exact comparisons xgboost makes; the encrypted model computes the binned margins, so
    the report holds for its prediction too. predict says it in a PrecisionWarning when a
    margin moves, also with the default ranges taken from the thresholds, where it
    gives xgboost's margins itself.

    :param x: the batch, samples by features.
    :return: a dict: "samples"; "samples_near_threshold" (those with a value less than one
             bin from a threshold of its feature); "samples_moved" (those whose margin
             binning changes); "largest_margin_change" (over samples and classes);
             "moved_samples" (the indices of the samples moved, in increasing order). All
             but "samples" are 0 (or empty) with store_thresholds.
    :raises ValueError: for a batch that is not samples by the model's features.
    :raises RuntimeError: for a model not initialised from a file.
    )")
      .def(
          "record_value_ranges",
          [](XGBoostPlain& self, const std::vector<NumpyArray<double>>& inputs) {
            // Takes a non-const model, as the samples are stored on it and add up: calls with 100
            // and then 50 samples leave 150 recorded. All the arrays are converted before the
            // model is touched, so a failing conversion leaves the earlier records as they were.
            self.recordValueRanges(numpyToDoubleTensors(inputs));
          },
          py::arg("inputs"), R"(
    Records a sample batch, added to what earlier calls recorded, for HeModel.compile.
    Where values are binned (default settings or feature_ranges), compile says how many
    of the recorded samples binning moves from xgboost's margins and by how much; with
    the default settings it first takes the coarsest finer grid (features_scale_target
    500 times a power of 2) on which binning moves none of them, where the backend has
    the depth for its comparisons, and sets it on this model. Kept until
    clear_value_ranges; not saved.

    :param inputs: The sample batch, one array (samples by features) as for predict.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: as predict; in fit mode.
    )")
      .def("clear_value_ranges", &XGBoostPlain::clearValueRanges, R"(
    Forgets the samples recorded by record_value_ranges.

    Raises nothing.
    )")
      .def("get_num_recorded_samples", &XGBoostPlain::getNumRecordedSamples, R"(
    The number of samples record_value_ranges recorded.

    Raises nothing.

    :rtype: int
    )");
  // The two constructors differ in their argument count, which is how pybind11 tells them apart.
  // Only the one given a context sets up an evaluator here.
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(m, "XGBoost", R"(
    A class representing an encrypted model of XGBoost.
    Beta version.
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // Every model gets an evaluator of its own. The model refers to the context,
      // which it keeps alive.
      .def(py::init([](const HeContext& he) {
             // A factory is used because the C++ constructor wants an evaluator as well, while
             // Python passes only the context. Model and evaluator are built on the same he, and
             // the evaluator's other arguments are fixed here, out of the Python caller's reach.
             return std::make_shared<XGBoost>(
                 he, std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1));
           }),
           py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");
}

} // namespace

// Must run once per module, as pybind11 throws when a class is registered twice. To add a class,
// place its binding after that of its base and before any function whose signature names it: a
// missing base fails the import, while a late class only leaves its C++ name in the signature
// text.
void bindAi(py::module_& m)
{
  // The class objects alone, which the signatures of the others name: their own binding
  // functions add the members.
  py::class_<PlainModel, Printable, std::shared_ptr<PlainModel>>(m, "PlainModel");
  // Printable and Saveable, the bases of these two classes, are not registered in this function,
  // so they must be in place before it is called.
  py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>(m, "HeModel");
  bindHeProfile(m);
  bindHeRunRequirements(m);
  bindModelIoEncoder(m);
  bindTrainingSetMetadata(m);
  // Before the hyper-parameters, whose fields take them.
  bindLogisticRegressionTypes(m);
  bindPlainModel(m);
  // Adds members to the class object made above rather than registering it again.
  // TrainingSetMetadata is known by now.
  bindHeModel(m);
  bindLinearRegressionEstimator(m);
  bindLogisticRegression(m);
  bindNeuralNet(m);
  bindRtsPsiManager(m);
  bindAggregatorPsiManager(m);
  bindKMeans(m);
  bindCrfPlain(m);
  // After CrfPlain, which the signature of Crf.decrypt_decode names.
  bindCrf(m);
  bindRecordLinkage(m);
  // Like bindXGBoost and bindAml below, this derives one class from PlainModel and one from
  // HeModel, so it depends on the two class objects made at the top.
  bindArima(m);
  bindXGBoost(m);
  bindField(m);
  bindTable(m);
  bindAml(m);
  bindAnalysisDataPlain(m);
  // Before the data, whose get_metadata returns it.
  bindAnalysisMetadata(m);
  bindAnalysisData(m);
  // After the metadata class, which the signature of set_metadata names.
  bindStatistics(m);
  // After every class that a loader returns.
  bindAiLoaders(m);
  // Whatever is registered from here on comes after the loaders, so a new class that a loader can
  // return belongs above them.
  bindKMeansOpt(m);
  bindModelFamilyResults(m);
}

} // namespace norvanta::python
