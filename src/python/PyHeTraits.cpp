/*
 * Exposes the C++ HeTraits object to Python as a class whose attributes are plain properties.
 * bindHeTraits registers the class on the module it is given and then adds the properties one
 * after another. Boolean traits go through the helper flag, which ties a getter and a setter to
 * one Python name and appends a shared note on errors to the doc text; the modulus, being a
 * number, is bound directly. Reading or assigning an attribute in Python therefore runs the
 * matching HeTraits member function on the wrapped object, and no state is kept here.
 */
#include "PyBindings.h"

#include "norvanta/hebase/HeTraits.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace norvanta::python {

namespace {

using Getter = bool (HeTraits::*)() const;
using Setter = void (HeTraits::*)(bool);

// Reading a flag raises nothing; an assignment converts as Python's bool() does.
const std::string RAISES_FLAG =
    "\n\n:raises TypeError: when assigned a value that does not convert to bool.";

// The fixed Getter and Setter types make an accessor with another signature, such as one returning
// a number, fail to compile here, so the shared TypeError note is attached to boolean traits only.
void flag(py::class_<HeTraits>& c, const char* name, Getter get, Setter set, const char* doc)
{
  // The pointer from c_str() is valid until the end of this statement, which is long enough
  // because pybind11 duplicates the doc text while it defines the property.
  c.def_property(name, get, set, withRaises(doc, RAISES_FLAG).c_str());
}

} // namespace

void bindHeTraits(py::module_& m)
{
  // No py::init is defined, so Python cannot construct a HeTraits itself and gets one from a bound
  // call such as get_traits().
  py::class_<HeTraits> c(m, "HeTraits", R"(A set of flags characterising the underlying HE scheme.

A copy of a context's traits is obtained from its get_traits(); changing the copy does
not change the context. Example::

    traits = he_context.get_traits()
    if traits.supports_bootstrapping:
        ...)");
  // The Python name differs from the C++ one: this attribute reads and writes the CKKS
  // bootstrapping trait, while supports_bootstrapping below has its own pair of accessors.
  flag(c, "supports_bootstrap_utils", &HeTraits::supportsCKKSBootstrapping,
       &HeTraits::setSupportsCKKSBootstrapping, "Whether the scheme supports CKKS bootstrapping.");
  flag(c, "supports_bootstrapping", &HeTraits::supportsBootstrapping,
       &HeTraits::setSupportsBootstrapping, "Whether the scheme supports bootstrapping.");
  flag(c, "supports_explicit_rescale", &HeTraits::supportsExplicitRescale,
       &HeTraits::setSupportsExplicitRescale, "Whether the scheme supports explicit rescaling.");
  // With operands at chain indices 5 and 3, true means the scheme brings the first down to 3
  // itself; false leaves that step to the caller.
  flag(c, "automatically_match_chain_indices_reduce",
       &HeTraits::automaticallyMatchChainIndicesReduce,
       &HeTraits::setAutomaticallyMatchChainIndicesReduce,
       "Whether, in a binary operation, the scheme itself lowers the chain index of the higher "
       "operand to the lower one.");
  // The opposite direction, and for plaintexts only: a plaintext at 3 meeting a ciphertext at 5 is
  // raised to 5.
  flag(c, "automatically_match_chain_indices_increase_PTile",
       &HeTraits::automaticallyMatchChainIndicesIncreasePTile,
       &HeTraits::setAutomaticallyMatchChainIndicesIncreasePTile,
       "Whether, in a ciphertext-plaintext operation, the scheme itself raises a lower "
       "plaintext chain index to the ciphertext's.");
  flag(c, "arithmetic_requires_default_scale", &HeTraits::arithmeticRequiresDefaultScale,
       &HeTraits::setArithmeticRequiresDefaultScale,
       "Whether arithmetic requires operands at the default scale.");
  flag(c, "defers_rescale", &HeTraits::defersRescale, &HeTraits::setDefersRescale,
       "Whether rescales are deferred until the next multiplication.");
  flag(c, "supports_explicit_chain_indices", &HeTraits::supportsExplicitChainIndices,
       &HeTraits::setSupportsExplicitChainIndices,
       "Whether the scheme supports explicit chain indices.");
  flag(c, "supports_complex_numbers", &HeTraits::supportsComplexNumbers,
       &HeTraits::setSupportsComplexNumbers, "Whether the scheme supports complex numbers.");
  flag(c, "supports_bitwise_operations", &HeTraits::supportsBitwiseOperations,
       &HeTraits::setSupportsBitwiseOperations, "Whether the scheme supports bitwise operations.");
  flag(c, "is_modular_arithmetic", &HeTraits::isModularArithmetic,
       &HeTraits::setIsModularArithmetic, "Whether the scheme's arithmetic is modular.");
  flag(c, "supports_scaled_encoding", &HeTraits::supportsScaledEncoding,
       &HeTraits::setSupportsScaledEncoding, "Whether the user may give a scale when encoding.");
  // Bound without flag because the value is an integer. Both -1 and 2^64 fall outside the range
  // and end in TypeError rather than wrapping around.
  c.def_property("arithmetic_modulus", &HeTraits::getArithmeticModulus,
                 &HeTraits::setArithmeticModulus,
                 "The arithmetic modulus when the arithmetic is modular (0 to 2^64-1).\n\n"
                 ":raises TypeError: when assigned a value that is not an integer from 0 to "
                 "2^64-1.");
  flag(c, "is_debug_empty", &HeTraits::isDebugEmpty, &HeTraits::setIsDebugEmpty,
       "Whether the context is an empty (dry-run) context that only tracks metadata.");
  flag(c, "supports_decrypt_added_noise", &HeTraits::supportsDecryptAddedNoise,
       &HeTraits::setSupportsDecryptAddedNoise,
       "Whether the scheme supports adding noise to decrypted values.");
  flag(c, "supports_sec_key_seed", &HeTraits::supportsSecKeySeed,
       &HeTraits::setSupportsSecKeySeed,
       "Whether the scheme supports secret-key generation from a seed.");
  flag(c, "supports_gpu", &HeTraits::supportsGpu, &HeTraits::setSupportsGpu,
       "Whether the scheme can use a GPU.");
  flag(c, "has_gpu_measures", &HeTraits::hasGpuMeasures, &HeTraits::setHasGpuMeasures,
       "Whether GPU time estimates exist for the backend.");
  // Describes an ability of the scheme, not the state of some ciphertext: true says that
  // transparency can be detected.
  flag(c, "supports_handle_transparent_ciphertexts",
       &HeTraits::supportsHandleTransparentCiphertexts,
       &HeTraits::setSupportsHandleTransparentCiphertexts,
       "Whether the scheme can tell whether a ciphertext is transparent (decryptable without "
       "the secret key).");
  flag(c, "supports_get_size", &HeTraits::supportsGetSize, &HeTraits::setSupportsGetSize,
       "Whether the scheme reports a ciphertext's number of polynomials.");
}

} // namespace norvanta::python
