// HeRunRequirements: what an encrypted run of a model must meet, stated from Python,
// and the enumeration of what the profile search optimises for.

#include "PyBindings.h"
#include "PyFileName.h"
#include "PyCheckedEnum.h"
#include "PyConversions.h"

#include "norvanta/ai/HeRunRequirements.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Req = HeRunRequirements;

// Exposes the requirements of an encrypted run to Python as one object that a script fills in call
// by call, together with the enumeration its optimization target takes. Calls go mostly straight
// to the member functions of HeRunRequirements, so the stored state lives there, while the binding
// supplies Python names, default arguments, documentation and type conversion. Lambdas are used
// where the Python argument has another shape, as with directories and lists of contexts. The
// numeric limits share one helper that derives the keyword from the method name. The enumeration
// is registered first, so that the setter taking it shows its Python name in the generated
// signature.
py::enum_<OPTIMIZATION_TARGET> bindOptimizationTarget(py::module_& m)
{
  // Creating the object already adds the type to the module, which keeps it alive. The handle is
  // returned so that the caller can go on adding the values to the same type.
  return py::enum_<OPTIMIZATION_TARGET>(m, "OptimizationTarget",
                                        "Target types for HeProfileOptimizer.");
}

// One limit setter: the parameter is named like the member without "set_".
void limit(py::class_<Req>& c, const char* name, void (Req::*set)(int64_t), const char* doc)
{
  // Skipping four characters removes "set_", so "set_max_model_memory" yields the keyword
  // "max_model_memory" without a second string that could drift from the first. Each name passed
  // in must therefore start with that prefix: another prefix would give a wrong keyword, and a
  // name shorter than four characters would make the pointer run past its end. The ":param" line
  // in the documentation is written by hand and has to match the derived keyword.
  c.def(name, set, py::arg(name + 4), doc);
}

} // namespace

