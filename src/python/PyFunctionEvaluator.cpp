// FunctionEvaluator with its enums EvalType and SigmoidType: polynomials, powers,
// inverses, square roots, sign, comparison, minimum and activations on ciphertext
// tiles. The evaluator keeps the Python object of its context alive, and so does
// every tile or list that it returns.

#include "PyBindings.h"
#include "PyCheckedEnum.h"
#include "PyContextTie.h"
#include "PyViews.h"
#include "PyConversions.h"
#include "PyNumbers.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using FE = FunctionEvaluator;

// The methods that return a new tile run the library's in-place operation on a copy,
// so the argument is never changed, also when the operation fails.
std::shared_ptr<CTile> copyOf(const CTile& src) { return std::make_shared<CTile>(src); }

// Registers the two enums that select an algorithm or an approximation in the evaluator's methods.
// They are kept apart from the class binding because the class uses an EvalType value as a default
// argument, which pybind11 can convert only once the enum is known.
void bindEvalTypes(py::module_& m)
{
  // The choice trades multiplications, depth and stability against each other, and it also changes
  // how a degenerate input fails: an empty coefficient list raises ValueError under
  // NUMERICAL_STABILITY but RuntimeError under the other methods. The names are not exported to
  // the module, so callers write EvalType.MIN_DEPTH. The strings are part of the Python interface,
  // and renaming one breaks callers.
  py::enum_<EvalType>(m, "EvalType", R"(
                        This type is used to specify a polynomial evaluation
                        algorithm
                      )")
      .value("PATERSONSTOCKMAYER", PATERSONSTOCKMAYER, R"(
               Polynomial evaluation that uses the Paterson-Stockmayer
               algorithm. Internal benchmarks show the other methods work
               faster on the tested scenarios.
             )")
      .value("EFFICIENT_POWERS", EFFICIENT_POWERS, R"(
               A polynomial evaluation algorithm which reuses computed powers.
               This method uses less multiplications than the MIN_DEPTH method,
               but in some cases, this method may consume one chain index more
               than the MIN_DEPTH method.
             )")
      .value("MIN_DEPTH", MIN_DEPTH, R"(
               A polynomial evaluation algorithm which minimizes the
               multiplication depth. In some cases, it may require more
               multiplications than the EFFICIENT_POWERS method. This is the
               default method used for polynomial evaluation, and it is
               recommended to be used in most cases.
             )")
      .value("NUMERICAL_STABILITY", NUMERICAL_STABILITY, R"(
               A polynomial evaluation algorithm which improves numerical
               stability at the expense of slower computation. In some cases,
               it may consume one chain index more than the MIN_DEPTH method.
               Recommended for use with high degree polynomials or when there
               are very small coefficients.
             )");
  // Without a check, pybind11 would build an EvalType from an integer that matches no enumerator,
  // and the library would receive a value that none of its cases describe. The call comes after
  // the enum's registration since it refers to the class by name.
  refuseValuesOutsideEnum<EvalType>(m, "EvalType");

  // A higher degree widens the usable range slightly and costs depth. An input of 7.6 is outside
  // the range of degree 3 but inside those of degrees 7 and 9, and 7.75 fits degree 9 only. A
  // power of degree 3 needs at least 2 multiplication levels, degree 7 needs 3 and degree 9 needs
  // 4, before any scaling of the input is counted.
  py::enum_<SigmoidType>(m, "SigmoidType", R"(
                           This type is used to specify a polynomial degree for
                           sigmoid approximation
                        )")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL, R"(
               Degree 3 polynomial approximation of sigmoid for the range [-7, 7]
             )")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL, R"(
               Degree 7 polynomial approximation of sigmoid for the range [-7.7, 7.7]
             )")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL, R"(
               Degree 9 polynomial approximation of sigmoid for the range [-7.8, 7.8]
             )");
  // The same guard as for EvalType, needed because sigmoid and sigmoid_in_place are bound directly
  // to the library's methods, with no lambda between that could check the value.
  refuseValuesOutsideEnum<SigmoidType>(m, "SigmoidType");
}

// Help text of compareInPlace, the form that is bound straight to the library method. The three
// results follow from mapping a sign in [-1, 1] to [0, 1]: for a=3 and b=5 the difference is -2,
// the sign is -1 and the result is 0, while equal values give sign 0 and result 0.5. The bound
// concerns the difference and not the operands: for values in [-10, 10] it has to be 20.
const char* const compareDoc = R"(
             Comparison of two numbers.
             This method compares two numbers a and b and returns 1 if a>b, 0 if a<b and
             0.5 if a==b by calculating sign(a-b).

             :param a:                        First CTile to compare
             :param b:                        Second Tile to compare
             :param g_rep:                    How many repetitions of g(x)
                                              See further explanation in sign()
             :type g_rep:                     int
             :param f_rep:                    How many repetitions of f(x)
                                              See further explanation in sign()
             :type f_rep:                     int
             :param max_possible_abs_of_diff: An upper bound on abs(a - b). The
                                              tighter this bound is, the more
                                              accurate the result will be.
             :type max_possible_abs_of_diff:  double
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_possible_abs_of_diff is not finite and positive.
             :raises ValueError: if a or b is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text of compare, which returns a new tile. It differs from the in-place text only in the
