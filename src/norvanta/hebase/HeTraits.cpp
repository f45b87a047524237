/*
 * Describes what an HE scheme can do as a set of boolean traits plus one integer modulus, all kept
 * under string keys. The constructor first builds a table giving the name, type and description of
 * each trait, then assigns each of those names a starting value. From there, paired getters and
 * setters pass a fixed key through getFlag and setFlag, or through the modulus accessors, to the
 * typed getters and setters underneath. Traits are stored independently: no setter here looks at
 * or updates another trait, so the code that fills in the object must keep related ones
 * consistent.
 */
#include "norvanta/hebase/HeTraits.h"

namespace norvanta {

// Descriptions are stored and printed word for word, also where their wording
// differs from what the trait's name says; the accessors follow the names.
HeTraits::HeTraits()
    : scheme({
      {"supportsCKKSBootstrapping", "bool",
       "Whether the underlying He scheme supports CKKS bootstrapping"},
      {"supportsBootstrapping", "bool",
       "Whether the underlying He scheme supports bootstrapping."},
      {"supportsExplicitRescale", "bool",
       "Whether the underlying He scheme supports explicit rescaling."},
      {"supportsSetScale", "bool",
       "Whether the underlying He scheme automatically manages chain indices."},
      {"automaticallyMatchChainIndicesReduce", "bool",
       "When applying a binary operation between two CTiles or between a CTile and a PTile, this trait specifies whether the underlying HE scheme automatically reduces the chain index of the higher object to match the chain index of the lower object."},
      {"automaticallyMatchChainIndicesIncreasePTile", "bool",
       "When applying a binary operation between a CTile and a PTile where the PTile has a lower chain index, this trait specifies whether the underlying HE scheme automatically increases the chain index of the PTile to match the chain index of the CTile."},
      {"internalHebaseChainIndicesAdjustmentsRequired", "bool",
       "Whether the underlying He scheme requires to manually make chain indices of two operands of a binary operation equal before performing it."},
      {"arithmeticRequiresDefaultScale", "bool",
       "Whether the underlying He scheme supports arithmetic involving ciphertexts that are not at the default scale."},
      {"defersRescale", "bool",
       "Whether rescales are deferred till next multiplication."},
      {"supportsExplicitChainIndices", "bool",
       "Whether the underlying He scheme supports explicit chain indices."},
      {"supportsComplexNumbers", "bool",
       "Whether the underlying He scheme supports complex numbers."},
      {"supportsBitwiseOperations", "bool",
       "Whether the underlying He scheme supports bitwise operations."},
      {"supportsValuesLimitation", "bool",
       "Whether the underlying He context supports retrieving maximal allowed values for each chain index."},
      {"supportsBsValuesLimitation", "bool",
       "Whether the underlying He context supports retrieving maximal allowed values going through a bootstrap operation."},
      {"bsRequiresExtraRotationKeys", "bool",
       "Whether the underlying He context, while bootstrappable, requires extra rotation keys other than all the positive and negative powers of two."},
      {"isModularArithmetic", "bool",
       "Whether the arithmetic of the underlying He scheme is modular."},
      {"supportsScaledEncoding", "bool",
       "Whether the underlying He scheme allows the user to provide a scale upon encoding."},
      {"supportsScaleReporting", "bool",
       "Whether the underlying He scheme can report the scale of a ciphertext or a plaintext."},
      {"arithmeticModulus", "unsigned long",
       "In case the arithmetic of the underlying He scheme is modular, this will contain the arithmetic modulus."},
      {"isDebugEmpty", "bool",
       "Whether the underlying He scheme is an empty context (i.e. it can only create empty ciphertexts and plaintexts). Such contexts can be used to keep track of the metadata of a ciphertext without having to do heavy computations. See also EmptyContext."},
      {"isDebug", "bool",
       "Whether the underlying He scheme is a debug context. This context holds both an encrypted and a plaintext copy of the data for each ciphertext. After each FHE operation, the encrypted copy is decrypted and compared to the plain copy. An error is thrown if the error between the two copies surpasses a certain threshold."},
      {"supportsDecryptAddedNoise", "bool",
       "Whether the underlying he scheme supports the \"decrypt added noise\"technique.The \"decrypt added noise\" technique is a technique used to tackle a chosen cipher text attack on the CKKS scheme by adding some noise to decrypted ciphertexts."},
      {"isMockup", "bool",
       "True when the underlying He scheme is a mockup scheme, i.e., a scheme that performs all the operations on plain values."},
      {"isCircuit", "bool",
       "True when the underlying He scheme is a circuit scheme used for recording a circuit of HE operations."},
      {"supportsInitFromConfigRequirement", "bool",
       "Whether the underlying He scheme can be initialized from an HeConfigRequirement object."},
      {"supportsSecKeySeed", "bool",
       "Whether the underlying He scheme supports secret key generation from seed."},
      {"supportsGpu", "bool",
       "Whether the underlying He scheme supports using GPU."},
      {"hasGpuMeasures", "bool",
       "Whether the underlying He scheme has GPU measures(time estimations)."},
      {"supportsBootstrapRealOptimization", "bool",
       "Whether the underlying He scheme supports bootstrap optimization for two ciphertexts at once. I.e., offers a non-trivial implementation for the BootstrapEvaluator::bootstrapReal method."},
      {"supportsHandleTransparentCiphertexts", "bool",
       "Whether the underlying He scheme supports checking whether a given ciphertext is transparent, i.e. does not require a secret key to decrypt. For schemes that support this trait, ciphertext that are identified as transparent are handled automatically by Norvanta."},
      {"supportsHierarchicalRotationKeys", "bool",
       "Whether the underlying He scheme supports hierarchical rotation keys."},
      {"supportsModulusChainReporting", "bool",
       "Whether the underlying He scheme can report the primes that comprise the modulus chain of the context."},
      {"supportsGetSize", "bool",
       "Whether the underlying He scheme can report the size of the ciphertext in terms of the number of contained poynomials. The size is normally 2 but may grow to 3 in a non-relinearized product."},
      })
{
  // The body runs once the table above is built and gives each key in it a value, so a getter
  // called on a fresh object has an entry to read. A new trait needs a table entry, a default here
  // and a pair of accessors, all spelling the key identically. The keys are string literals, so
  // the compiler does not notice a mismatch.
  setFlag("supportsCKKSBootstrapping", false);
  setFlag("supportsBootstrapping", false);
  setFlag("supportsExplicitRescale", false);
  setFlag("supportsSetScale", false);
  // Take a CTile at chain index 5 and a PTile at 3. The reduce trait is about bringing the CTile
  // down to 3, the increase trait about bringing the PTile up to 5, and the next one about the
  // indices having to be made equal before the operation. All three start off, so a fresh object
  // promises no automatic matching.
  setFlag("automaticallyMatchChainIndicesReduce", false);
  setFlag("automaticallyMatchChainIndicesIncreasePTile", false);
  setFlag("internalHebaseChainIndicesAdjustmentsRequired", false);
  setFlag("arithmeticRequiresDefaultScale", false);
  setFlag("defersRescale", false);
  setFlag("supportsExplicitChainIndices", false);
  setFlag("supportsComplexNumbers", false);
  setFlag("supportsBitwiseOperations", false);
  setFlag("supportsValuesLimitation", false);
  setFlag("supportsBsValuesLimitation", false);
  setFlag("bsRequiresExtraRotationKeys", false);
  setFlag("isModularArithmetic", false);
  setFlag("supportsScaledEncoding", false);
  setFlag("supportsScaleReporting", false);
  // This key is declared as an unsigned long, so it takes its own setter instead of setFlag. Zero
  // goes with isModularArithmetic being false and stands for no modulus having been set.
  setArithmeticModulus(0);
  setFlag("isDebugEmpty", false);
  setFlag("isDebug", false);
  setFlag("supportsDecryptAddedNoise", false);
  setFlag("isMockup", false);
  setFlag("isCircuit", false);
  // The only trait that starts out true. The others have to be switched on by a scheme that has
  // them, while a scheme that cannot be initialized from an HeConfigRequirement has to switch this
  // one off.
  setFlag("supportsInitFromConfigRequirement", true);
  setFlag("supportsSecKeySeed", false);
  setFlag("supportsGpu", false);
  setFlag("hasGpuMeasures", false);
  setFlag("supportsBootstrapRealOptimization", false);
  setFlag("supportsHandleTransparentCiphertexts", false);
  setFlag("supportsHierarchicalRotationKeys", false);
  setFlag("supportsModulusChainReporting", false);
  setFlag("supportsGetSize", false);
}

// Defaulted here and not in the class body, so the destructor is defined in this translation unit
// alone.
HeTraits::~HeTraits() = default;

// Returns a reference to the member, so it is valid only while this object lives. The table
// describes keys and types; the current values have to be read through the getters.
const JsonScheme& HeTraits::getScheme() const
{
  return scheme;
}

// Shared write path of the boolean setters and of the constructor's defaults. The key is passed on
// without being compared with the table here, so callers must use the exact spelling listed there.
void HeTraits::setFlag(const char* key, bool val)
{
  setBool(key, val);
}

// Reads back what setFlag stored, so both sides must use the same literal. The constructor has
// already given each listed flag a value, which is why there is no fallback here.
bool HeTraits::getFlag(const char* key) const
{
  return getBool(key);
}

// Meaningful only when isModularArithmetic() is true. Until a modulus is set this returns 0, so
// check the flag before dividing or reducing by the result.
uint64_t HeTraits::getArithmeticModulus() const
{
  return getUnsignedLong("arithmeticModulus");
}

// Stores the number without a range check and leaves isModularArithmetic alone. On a fresh object,
// setArithmeticModulus(65537) makes the getter return 65537 while isModularArithmetic() still
// answers false, so a modular scheme must set both.
void HeTraits::setArithmeticModulus(uint64_t val)
{
  setUnsignedLong("arithmeticModulus", val);
}

bool HeTraits::supportsCKKSBootstrapping() const
{
  return getFlag("supportsCKKSBootstrapping");
}

// Does not switch on supportsBootstrapping, which is a separate key. A scheme that wants both
// answers to be true has to call both setters.
void HeTraits::setSupportsCKKSBootstrapping(bool val)
{
  setFlag("supportsCKKSBootstrapping", val);
}

bool HeTraits::supportsBootstrapping() const
{
  return getFlag("supportsBootstrapping");
}

// Clearing this leaves the other bootstrap traits, such as bsRequiresExtraRotationKeys and
// supportsBsValuesLimitation, at their earlier values.
void HeTraits::setSupportsBootstrapping(bool val)
{
  setFlag("supportsBootstrapping", val);
}

bool HeTraits::supportsExplicitRescale() const
{
  return getFlag("supportsExplicitRescale");
}

void HeTraits::setSupportsExplicitRescale(bool val)
{
  setFlag("supportsExplicitRescale", val);
}

bool HeTraits::supportsSetScale() const
{
  return getFlag("supportsSetScale");
}

void HeTraits::setSupportsSetScale(bool val)
{
  setFlag("supportsSetScale", val);
}

bool HeTraits::automaticallyMatchChainIndicesReduce() const
{
  return getFlag("automaticallyMatchChainIndicesReduce");
}

void HeTraits::setAutomaticallyMatchChainIndicesReduce(bool val)
{
  setFlag("automaticallyMatchChainIndicesReduce", val);
}

// Covers only a CTile paired with a PTile of lower chain index. Two CTiles with different indices
// fall under automaticallyMatchChainIndicesReduce instead.
bool HeTraits::automaticallyMatchChainIndicesIncreasePTile() const
{
  return getFlag("automaticallyMatchChainIndicesIncreasePTile");
}

void HeTraits::setAutomaticallyMatchChainIndicesIncreasePTile(bool val)
{
  setFlag("automaticallyMatchChainIndicesIncreasePTile", val);
}

bool HeTraits::internalHebaseChainIndicesAdjustmentsRequired() const
{
  return getFlag("internalHebaseChainIndicesAdjustmentsRequired");
}

void HeTraits::setInternalHebaseChainIndicesAdjustmentsRequired(bool val)
{
  setFlag("internalHebaseChainIndicesAdjustmentsRequired", val);
}

bool HeTraits::arithmeticRequiresDefaultScale() const
{
  return getFlag("arithmeticRequiresDefaultScale");
}

void HeTraits::setArithmeticRequiresDefaultScale(bool val)
{
  setFlag("arithmeticRequiresDefaultScale", val);
}

// When true, a product keeps its enlarged scale for a while: two factors at scale 2^40 give a
// result at 2^80, which is brought down only when the next multiplication comes.
bool HeTraits::defersRescale() const
{
  return getFlag("defersRescale");
}

void HeTraits::setDefersRescale(bool val)
{
  setFlag("defersRescale", val);
}

bool HeTraits::supportsExplicitChainIndices() const
{
  return getFlag("supportsExplicitChainIndices");
}

void HeTraits::setSupportsExplicitChainIndices(bool val)
{
  setFlag("supportsExplicitChainIndices", val);
}

bool HeTraits::supportsComplexNumbers() const
{
  return getFlag("supportsComplexNumbers");
}

void HeTraits::setSupportsComplexNumbers(bool val)
{
  setFlag("supportsComplexNumbers", val);
}

bool HeTraits::supportsBitwiseOperations() const
{
  return getFlag("supportsBitwiseOperations");
}

void HeTraits::setSupportsBitwiseOperations(bool val)
{
  setFlag("supportsBitwiseOperations", val);
}

bool HeTraits::supportsValuesLimitation() const
{
  return getFlag("supportsValuesLimitation");
}

void HeTraits::setSupportsValuesLimitation(bool val)
{
  setFlag("supportsValuesLimitation", val);
}

// Separate from supportsValuesLimitation, which concerns limits per chain index; this one concerns
// the limit on values entering a bootstrap.
bool HeTraits::supportsBsValuesLimitation() const
{
  return getFlag("supportsBsValuesLimitation");
}

void HeTraits::setSupportsBsValuesLimitation(bool val)
{
  setFlag("supportsBsValuesLimitation", val);
}

// True means that keys for rotations by 1, 2, 4 and so on, in both directions, are not enough to
// bootstrap. False is also the answer for a scheme that cannot bootstrap at all, so read it
// together with supportsBootstrapping.
bool HeTraits::bsRequiresExtraRotationKeys() const
{
  return getFlag("bsRequiresExtraRotationKeys");
}

void HeTraits::setBsRequiresExtraRotationKeys(bool val)
{
  setFlag("bsRequiresExtraRotationKeys", val);
}

bool HeTraits::isModularArithmetic() const
{
  return getFlag("isModularArithmetic");
}

// Leaves the modulus as it is, which is 0 on a fresh object, so pair this call with
// setArithmeticModulus.
void HeTraits::setIsModularArithmetic(bool val)
{
  setFlag("isModularArithmetic", val);
}

bool HeTraits::supportsScaledEncoding() const
{
  return getFlag("supportsScaledEncoding");
}

void HeTraits::setSupportsScaledEncoding(bool val)
{
  setFlag("supportsScaledEncoding", val);
}

// Concerns reading a scale back, whereas supportsScaledEncoding concerns choosing one when
// encoding. Neither answer implies the other.
bool HeTraits::supportsScaleReporting() const
{
  return getFlag("supportsScaleReporting");
}

void HeTraits::setSupportsScaleReporting(bool val)
{
  setFlag("supportsScaleReporting", val);
}

bool HeTraits::isDebugEmpty() const
{
  return getFlag("isDebugEmpty");
}

// Does not set isDebug. With only this flag on, isDebug() still answers false, so code that cares
// about both kinds of debug context must test both.
void HeTraits::setIsDebugEmpty(bool val)
{
  setFlag("isDebugEmpty", val);
}

bool HeTraits::isDebug() const
{
  return getFlag("isDebug");
}

void HeTraits::setIsDebug(bool val)
{
  setFlag("isDebug", val);
}

bool HeTraits::supportsDecryptAddedNoise() const
{
  return getFlag("supportsDecryptAddedNoise");
}

void HeTraits::setSupportsDecryptAddedNoise(bool val)
{
  setFlag("supportsDecryptAddedNoise", val);
}

bool HeTraits::isMockup() const
{
  return getFlag("isMockup");
}

void HeTraits::setIsMockup(bool val)
{
  setFlag("isMockup", val);
}

bool HeTraits::isCircuit() const
{
  return getFlag("isCircuit");
}

void HeTraits::setIsCircuit(bool val)
{
  setFlag("isCircuit", val);
}

bool HeTraits::supportsInitFromConfigRequirement() const
{
  return getFlag("supportsInitFromConfigRequirement");
}

void HeTraits::setSupportsInitFromConfigRequirement(bool val)
{
  setFlag("supportsInitFromConfigRequirement", val);
}

bool HeTraits::supportsSecKeySeed() const
{
  return getFlag("supportsSecKeySeed");
}

void HeTraits::setSupportsSecKeySeed(bool val)
{
  setFlag("supportsSecKeySeed", val);
}

bool HeTraits::supportsGpu() const
{
  return getFlag("supportsGpu");
}

void HeTraits::setSupportsGpu(bool val)
{
  setFlag("supportsGpu", val);
}

// Kept apart from supportsGpu: this is about having time estimations for the GPU, not about being
// able to run on one.
bool HeTraits::hasGpuMeasures() const
{
  return getFlag("hasGpuMeasures");
}

void HeTraits::setHasGpuMeasures(bool val)
{
  setFlag("hasGpuMeasures", val);
}

// False speaks only of the lack of a dedicated two-at-once implementation and does not mean that
// bootstrapping is unsupported.
bool HeTraits::supportsBootstrapRealOptimization() const
{
  return getFlag("supportsBootstrapRealOptimization");
}

void HeTraits::setSupportsBootstrapRealOptimization(bool val)
{
  setFlag("supportsBootstrapRealOptimization", val);
}

bool HeTraits::supportsHandleTransparentCiphertexts() const
{
  return getFlag("supportsHandleTransparentCiphertexts");
}

void HeTraits::setSupportsHandleTransparentCiphertexts(bool val)
{
  setFlag("supportsHandleTransparentCiphertexts", val);
}

bool HeTraits::supportsHierarchicalRotationKeys() const
{
  return getFlag("supportsHierarchicalRotationKeys");
}

void HeTraits::setSupportsHierarchicalRotationKeys(bool val)
{
  setFlag("supportsHierarchicalRotationKeys", val);
}

bool HeTraits::supportsModulusChainReporting() const
{
  return getFlag("supportsModulusChainReporting");
}

void HeTraits::setSupportsModulusChainReporting(bool val)
{
  setFlag("supportsModulusChainReporting", val);
}

// Tells whether the size can be asked for, not what it is. Multiplying two ciphertexts of 2
// polynomials gives 2 + 2 - 1 = 3 until the product is relinearized, so callers that can query it
// should not assume 2.
bool HeTraits::supportsGetSize() const
{
  return getFlag("supportsGetSize");
}

void HeTraits::setSupportsGetSize(bool val)
{
  setFlag("supportsGetSize", val);
}

} // namespace norvanta
