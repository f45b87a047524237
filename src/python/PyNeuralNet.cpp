// Neural networks: the process-wide verbosity of their operations, the configuration of
// a network and the plain and encrypted network classes.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"

#include "norvanta/ai/HeModel.h"
#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/nn/NeuralNet.h"
#include "norvanta/ai/tc/NeuralNetConfig.h"
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/hebase/HeContext.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Binds the getters and setters straight to the C++ members, so a value is converted by pybind11
// and stored without further checks here. Two settings have a third state: the polynomial
// normalisation and the evaluation type read as None until set, which leaves the choice to the
// network, so None must not be read as False. The channel order has a getter only and cannot be
// changed through this class.
void bindNeuralNetConfig(py::module_& m)
{
  using C = NeuralNetConfig;
  // There is no py::init, so Python cannot construct a configuration. It gets one from
  // NeuralNetPlain.get_neural_net_config, as a reference to the object inside that network.
  py::class_<C, std::shared_ptr<C>>(m, "NeuralNetConfig", R"(
    Class to hold configuration details related to NN.
    )")
      .def("get_channels_last", &C::getChannelsLast, R"(
    Returns an indication to whether the NN and its input should follow a computation
    performed in the channels-last convention (similar to Keras) or channels-first
    convention (similar to Pytorch).
    Channels-last: [rows][cols][channels]
    Channels-first: [channels][rows][cols]

    :rtype: bool

    Raises nothing.
    )")
      .def("set_clear_for_physical_padding", &C::setClearForPhysicalPadding,
           py::arg("clear_for_physical_padding"), R"(
    Sets the indication to whether an NN sliding 2D layer should clear its input from
    unknown values in case where it is only needed in order to fit the physical padding
    mode.

    :param clear_for_physical_padding: The indication.
    :type clear_for_physical_padding: bool
    :raises TypeError: if the value does not convert to bool.
    )")
      .def("get_clear_for_physical_padding", &C::getClearForPhysicalPadding, R"(
    Returns the flag that set_clear_for_physical_padding sets.

    :rtype: bool

    Raises nothing.
    )")
      .def("set_normalize_poly_activation", &C::setNormalizePolyActivation,
           py::arg("normalize_poly_activation"), R"(
    Sets the indication to whether the coefficients of a polynomial activation function
    should be normalized such that the leading coefficient equals one.
    Normalizing often reduces the multiplication depth of the layer, but the sign of the
    leading coefficient before normalization is no longer hidden. If no value is set, the
    NN decides by the degree of the polynomial, normalizing for degree 4 or lower only.
    In encrypted-coefficients mode normalization is not supported and the value is
    ignored.

    :param normalize_poly_activation: The indication.
    :type normalize_poly_activation: bool
    :raises TypeError: if the value does not convert to bool.
    )")
      .def("get_normalize_poly_activation", &C::getNormalizePolyActivation, R"(
    Returns the flag that set_normalize_poly_activation sets, or None when it was not set.

    :rtype: bool or None

    Raises nothing.
    )")
      .def("set_poly_activation_eval_type", &C::setPolyActivationEvalType,
           py::arg("poly_activation_eval_type"), R"(
    Set a desired polynomial evaluation type for the polynomial activation layers of the
    NN. If no value is set, the default behaviour is for the NN to decide based on the
    degree of the polynomial (degree 5 or more will be evaluated using
    NUMERICAL_STABILITY evaluation type).

    :param poly_activation_eval_type: The evaluation type.
    :type poly_activation_eval_type: EvalType
    :raises TypeError: if the value is not an EvalType.
    )")
      .def("get_poly_activation_eval_type", &C::getPolyActivationEvalType, R"(
    Returns the evaluation type that set_poly_activation_eval_type sets, or None when it
    was not set.

    :rtype: EvalType or None

    Raises nothing.
    )")
      .def("get_extra_low_memory", &C::getExtraLowMemory, R"(
    Returns the value of the "extraLawMemory" flag. If the flag is set, the calculation
    will be adapted to support a machine with low memory.

    :rtype: bool

    Raises nothing.
    )")
      .def("set_extra_low_memory", &C::setExtraLowMemory, py::arg("val"), R"(
    Sets the value of the "extraLawMemory" flag. If the flag is set, the calculation will
    be adapted to support a machine with low memory.

    :param val: The value to set
    :type val: bool
    :raises TypeError: if the value does not convert to bool.
    )");
}

} // namespace