// description of the operands, so a change to the shared rules on repetitions, bounds or errors
// belongs in both.
const char* const compareNewDoc = R"(
             Comparison of two numbers.
             This method compares two numbers a and b and returns 1 if a>b, 0 if a<b and
             0.5 if a==b by calculating sign(a-b).

             :param a:                        First ciphertext to compare
             :type a:                         CTile
             :param b:                        Second ciphertext to compare
             :type b:                         CTile
             :param g_rep:                    How many repetitions of g(x)
                                              See further explanation in sign()
             :type g_rep:                     int
             :param f_rep:                    How many repetitions of f(x)
                                              See further explanation in sign()
             :type f_rep:                     int
             :param max_possible_abs_of_diff: An upper bound on abs(a - b). The
                                              tighter this bound is, the more
                                              accurate the result will be.
             :type max_possible_abs_of_diff:  double
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_possible_abs_of_diff is not finite and positive.
             :raises ValueError: if a or b is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text of sign. Either repetition count may be 0 as long as the other is positive, so g_rep=0
// with f_rep=2 is accepted and 0 with 0 is refused. The result is least accurate for inputs near
// 0: a max_abs_val far above the real values makes them small in relation to the bound, and more
// repetitions of g are then needed.
const char* const signDoc = R"(
             Calculates (an approximation of) the sign of a. The sign is computed
             by composing two degree 7 polynomials: g(x) is applied g_rep times and
             then f(x) is applied f_rep times.

             :param a:            The ciphertext to compute its sign. Its values
                                  must lie in [-max_abs_val, max_abs_val].
             :type a:             CTile
             :param g_rep:        How many repetitions of g(x).
             :type g_rep:         int
             :param f_rep:        How many repetitions of f(x).
             :type f_rep:         int
             :param max_abs_val:  An upper bound on the absolute values of a.
                                  Defaults to 1.
             :type max_abs_val:   double
             :param binary_res:   If true, the result is close to 0 for negative
                                  inputs and close to 1 for positive ones; otherwise
                                  close to -1 and 1. Defaults to false.
             :type binary_res:    bool
             :returns:            The approximate sign, in a new ciphertext.
             :rtype:              CTile
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_abs_val is not finite and positive.
             :raises ValueError: if a is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text of sign_in_place, which also holds the guidance on choosing the repetitions. A degree
// 7 polynomial takes 3 multiplication levels, hence the factor 3 in the depth: gRep=3 with fRep=2
// consumes 15 levels and gRep=5 with fRep=2 consumes 21. In the table each further g widens the
// covered range by a factor of 4, from 2^(-7) to 2^(-9) to 2^(-11), at the price of 3 more levels.
const char* const signInPlaceDoc = R"(
             Calculates (an approximation of) the sign of a, in place. The sign is
             computed by composing two degree 7 polynomials: g(x) is applied g_rep
             times and then f(x) is applied f_rep times. g is a giant-step polynomial
             that pushes inputs of (-1, 1) towards -1 or 1, and f a baby-step
             polynomial that refines values already near -1 or 1. The depth consumed
             is 3*(gRep+fRep). fRep should be small (1, 2 or 3); raise gRep until the
             accuracy suffices::

               gRep=3, fRep=2: error at most 1.9e-05 for |x| in [2^(-7), 1]
               gRep=4, fRep=2: error at most 1.4e-06 for |x| in [2^(-9), 1]
               gRep=5, fRep=2: error at most 1.1e-07 for |x| in [2^(-11), 1]

             The SignOptimizer class chooses gRep and fRep for a target error.

             :param a:            The ciphertext to compute its sign. Its values
                                  must lie in [-max_abs_val, max_abs_val].
             :type a:             CTile
             :param g_rep:        How many repetitions of g(x).
             :type g_rep:         int
             :param f_rep:        How many repetitions of f(x).
             :type f_rep:         int
             :param max_abs_val:  An upper bound on the absolute values of a.
                                  Defaults to 1.
             :type max_abs_val:   double
             :param binary_res:   If true, the result is close to 0 for negative
                                  inputs and close to 1 for positive ones; otherwise
                                  close to -1 and 1. Defaults to false.
             :type binary_res:    bool
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_abs_val is not finite and positive.
             :raises ValueError: if a is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text shared by both root-based forms, which is why the result is described for each. With
// roots 1 and 2 and coef 3, the input 4 gives 3 * 3 * 2 = 18. For the default block size, 100
// roots give min(10, 16) = 10 and so 10 blocks, while 400 roots give min(20, 16) = 16 and so 25
// blocks.
const char* const rootsDoc = R"(
             Evaluates coef * (x - r1) * ... * (x - rn) on src. Before the evaluation
             every block of block_size roots is expanded into one polynomial.

             :param src:        The input of the polynomial.
             :type src:         CTile
             :param roots:      The roots r1, ..., rn.
             :type roots:       list of complex
             :param coef:       The leading coefficient.
             :type coef:        double
             :param block_size: The number of roots expanded together; -1 means
                                min(sqrt(n), 16); a positive value must not exceed 30.
             :type block_size:  int
             :returns:          (poly_eval_by_roots) the result, in a new ciphertext; the
                                in-place form stores it in src.
             :rtype:            CTile
             :raises ValueError: if roots is empty or block_size is above 30.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text shared by two overloads that have little in common but their name, so the parameters
// are marked with the form they belong to. In the first form the count fixes the degree: 3
// encrypted coefficients mean degree 2, or degree 3 when normalized adds the term x^3. The second
// form looks at the coefficients themselves and can therefore fail on a zero polynomial.
const char* const needsBsDoc = R"(
             Returns true when bootstrapping will be needed to complete the specified
             polynomial evaluation on src.

             :param src:  The input of the polynomial.
             :type src:   CTile
             :param num_encrypted_coefs: (first form) the number of encrypted coefficients.
             :param normalized: (first form) whether a leading coefficient of 1 is added.
             :param coeffs: (second form) the coefficients, the free one first.
             :param type: (second form) the evaluation method.
             :type type: EvalType
             :rtype: bool
             :raises ValueError: if num_encrypted_coefs is negative, or a coefficient is not
                                 finite.
             :raises RuntimeError: (second form) on a context that bootstraps automatically,
                                   if every coefficient is negligible: a zero polynomial.
          )";

