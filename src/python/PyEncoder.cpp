/*
 * Gives Python the operations that turn numbers into plaintext or ciphertext tiles and back.
 * Wrapper types first settle whether the input counts as integer, double or complex; two helper
 * templates then create a tile on the encoder's context, let the Encoder fill it and return it. In
 * the other direction the decoded vectors are turned into numpy arrays. Calls that return a tile
 * also tie it to the context it refers to. The context may be uninitialised when the encoder is
 * built, but not when it first encodes. At the end come two checks of a ciphertext against
 * expected values.
 */
#include "PyBindings.h"
#include "PyContextTie.h"
#include "PyConversions.h"
#include "PyNumbers.h"

#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace norvanta::python {

namespace {

// Reaches the context through the encoder's backend object, so that result tiles are created on
// the very context the encoder works with. It returns a reference and does not extend the
// context's life.
const HeContext& contextOf(const Encoder& e) { return e.getAbstractEncoder().getHeContext(); }

// Creates the tile, has encode fill it and returns it under shared ownership. V picks the overload
// of Encoder::encode, so a value must arrive here already in the type it is to be encoded as: a
// double 3.0 and an integer 3 take different overloads. If encode throws, the shared_ptr releases
// the tile and the caller sees just the exception.
template <typename V>
std::shared_ptr<PTile> encodeTo(const Encoder& e, const V& value, int chainIndex)
{
  auto res = std::make_shared<PTile>(contextOf(e));
  // The chain index is passed on unchanged, including the default -1; its meaning and its range
  // are settled inside encode, not here.
  e.encode(*res, value, chainIndex);
  return res;
}

// The ciphertext counterpart of encodeTo, with the same rules for V and for exceptions. Encoding
// and encryption happen in one library call, so no intermediate PTile is handed to Python.
template <typename V>
std::shared_ptr<CTile> encodeEncryptTo(const Encoder& e, const V& value, int chainIndex)
{
  auto res = std::make_shared<CTile>(contextOf(e));
  e.encodeEncrypt(*res, value, chainIndex);
  return res;
}

// Spliced into the docstrings by encodeDoc. It must end in a newline, because encodeDoc puts the
// :rtype: line directly after it.
const char* const CHAIN_INDEX_DOC =
    ":param chain_index: the chain index of the result on a CKKS context (ignored "
    "otherwise); -1, the default, means the top chain index.\n:type chain_index: int\n";

// Builds the docstring of one encode or encode_encrypt overload. The name must agree with the
// py::arg of that overload, so those that call their argument vals pass it explicitly. The result
// is a temporary whose c_str() is valid just until the end of the def statement; that is enough,
// because pybind11 keeps its own copy of the docstring.
std::string encodeDoc(const char* what, const char* type, const char* result,
                      const std::string& name = "val")
{
  // The first operand is made a std::string because two plain character pointers cannot be joined
  // with +. With "int" and "PTile" the text contains ":type val: int" and ":rtype: PTile".
  return std::string(what) + "\n\n:param " + name + ": the value(s) to encode.\n:type " + name +
         ": " + type + "\n" + CHAIN_INDEX_DOC + ":rtype: " + result +
         "\n:raises ValueError: for an illegal chain index.";
}

// What reading a tile checks first, said once for the decoding and decrypting families.
const std::string RAISES_DECODE =
    "\n:raises RuntimeError: if the context is not initialized."
    "\n:raises ValueError: if src is empty or belongs to another HE context.";
// Differs from RAISES_DECODE in naming the secret key, which decryption needs and decoding does
// not. Both strings are built when the module's library is loaded, before bindEncoder reads them.
const std::string RAISES_DECRYPT =
    "\n:raises RuntimeError: if the context is not initialized, or holds no secret key."
    "\n:raises ValueError: if the ciphertext is empty or belongs to another HE context.";

} // namespace

