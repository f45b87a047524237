// HeModel: the members of every encrypted model class, added to the class object that
// the AI entry created. Every family inherits them unchanged.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyProgress.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/ai/ModelIoEncoder.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelHyperParams.h"
#include "norvanta/ai/TrainingSetMetadata.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using PMH = PlainModelHyperParams;
using Arrays = std::vector<NumpyArray<double>>;
using Buffers = std::vector<py::bytes>;
using Files = std::vector<FileName>;

// Each item goes through numpy as it is; what numpy refuses raises numpy's own error.
HeModel::PlainInputs listToTensors(const py::list& items)
{
  // Takes a py::list instead of Arrays so that the conversion happens in the body of a bound
  // function. Done by pybind11 while it matches arguments, a failed item would surface as a
  // general TypeError about the signature. An empty list gives an empty result, and the order of
  // the items is kept.
  HeModel::PlainInputs res;
  res.reserve(items.size());
  // Iterating yields borrowed handles, so reinterpret_borrow takes a reference of its own for as
  // long as the conversion lasts. An item that cannot be converted throws from here and drops the
  // tensors already built.
  for (py::handle item : items)
    res.push_back(
        numpyToDoubleTensorPtr(NumpyArray<double>(py::reinterpret_borrow<py::object>(item))));
  return res;
}

// The context's Python object; contexts are never copied, so a context that only the
// library holds has none.
py::object contextObject(const HeModel& self)
{
  // Looks up the Python object that already stands for the context, so that callers get back the
  // same object they passed in and not a second wrapper. An empty result means that no such object
  // is alive at the moment, which can change from one call to the next.
  py::object res = findContextObject(self.getHeContext());
  if (!res)
    throw std::runtime_error(
        "The model's HE context has no Python object: the model created it while compiling; "
        "get it with get_created_he_context() and keep that object");
  return res;
}

