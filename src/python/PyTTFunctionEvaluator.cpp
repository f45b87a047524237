// TTFunctionEvaluator: the function evaluator of ciphertext tile tensors. It keeps the
// Python object of its context alive, and so does every tensor it returns.

#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyNumbers.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/SortNetwork.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

// Offers Python approximate functions over encrypted tile tensors, mostly as methods that write
// into a tensor the caller passes. An evaluator is built from a context and keeps it alive; the
// tensors it works on must belong to that context. inverse_positive and compare instead return a
// new tensor, which is tied to the context as well. Small lambdas stand where an argument needs
// converting or a result needs its own object, and the other methods bind the C++ member directly.
// EvalType must be registered before this function runs, because the MIN_DEPTH default becomes a
// Python object while the method is being bound.
void bindTTFunctionEvaluator(py::module_& m)
{
  using TFE = TTFunctionEvaluator;
  // The partial-sum methods form a chain that the caller drives:
  // partial_sums_indicators_get_layer_one turns the indicators into layer 1, get_layer with len 2
  // takes that as both layer_one and prev_layer, and len 3 takes layer 1 again with the layer 2
  // result. Counts and degrees go through the strict integer caster, so pow_in_place(src, 2.0)
  // raises TypeError instead of being cut to an integer. The names in py::arg are the keywords
  // Python callers write, so changing one breaks those calls. Index 1 in the constructor's policy
  // is the evaluator under construction, which holds the context it was given.
  py::class_<TFE>(m, "TTFunctionEvaluator", R"(
    This class is used to evaluate different available functions on
    CTileTensor objects, such as polynomial evaluation and sigmoid.
  )")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(), R"(
             A constructor from HeContext.

             :param he: The heContext.
             :raises TypeError: if he is not an HeContext.
           )")
      .def(
          "inverse_positive",
          [](const TFE& fe, const CTileTensor& src, double lowerBound, double upperBound,
             int bitRes) {
            // inversePositive overwrites the tensor it is given, while the Python method promises
            // a new one. The lambda therefore builds a second CTileTensor from src and hands over
            // that one; src is a const reference and is never itself the target. Passing src
            // straight through would turn this into an in-place method like its neighbours, and a
            // caller who still needs the input would lose it. The object is created in a
            // shared_ptr because pybind11 needs the returned holder to match the one CTileTensor
            // was registered with.
            auto res = std::make_shared<CTileTensor>(src);
            // The bounds describe the values inside src, and nothing in this binding compares the
            // two, so the caller has to know the range. With bounds 0.5 and 4 the sum is 4.5 and
            // the call is accepted, and a slot holding 2 ends near 0.5. Bounds 0 and 0 add up to 0
            // and raise ValueError, although a lower bound of 0 alone is allowed. If this call
            // throws, the shared_ptr releases the half-finished tensor during unwinding and Python
            // receives the exception, with no result object created.
            fe.inversePositive(*res, lowerBound, upperBound, bitRes);
            // Returning the shared_ptr lets the Python object share ownership of the tensor, so
            // the result can outlive both src and the evaluator. It still refers to the context,
            // which the shared_ptr does not cover; keep_context_alive<0> adds that link, index 0
            // being the return value. Without it, a script that keeps only the result and drops
            // its names for the context and the evaluator could leave the tensor pointing at a
            // destroyed context. A new method that returns a tensor needs the same policy, while
            // one that only writes into an existing tensor creates no new object to tie.
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
          py::arg("bit_resolution") = 5, keep_context_alive<0>(), R"(
             The same as FunctionEvaluator.inverse_positive, but works on a
             CTileTensor, CTile-wise.

             :param src:            The tensor to calculate its inverse.
             :type src:             CTileTensor
             :param lower_bound:    A lower bound on the values of src; must be
                                    non-negative. Tighter bounds give more accurate
                                    results.
             :type lower_bound:     float
             :param upper_bound:    An upper bound on the values of src.
             :type upper_bound:     float
             :param bit_resolution: A higher value increases the accuracy at the cost
                                    of multiplication depth. Defaults to 5.
             :type bit_resolution:  int
             :rtype:                CTileTensor
             :raises ValueError: if lower_bound + upper_bound is not finite and positive.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def(
          "poly_eval_in_place",
          [](const TFE& fe, CTileTensor& src, const NumpyArray<double>& coefs, EvalType type) {
            // The lambda exists to turn the numpy array into the vector of doubles that the C++
            // method takes. Coefficients run from the lowest power up: with coefs [1, 0, 2] a slot
            // holding 3 becomes 1 + 0 * 3 + 2 * 9 = 19. Reversing the array would give a different
            // polynomial with no error. An array such as [4, 0, 0] counts as constant and raises
            // RuntimeError, while an empty one raises IndexError. src is a non-const reference and
            // receives the result, and the lambda returns nothing, so Python gets None; a caller
            // who needs the input afterwards must copy it first.
            fe.polyEvalInPlace(src, numpyToVectorDouble(coefs), type);
          },
          py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"(
             Evaluates the given plain polynomial on src and stores the result in src.

             :param src:   The input of the polynomial.
             :type src:    CTileTensor
             :param coefs: The coefficients; coefs[0] is the free coefficient.
             :type coefs:  numpy.ndarray[numpy.float64]
             :param type:  The evaluation algorithm. Defaults to MIN_DEPTH.
             :type type:   EvalType
             :raises IndexError: if coefs is empty.
             :raises ValueError: if a coefficient is not finite.
             :raises RuntimeError: if every coefficient but the free one is negligible: a
                                   constant polynomial.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def(
          "poly_eval_in_place",
          [](const TFE& fe, CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) {
            // This overload shares its Python name with the one for plain coefficients, and
            // pybind11 picks between them by argument types, trying the plain one first because it
            // was bound first. The third argument differs too: an EvalType there, a bool here.
            // With normalized set, the leading coefficient is an implied 1 that need not be
            // encrypted or passed: for two coefficients holding 1 and 2 and a slot holding 3, the
            // result is 1 + 2 * 3 = 7 without it and 7 + 3 * 3 = 16 with it. The added power
            // follows the length of coefs, so a trailing zero coefficient changes the polynomial.
            fe.polyEvalInPlace(src, coefs, normalized);
          },
          py::arg("src"), py::arg("coefs"), py::arg("normalized") = false, R"(
             Evaluates a polynomial with encrypted coefficients on src and stores the
             result in src.

             :param src:        The input of the polynomial.
             :type src:         CTileTensor
             :param coefs:      The encrypted coefficients; coefs[0] is the free
                                coefficient.
             :type coefs:       CTileVector
             :param normalized: If true, an extra term with coefficient 1 and power
                                len(coefs) is added. Defaults to False.
             :type normalized:  bool
             :raises ValueError: if coefs is empty or a coefficient belongs to another context.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("pow_in_place", &TFE::powInPlace, py::arg("src"), py::arg("degree"), R"(
             Computes src^degree, in place.

             :param src:    The tensor to compute its power.
             :type src:     CTileTensor
             :param degree: The required exponent.
             :type degree:  int
             :raises RuntimeError: if degree is negative.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("sigmoid_in_place", &TFE::sigmoidInPlace, py::arg("src"), py::arg("type"), R"(
             An approximation of sigmoid, in place.

             :param src:  The tensor to calculate its sigmoid.
             :type src:   CTileTensor
             :param type: Specifies the degree of the approximating polynomial.
             :type type:  SigmoidType
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("sign_in_place", &TFE::signInPlace, py::arg("src"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_abs_val") = 1, py::arg("binary_res") = false, R"(
             Computes the approximated sign of src in place as
             g(g(...g(f(f(...f(x)))))), where g and f are two degree 7 polynomials
             repeated g_rep and f_rep times.

             :param src:         The tensor; all values must lie in
                                 [-max_abs_val, max_abs_val].
             :type src:          CTileTensor
             :param g_rep:       How many repetitions of g(x).
             :type g_rep:        int
             :param f_rep:       How many repetitions of f(x).
             :type f_rep:        int
             :param max_abs_val: Defaults to 1.
             :type max_abs_val:  float
             :param binary_res:  If true, the result is close to 0 for negative and 1
                                 for positive inputs, otherwise close to -1 and 1.
                                 Defaults to False.
             :type binary_res:   bool
             :raises ValueError: if max_abs_val is not finite and positive.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def(
          "compare",
          [](const TFE& fe, const CTileTensor& a, const TileTensor& b, int gRep, int fRep,
             double maxDiff) {
            // compare hands back its result instead of writing into a or b, so both inputs are
            // const here, and the result is placed in a shared_ptr to suit the holder CTileTensor
            // is returned with. b is taken as the base type TileTensor, which lets one binding
            // serve encrypted and plain operands; a must be encrypted. maxDiff bounds the
            // difference, not the values: if a slot of a holds 7 and its partner in b holds -3, it
            // must be at least 10, even though neither value exceeds 7 in size. It has no default,
            // since only the caller knows the range of the data.
            return std::make_shared<CTileTensor>(fe.compare(a, b, gRep, fRep, maxDiff));
          },
          py::arg("a"), py::arg("b"), py::arg("g_rep"), py::arg("f_rep"), py::arg("max_diff"),
          keep_context_alive<0>(), R"(
             The same as FunctionEvaluator.compare, but elementwise on tile tensors.
             The usual broadcasting rules of binary operations apply.

             :param a:        The first tensor.
             :type a:         CTileTensor
             :param b:        The second tensor, encrypted or plain.
             :type b:         TileTensor
             :param g_rep:    Higher values increase accuracy at the cost of depth.
             :type g_rep:     int
             :param f_rep:    Higher values increase accuracy at the cost of depth.
             :type f_rep:     int
             :param max_diff: An upper bound on the absolute difference of a and b.
             :type max_diff:  float
             :rtype:          CTileTensor
             :raises ValueError: if a and b don't have the same shape, a or b belongs to
                                 another context than the evaluator, or max_diff is not
                                 finite and positive.
             :raises RuntimeError: if a or b has not been packed.
           )")
      .def("power_norm", &TFE::powerNorm, py::arg("src"), py::arg("dim"), py::arg("power"),
           py::arg("num_of_iterations"), py::arg("epsilon"), py::arg("max_denominator"), R"(
             Replaces every value Vi in place with Vi^p / sum_j(Vj^p) along dim.

             :param src:               The tensor.
             :type src:                CTileTensor
             :param dim:               The dimension to normalise along.
             :type dim:                int
             :param power:             The power p.
             :type power:              int
             :param num_of_iterations: Trades accuracy against depth.
             :type num_of_iterations:  int
             :param epsilon:           A small positive value added to the denominator
                                       before the division.
             :type epsilon:            float
             :param max_denominator:   The maximal expected sum of powers (the minimal
                                       is 0).
             :type max_denominator:    float
             :raises ValueError: if epsilon is not finite and positive, dim is not a dimension of
                                 src, or max_denominator + 2 * epsilon is not finite and positive.
             :raises RuntimeError: if power is negative.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("multiply_many", &TFE::multiplyMany, py::arg("output"), py::arg("ctts"), R"(
             Multiplies all tensors of ctts into output, in an order that aims to
             minimise bootstrapping and maximise the chain index of the result.

             :param output: Where to store the product.
             :type output:  CTileTensor
             :param ctts:   The tensors to multiply.
             :type ctts:    CTileTensorVector
             :raises ValueError: if ctts is empty, output or a factor belongs to another context,
                                 or the factors' shapes do not match.
             :raises RuntimeError: if a factor has not been packed.
           )")
      .def("sort_along_dim", &TFE::sortAlongDim, py::arg("res"), py::arg("sort_network"),
           py::arg("dim"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_possible_abs_of_diff") = 1.0, R"(
             Sorts res in place along dim in decreasing order with the sorting network
             of binary comparison gates.

             :param res:                      The tensor to sort.
             :type res:                       CTileTensor
             :param sort_network:             The sorting network.
             :type sort_network:              SortNetwork
             :param dim:                      The dimension to sort along.
             :type dim:                       int
             :param g_rep:                    Controls the accuracy of the comparisons.
             :type g_rep:                     int
             :param f_rep:                    Controls the accuracy of the comparisons.
             :type f_rep:                     int
             :param max_possible_abs_of_diff: The maximal absolute difference of two
                                              values that share an index in dim.
             :type max_possible_abs_of_diff:  float
             :raises ValueError: if dim is not a dimension of res, or is neither interleaved nor
                                 of external size 1, max_possible_abs_of_diff is not finite and
                                 positive, or a stage of the network has no positive distance.
             :raises ValueError: if res belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if res has not been packed.
           )")
      .def(
          "compute_Lagrange_Basis",
          [](const TFE& fe, CTileTensor& res, const CTileTensor& src, const DoubleValues& data,
             int index) { fe.computeLagrangeBasis(res, src, data.values, index); },
          py::arg("res"), py::arg("src"), py::arg("data"), py::arg("index"), R"(
             Computes the Lagrange basis polynomial over the points data (0 at all
             points but one), 1 at index, at the point src, into res.

             :param res:   Where to store the result.
             :type res:    CTileTensor
             :param src:   The point to evaluate at.
             :type src:    CTileTensor
             :param data:  The points.
             :type data:   list of float
             :param index: The point at which the polynomial is 1.
             :type index:  int
             :raises ValueError: if data is empty, index is not one of its points, or res belongs
                                 to another context.
             :raises RuntimeError: if the number of points is not a power of 2 plus 1.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("partial_sums_indicators_get_layer", &TFE::partialSumsIndicatorsGetLayer,
           py::arg("res"), py::arg("layer_one"), py::arg("prev_layer"), py::arg("len"), R"(
             For a one-dimensional interleaved indicator tensor of shape
             [1~ / slotCount, n] of 0/1 values and len >= 2, computes a tensor of shape
             [n~ / slotCount, n] with res[i, j] = 1 iff indicators[i:i+len] holds
             exactly len ones.

             :param res:        Where to store the result.
             :type res:         CTileTensor
             :param layer_one:  The result of partial_sums_indicators_get_layer_one.
             :type layer_one:   CTileTensor
             :param prev_layer: The result for len - 1.
             :type prev_layer:  CTileTensor
             :param len:        The layer.
             :type len:         int
             :raises ValueError: if len is below 2, or the two layers do not share one
                                 two-dimensional shape, or a tensor belongs to another context.
             :raises RuntimeError: if a layer has not been packed.
           )")
      .def("partial_sums_indicators_get_layer_one", &TFE::partialSumsIndicatorsGetLayerOne,
           py::arg("res"), py::arg("indicators"), R"(
             The same as partial_sums_indicators_get_layer for exactly one 1 in
             indicators[i:i+1].

             :param res:        An empty CTileTensor to store the result.
             :type res:         CTileTensor
             :param indicators: The indicators.
             :type indicators:  CTileTensor
             :raises ValueError: if a tensor belongs to another context.
             :raises RuntimeError: if indicators has not been packed, is not two-dimensional and
                                   interleaved, or holds fewer than 2 entries.
           )")
      .def("partial_sums_indicators_get_layer_zero", &TFE::partialSumsIndicatorsGetLayerZero,
           py::arg("res"), py::arg("indicators"), R"(
             The same as partial_sums_indicators_get_layer for the layer zero
             indicators.

             :param res:        An empty CTileTensor to store the result.
             :type res:         CTileTensor
             :param indicators: The indicators.
             :type indicators:  CTileTensor
             :raises ValueError: if a tensor belongs to another context.
             :raises RuntimeError: if indicators has not been packed, is not two-dimensional and
                                   interleaved, or holds fewer than 2 entries.
           )")
      .def("reshape_vector_horizontal_to_vertical", &TFE::reshapeVectorHorizontalToVertical,
           py::arg("res"), py::arg("src"), R"(
             From a one-dimensional (possibly interleaved) src of shape [n/t, 1] (or
             [n~/t, 1]) makes res of shape [1/t, n] (or [1~/t, n]) with
             res[0, i] = src[i, 0].

             :param res: Where to store the result.
             :type res:  CTileTensor
             :param src: The vector.
             :type src:  CTileTensor
             :raises ValueError: if a tensor belongs to another context.
             :raises RuntimeError: if src has not been packed or is not two-dimensional.
           )")
      .def("sqrt", &TFE::sqrt, py::arg("src"), py::arg("bit_resolution"), R"(
             The same as FunctionEvaluator.sqrt, but CTile-wise on a CTileTensor.

             :param src:            The tensor, in place.
             :type src:             CTileTensor
             :param bit_resolution: Controls the accuracy of the result.
             :type bit_resolution:  int
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("gelu_by_sigmoid", &TFE::geluBySigmoid, py::arg("x"), py::arg("scale"),
           py::arg("composition"), R"(
             An approximation of GELU, in place.

             :param x:           The tensor.
             :type x:            CTileTensor
             :param scale:       The value x is divided by to compute sigmoid from sign.
             :type scale:        float
             :param composition: The composed functions that form the sign function.
             :type composition:  str
             :raises ValueError: if scale is not finite and positive, or a component of
                                 composition lacks its letter and index or is neither a g nor
                                 an f.
             :raises RuntimeError: if composition names a g other than g1 and g3, or an f
                                   other than f3.
             :raises ValueError: if x belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if x has not been packed.
           )")
      .def("sigmoid_by_sign_scaled", &TFE::sigmoidBySignScaled, py::arg("x"), py::arg("scale"),
           py::arg("composition"), R"(
             An approximation of sigmoid through an approximation of sign, with x
             divided by scale first.

             :param x:           The tensor, in place.
             :type x:            CTileTensor
             :param scale:       The value x is divided by.
             :type scale:        float
             :param composition: The composed functions that form the sign function.
             :type composition:  str
             :raises ValueError: if scale is not finite and positive, or a component of
                                 composition lacks its letter and index or is neither a g nor
                                 an f.
             :raises RuntimeError: if composition names a g other than g1 and g3, or an f
                                   other than f3.
             :raises ValueError: if x belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if x has not been packed.
           )")
      .def("relu", &TFE::relu, py::arg("src"), py::arg("min_val"), py::arg("max_val"), R"(
             An approximation of ReLU in place, assuming the values lie in
             [min_val, max_val].

             :param src:     The tensor.
             :type src:      CTileTensor
             :param min_val: A lower bound on the values.
             :type min_val:  float
             :param max_val: An upper bound on the values.
             :type max_val:  float
             :raises ValueError: if max(abs(min_val), abs(max_val)) is not finite and positive.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("goldschmidt_inverse_sqrt", &TFE::goldschmidtInverseSqrt, py::arg("src"),
           py::arg("iterations"), py::arg("max_abs_val") = 1, py::arg("input_scale") = 1,
           py::arg("reuired_output_scale") = 1, R"(
             Computes required_output_scale / sqrt(src / input_scale) elementwise in
             place. The values must be positive and not larger than max_abs_val.

             :param src:                  The tensor.
             :type src:                   CTileTensor
             :param iterations:           Controls the accuracy.
             :type iterations:            int
             :param max_abs_val:          An upper bound on the values. Defaults to 1.
             :type max_abs_val:           float
             :param input_scale:          Defaults to 1.
             :type input_scale:           float
             :param reuired_output_scale: Defaults to 1.
             :type reuired_output_scale:  float
             :raises ValueError: if max_abs_val or input_scale is not finite and positive.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def("sign_by_giant_baby_composition_in_place", &TFE::signByGiantBabyCompositionInPlace,
           py::arg("src"), py::arg("composition"), py::arg("binary_res"), R"(
             The sign of src, in place, by the given composition of giant-step and
             baby-step functions.

             :param src:         The tensor.
             :type src:          CTileTensor
             :param composition: The composition.
             :type composition:  str
             :param binary_res:  As for sign_in_place.
             :type binary_res:   bool
             :raises ValueError: if a component of composition lacks its letter and index or is
                                 neither a g nor an f.
             :raises RuntimeError: if composition names a g other than g1 and g3, or an f other
                                   than f3.
             :raises ValueError: if src belongs to another context than the evaluator, or
                                 a multiplication meets chain index 0 on a context with
                                 explicit chain indices.
             :raises RuntimeError: if src has not been packed.
           )")
      .def_static("bootstrap_ahead_of_uncomposed_computation_of_given_depth",
                  &TFE::bootstrapAheadOfUncomposedComputationOfGivenDepth, py::arg("x"),
                  py::arg("depth"), R"(
             Bootstraps ahead of an uncomposed computation of the given depth, to avoid
             several bootstraps inside it.

             :param x:     The tensor, in place.
             :type x:      CTileTensor
             :param depth: The depth of the computation.
             :type depth:  int
             :raises RuntimeError: on a context that bootstraps, if x has not been packed or
                                   its bootstrapping fails.
           )");
}

} // namespace norvanta::python