// Registers the class first and then adds its methods in groups. Overloads are chained in the
// order of their def calls, so moving one within its group can change which one a Python argument
// reaches. Types used in the signatures should be registered earlier, or the generated signatures
// show their C++ names.
void bindEncoder(py::module_& m)
{
  // No holder is named, so pybind11 manages the object with a unique_ptr. The class object is kept
  // in c so that the groups below can be added in separate statements.
  py::class_<Encoder> c(m, "Encoder", R"(
A class used to encode, encrypt, decode and decrypt ciphertexts and plaintexts. An
Encoder keeps its HE context alive.)");
  // The encoder works on the caller's context and does not copy it, so the context must outlive
  // the encoder; the tie takes care of that when Python drops its own reference first.
  c.def(py::init<const HeContext&>(), py::arg("he"), keep_context_alive<1>(),
        "A constructor from HeContext, constructs an empty object.\n\n:type he: HeContext\n"
        "Raises nothing: a context not yet initialized is refused by the first encoding.")
      .def("set_default_device", &Encoder::setDefaultDevice, py::arg("type"),
           py::arg("device_id") = 0,
           "Sets the device of the tiles this encoder makes.\n\n:type type: DeviceType\n"
           ":type device_id: int\n"
           ":raises ValueError: for a type other than DEVICE_CPU and DEVICE_GPU.")
      .def("get_default_device", &Encoder::getDefaultDevice,
           "Returns the default device.\n\n:rtype: DeviceType, int\n\nRaises nothing.")
      .def("set_default_scale", &Encoder::setDefaultScale, py::arg("scale"),
           "Sets the scale of encoding.\n\n:type scale: float\n"
           ":raises ValueError: if scale is not a positive finite number.\n"
           ":raises RuntimeError: if the encoder does not support it.")
      .def("get_default_scale", &Encoder::getDefaultScale, py::arg("chain_index"),
           "Returns the scale of encoding at a chain index.\n\n:type chain_index: int\n"
           ":rtype: float\n"
           ":raises ValueError: for a chain index outside -1 to the top chain index.\n"
           ":raises RuntimeError: if the encoder does not support it.")
      .def("restore_default_scale", &Encoder::restoreDefaultScale,
           "Restores the backend's own default scale.\n\n"
           ":raises RuntimeError: if the encoder does not support it.")
      .def("set_decrypt_added_noise_enabled", &Encoder::setDecryptAddedNoiseEnabled,
           py::arg("val"),
           "Turns the noise added to decrypted values on or off.\n\n:type val: bool\n"
           ":raises RuntimeError: if turned on and the backend does not support it.")
      .def("get_decrypt_added_noise_enabled", &Encoder::getDecryptAddedNoiseEnabled,
           "Returns whether noise is added to decrypted values.\n\n:rtype: bool\n\nRaises nothing.")
      .def("set_decrypt_added_noise_precision", &Encoder::setDecryptAddedNoisePrecision,
           py::arg("precision"),
           "Sets the precision of the noise added to decrypted values.\n\n"
           ":param precision: the precision.\n:type precision: int\n"
           ":raises RuntimeError: if the backend does not support it.")
      .def("get_decrypt_added_noise_precision", &Encoder::getDecryptAddedNoisePrecision,
           "Returns the precision of the noise added to decrypted values.\n\n:rtype: int\n"
           ":raises RuntimeError: if the backend does not support it.");

  // Overloads are tried in this order, first without conversions and then with
  // them. An integer goes to the integer overloads only when it is one: floats of
  // every kind, and arrays or lists holding any non-integer, keep their values.
  c.def(
       "encode",
       [](const Encoder& e, StrictLong v, int ci) { return encodeTo(e, v.value, ci); },
       py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
       encodeDoc("Encodes an integer into all slots.", "int", "PTile").c_str())
      .def(
          "encode", [](const Encoder& e, double v, int ci) { return encodeTo(e, v, ci); },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes a value into all slots.", "float", "PTile").c_str())
      .def(
          "encode",
          [](const Encoder& e, const std::complex<double>& v, int ci) {
            // Reached by a Python complex such as 1+2j, which the double overload before it cannot
            // take. The conversion to std::complex comes from pybind11/complex.h; without that
            // include the argument type would be unknown to pybind11.
            return encodeTo(e, v, ci);
          },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes a complex value into all slots.", "complex", "PTile").c_str())
      .def(
          "encode",
          [](const Encoder& e, const IntValues& v, int ci) {
            // The flag wide tells which of the two vectors to encode. A value such as 3000000000
            // does not fit a 32-bit int, so it can be carried by longs but not by ints. Both
            // branches return the same pointer type, as the conditional operator requires.
            return v.wide ? encodeTo(e, v.longs, ci) : encodeTo(e, v.ints, ci);
          },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes a list of integers; slots beyond the list hold zero.",
                    "numpy.ndarray[numpy.int32]", "PTile")
              .c_str())
      .def(
          "encode",
          [](const Encoder& e, const DoubleValues& v, int ci) { return encodeTo(e, v.values, ci); },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes a list of numbers (an array is read in row-major order); slots "
                    "beyond the list hold zero.",
                    "List[float]", "PTile", "vals")
              .c_str())
      .def(
          "encode",
          [](const Encoder& e, const ComplexValues& v, int ci) { return encodeTo(e, v.values, ci); },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes a list of complex numbers; slots beyond the list hold zero.",
                    "List[complex]", "PTile", "vals")
              .c_str());

  // A return type cannot select an overload, so the element type is part of the method name here.
  // These methods return arrays rather than tiles and therefore carry no context tie.
  c.def(
       "decode_int", [](const Encoder& e, const PTile& src) { return vectorIntToNumpy(e.decodeInt(src)); },
       py::arg("src"),
       withRaises("Decodes a plaintext into integers (rounded).\n\n:type src: PTile\n"
           ":rtype: numpy.ndarray[numpy.int32]",
           RAISES_DECODE)
           .c_str())
      .def(
          "decode_double",
          [](const Encoder& e, const PTile& src) { return vectorDoubleToNumpy(e.decodeDouble(src)); },
          py::arg("src"),
          withRaises("Decodes a plaintext.\n\n:type src: PTile\n:rtype: "
                     "numpy.ndarray[numpy.float64]",
              RAISES_DECODE)
              .c_str())
      .def(
          "decode_complex",
          [](const Encoder& e, const PTile& src) {
            // The decoded vector is a temporary that ends with this statement, so the array must
            // not depend on its memory.
            return vectorComplexToNumpy(e.decodeComplex(src));
          },
          py::arg("src"),
          withRaises("Decodes a plaintext into complex numbers.\n\n:type src: PTile\n"
              ":rtype: numpy.ndarray[numpy.complex128]",
              RAISES_DECODE)
              .c_str());

  // Mirrors the encode group, with the same order of overloads; a change to one group normally
  // belongs in the other too. StrictLong stands before double because a Python int such as 3 can
  // also be converted to a double, and the integer would then lose its own path.
  c.def(
       "encode_encrypt",
       [](const Encoder& e, StrictLong v, int ci) { return encodeEncryptTo(e, v.value, ci); },
       py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
       encodeDoc("Encodes and encrypts an integer into all slots.", "int", "CTile").c_str())
      .def(
          "encode_encrypt",
          [](const Encoder& e, double v, int ci) { return encodeEncryptTo(e, v, ci); },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes and encrypts a value into all slots.", "float", "CTile").c_str())
      .def(
          "encode_encrypt",
          [](const Encoder& e, const std::complex<double>& v, int ci) {
            return encodeEncryptTo(e, v, ci);
          },
          py::arg("val"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes and encrypts a complex value into all slots.", "complex", "CTile")
              .c_str())
      .def(
          "encode_encrypt",
          [](const Encoder& e, const IntValues& v, int ci) {
            // The same choice by wide as in encode, but here each branch instantiates
            // encodeEncryptTo for its own vector type.
            return v.wide ? encodeEncryptTo(e, v.longs, ci) : encodeEncryptTo(e, v.ints, ci);
          },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes and encrypts a list of integers; slots beyond it hold zero.",
                    "numpy.ndarray[numpy.int32]", "CTile", "vals")
              .c_str())
      .def(
          "encode_encrypt",
          [](const Encoder& e, const DoubleValues& v, int ci) {
            // By the row-major rule, the array [[1, 2], [3, 4]] fills slots 0 to 3 with 1, 2, 3,
            // 4, and the slots after them hold zero.
            return encodeEncryptTo(e, v.values, ci);
          },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes and encrypts a list of numbers (an array is read in row-major "
                    "order); slots beyond it hold zero.",
                    "List[float]", "CTile", "vals")
              .c_str())
      .def(
          "encode_encrypt",
          [](const Encoder& e, const ComplexValues& v, int ci) {
            // Stands last because real numbers can be read as complex ones too. A list that gets
            // here has been turned down by the earlier overloads in the same pass.
            return encodeEncryptTo(e, v.values, ci);
          },
          py::arg("vals"), py::arg("chain_index") = -1, keep_context_alive<0>(),
          encodeDoc("Encodes and encrypts a list of complex numbers; slots beyond it hold "
                    "zero.",
                    "List[complex]", "CTile", "vals")
              .c_str());

  // These calls work on existing tiles. Those that take the base type Tile accept either kind of
  // tile, while those that take CTile are for ciphertexts alone.
  c.def(
       "encrypt_tile",
       [](const Encoder& e, const Tile& src) {
         // The result is a separate tile even when src is already a CTile, so changing it in place
         // leaves src as it was.
         auto res = std::make_shared<CTile>(contextOf(e));
         e.encryptTile(*res, src);
         return res;
       },
       py::arg("src"), keep_context_alive<0>(),
       withRaises("Encrypts a PTile, or copies a CTile, into a new CTile.\n\n:type src: Tile\n"
           ":rtype: CTile",
           RAISES_DECODE)
           .c_str())
      .def(
          "decrypt_decode_tile_double",
          [](const Encoder& e, const Tile& t) {
            // A PTile needs no decryption and is just decoded, so the secret key matters here for
            // a CTile.
            return vectorDoubleToNumpy(e.decryptDecodeTileDouble(t));
          },
          py::arg("src"),
          withRaises("Decrypts (a CTile) and decodes.\n\n:type src: Tile\n"
              ":rtype: numpy.ndarray[numpy.float64]",
              RAISES_DECRYPT)
              .c_str())
      .def(
          "decrypt_decode_double",
          [](const Encoder& e, const CTile& c) {
            return vectorDoubleToNumpy(e.decryptDecodeDouble(c));
          },
          py::arg("ctxt"),
          withRaises("Decrypts and decodes a ciphertext.\n\n:type ctxt: CTile\n"
              ":rtype: numpy.ndarray[numpy.float64]",
              RAISES_DECRYPT)
              .c_str())
      .def(
          "decrypt_decode_int",
          [](const Encoder& e, const CTile& c) { return vectorIntToNumpy(e.decryptDecodeInt(c)); },
          py::arg("ctxt"),
          withRaises("Decrypts and decodes a ciphertext into integers (rounded).\n\n:type ctxt: "
                     "CTile\n"
              ":rtype: numpy.ndarray[numpy.int32]",
              RAISES_DECRYPT)
              .c_str())
      .def(
          "decrypt_decode_complex",
          [](const Encoder& e, const CTile& c) {
            return vectorComplexToNumpy(e.decryptDecodeComplex(c));
          },
          py::arg("ctxt"),
          withRaises("Decrypts and decodes a ciphertext into complex numbers.\n\n:type ctxt: "
                     "CTile\n"
              ":rtype: numpy.ndarray[numpy.complex128]",
              RAISES_DECRYPT)
              .c_str());

  // Hands the statistics back as a string instead of writing them to standard output, so Python
  // code decides where they go.
  c.def(
       "print_error_stats",
       [](const Encoder& e, CTile& actual, const NumpyArray<double>& expected, bool asCsv) {
         // The values are copied out of the array into a local vector, which can therefore be
         // moved from below without touching the caller's data.
         std::vector<double> exp = numpyToVectorDouble(expected);
         // The count comes from the ciphertext's own context. Raising it to at least 0 before the
         // cast matters because -1 as a 64-bit size_t would be 18446744073709551615, and every
         // array would be refused. With 4096 slots, 4000 values raise ValueError, while 5000 pass
         // and are handed on whole.
         const int slots = actual.getHeContext().slotCount();
         if (exp.size() < static_cast<size_t>(std::max(slots, 0)))
           throw std::invalid_argument("print_error_stats: expected_z holds " +
                                       std::to_string(exp.size()) +
                                       " values, fewer than the " + std::to_string(slots) +
                                       " slots of the ciphertext");
         // This is the last use of exp: the lambda moves it out, so it may run just once, and
         // nothing after this statement may rely on its contents. Capturing by reference suffices
         // because the lambda is used within this call.
         return printToString(
             [&](std::ostream& out) { e.printErrorStats(actual, std::move(exp), out, asCsv); });
       },
       py::arg("actual_c"), py::arg("expected_z"), py::arg("as_csv") = false,
       R"(Returns error statistics of a ciphertext against expected values.

:param actual_c: the ciphertext.
:type actual_c: CTile
:param expected_z: the expected values, at least one per slot.
:type expected_z: numpy.ndarray[numpy.float64]
:param as_csv: one comma-separated line instead of a four-line report.
:type as_csv: bool
:rtype: str
:raises ValueError: if expected_z holds fewer values than the slot count.)");

  // One text serves all three overloads, and as a string literal it stays valid without a copy. An
  // example of the two modes it describes: for a decrypted 200, an expected 201 and eps 0.01, the
  // absolute difference 1 fails, but the relative one, 1/200 = 0.005, passes.
  const char* assertDoc = R"(Decrypts c and compares it with the expected values.

With percent False every slot must be within eps of the expected value; with percent
True within a relative difference of eps (relative to the decrypted value).

:param c: the ciphertext.
:type c: CTile
:param title: a title for the failure message.
:type title: str
:param expected_vals: the expected values.
:param eps: the tolerance, default 1e-6.
:type eps: float
:param percent: whether eps is relative, default False.
:type percent: bool
:returns: the largest absolute difference.
:rtype: float
:raises RuntimeError: "Assert Equals Failed" on a mismatch.)";
  // Integers come before doubles and doubles before complex numbers, as in the encode group, so
  // expected values are sorted into types by the same order of attempts. The result is a plain
  // number, hence no context tie.
  c.def(
       "assert_equals",
       [](const Encoder& e, const CTile& c, const std::string& title, const IntValues& v,
          double eps, bool percent) {
         // The expected values are compared in the width they arrived in; narrowing longs to ints
         // here could change large values and cause false mismatches.
         return v.wide ? e.assertEquals(c, title, v.longs, eps, percent)
                       : e.assertEquals(c, title, v.ints, eps, percent);
       },
       py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6,
       py::arg("percent") = false, assertDoc)
      .def(
          "assert_equals",
          [](const Encoder& e, const CTile& c, const std::string& title, const DoubleValues& v,
             double eps, bool percent) { return e.assertEquals(c, title, v.values, eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6,
          py::arg("percent") = false, assertDoc)
      .def(
          "assert_equals",
          [](const Encoder& e, const CTile& c, const std::string& title, const ComplexValues& v,
             double eps, bool percent) { return e.assertEquals(c, title, v.values, eps, percent); },
          py::arg("c"), py::arg("title"), py::arg("expected_vals"), py::arg("eps") = 1e-6,
          py::arg("percent") = false, assertDoc);
}

} // namespace norvanta::python