// Help text of inverse_positive. The bounds may touch but not cross: (0, 4) and (4, 4) are
// accepted, (5, 4) is refused, and (0, 0) is refused because of its upper bound. A lower bound of
// 0 is allowed, although 1/src grows without limit there. The bounds are promises about encrypted
// values, so a src outside them raises no error from this check.
const char* const inversePositiveDoc = R"(
             Calculates (an approximation of) 1/src, for src between lower_bound and
             upper_bound; lower_bound must be non-negative. The tighter the bounds,
             the more accurate the result. See page 15 of the paper Homomorphic
             Encryption for Arithmetic of Approximate Numbers.

             :param src:            Ciphertext to calculate its inverse.
             :type src:             CTile
             :param lower_bound:    A lower bound on the values of src.
             :type lower_bound:     double
             :param upper_bound:    An upper bound on the values of src.
             :type upper_bound:     double
             :param bit_resolution: Controls the accuracy of the result. A
                                    higher bit_resolution value will increase
                                    the accuracy of the result at the account
                                    of consuming more multiplication depth.
                                    Defaults to 5.
             :returns:              The approximate inverse, in a new ciphertext.
             :rtype:                CTile
             :raises ValueError: if a bound is not finite, lower_bound is negative or
                                 above upper_bound, or upper_bound is 0.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text shared by both Remez forms. The depth is fixed, so unlike sign() there are no
// repetitions to tune and accuracy depends only on the size of an input relative to max_abs_val.
// With max_abs_val 512, inputs of absolute value 1 or more have an error below 0.14, and those of
// 2 or more an error below 3e-4.
const char* const remezDoc = R"(
             Calculates (an approximation of) the sign of src as a composition of
             three Remez polynomials of total multiplication depth 12. The error is
             below 0.14 if abs(src)/max_abs_val >= 2^-9 and below 3e-4 if
             abs(src)/max_abs_val >= 2^-8 (measured on a fine grid without encryption
             noise; noisy backends add their own error).

             :param src:          The ciphertext to compute its sign.
             :type src:           CTile
             :param max_abs_val:  An upper bound on the absolute values of src.
             :type max_abs_val:   double
             :param binary_res:   As in sign(). Defaults to false.
             :type binary_res:    bool
             :returns:            The approximate sign, in a new ciphertext; src is left as
                                  it was (by the in_place form too).
             :rtype:              CTile
             :raises ValueError: if max_abs_val is not finite and positive.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text shared by both composition forms. The order matters: with polys [[1, 1], [0, 0, 1]],
// that is 1 + x followed by x^2, the input 2 becomes 3 and then 9, while the reverse order would
// give 5. The polynomials run one after another, so the depth they consume adds up.
const char* const compositeDoc = R"(
             Evaluates the composition of the given polynomials, polys[0] first;
             polys[i][0] is the free coefficient of the i-th polynomial.

             :param src:   The input; the in-place form stores the result here.
             :param res:   (the form that is not in place) Where to store the result.
             :param polys: The polynomials, each a list of coefficients.
             :param type:  The type of the evaluation algorithm. Defaults to MIN_DEPTH.
             :raises ValueError: if a coefficient is not finite, or a polynomial has no
                                 coefficients under NUMERICAL_STABILITY.
             :raises RuntimeError: if every coefficient of a polynomial is negligible (or it
                                   has none): its result would be a zero in clear text.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Help text of the first poly_eval_in_place overload. With coefs holding 5 and 3 and the input 2,
// the result is 5 + 3*2 = 11. Setting normalized adds 2^2 and gives 15, and setting
// ignore_free_coef as well drops the 5 and gives 10.
const char* const polyEvalEncryptedDoc = R"(
             Evaluates a polynomial with encrypted coefficients on src, in place.

             :param src:              The input of the polynomial. The result will be
                                      stored here.
             :param coefs:            The encrypted coefficients; coefs[0] is the free
                                      coefficient.
             :param normalized:       If true, an extra term whose coefficient is 1 and
                                      whose power is len(coefs) is added.
             :param ignore_free_coef: If true, coefs[0] is left out of the result.
             :raises ValueError: if coefs is empty, a tile belongs to another context than
                                 the evaluator, or ignore_free_coef is set for a polynomial of
                                 one coefficient.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )";