// Adds encode_encrypt and encode to the class, each with three overloads: from a plain model and a
// profile, from streams with their file names, and from files alone. PlainModelHyperParams must be
// bound before this runs, because the default value is turned into a Python object right here and
// the cast throws for an unknown type.
void bindEncodeMembers(py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>& c)
{
  // The closing part of all six docstrings, so a change to an error listed here shows up in each
  // of them. It opens directly with a field, without a blank line, because the piece before it
  // already ends in a newline.
  const char* inputsDoc =
      ":param inputs: An optional representative plaintext inputs, to be used for preventing "
      "overflows.\n:type inputs: List[numpy.ndarray[numpy.float64]]\n"
      ":raises RuntimeError: when the profile asks for the other of encode and encode_encrypt, "
      "the model is encoded already, a file cannot be read or holds no model of this kind, or "
      "the model does not fit the profile.\n"
      ":raises ValueError: when a value is out of range for the model.\n"
      ":raises MemoryError: when the encoded model cannot get its memory.\n"
      ":raises KeyboardInterrupt: when Ctrl-C stops the call.\n";
  // The parameters' lines follow the description after a blank line, unindented, so
  // that they read as one field list.
  const std::string plainForm =
      "\n:param plain: The plain model.\n:type plain: PlainModel\n"
      ":param profile: An HE profile that was obtained as an output of model compilation.\n"
      ":type profile: HeProfile\n";
  // Follows either streamsHead or filesHead, and those supply the blank line that starts the field
  // list. The full order is loads, one of the heads, this piece and then inputsDoc, which matches
  // the order of the arguments.
  const std::string filesTail =
      ":param he_run_req: The HE run requirements.\n:type he_run_req: HeRunRequirements\n"
      ":param hyper_params: The hyperparameters object.\n"
      ":type hyper_params: PlainModelHyperParams\n";
  const std::string streamsHead =
      "\n:param streams: List of streams with content to load, depending on the underlying\n"
      "    model. The streams must be rewindable.\n:type streams: List[bytes]\n"
      ":param files: List of file names corresponding to each stream.\n:type files: List[str or os.PathLike]\n";
  const std::string filesHead =
      "\n:param files: List of file names with content to load, depending on the underlying\n"
      "    model.\n:type files: List[str or os.PathLike]\n";
  // Every call that leaves out the hyper-parameters passes this one object, read only.
  const py::object defaultHp = py::cast(PMH());

  // Each pass registers one name with its three overloads. The lambdas capture encrypt by value,
  // because they are called long after the loop variable is gone; a reference capture would
  // dangle.
  for (bool encrypt : {true, false}) {
    const char* name = encrypt ? "encode_encrypt" : "encode";
    const std::string first =
        encrypt ? "Encodes and encrypts a model given a plain model and an HE profile that was "
                  "obtained as an output of model compilation.\n"
                : "Encodes a model given a plain model and an HE profile that was obtained as an "
                  "output of model compilation.\n";
    const std::string loads =
        encrypt ? "Loads the given model and prepared it to run with encrypted data, and "
                  "encrypted model.\nInternally, this method initializes a plain model using "
                  "PlainModel.init, compiles a model using HeModel.compile and calls "
                  "HeModel.encode_encrypt.\n"
                : "Loads the given model and prepared it to run with encrypted data, with the "
                  "model itself not encrypted.\nInternally, this method initializes a plain "
                  "model using PlainModel.init, compiles a model using HeModel.compile and calls "
                  "HeModel.encode.\n";
    // pybind11 picks the overload by argument types. encode(plain, profile) matches this one;
    // encode([b"..."], ["model"], req) fails here, as a list is not a PlainModel, and matches the
    // streams form; encode(["model"], req) fails both and reaches the files form. The joined
    // docstring is a temporary that lives until the end of the def statement, which is enough
    // because pybind11 copies it.
    c.def(
        name,
        [encrypt](HeModel& self, const PlainModel& plain, const HeProfile& profile,
                  const Arrays& inputs) {
          // The arrays are converted before the LongCall is constructed, so what runs under it
          // works on tensors and not on numpy objects. Keep that order when adding arguments.
          // Leaving out inputs gives an empty vector here.
          const HeModel::PlainInputs tensors = numpyToDoubleTensors(inputs);
          // Lasts until the lambda exits, also when encoding throws, so no explicit end is needed.
          LongCall call;
          if (encrypt)
            self.encodeEncrypt(plain, profile, tensors);
          else
            self.encode(plain, profile, tensors);
        },
        py::arg("plain"), py::arg("profile"), py::arg("inputs") = Arrays(),
        (first + plainForm + inputsDoc).c_str());
    // Entries of streams and files belong together by position: the first name describes the first
    // stream, and so on. The hyper-parameters are shown in the signature as
    // PlainModelHyperParams(), the text given to arg_v, because the repr of the default object
    // would say little to a reader.
    c.def(
        name,
        [encrypt](HeModel& self, const Buffers& streams, const Files& files,
                  const HeRunRequirements& req, const PMH& hp, const Arrays& inputs) {
          // The streams stay in this local for the entire encoding. Locals are destroyed in
          // reverse order, so the LongCall ends first and the tensors and streams are released
          // after it; moving this line below the LongCall would turn that around.
          const auto in = bytesToStreams(streams);
          const HeModel::PlainInputs tensors = numpyToDoubleTensors(inputs);
          LongCall call;
          if (encrypt)
            self.encodeEncrypt(in, toPaths(files), req, hp, tensors);
          else
            self.encode(in, toPaths(files), req, hp, tensors);
        },
        py::arg("streams"), py::arg("files"), py::arg("he_run_req"),
        py::arg_v("hyper_params", defaultHp, "PlainModelHyperParams()"), py::arg("inputs") = Arrays(),
        (loads + streamsHead + filesTail + inputsDoc).c_str());
    // The shortest form, with the file names as the only source of the model. Its first argument
    // is a list as in the streams form, but the run requirements come second, where that form
    // expects a list of files, so a call cannot match both.
    c.def(
        name,
        [encrypt](HeModel& self, const Files& files, const HeRunRequirements& req, const PMH& hp,
                  const Arrays& inputs) {
          const HeModel::PlainInputs tensors = numpyToDoubleTensors(inputs);
          LongCall call;
          if (encrypt)
            self.encodeEncrypt(toPaths(files), req, hp, tensors);
          else
            self.encode(toPaths(files), req, hp, tensors);
        },
        py::arg("files"), py::arg("he_run_req"), py::arg_v("hyper_params", defaultHp, "PlainModelHyperParams()"),
        py::arg("inputs") = Arrays(), (loads + filesHead + filesTail + inputsDoc).c_str());
  }
}

} // namespace