// Call this after the types used as default arguments have been registered. pybind11 converts a
// default to a Python object while the method is being defined, not when it is called, so the
// GenericPackingConfig() defaults further down would make the module's import fail if Python did
// not yet know that type. Types that appear only as parameters can be registered later, but their
// signatures then show the C++ name instead of the Python one.
void bindHeRunRequirements(py::module_& m)
{
  // The values are not exported into the module, so Python reaches them as
  // OptimizationTarget.SERVER_SIDE_CPU_PER_SAMPLE and so on. An enumerator added in C++ has no
  // Python name until it is listed here as well.
  bindOptimizationTarget(m)
      .value("SERVER_SIDE_CPU_PER_SAMPLE", SERVER_SIDE_CPU_PER_SAMPLE)
      .value("CLIENT_SIDE_CPU_PER_SAMPLE", CLIENT_SIDE_CPU_PER_SAMPLE)
      .value("END_TO_END_LATENCY_PER_SAMPLE", END_TO_END_LATENCY_PER_SAMPLE);
  // This comes after the values have been added, and its name argument must stay equal to the name
  // the enumeration was registered under in the helper above.
  refuseValuesOutsideEnum<OPTIMIZATION_TARGET>(m, "OptimizationTarget");

  // The class object is kept in a named variable because registration goes on over several
  // statements: a chain of methods, the calls to limit, which take it by reference, and a second
  // chain. No holder type is given, so pybind11 uses std::unique_ptr. A binding elsewhere that
  // wants this object should take it by reference or by value, since a std::shared_ptr parameter
  // needs a matching holder.
  py::class_<Req> c(m, "HeRunRequirements", R"(
    A class to describe all the user requirements for running a model with respect to
    the library, packaging considerations and computational performance.)");
  // A member pointer carries no C++ default arguments, so each optional argument has its default
  // restated in this chain. For example, set_circuit_optimization(True) passes an empty strategy,
  // then -1, -1, 0 and -1. The py::arg names are keywords scripts may use, so renaming one breaks
  // callers even though the C++ still compiles. pybind11 translates std::invalid_argument to
  // ValueError and std::runtime_error to RuntimeError, so changing what a member throws changes
  // what Python catches. The lazy mode setter goes through a lambda so that its directory is
  // converted by way of FileName.
  c.def(py::init<>(), "A constructor: requirements with the defaults.\n\nRaises nothing.")
      .def("set_optimization_target", &Req::setOptimizationTarget, py::arg("optimization"), R"(
    Sets the requirement for the optimization target (default: SERVER_SIDE_CPU_PER_SAMPLE).

    SERVER_SIDE_CPU_PER_SAMPLE: low CPU time per sample in the server-side operations
    (fit, predict); the only target supported for a model in fit mode.
    CLIENT_SIDE_CPU_PER_SAMPLE: low CPU time per sample in the client-side operations
    (encrypt input, decrypt output).
    END_TO_END_LATENCY_PER_SAMPLE: low end-to-end latency per sample: client-side and
    server-side operations and communication, without the initialization of model and
    HE context; needs the system specification (set_system_spec).

    :param optimization: the optimization target.
    :type optimization: OptimizationTarget
    :raises TypeError: when optimization is not an OptimizationTarget.)")
      .def("optimize_for_batch_size", &Req::optimizeForBatchSize, py::arg("batch_size"), R"(
    Sets the requirement for the batch size to optimize for (default: 1).

    Cannot be called once "no fixed batch size" mode was set. The effective batch size
    is the largest power of 2 not above the value (and not above a fixed number of
    slots). Not to be used for a model whose hyper parameters set a fit batch size:
    that size is used instead.

    :param batch_size: the batch size, 1 or more; -1 withdraws an earlier one, so that
        compile optimizes for the default, 1.
    :type batch_size: int
    :raises ValueError: for 0 or a value below -1, and in "no fixed batch size" mode.)")
      .def("set_no_fixed_batch_size", &Req::setNoFixedBatchSize, R"(
    Optimizes for throughput over several batch sizes instead of one fixed batch size
    (usually ending with a large one). Cannot be called once an explicit batch size was
    set; not to be used for a model whose hyper parameters set a fit batch size.

    :raises ValueError: when an explicit batch size was set.)")
      .def("set_security_level", &Req::setSecurityLevel, py::arg("security_level"), R"(
    Sets the requirement for the security level (default: 128).

    :param security_level: the security level, 128 or more.
    :type security_level: int
    :raises ValueError: for a level below 128 (use set_not_secure instead).)")
      .def("set_not_secure", &Req::setNotSecure, R"(
    Set the security level to 0: ciphertexts can easily be broken. For quick
    experiments only; it warns with a SecurityWarning.

    Raises nothing but that warning, which a warnings filter of "error" raises instead.)")
      .def("set_integer_part_precision", &Req::setIntegerPartPrecision,
           py::arg("integer_part_precision"), R"(
    Sets the requirement for the integer part precision (default: 10).

    :param integer_part_precision: the precision in bits, 0 or more.
    :type integer_part_precision: int
    :raises ValueError: when integer_part_precision is negative.
    :raises TypeError: when integer_part_precision is not an int.)")
      .def("set_fractional_part_precision", &Req::setFractionalPartPrecision,
           py::arg("fractional_part_precision"), py::arg("use_max_feasible") = true, R"(
    Sets the requirement for the fractional part precision (default: 36).

    A precision other than the default asks that values of magnitude up to 1 keep that
    many fractional bits past the noise of the context's products and rotations
    (HeContext.get_operation_noise): compile takes a context whose scale holds them and
    the noise, or, where no context of the backend that holds the model keeps them, one
    of at least the default's bits (of the bits asked where none of those holds it
    either) and says what its values keep in a PrecisionWarning. The default, set or
    not, asks for a scale of 36 bits, whatever the noise leaves of it.

    :param fractional_part_precision: the precision in bits, 1 or more.
    :type fractional_part_precision: int
    :param use_max_feasible: use a higher precision when the HE library can give it
        while all other requirements still hold, in a context of the costs compile
        estimated (on OpenFHE, more bits can take more key-switching digits, and then
        are not given).
    :type use_max_feasible: bool
    :raises ValueError: when fractional_part_precision is below 1.
    :raises TypeError: when fractional_part_precision is not an int, or
        use_max_feasible not a bool, a number or None.)")
      .def("set_prefer_non_bootstrapping", &Req::setPreferNonBootstrapping, py::arg("prefer"), R"(
    Sets whether compile returns the profile that does not bootstrap wherever the model
    fits the chain without bootstrapping, even when bootstrapping is estimated faster: no
    bootstrap error then enters the outputs (default: false). With an explicit HE config
    requirement, the requirement decides.

    :type prefer: bool
    :raises TypeError: when prefer is not a bool, a number or None.)")
      .def("set_exhaustive_search", &Req::setExhaustiveSearch, py::arg("exhaustive_search"), R"(
    Sets the requirement for whether or not to perform exhaustive search (default: false).

    :type exhaustive_search: bool
    :raises TypeError: when exhaustive_search is not a bool, a number or None.)")
      .def("set_model_encrypted", &Req::setModelEncrypted, py::arg("model_encrypted"), R"(
    Sets the requirement for whether or not to encrypt the model's weights (default: true).

    :type model_encrypted: bool
    :raises TypeError: when model_encrypted is not a bool, a number or None.)")
      .def(
          "set_lazy_mode",
          [](Req& self, LazyMode mode, const FileName& dir) { self.setLazyMode(mode, dir); },
          py::arg("lazy_mode"), py::arg("lazy_load_dir") = FileName{},
           R"(
    Sets the requirement for the lazy mode regarding the model's weights.

    A lazily handled weight is encoded or loaded when it is needed and freed or saved
    after use. Lazy encoding applies only to a model that is not encrypted; lazy
    loading needs a directory to write the weights in.

    :param lazy_mode: the lazy mode.
    :type lazy_mode: LazyMode
    :param lazy_load_dir: the directory of LAZY_LOADING (kept for that mode only).
    :type lazy_load_dir: str or os.PathLike
    :raises RuntimeError: for LAZY_LOADING without a directory.)")
      .def("set_optimized_device", &Req::setOptimizedDevice, py::arg("optimized_device"),
           py::arg("hybrid_utilization") = false, R"(
    Sets the requirement for the device type to optimize for (default: DEVICE_CPU).

    DEVICE_GPU is available for some HE libraries only.

    :param optimized_device: the device type.
    :type optimized_device: DeviceType
    :param hybrid_utilization: use devices of different types together.
    :type hybrid_utilization: bool
    :raises TypeError: when optimized_device is not a DeviceType, or
        hybrid_utilization not a bool, a number or None.)")
      .def("get_optimized_device", &Req::getOptimizedDevice, R"(
    Return the device type to optimize for.

    :rtype: DeviceType

    Raises nothing.)")
      .def("set_circuit_optimization", &Req::setCircuitOptimization,
           py::arg("circuit_optimization"), py::arg("scheduling_strategy") = "",
           py::arg("num_threads") = -1, py::arg("memory_limit") = -1, py::arg("gpu_workers") = 0,
           py::arg("gpu_memory_limit") = -1, R"(
    Sets the requirement for whether to use circuit optimization when running the model.

    :param circuit_optimization: whether to use circuit optimization.
    :type circuit_optimization: bool
    :param scheduling_strategy: the scheduler's name; empty for the default scheduler.
        It is checked when a model is initialized with a profile made from these
        requirements.
    :type scheduling_strategy: str
    :param num_threads: the number of threads, 1 or more; -1 for all available threads.
    :type num_threads: int
    :param memory_limit: the memory limit, 1 or more; -1 for no limit.
    :type memory_limit: int
    :param gpu_workers: the number of GPU workers, 0 or more.
    :type gpu_workers: int
    :param gpu_memory_limit: the GPU memory limit, 1 or more; -1 for no limit.
    :type gpu_memory_limit: int
    :raises ValueError: naming the first number outside what it takes; nothing is stored.
    :raises TypeError: when an argument is not of the type stated.)")
      .def("set_fixed_num_slots", &Req::setFixedNumSlots, py::arg("fixed_num_slots"), R"(
    Sets the requirement for a fixed number of slots in a ciphertext (default: no fixed
    number of slots, recommended).

    :param fixed_num_slots: the number of slots, a power of 2.
    :type fixed_num_slots: int
    :raises ValueError: if the number is not a power of 2.)")
      .def("set_fixed_tile_layout", &Req::setFixedTileLayout, py::arg("fixed_tile_layout"), R"(
    Sets the requirement for a fixed tile layout (default: no fixed tile layout). The
    optimizer then evaluates this layout only. A copy is kept.

    :type fixed_tile_layout: TTShape
    :raises TypeError: when fixed_tile_layout is not a TTShape.)")
      .def("set_system_spec", &Req::setSystemSpec, py::arg("client_parallelization_speedup"),
           py::arg("server_parallelization_speedup"), py::arg("client_upload_speed"),
           py::arg("server_upload_speed"), R"(
    Sets the system specification, to be used to estimate the expected end-to-end
    latency when the optimization target is END_TO_END_LATENCY_PER_SAMPLE.

    :param client_parallelization_speedup: the client's speedup over a single thread
        (for example the number of threads available to it).
    :type client_parallelization_speedup: float
    :param server_parallelization_speedup: the server's speedup over a single thread.
    :type server_parallelization_speedup: float
    :param client_upload_speed: the client's upload speed, in bytes per second.
    :type client_upload_speed: int
    :param server_upload_speed: the server's upload speed, in bytes per second.
    :type server_upload_speed: int
    :raises ValueError: if a speedup is not a finite number above 0 or an upload speed is
        below 1, naming it and its value.)");

  // The limits take int64_t, which leaves room for large sizes: 4 GiB is 4294967296 bytes, already
  // too big for 32 bits. pybind11 does not convert a Python float to an integer parameter, so 4e9
  // raises TypeError and has to be written as int(4e9).
  limit(c, "set_max_model_memory", &Req::setMaxModelMemory,
        "Sets the requirement for the maximal model memory.\n\n"
        ":param max_model_memory: the limit (bytes).\n:type max_model_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // This limits the input alone. The batch, client inference and inference memory limits below
  // count the input again as part of a sum, so a run can meet this one and still exceed one of
  // those.
  limit(c, "set_max_input_memory", &Req::setMaxInputMemory,
        "Sets the requirement for the maximal input memory.\n\n"
        ":param max_input_memory: the limit (bytes).\n:type max_input_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // The output has its own limit because its size need not follow that of the input; a model may
  // turn a large input into a few values.
  limit(c, "set_max_output_memory", &Req::setMaxOutputMemory,
        "Sets the requirement for the maximal output memory.\n\n"
        ":param max_output_memory: the limit (bytes).\n:type max_output_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // Context memory counts towards the client inference and inference limits but not towards the
  // batch limit, which covers input and output only.
  limit(c, "set_max_context_memory", &Req::setMaxContextMemory,
        "Sets the requirement for the maximal context memory.\n\n"
        ":param max_context_memory: the limit (bytes).\n:type max_context_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // The limit is on a sum, so it can bind when the separate ones do not. An input of 60 MB and an
  // output of 50 MB each stay under separate limits of 64 MB, but their total of 110 MB is over a
  // batch limit of 100 MB.
  limit(c, "set_max_batch_memory", &Req::setMaxBatchMemory,
        "Sets the requirement for the maximal batch memory, which includes the input "
        "memory and the output memory.\n\n"
        ":param max_batch_memory: the limit (bytes).\n:type max_batch_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // This is the batch sum with the context added. With the 110 MB of input and output from the
  // example above and a context of 200 MB, the figure to compare is 310 MB. The model is left out
  // of it.
  limit(c, "set_max_client_inference_memory", &Req::setMaxClientInferenceMemory,
        "Sets the requirement for the maximal client inference memory, which includes the "
        "input, output and context memory.\n\n"
        ":param max_client_inference_memory: the limit (bytes).\n"
        ":type max_client_inference_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // The widest of the memory sums: it adds the model to the client's figure. If the model takes
  // 500 MB in the same example, the total is 810 MB, so a value below the client inference limit
  // leaves that other limit without effect.
  limit(c, "set_max_inference_memory", &Req::setMaxInferenceMemory,
        "Sets the requirement for the maximal inference memory, which includes the input, "
        "output, context and model memory.\n\n"
        ":param max_inference_memory: the limit (bytes).\n:type max_inference_memory: int\n"
        ":raises ValueError: if the limit is not positive.");
  // From here on the limits are times in micro-seconds, not bytes. Thirty seconds is 30000000, and
  // passing 30 would ask for 30 micro-seconds. One hour is 3600000000, which again needs more than
  // a signed 32-bit integer.
  limit(c, "set_max_predict_cpu_time", &Req::setMaxPredictCpuTime,
        "Sets the requirement for the maximal predict CPU time.\n\n"
        ":param max_predict_cpu_time: the limit (micro-seconds).\n"
        ":type max_predict_cpu_time: int\n:raises ValueError: if the limit is not positive.");
  // Fit time stands apart from the sums below: the inference limit is made up of encrypt, predict
  // and decrypt time, so a bound on fitting has to be set here.
  limit(c, "set_max_fit_cpu_time", &Req::setMaxFitCpuTime,
        "Sets the requirement for the maximal fit CPU time.\n\n"
        ":param max_fit_cpu_time: the limit (micro-seconds).\n:type max_fit_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");
  // Model initialization is likewise not a part of the inference total, so a slow start is bounded
  // only by this limit and does not use up the time allowed for a prediction.
  limit(c, "set_max_init_model_cpu_time", &Req::setMaxInitModelCpuTime,
        "Sets the requirement for the maximal init model CPU time.\n\n"
        ":param max_init_model_cpu_time: the limit (micro-seconds).\n"
        ":type max_init_model_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");
  // Encrypting the input is one of the two parts of the client inference time and one of the three
  // parts of the inference time, so tightening it here does not replace a limit on either total.
  limit(c, "set_max_encrypt_input_cpu_time", &Req::setMaxEncryptInputCpuTime,
        "Sets the requirement for the maximal encrypt input CPU time.\n\n"
        ":param max_encrypt_input_cpu_time: the limit (micro-seconds).\n"
        ":type max_encrypt_input_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");
  // The second part of the client's time. Limits of 2000000 here and 3000000 for encryption
  // together allow up to 5000000 micro-seconds of client work.
  limit(c, "set_max_decrypt_output_cpu_time", &Req::setMaxDecryptOutputCpuTime,
        "Sets the requirement for the maximal decrypt output CPU time.\n\n"
        ":param max_decrypt_output_cpu_time: the limit (micro-seconds).\n"
        ":type max_decrypt_output_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");
  // A limit on the total leaves open how the time is split. With 4000000 here, 3000000 for
  // encryption and 1000000 for decryption fit, and so does the reverse, whereas separate limits
  // would fix each share. Predict time is not counted.
  limit(c, "set_max_client_inference_cpu_time", &Req::setMaxClientInferenceCpuTime,
        "Sets the requirement for the maximal client inference CPU time, which includes "
        "the encrypt input and decrypt output CPU time.\n\n"
        ":param max_client_inference_cpu_time: the limit (micro-seconds).\n"
        ":type max_client_inference_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");
  // This adds predict time to the client's total. Encryption of 3000000, prediction of 20000000
  // and decryption of 1000000 make 24000000 micro-seconds to compare with the limit. It is CPU
  // time, so work spread over several threads is not the same as elapsed time.
  limit(c, "set_max_inference_cpu_time", &Req::setMaxInferenceCpuTime,
        "Sets the requirement for the maximal inference CPU time, which includes the "
        "encrypt input, predict and decrypt output CPU time.\n\n"
        ":param max_inference_cpu_time: the limit (micro-seconds).\n"
        ":type max_inference_cpu_time: int\n"
        ":raises ValueError: if the limit is not positive.");

  // The same Python name is registered twice, and pybind11 tries the overloads in the order of
  // registration. A list of contexts matches this one, and a list of strings fails here and moves
  // on to the next. An empty list fits both, so it ends up here and is passed on as an empty set
  // of options. A list mixing contexts and names matches neither and raises TypeError, as does a
  // bare string, which pybind11 does not accept as a list.
  c.def(
       "set_he_context_options",
       [](Req& self, const std::vector<std::shared_ptr<HeContext>>& options) {
         // The options are built from the iterator range in the library's own container type,
         // element by element and in the caller's order. That order matters, because a later
         // explicit requirement without a bootstrap configuration takes the one of the first
         // option.
         self.setHeContextOptions(Req::HeContextOptions(options.begin(), options.end()));
       },
       py::arg("he_context_options"), R"(
    Sets the requirement for HeContext options.

    The options are the HeContext types that may be used when searching for a profile.
    The objects may or may not be initialized; every attribute other than their type
    is ignored. The list replaces the options in effect. A list of registered context
    names (such as "SEAL_CKKS") may be given instead of context objects.

    :param he_context_options: the contexts (or their registered names).
    :type he_context_options: List[HeContext]
    :raises ValueError: for an empty list.
    :raises RuntimeError: for a name under which no context is registered; the options
        are then unchanged.)")
      // Every name is looked up before anything is stored, so an unknown name leaves
      // the options as they were.
      .def("set_he_context_options",
           [](Req& self, const std::vector<std::string>& names) {
             // The names are resolved into a local list, leaving self untouched while lookups can
             // still fail. With two names where the second is unknown, the first lookup succeeds,
             // the second throws, and the local list is simply dropped.
             Req::HeContextOptions options;
             // Options follow the order of the names, so the first name becomes the first option.
             // Nothing is merged here: a name given twice is looked up twice and adds two entries.
             for (const std::string& name : names)
               options.push_back(HeContext::getRegisteredHeContext(name));
             // The only change to the requirements in this overload, reached once each name has
             // produced a context. It ends in the same setter as the overload for context objects,
             // so both forms follow the same rules from here on.
             self.setHeContextOptions(options);
           },
           py::arg("he_context_options"))
      .def("set_explicit_he_config_requirement", &Req::setExplicitHeConfigRequirement,
           py::arg("he_config_requirement"), R"(
    Sets the requirement for an explicit HE config requirement.

    The requirement must be complete; its feasibility with the HE context option is
    checked when a model is compiled. Useful when an initialized HE context already
    exists. A bootstrappable requirement without a bootstrap configuration gets the
    first option's own.

    :type he_config_requirement: HeConfigRequirement
    :raises RuntimeError: when the first option cannot bootstrap a bootstrappable
        requirement that has no bootstrap configuration (the message names the backend
        and the reason); the run requirements are then unchanged.)")
      .def("set_simple_generic_packing", &Req::setSimpleGenericPacking, py::arg("light") = false,
           py::arg_v("generic_packing_config", GenericPackingConfig(), "GenericPackingConfig()"), R"(
    Sets the requirement for using generically-packed inputs for the computation, where
    the HE context used to generically pack data is the default generic-packing HE
    context.

    Its configuration requirement becomes the explicit HE config requirement, derived
    again whenever the HE context options change.

    :param light: whether that context was initialized in light mode.
    :type light: bool
    :param generic_packing_config: the configuration with which the data was packed.
    :type generic_packing_config: GenericPackingConfig
    :raises RuntimeError: if an HE context option is set and cannot derive the
        requirement (a backend that reports no feasible slot count); the requirements
        are then left as they were.)")
      .def("set_explicit_he_config_requirement_for_generic_packing",
           &Req::setExplicitHeConfigRequirementForGenericPacking, py::arg("he_config_requirement"),
           py::arg_v("generic_packing_config", GenericPackingConfig(), "GenericPackingConfig()"), R"(
    Sets the requirement for using generically-packed inputs for the computation, where
    the HE context used to generically pack data is a custom one described by
    he_config_requirement, which also becomes the explicit HE config requirement.

    :type he_config_requirement: HeConfigRequirement
    :param generic_packing_config: the configuration with which the data was packed.
    :type generic_packing_config: GenericPackingConfig
    :raises ValueError: if he_config_requirement leaves a field unset.
    :raises RuntimeError: if an HE context option is set and cannot adapt the requirement;
        the requirements are then left as they were.)")
      .def("set_use_aes_inputs", &Req::setUseAesInputs, py::arg("use_aes_inputs"), R"(
    Sets the requirement for whether or not to use AES inputs for the computation
    (default: false).

    :type use_aes_inputs: bool
    :raises TypeError: when use_aes_inputs is not a bool, a number or None.)")
      .def("set_aes_number_config", &Req::setAesNumberConfig, py::arg("number_config"), R"(
    When using AES inputs, sets the requirement for a number configuration, describing
    the characteristics of the numbers inside the inputs. It must be set when AES inputs
    are used (no default). A copy is kept.

    :type number_config: NumberConfig
    :raises TypeError: when number_config is not a NumberConfig.)")
      .def("set_aes_key_size", &Req::setAesKeySize, py::arg("key_size"), R"(
    When using AES inputs, sets the size of the AES secret key, in bits (default: 256).

    :type key_size: int
    :raises ValueError: when key_size is not 128, 192 or 256.
    :raises TypeError: when key_size is not an int of 0 or more.)")
      .def("set_compress_aes_key", &Req::setCompressAesKey, py::arg("compress_aes_key"), R"(
    When using AES inputs, sets the requirement for whether or not the AES key encrypted
    under FHE will be saved and loaded in a compressed mode (default: true).

    :type compress_aes_key: bool
    :raises TypeError: when compress_aes_key is not a bool, a number or None.)")
      .def(
          "__repr__",
          [](const Req& self) {
            // debugPrint writes to a stream, while __repr__ has to return a string, so the stream
            // output is collected and handed back as text. The callback holds self by reference
            // and is meant to run within this call; it must not be kept for later use.
            return printToString([&self](std::ostream& out) { self.debugPrint(out); });
          },
          "Prints the effective set of requirements.");
}

} // namespace norvanta::python