// Registers the evaluator class with its methods. Three patterns recur. Operations that change an
// argument are mostly bound directly to the library method, those that return a new tile go
// through a lambda that allocates the result, and those that take numbers from Python go through a
// lambda or a converting type. Where one name is registered more than once, pybind11 tries the
// overloads in the order of registration, so their argument types must stay distinguishable.
void bindFunctionEvaluatorClass(py::module_& m)
{
  // No holder type is given, so the Python object owns its evaluator alone through pybind11's
  // default unique_ptr. A binding elsewhere could not take or return a shared_ptr to it without
  // changing this line.
  py::class_<FE> c(m, "FunctionEvaluator", R"(
    This class is used to evaluate different available functions on
    CTiles, such as approximate inverse function.
  )");
  // Index 0 means the return value in pybind11's numbering, so this policy ties a returned tile or
  // list to the Python object of its context. It belongs on each method that returns new
  // ciphertexts, since such a result can outlive both the evaluator and the caller's own reference
  // to the context. Methods that return a plain number or change an argument do not take it.
  const auto ka = keep_context_alive<0>();

  // The constructor runs the library with VERBOSITY_NONE, and Python gets no parameter for it. The
  // policy here uses index 1, which for a constructor is the object being built: the evaluator
  // itself holds on to the context, so a caller may drop the last visible reference to he and keep
  // evaluating. The definitions that follow are chained on the result of this call.
  c.def(py::init([](const HeContext& he) { return std::make_unique<FE>(he, VERBOSITY_NONE); }),
        py::arg("he"), keep_context_alive<1>(), R"(
             A constructor from HeContext.

             :param he: the context of the ciphertexts it evaluates on.
             :type he: HeContext
             :raises TypeError: if he is not an HeContext.
           )")
      .def(
          "inverse_positive",
          [](const FE& fe, const CTile& src, double lowerBound, double upperBound, int bitRes) {
            // src refers to the tile inside the caller's Python object, so the in-place operation
            // has to work on a copy. The copy also gives the result its starting value, because
            // the library reads its input from the same tile.
            auto res = copyOf(src);
            // The library checks the bounds and throws if they do not fit. The half-finished copy
            // is then released by its shared_ptr and the caller still has an unchanged src.
            fe.inversePositive(*res, lowerBound, upperBound, bitRes);
            // The tile is handed over by shared_ptr with no second copy, and ka then ties the new
            // Python object to its context.
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
          py::arg("bit_resolution") = 5, ka, inversePositiveDoc)
      .def("compareInPlace", &FE::compareInPlace, py::arg("a"), py::arg("b"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_possible_abs_of_diff"), compareDoc)
      .def(
          "compare",
          [](const FE& fe, const CTile& a, const Tile& b, int gRep, int fRep, double maxDiff) {
            // The library returns the result by value, so this form needs no copyOf and both
            // operands are const. Here a has to be a ciphertext tile while b is accepted as a
            // Tile. The temporary initializes the shared tile that Python receives.
            return std::make_shared<CTile>(fe.compare(a, b, gRep, fRep, maxDiff));
          },
          py::arg("a"), py::arg("b"), py::arg("g_rep"), py::arg("f_rep"),
          py::arg("max_possible_abs_of_diff"), ka, compareNewDoc)
      .def(
          "sign",
          [](const FE& fe, const CTile& a, int gRep, int fRep, double maxAbsVal, bool binaryRes) {
            // The arguments are passed by position, so their order here must follow the library's:
            // g before f, then the bound, then the flag. Swapping the two counts would still
            // compile and would silently give another accuracy. The defaults live in the Python
            // signature below, so this call passes each value explicitly.
            return std::make_shared<CTile>(fe.sign(a, gRep, fRep, maxAbsVal, binaryRes));
          },
          py::arg("a"), py::arg("g_rep"), py::arg("f_rep"), py::arg("max_abs_val") = 1,
          py::arg("binary_res") = false, ka, signDoc)
      .def("sign_in_place", &FE::signInPlace, py::arg("a"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_abs_val") = 1, py::arg("binary_res") = false, signInPlaceDoc)
      .def(
          "one_hot",
          [](const FE& fe, const CTile& src, const NumpyArray<double>& possibleValues) {
            // The list starts empty and is filled by the library. It sits on the heap because
            // ownership passes to Python at the end, and the unique_ptr frees it if the evaluation
            // throws.
            auto res = std::make_unique<std::vector<CTile>>();
            // The order of the possible values fixes the order of the results. With slots 1, 3, 2,
            // 3 and possible values 1, 2, 3, the indicators are approximately 1 0 0 0, then 0 0 1
            // 0, then 0 1 0 1. A slot whose value is not among the possible ones breaks the
            // precondition on the input. The NumPy array is turned into a vector first, since the
            // library takes plain doubles.
            fe.oneHot(*res, src, numpyToVectorDouble(possibleValues));
            // Returning the unique_ptr moves the whole list to Python without copying its tiles.
            // The policy is applied to the list, which has to keep the context alive for the tiles
            // inside it.
            return res;
          },
          py::arg("src"), py::arg("possible_values"), ka, R"(
            Given ciphertext src and a list possible_values of the possible
            values inside src, calculates possible_values indicator ciphertexts that
            indicates which slots in src contain the corresponding value. Formally,
            the i'th indicator ciphertext contains 1 in slot j only if
            src[j]=possible_values[i], and 0 otherwise.

            :param src:            The source ciphertext
            :type src:             CTile
            :param possible_values: A list of doubles contain the possible values
                                    inside src
            :type possible_values:  list
            :returns:               The indicator ciphertexts, one per possible value.
            :rtype:                 CTileVector
            :raises ValueError: if two possible values are equal.
            :raises ValueError: if src is empty or belongs to another context than the
                                evaluator, or a multiplication meets chain index 0 on a
                                context with explicit chain indices.
          )")
      .def("gelu_by_sigmoid", &FE::geluBySigmoid, py::arg("x"), py::arg("scale"), R"(
             Calculates (an approximation of) GELU(x) in place.

             :param x:  CTile.  The values to calculate GELU on. The output will be
                       stored in place.
             :param scale: double. scale to divide x by in order to compute sigmoid from sign.
             :raises ValueError: if scale is not finite and positive.
             :raises ValueError: if x is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
           )")
      .def("relu_by_sign15", &FE::reluBySign15, py::arg("x"), py::arg("max_abs_val"), R"(
             Calculates (an approximation of) ReLU(x) in place
             assuming that x is in [-max_abs_val, max_abs_val].

             :param x:  CTile.  The values to calculate ReLU on. The output will be
                       stored in place.
             :param max_abs_val: double. Maximal expected absolute value of value in the slots of x
             :raises ValueError: if max_abs_val is not finite and positive.
             :raises ValueError: if x is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
           )")
      .def(
          "poly_eval_by_roots",
          [](const FE& fe, const CTile& src, const ComplexValues& roots, double coef,
             int blockSize) {
            // Here the library writes into a separate output tile, so the result begins as an
            // empty tile on the context of src and no ciphertext is copied, unlike the methods
            // that start from copyOf.
            auto res = std::make_shared<CTile>(src.getHeContext());
            // The roots arrive as ComplexValues, so real and complex roots take the same path, and
            // the converted numbers are read from its values member. A block size of -1 is passed
            // on as it is, and the library chooses the size.
            fe.polyEvalByRoots(*res, src, roots.values, coef, blockSize);
            // The result is tied to its context by ka, while src remains available to the caller
            // with its old contents.
            return res;
          },
          py::arg("src"), py::arg("roots"), py::arg("coef"), py::arg("block_size") = -1, ka,
          rootsDoc)
      .def(
          "poly_eval_by_roots_in_place",
          [](const FE& fe, CTile& src, const ComplexValues& roots, double coef, int blockSize) {
            // The result replaces the caller's tile, so nothing is returned and no lifetime policy
            // is needed: src already exists as a Python object. A caller who still needs the input
            // has to use the other form or copy it beforehand.
            fe.polyEvalByRootsInPlace(src, roots.values, coef, blockSize);
          },
          py::arg("src"), py::arg("roots"), py::arg("coef"), py::arg("block_size") = -1, rootsDoc)
      .def("poly_eval_needs_bs",
           py::overload_cast<const CTile&, int, bool>(&FE::polyEvalNeedBs, py::const_),
           py::arg("src"), py::arg("num_encrypted_coefs"), py::arg("normalized"), needsBsDoc)
      .def(
          "poly_eval_needs_bs",
          [](const FE& fe, const CTile& src, const NumpyArray<double>& coeffs, EvalType type) {
            // This overload needs a lambda because the coefficients come as a NumPy array, while
            // the one above is bound directly. The two are told apart by their second and third
            // arguments, an integer with a bool or an array with an EvalType. Only a prediction is
            // returned, so src is const.
            return fe.polyEvalNeedBs(src, numpyToVectorDouble(coeffs), type);
          },
          py::arg("src"), py::arg("coeffs"), py::arg("type"), needsBsDoc)
      .def(
          "multiply_many",
          [](const FE&, const std::vector<CTileTensor>& cts) {
            // The library function is static, so the evaluator argument is unnamed and serves only
            // to make this a method in Python. The stated depth is that of a product tree: 5
            // factors need ceil(log2(5)) = 3 levels, where multiplying them one after another
            // would need 4. A single factor needs none.
            return std::make_shared<CTileTensor>(FE::multiplyMany(cts));
          },
          py::arg("cts"), ka, R"(
            Returns the product of the given CTileTensors. The multiplication
            depth consumed by this function is ceil(log2(len(cts))).

            :param cts: The vector of CTileTensors to multiply.
            :return: CTileTensor.
            :rtype: CTileTensor
            :raises ValueError: if cts is empty, or two factors' shapes do not match.
            :raises RuntimeError: if a factor has not been packed.
           )")
      .def("sqrt", &FE::sqrt, py::arg("src"), py::arg("bit_resolution"), R"(
             Calculates (an approximation of) sqrt(src). src must be in the range
             [0,1].

             :param src: To compute its square root.
             :param bit_resolution: Controls the accuracy of the result. A higher value
                       results with a better accuracy at the account of
                       higher multiplication depth and higher latency.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
           )")
      .def(
          "inverse_positive_without_scaling",
          [](const FE& fe, const CTile& src, int bitRes) {
            // The copy keeps the caller's tile intact, as in inverse_positive. No bounds are taken
            // here, so bringing the values into the allowed interval is the caller's task.
            auto res = copyOf(src);
            // An input outside (0, 2) is encrypted and so cannot be noticed here; it gives a wrong
            // result and not an error. To invert values up to 100, for instance, a caller can
            // multiply them by 0.01 first and multiply the result by 0.01 again, since 1/x = 0.01
            // * 1/(0.01 * x).
            fe.inversePositiveWithoutScaling(*res, bitRes);
            // The copy now holds the inverse and becomes the new Python tile, tied to the context
            // by ka.
            return res;
          },
          py::arg("src"), py::arg("bit_resolution") = 5, ka, R"(
             Calculates (an approximation of) 1/src. src must be in the range(0, 2), 
             and the approximation becomes less accurate near the boundaries.

             :param src:            Ciphertext to calculate its inverse.
             :type src:             CTile

             
             :param bit_resolution: Controls the accuracy of the result. A
                                    higher bit_resolution value will increase
                                    the accuracy of the result at the account
                                    of consuming more multiplication depth.
                                    Defaults to 5.
             :returns:              The approximate inverse, in a new ciphertext.
             :rtype:                CTile
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def(
          "inverse_without_scaling",
          [](const FE& fe, const CTile& src, int bitRes) {
            // The same copy-then-modify pattern as its positive counterpart; the two differ in the
            // library method and in the inputs they accept.
            auto res = copyOf(src);
            // This variant also accepts negative inputs, but its interval reaches only to about
            // 1.414 on either side, where the positive variant goes up to 2. An input of 1.8
            // therefore suits the positive variant only, and -1 suits this one only. The inverse
            // has no value at 0, so inputs close to it cannot be approximated well.
            fe.inverseWithoutScaling(*res, bitRes);
            // Returned by shared_ptr like the other inverses, so an exception from the library
            // leaves neither a changed src nor a leaked tile.
            return res;
          },
          py::arg("src"), py::arg("bit_resolution") = 5, ka, R"(
             Calculates (an approximation of) 1/src. src must be in the range(-sqrt(2), sqrt(2)), 
             and the approximation becomes less accurate near the boundaries.

             :param src:            Ciphertext to calculate its inverse.
             :type src:             CTile

             
             :param bit_resolution: Controls the accuracy of the result. A
                                    higher bit_resolution value will increase
                                    the accuracy of the result at the account
                                    of consuming more multiplication depth.
                                    Defaults to 5.
             :returns:              The approximate inverse, in a new ciphertext.
             :rtype:                CTile
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def(
          "composite_remez_depth12_sign",
          [](const FE& fe, const CTile& src, double maxAbsVal, bool binaryRes) {
            // Uses the library's value-returning form, so src needs no copy on this side. The
            // result is moved or copied once into the shared tile.
            return std::make_shared<CTile>(fe.compositeRemezDepth12Sign(src, maxAbsVal, binaryRes));
          },
          py::arg("src"), py::arg("max_abs_val"), py::arg("binary_res") = false, ka, remezDoc)
      .def(
          "composite_remez_depth12_sign_in_place",
          // Returns a new tile and leaves src as it was, despite the name.
          [](const FE& fe, const CTile& src, double maxAbsVal, bool binaryRes) {
            // The tile that the library will overwrite is a copy, which is what makes this binding
            // differ from the other in-place ones. Python callers have to use the return value,
            // because src does not receive the result.
            auto res = copyOf(src);
            // Runs the library's in-place form on the copy, with the same bound and flag as the
            // form above. Passing src here instead would change what existing callers observe.
            fe.compositeRemezDepth12SignInPlace(*res, maxAbsVal, binaryRes);
            // Since a new tile is returned, this method needs ka although its name says in place.
            return res;
          },
          py::arg("src"), py::arg("max_abs_val"), py::arg("binary_res") = false, ka, remezDoc)
      .def(
          "min",
          [](const FE& fe, CTile& minRes, std::vector<CTile>& minIndicators,
             const std::vector<CTile>& cs, int gRep, int fRep, double maxDiff) {
            // The indicators list is refilled: views of its old elements go stale.
            const py::object list = py::cast(&minIndicators, py::return_value_policy::reference);
            // The library may have emptied or refilled the vector before it throws, so old element
            // views must be invalidated on failure as well as on success. The Python object of the
            // list is looked up before the call, while nothing has changed yet, and is then used
            // on both paths.
            try {
              // The list is the library's output and is changed directly, so its previous contents
              // are lost. Afterwards entry i belongs to cs[i]: for values 4, 1, 3 the minimum is 1
              // and the indicators are approximately 0, 1, 0. Here max_diff must be at least 3,
              // the distance between 4 and 1. The context policy of this method uses index 3,
              // counting the evaluator as 1 and min_res as 2, so it applies to the indicators
              // list.
              fe.min(minRes, minIndicators, cs, gRep, fRep, maxDiff);
            } catch (...) {
              // A view handed out earlier may point to an element that the vector has already
              // destroyed or moved, so it must be made unusable before Python code sees the
              // exception. The bare throw then passes the original exception on, and its type is
              // kept for the translation into a Python error.
              invalidateViews(list, "min");
              throw;
            }
            // The success path needs the same step, since refilling a vector can move its storage.
            // A return added between the library call and this line would skip it. The min_res
            // tile needs no such treatment, because it is assigned in place and stays the same
            // object.
            invalidateViews(list, "min");
          },
          py::arg("min_res"), py::arg("min_indicators"), py::arg("cs"), py::arg("g_rep"),
          py::arg("f_rep"), py::arg("max_diff") = 1, keep_context_alive<3>(), R"(
             Stores the minimum of the CTiles cs in min_res and, in min_indicators[i],
             a CTile holding 1 if cs[i] is the minimum and 0 otherwise.

             :param min_res:        Where to store the minimum.
             :type min_res:         CTile
             :param min_indicators: Where to store the indicators.
             :type min_indicators:  CTileVector
             :param cs:             The values.
             :type cs:              CTileVector
             :param g_rep:          How many repetitions of g(x) the comparisons take
                                    (see sign).
             :param f_rep:          How many repetitions of f(x) they take.
             :param max_diff:       The largest possible absolute difference between
                                    two values. Defaults to 1.
             :raises ValueError: if cs is empty, g_rep or f_rep is negative or both are 0,
                                 or max_diff is not finite and positive.
             :raises ValueError: if a tile of cs is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def("min",
           py::overload_cast<CTile&, CTile&, const CTile&, const CTile&, int, int, double, bool>(
               &FE::min, py::const_),
           py::arg("min_res"), py::arg("min_indicators"), py::arg("a"), py::arg("b"),
           py::arg("g_rep"), py::arg("f_rep"), py::arg("max_diff") = 1,
           py::arg("delay_mul_by_half") = false, R"(
             Stores min(a,b) in min_res and, in min_indicators, 1 where a < b and 0
             otherwise. With delay_mul_by_half, min_res holds two times min(a,b)
             and one chain index less is consumed in min_res.

             :param min_res: Where to store the minimum.
             :param min_indicators: Where to store the indicators.
             :param a: The first value.
             :param b: The second value.
             :param g_rep: How many repetitions of g(x) the comparison takes (see sign).
             :param f_rep: How many repetitions of f(x) it takes.
             :param max_diff: The largest possible absolute difference of a and b.
             :param delay_mul_by_half: Whether to leave out the final halving.
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_diff is not finite and positive.
             :raises ValueError: if a or b is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def(
          "abs",
          [](FE& fe, const CTile& a, int gRep, int fRep, double maxAbs) {
            // The evaluator is taken by non-const reference here, in contrast to the other
            // lambdas. The tile a is const and the result comes back by value, so the caller's
            // input stays as it was. The bound is on a itself: for values in [-8, 3] it has to be
            // at least 8.
            return std::make_shared<CTile>(fe.abs(a, gRep, fRep, maxAbs));
          },
          py::arg("a"), py::arg("g_rep"), py::arg("f_rep"), py::arg("max_possible_abs_value"), ka,
          R"(
             Calculates absolute value.

             :param a: The values.
             :param g_rep: How many repetitions of g(x) the sign takes (see sign).
             :param f_rep: How many repetitions of f(x) it takes.
             :param max_possible_abs_value: An upper bound on abs(a).
             :rtype: CTile
             :raises ValueError: if g_rep or f_rep is negative or both are 0, or
                                 max_possible_abs_value is not finite and positive.
             :raises ValueError: if a is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def("sigmoid", &FE::sigmoid, py::arg("res"), py::arg("src"), py::arg("type"), R"(
             A polynomial approximation of sigmoid, stored into res.

             :param res:            Where the result should be stored.
             :param src:            Ciphertext to calculate its sigmoid.
             :param type:           Specifies the degree of the approximating polynomial.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or its chain index is below the depth of
                                 the sigmoid's scaling and polynomial (in a context
                                 without automatic bootstrapping).
          )")
      .def("sigmoid_in_place", &FE::sigmoidInPlace, py::arg("src"), py::arg("type"), R"(
             A polynomial approximation of sigmoid in place.

             :param src:            Ciphertext to calculate its sigmoid. The result will be stored here.
             :param type:           Specifies the degree of the approximating polynomial. See also
                            SigmoidType documentation.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or its chain index is below the depth of
                                 the sigmoid's scaling and polynomial (in a context
                                 without automatic bootstrapping).
          )")
      .def("pow_in_place", &FE::powInPlace, py::arg("c"), py::arg("degree"),
           py::arg("non_linearized_monomials") = false, py::arg("non_scaled_monomials") = false,
           py::arg("ci") = 0, R"(
             Computes c^degree, in place.

             :param c:         Cipher to compute its power. The result will be stored here.
             :param degree:     The required exponent.
             :param non_linearized_monomials:  If true the result is not linearized.
             :param non_scaled_monomials:  If true the result is not scaled.
             :param ci: If not 0 the result's chain index set to ci
             :raises RuntimeError: if degree is negative.
             :raises ValueError: if c is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def("pow", &FE::pow, py::arg("res"), py::arg("src"), py::arg("degree"), R"(
             Computes src^degree, and stores the result into res.

             :param res:       Where the result should be stored.
             :param src:       To compute its power.
             :param degree:    The required exponent.
             :raises RuntimeError: if degree is negative.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def("composite_polynomial_evaluation_in_place",
           &FE::compositePolynomialEvaluationInPlace, py::arg("src"), py::arg("polys"),
           py::arg("type") = MIN_DEPTH, compositeDoc)
      .def("composite_polynomial_evaluation", &FE::compositePolynomialEvaluation,
           py::arg("res"), py::arg("src"), py::arg("polys"), py::arg("type") = MIN_DEPTH,
           compositeDoc)
      .def_static("get_poly_eval_mul_depth", py::overload_cast<int, bool>(&FE::getPolyEvalMulDepth),
                  py::arg("num_encrypted_coefs"), py::arg("normalized"), R"(
            Returns the required multiplication depth to evaluate the described polynomial.

            :param num_encrypted_coefs: The number of encrypted coefficients of the polynomial
            :param normalized:   If false, the polynomial to evaluate will be composed
                     from the coefficients in "coeffs" vector only.
                     Otherwise, an extra term, whose coefficient is 1 and
                     whose power is coefs.size(), will be added.
            :raises ValueError: if num_encrypted_coefs is negative.
          )")
      .def_static(
          "get_poly_eval_mul_depth",
          [](const DoubleValues& coefs, EvalType type) {
            // Both overloads of this name are static, and they have to stay so together, because
            // pybind11 does not allow static and instance methods to share a name. No evaluator or
            // context is needed, so a caller can plan the depth before creating one. This overload
            // looks at the actual coefficients and the method, where the other knows only their
            // number.
            return FE::getPolyEvalMulDepth(coefs.values, type);
          },
          py::arg("coefs"), py::arg("type"), R"(
            Returns the required multiplication depth to evaluate the given
            polynomial, using the given evaluation method.

            :param coefs:  The polynomial's coefficients.
            :param type:   The polynomial evaluation method.
            :raises ValueError: if a coefficient is not finite.
            :raises RuntimeError: if every coefficient is negligible (or there is none) and
                                  type is MIN_DEPTH or EFFICIENT_POWERS.
          )")
      .def(
          "poly_eval_in_place",
          [](const FE& fe, CTile& src, const std::vector<CTile>& coefs, bool normalized,
             bool ignoreFreeCoef) { fe.polyEvalInPlace(src, coefs, normalized, ignoreFreeCoef); },
          py::arg("src"), py::arg("coefs"), py::arg("normalized") = false,
          py::arg("ignore_free_coef") = false, polyEvalEncryptedDoc)
      .def(
          "poly_eval_in_place",
          // The chain indices reach the caller through the given list, which is
          // replaced only after the evaluation succeeded.
          [](const FE& fe, CTile& src, const std::vector<CTile>& coefs, py::list requiredCi,
             bool normalized, bool ignoreFreeCoef) {
            // Receives the chain indices on the C++ side first. Writing into the Python list
            // directly would leave it partly changed if the evaluation failed.
            std::vector<int> ci;
            // The extra vector argument selects the library overload that reports chain indices.
            // It may throw, for example on an empty coefs, and the caller's list must not have
            // been touched by then, so nothing above this line modifies it.
            fe.polyEvalInPlace(src, coefs, ci, normalized, ignoreFreeCoef);
            // The list is cleared through its own method so that the caller's object is the one
            // that changes. Assigning a new list to the parameter would only rebind the local
            // handle, and the caller would see nothing. Old entries must go, or a list reused
            // between calls would hold the indices of several evaluations.
            requiredCi.attr("clear")();
            // Appending in vector order keeps position i of the list matched to coefs[i], which is
            // what callers rely on when they prepare each coefficient at its chain index.
            for (int v : ci)
              requiredCi.append(v);
          },
          py::arg("src"), py::arg("coefs"), py::arg("required_ci_for_coefs"),
          py::arg("normalized") = false, py::arg("ignore_free_coef") = false, R"(
             Evaluates a polynomial with encrypted coefficients on src, in place.

             :param src:                   The input of the polynomial. The result will
                                           be stored here.
             :param coefs:                 The encrypted coefficients; coefs[0] is the
                                           free coefficient.
             :param required_ci_for_coefs: A list that receives, for each i, the chain
                                           index of the ciphertext that was multiplied
                                           by coefs[i].
             :type required_ci_for_coefs:  list
             :param normalized:            If true, an extra term whose coefficient is
                                           1 and whose power is len(coefs) is added.
             :param ignore_free_coef:      If true, coefs[0] is left out of the result.
             :raises ValueError: if coefs is empty, a tile belongs to another context than
                                 the evaluator, or ignore_free_coef is set for a polynomial of
                                 one coefficient.
             :raises ValueError: if src is empty or belongs to another context than the
                                 evaluator, or a multiplication meets chain index 0 on a
                                 context with explicit chain indices.
          )")
      .def(
          "poly_eval_in_place",
          [](const FE& fe, CTile& src, const DoubleValues& coefs, EvalType type) {
            // This overload takes plain numbers, in contrast to the two above that take encrypted
            // coefficients, so it needs an evaluation method and no normalized flag. The free
            // coefficient comes first: [1, 0, 2] means 1 + 2*x^2, and the input 3 becomes 19. The
            // input is overwritten; poly_eval, registered next, writes into a separate res
            // instead.
            fe.polyEvalInPlace(src, coefs.values, type);
          },
          py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"(
            Polynomial evaluation. Evaluates the given polynomial on input
            "src", and stores the result in "src".

            :param src:  The input of the polynomial. The result will be stored here.
            :param coefs:   The coefficients of the polynomial.
                        coefs[0] is the free coefficient.
            :param type:  The type of the evaluation algorithm. See also the
                documentation of "EvalType".
            :raises ValueError: if a coefficient is not finite, or coefs is empty under
                                NUMERICAL_STABILITY.
            :raises RuntimeError: if every coefficient is negligible (or there is none): the
                                  result would be a zero in clear text.
            :raises ValueError: if src is empty or belongs to another context than the
                                evaluator, or a multiplication meets chain index 0 on a
                                context with explicit chain indices.
          )")
      .def(
          "poly_eval",
          [](const FE& fe, CTile& res, const CTile& src, const DoubleValues& coefs,
             EvalType type) { fe.polyEval(res, src, coefs.values, type); },
          py::arg("res"), py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"(
            Polynomial evaluation. Evaluates the given polynomial on input
            "src", and stores the result in "res".

            :param res: Where to store the result.
            :param src:  The input of the polynomial.
            :param coefs:   The coefficients of the polynomial.
                        coefs[0] is the free coefficient.
            :param type:  The type of the evaluation algorithm. See also the
                documentation of "EvalType".
            :raises ValueError: if a coefficient is not finite, or coefs is empty under
                                NUMERICAL_STABILITY.
            :raises RuntimeError: if every coefficient is negligible (or there is none): the
                                  result would be a zero in clear text.
            :raises ValueError: if src is empty or belongs to another context than the
                                evaluator, or a multiplication meets chain index 0 on a
                                context with explicit chain indices.
          )");
}

} // namespace

// The entry point for the module's setup and the one function here with external linkage; the
// helpers above stay private to this source. The docstrings, defaults and policies are all fixed
// when it runs, at import time.
void bindFunctionEvaluator(py::module_& m)
{
  // The enums have to come first. pybind11 converts a default argument such as type = MIN_DEPTH to
  // a Python object while the method is being defined, and with EvalType still unknown that
  // conversion fails and so does the import.
  bindEvalTypes(m);
  // By now both enums are registered, so the default values can be converted and the generated
  // signatures show the Python names of the enum types.
  bindFunctionEvaluatorClass(m);
}

} // namespace norvanta::python