// HeModel, PlainModel and their Python classes must be registered before this runs, since pybind11
// refuses to create a class whose C++ base it does not know. The methods Python calls on both
// kinds of model come from those bases; what is added here is construction, range checks and
// access to the configuration.
void bindNeuralNet(py::module_& m)
{
  // A module function rather than a method, because the level is a static member of
  // NeuralNetConfig: one call changes it for the whole process, including networks that already
  // exist, and it stays until something assigns it again.
  m.def(
      "set_neural_net_verbosity_level",
      [](Verbosity verbosity) { NeuralNetConfig::verbosity = verbosity; }, py::arg("verbosity"),
      R"(
    Sets the verbosity level of messages printed when executing operations on NeuralNet
    objects. The default verbosity level is 0, meaning that all messages are suppressed.

    :param verbosity: The verbosity level. Any level other than 0 prints messages with
                      details such as the chain index of weight tensors and the amount
                      of consumed memory.
    :type verbosity: Verbosity
    :raises TypeError: when verbosity is not a Verbosity.
    )");
  // Comes before the network classes so that the signature pybind11 generates for
  // get_neural_net_config shows the Python class name; for a type not yet registered it would
  // print the C++ name.
  bindNeuralNetConfig(m);

  // The shared_ptr holder has to agree with the one HeModel is registered with, as pybind11 does
  // not mix holder kinds within a hierarchy. In keep_alive_after_call, index 1 is the network
  // being constructed and 2 is the context argument. Without that tie, NeuralNet(make_context())
  // would be left referring to a context that Python frees as soon as the temporary goes away. The
  // empty constructor has no context to tie.
  py::class_<NeuralNet, HeModel, std::shared_ptr<NeuralNet>>(m, "NeuralNet", R"(
    An encrypted neural network that supports inference, consists of various encrypted
    layers
    )")
      .def(py::init<>(), R"(
    A constructor, constructs an empty object.

    Raises nothing.
    )")
      // The network refers to the context, which it keeps alive.
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(), R"(
    A constructor from HeContext, constructs an empty object.

    :param he: The heContext.
    :type he: HeContext
    :raises TypeError: if he is not an HeContext.
    )");

  using NNP = NeuralNetPlain;
  // The range methods share one path: the list of numpy arrays becomes double tensors, one plain
  // run follows, and the findings return as Python values. get_neural_net_config needs both its
  // explicit reference return type and reference_internal. With a deduced type or the default
  // policy, Python would receive a copy and changes to it would not reach the network; the policy
  // also keeps the network alive for as long as Python holds the configuration.
  py::class_<NNP, PlainModel, std::shared_ptr<NNP>>(m, "NeuralNetPlain", R"(
    A plaintext neural network that supports inference, consists of various plaintext
    layers.
    )")
      .def(py::init<>(), "A constructor, construct an empty object.\n\nRaises nothing.")
      .def(
          "samples_outside_activation_ranges",
          [](const NNP& self, const std::vector<NumpyArray<double>>& inputs) {
            // The list argument and the returned sample indices are converted by the casters of
            // pybind11/stl.h; without that include the binding would compile but fail when called.
            return self.samplesOutsideActivationRanges(numpyToDoubleTensors(inputs));
          },
          py::arg("inputs"), R"(
    The samples (indices along the batch dimension, in increasing order) that take the
    input of an approximated activation (a ReLU, whose polynomial holds on [-8, 8] or the
    range the layer declares) out of its range, found by a plain run of the network, which
    also reports them in a PrecisionWarning as predict does. Under encryption the outputs of
    such a sample are wrong, and so are those of every sample packed into the same
    ciphertexts, since CKKS shares its precision across the slots: check a batch before
    it is encrypted, and encrypt these samples apart or scale the inputs down.

    :param inputs: The inputs, as for predict.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :rtype: List[int]
    :raises RuntimeError: for a network not initialised, inputs of the wrong number or
        shape, or a failed plain run; ValueError for an input whose order leaves no room
        for the batch dimension.
    )")
      .def(
          "layers_outside_range",
          [](const NNP& self, const std::vector<NumpyArray<double>>& inputs, double bound) {
            // The list and the dicts are Python objects, so this lambda needs the interpreter
            // lock; a call guard that releases it must not be put around the whole method.
            py::list res;
            // Before C++23, the tensors converted from the inputs are destroyed once the range
            // expression has been evaluated, ahead of the first iteration, so the records walked
            // here must not refer to them. A list of records, rather than a dict keyed by layer,
            // keeps the network's order and would keep two layers of equal name apart.
            for (const auto& [layer, outside] :
                 self.layersOutsideRange(numpyToDoubleTensors(inputs), bound)) {
              // Created anew on each pass, because append stores a reference: a single dict
              // declared outside the loop would make every entry show the last layer.
              py::dict d;
              d["layer"] = layer;
              // With the default bound of 1.0, a layer whose outputs are 0.5, -1.7 and 3.0 gives a
              // largest of 3.0 and a values count of 2. The keys are what callers index by, so
              // renaming one breaks their scripts.
              d["largest"] = outside.largest;
              d["values"] = outside.numValues;
              d["samples"] = outside.samples;
              res.append(d);
            }
            // Empty when no layer leaves the bound, and so false in a Python condition, which lets
            // a caller loop while layers remain.
            return res;
          },
          py::arg("inputs"), py::arg("bound") = 1.0, R"(
    The layers whose outputs leave [-bound, bound] on a plain run of the network. A
    bootstrap keeps only values within its backend's range (lattigo's is [-1, 1], the
    default bound), so under automatic bootstrapping such a layer's values wrap wherever
    the plan bootstraps them, and the encrypted outputs are wrong with nothing to say so:
    check a batch before encrypting it for a bootstrapped run, and scale the named layers
    down (their weights, and the next layer's up) until none is left.

    :param inputs: The inputs, as for predict.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :param bound: The bound, positive and finite.
    :return: in the network's order, one dict a layer: "layer" (its type and name),
             "largest" (the largest magnitude outside; NaN for a NaN), "values" (how many
             values are outside) and "samples" (the samples holding them).
    :rtype: List[dict]
    :raises ValueError: for a bound that is not positive and finite.
    :raises RuntimeError: as samples_outside_activation_ranges.
    )")
      .def(
          "record_value_ranges",
          [](NNP& self, const std::vector<NumpyArray<double>>& inputs) {
            // Takes the network as non-const because the run's ranges are stored in it. Calls
            // accumulate: a layer recorded at 2.0 and then at 5.0 stands at 5.0, and a later batch
            // reaching 1.0 does not lower it. The inputs are converted before the call, so a batch
            // that fails to convert leaves the record untouched.
            self.recordValueRanges(numpyToDoubleTensors(inputs));
          },
          py::arg("inputs"), R"(
    Runs a sample batch in plain and records the range of each element of its input, the
    range of the outputs and, for every layer, the largest magnitude of its outputs,
    merged with what earlier calls recorded. HeModel.compile carries the inputs' range
    through the layers with their weights and takes the integer bits that hold every
    value the encrypted network holds for inputs within it (widened as far as those bits
    hold), and the model's encoder warns (PrecisionWarning) of the samples outside that
    range before it encrypts them; without a record, compile warns that it bounds the
    weights only. HeModel.compile reads the rest for a
    bootstrapped run: the encrypted network then scales each layer's values into the
    range the backend's bootstrap keeps (the weights absorb the factors, decryption
    divides them out, no chain index is spent), names before any key is made the layers
    it cannot scale whose values leave that range, and the profile states the precision
    of the outputs for inputs within the recorded ranges (HeProfile.get_precision_bound).
    Without recorded ranges the profile says the bootstrapped values are unchecked. The
    ranges are kept until clear_value_ranges, a new initialisation or a weight update;
    they are not saved with the network.

    :param inputs: The inputs, as for predict: a batch like the ones to be encrypted.
    :type inputs: List[numpy.ndarray[numpy.float64]]
    :raises RuntimeError: as samples_outside_activation_ranges; the recorded ranges are
        then as before.
    )")
      .def("clear_value_ranges", &NNP::clearValueRanges, R"(
    Forgets the value ranges recorded by record_value_ranges.

    Raises nothing.
    )")
      .def("get_value_ranges", &NNP::getValueRanges, R"(
    The largest magnitude recorded for each node of the network's circuit (infinite where
    an output was not finite); empty when nothing is recorded.

    :rtype: List[float]

    Raises nothing.
    )")
      // The configuration lives inside the network, which it keeps alive.
      .def(
          "get_neural_net_config",
          [](NNP& self) -> NeuralNetConfig& { return self.getNeuralNetContext().getConfig(); },
          py::return_value_policy::reference_internal, R"(
    Returns the configuration of the network (the network's own: changing it changes
    the network).

    :rtype: NeuralNetConfig

    Raises nothing.
    )");
}

} // namespace norvanta::python