// Fills in a class that already exists. It has to run after the HeModel attribute was set on m,
// otherwise the lookup raises AttributeError, and after PlainModelHyperParams was bound, for the
// default argument in bindEncodeMembers.
void bindHeModel(py::module_& m)
{
  // Constructing a new py::class_ would fail, since pybind11 does not allow a C++ type to be
  // registered twice. The borrow checks nothing, so the template arguments must repeat those the
  // class was created with, the shared_ptr holder included.
  auto c = py::reinterpret_borrow<py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>>(
      m.attr("HeModel"));
  // The docstring is normally given to the py::class_ constructor, which is not called here, so it
  // is set as an attribute afterwards.
  c.attr("__doc__") = R"(
    A class to represent an AI model that is encoded and possibly encrypted under HE,
    that supports running an inference and possibly training process.
    )";
  c.def_static(
      "compile",
      [](PlainModel& plain, const HeRunRequirements& req) -> std::optional<HeProfile> {
        // plain is taken without const because compiling may change it, for instance its
        // features_scale_target. The LongCall is over before pybind11 converts the result, where
        // an empty optional becomes None, the value create_context below checks for.
        LongCall call;
        return HeModel::compile(plain, req);
      },
      py::arg("plain"), py::arg("he_run_req"), R"(
    Compiles a plain model under a given HE run requirements.

    A model that recorded a sample batch (record_value_ranges) is judged by it: compile
    warns of what the encrypted model cannot compute for those samples. An XGBoostPlain
    read with default settings bins the values on a grid of 125 bins a feature; where
    that moves some recorded sample's margin and a finer grid moves none, compile takes
    the coarsest such grid that the backend has the depth for, sets it on the plain
    model (features_scale_target), and says so with a PerformanceWarning; where binning
    still moves samples, a PrecisionWarning names them and the remedies.

    :param plain: The plain model. Must be initialized.
    :type plain: PlainModel
    :param he_run_req: The HE run requirements.
    :type he_run_req: HeRunRequirements
    :return: An HE profile when compilation is possible for the model and requirements,
             else None, with a CompileWarning that says why (a verbose plain model
             prints the same lines on stdout among its progress lines).
    :rtype: Optional[HeProfile]
    :raises RuntimeError: when the plain model is not initialized, or the requirements
                          ask for what the model or the backend cannot do.
    :raises ValueError: when a requirement holds a value out of range for the model.
    :raises MemoryError: when a trial of a profile cannot get its memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the search.
    :raises Exception: whatever the progress callback raises, which stops the call.
    )");
  // compile() answers None when nothing is feasible, and the natural next line hands
  // that None on: say what it means rather than list the accepted types.
  c.def_static(
      "create_context",
      [](const HeProfile* profile) {
        // The parameter is a pointer because pybind11 passes None to it as nullptr, which makes
        // this message possible. With a reference, None would be refused during argument matching
        // and the body would not run. py::value_error reaches Python as ValueError.
        if (profile == nullptr)
          throw py::value_error(
              "create_context was given None instead of a profile: HeModel.compile returns "
              "None when no context option of the run requirements can hold the model (its "
              "depth, batch size, security level or precision fit none of them); check "
              "compile's result, and widen the context options or relax the requirements");
        return HeModel::createContext(*profile);
      },
      py::arg("profile"), R"(
    Creates, initializes and returns an HE context given an HE profile that was obtained
    as an output of model compilation.

    :param profile: The HE profile.
    :type profile: HeProfile
    :rtype: HeContext
    :raises ValueError: when profile is None (what compile returns when nothing is
                        feasible), or its requirement holds a value the backend refuses.
    :raises RuntimeError: when the profile's backend is not in this build, or cannot
                          make a context of its requirement.
    :raises MemoryError: when the keys cannot get their memory.
    )");
  // A null pointer arrives in Python as None. For a model that made its own context, this call
  // also produces the Python object that get_he_context looks for: after encoding from files,
  // get_he_context() raises until ctx = model.get_created_he_context() has run, and works while
  // ctx is alive.
  c.def("get_created_he_context", &HeModel::getCreatedHeContext, R"(
    Returns a shared pointer to the HeContext object that was created while initializing
    this model using encode() or encodeEncrypt() method directly from plain model files
    or streams.

    :return: The context, or None when the model works in a context created beforehand.
    :rtype: Optional[HeContext]

    Raises nothing.
    )");
  // A free function can serve as a method here because its first parameter, the model, takes the
  // place of self.
  c.def("get_he_context", &contextObject, R"(
    Returns the HE context object this model uses

    :rtype: HeContext
    :raises RuntimeError: when the context has no Python object: a context the model
                          created itself, while no object returned by
                          get_created_he_context() is alive.
    )");
  bindEncodeMembers(c);
  // Hands out a copy, so assigning to the returned profile's members does not replace those of the
  // profile the model was built with.
  c.def(
      "get_profile", [](const HeModel& self) { return HeProfile(self.getProfile()); }, R"(
    Returns the HE profile that was used to build the model.

    :rtype: HeProfile
    :raises RuntimeError: when the model is neither encoded nor loaded yet.
    )");
  // overload_cast with const_ selects the const member for whole data sets among the functions
  // named predict. The call_guard sets up a LongCall after the arguments have been converted and
  // ends it before control returns to Python; it replaces the local variable used in the encode
  // lambdas, as there is nothing to convert in a body here.
  c.def("predict",
        py::overload_cast<EncryptedData&, const EncryptedData&>(&HeModel::predict, py::const_),
        py::arg("res"), py::arg("inputs"), py::call_guard<LongCall>(), R"(
    Run prediction (inference) over the model under FHE: one batch of results per
    batch of inputs, appended to res, which is marked as holding outputs. Predicting
    twice into the same data set appends the second results after the first; start
    from an empty EncryptedData for results of their own.

    :param res: The data set the results are appended to.
    :type res: EncryptedData
    :param inputs: The encrypted inputs.
    :type inputs: EncryptedData
    :raises ValueError: when the inputs or the results belong to another context than the
                        model's, the inputs hold no batch, or res holds batches marked as
                        something else than outputs (the inputs, say).
    :raises RuntimeError: when the inputs were encrypted for another profile than the
                          model's, or their shape does not fit it.
    :raises MemoryError: when the results cannot get their memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the call.
    :raises Exception: whatever the progress callback raises, which stops the call.
    )");
  // The same Python name for a single batch. The argument types keep the two apart: passing an
  // EncryptedData together with an EncryptedBatch matches neither overload and raises TypeError.
  c.def("predict",
        py::overload_cast<EncryptedBatch&, const EncryptedBatch&>(&HeModel::predict, py::const_),
        py::arg("res"), py::arg("inputs"), py::call_guard<LongCall>(), R"(
    Run prediction (inference) of a single batch over the model under FHE.

    :param res: The batch the results are appended to.
    :type res: EncryptedBatch
    :param inputs: The encrypted inputs.
    :type inputs: EncryptedBatch
    :raises ValueError: when the inputs or the results belong to another context than the
                        model's.
    :raises RuntimeError: when the inputs were encrypted for another profile than the
                          model's, or their shape does not fit it.
    :raises MemoryError: when the results cannot get their memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the call.
    :raises Exception: whatever the progress callback raises, which stops the call.
    )");
  // When metadata is left out, None becomes a null shared_ptr, and it is passed on as such; a
  // model kind that needs the metadata has to check for it. The pointer is moved, so the model
  // takes over this reference without making another.
  c.def(
      "fit",
      [](HeModel& self, const EncryptedData& inputs, std::shared_ptr<TrainingSetMetadata> md) {
        LongCall call;
        self.fit(inputs, std::move(md));
      },
      py::arg("inputs"), py::arg("metadata") = py::none(), R"(
    Fit (train) the model under FHE.

    :param inputs: The encrypted training data.
    :type inputs: EncryptedData
    :param metadata: Metadata of the training set, for the models that need it.
    :type metadata: Optional[TrainingSetMetadata]
    :raises RuntimeError: when the model is not encoded for fitting, or its kind cannot fit
                          under encryption.
    :raises ValueError: when the inputs belong to another context than the model's.
    :raises MemoryError: when a step cannot get its memory.
    :raises KeyboardInterrupt: when Ctrl-C stops the call.
    :raises Exception: whatever the progress callback raises, which stops the call.
    )");
  // Needs no lambda, since it takes no arguments besides the model. The guard covers the
  // decryption and decoding, and the plain model is turned into a Python object once the guard has
  // ended.
  c.def("decrypt_decode", &HeModel::decryptDecode, py::call_guard<LongCall>(), R"(
    Decrypts a model trained by fit() into a trained plain model. The context must hold
    a secret key.

    :rtype: PlainModel
    :raises RuntimeError: when the model is not encoded, its kind cannot be decrypted into
                          a plain model, or the context holds no secret key; for a logistic
                          regression, when a trained weight or the bias is NaN, infinite or
                          beyond what the context's integer bits hold (the fit's values
                          wrapped around).
    )");
  // Copied like the profile above, so the Python object does not point into the model and may
  // outlive it.
  c.def(
      "get_fit_hyperparams",
      [](const HeModel& self) { return FitHyperParams(self.getFitHyperParams()); }, R"(
    Returns common training related hyper parameters

    :rtype: FitHyperParams
    :raises RuntimeError: when the model is neither encoded nor loaded yet.
    )");
  // The returned data is encrypted under the model's context, so the tie on the return value keeps
  // that context alive even after the model itself has been released.
  c.def("get_encrypted_internals", &HeModel::getEncryptedInternals, keep_context_alive<0>(), R"(
    Returns the encrypted internals (e.g., weights) of this model.

    :rtype: EncryptedData
    :raises RuntimeError: when the model is not encoded, or its kind has no encrypted
                          internals.
    )");
  c.def(
      "get_plain_model_from_decoded_internals",
      [](const HeModel& self, const py::list& internals) {
        // A non-list argument is refused by pybind11 with TypeError, while a bad item fails inside
        // listToTensors with numpy's error. The usual path is get_encrypted_internals, then
        // decrypting and decoding, then this call with the arrays in the same order.
        return self.getPlainModelFromDecodedInternals(listToTensors(internals));
      },
      py::arg("decoded_internals"), R"(
    Constructs a plain model from the given decoded internals (decrypted and decoded from
    the output of getEncryptedInternals()).

    :param decoded_internals: The decoded internals.
    :type decoded_internals: List[numpy.ndarray[numpy.float64]]
    :rtype: PlainModel
    :raises RuntimeError: when the model is not encoded, its kind has no internals, or
                          they do not fit the model; for a logistic regression, when a
                          weight or the bias is NaN or infinite, or in fit mode beyond what
                          the context's integer bits hold.
    :raises TypeError: when decoded_internals is not a list.
    :raises ValueError: when numpy cannot convert an item to an array of numbers.
    )");
  // The encoder refers to the model's context, which the model keeps alive.
  c.def(
      "create_model_io_encoder",
      [](const HeModel& self) {
        // Moves the encoder into a shared_ptr that Python can own. In keep_alive_after_call<0, 1>
        // the 0 stands for the returned encoder and the 1 for the model, so the model stays alive
        // at least as long as the encoder.
        return std::make_shared<ModelIoEncoder>(self.createModelIoEncoder());
      },
      keep_alive_after_call<0, 1>(), R"(
    Create a model IO encoder for this model.

    :rtype: ModelIoEncoder
    :raises RuntimeError: when the model is neither encoded nor loaded yet.
    )");
  // Reads the data through the model, so no context argument is needed, and ties the result to
  // that context. res is returned only after loadWholeFromBytes has accepted the whole buffer;
  // bytes left at the end raise, and the loaded data is dropped.
  c.def(
      "load_encrypted_data",
      [](const HeModel& self, const py::bytes& buf) {
        std::shared_ptr<EncryptedData> res;
        loadWholeFromBytes(buf, [&](std::istream& in) { res = self.loadEncryptedData(in); });
        return res;
      },
      py::arg("buf"), keep_context_alive<0>(), R"(
    Loads encrypted data from the given buffer.

    :param buf: The buffer to load from.
    :type buf: bytes
    :rtype: EncryptedData
    :raises RuntimeError: If the given buffer does not contain an EncryptedData object, or
                          if the object was saved with a mismatching Norvanta version.
    )");
  // The file counterpart of load_encrypted_data, with the same tie between the result and the
  // context.
  c.def(
      "load_encrypted_data_from_file",
      [](const HeModel& self, const FileName& path) { return self.loadEncryptedDataFromFile(path); },
      py::arg("path"),
        keep_context_alive<0>(), R"(
    Loads encrypted data from the given file.

    :param path: The name of the file to load from.
    :type path: str or os.PathLike
    :rtype: EncryptedData
    :raises RuntimeError: If the given file does not contain an EncryptedData object, or
                          if the object was saved with a mismatching Norvanta version.
    )");
  // Answers for the model's kind without changing anything, so a caller can ask first and avoid
  // the error that switch_to_predict_mode raises for a kind that cannot switch.
  c.def("get_can_switch_between_predict_fit_modes",
        &HeModel::getCanSwitchBetweenPredictFitModes, R"(
    Check whether this model can be switched from fit to predict mode.

    :rtype: bool

    Raises nothing.
    )");
  // Changes this model in place and returns nothing, so other Python references to the same model
  // see the new mode as well.
  c.def("switch_to_predict_mode", &HeModel::switchToPredictMode, R"(
    Switch this model from fit to predict mode.

    :raises RuntimeError: when the model's kind cannot switch modes (see
                          get_can_switch_between_predict_fit_modes()).
    )");
  c.def("is_fit_mode", &HeModel::isFitMode, R"(
    Returns indication to whether the model is found in fit mode.

    :rtype: bool
    :raises RuntimeError: when the model is neither encoded nor loaded yet.
    )");
}

} // namespace norvanta::python
