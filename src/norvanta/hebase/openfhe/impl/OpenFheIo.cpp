#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"

#include "ciphertext-ser.h"
#include "cryptocontext-ser.h"
#include "key/key-ser.h"
#include "metadata-ser.h"
#include "scheme/bfvrns/bfvrns-ser.h"
#include "scheme/bgvrns/bgvrns-ser.h"
#include "scheme/ckksrns/ckksrns-ser.h"

#include "norvanta/hebase/openfhe/impl/BoundedBinaryArchive.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"

#include <exception>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

// The crypto parameters that every object read by this thread must carry; OpenFHE
// precomputes tables from the parameters it reads, so corrupt ones must be refused
// before that.
thread_local const lbcrypto::CryptoParametersBase<lbcrypto::DCRTPoly>* expectedParams = nullptr;

class ExpectParams
{
public:
  explicit ExpectParams(const lbcrypto::CryptoParametersBase<lbcrypto::DCRTPoly>* p) : previous(expectedParams)
  {
    expectedParams = p;
  }
  ~ExpectParams() { expectedParams = previous; }
  ExpectParams(const ExpectParams&) = delete;
  ExpectParams& operator=(const ExpectParams&) = delete;

private:
  const lbcrypto::CryptoParametersBase<lbcrypto::DCRTPoly>* previous;
};

// Instead of fixed expected parameters: the maker of the context that the saved
// parameters must equal, given their plaintext modulus, and the context it made.
thread_local const OpenFheIo::ReferenceMaker* referenceMaker = nullptr;
thread_local OpenFheCryptoContext madeReference;

class UseReferenceMaker
{
public:
  explicit UseReferenceMaker(const OpenFheIo::ReferenceMaker& maker) { referenceMaker = &maker; }
  ~UseReferenceMaker()
  {
    referenceMaker = nullptr;
    madeReference = nullptr;
  }
  UseReferenceMaker(const UseReferenceMaker&) = delete;
  UseReferenceMaker& operator=(const UseReferenceMaker&) = delete;
};

template <typename T>
struct LimbOf;
template <typename L>
struct LimbOf<bigintdyn::ubint<L>>
{
  using type = L;
};

// A big integer as read: OpenFHE takes its limbs and its most significant bit as they
// were saved, and its comparisons, arithmetic and printing trust both to agree (the
// top limb non-zero, the bit inside it); otherwise they read past the limbs or loop
// for ever. The raw words are checked here, through the one accessor that returns
// them as stored, before anything else touches the integer.
bool isWellFormed(const lbcrypto::BigInteger& x, size_t maxLimbs)
{
  using Limb = typename LimbOf<lbcrypto::BigInteger>::type;
  static_assert(sizeof(Limb) <= sizeof(unsigned long long), "a limb must fit a word");
  const size_t limbs = x.GetNumberOfLimbs();
  if (limbs == 0 || limbs > maxLimbs)
    return false;
  std::istringstream words(x.GetInternalRepresentation());
  std::vector<unsigned long long> v;
  unsigned long long w = 0;
  while (v.size() <= limbs && words >> w)
    v.push_back(w);
  if (v.size() != limbs || (limbs > 1 && v.back() == 0))
    return false;
  const uint64_t topBits = v.back() == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(v.back()));
  return x.GetMSB() == sizeof(Limb) * 8 * (limbs - 1) + topBits;
}

// The big integers of a polynomial's parameters, which OpenFHE reads from the saved
// form and compares and reduces by; each is at most the product of the context's
// towers, one limb per tower and one to spare.
bool hasWellFormedIntegers(const lbcrypto::DCRTPoly::Params& p, size_t maxLimbs)
{
  return isWellFormed(p.GetModulus(), maxLimbs) && isWellFormed(p.GetRootOfUnity(), maxLimbs) &&
         isWellFormed(p.GetBigModulus(), maxLimbs) && isWellFormed(p.GetBigRootOfUnity(), maxLimbs);
}

template <class P>
void loadCheckedParams(BoundedBinaryInputArchive& ar, P& p, std::uint32_t const version)
{
  if (version > P::SerializedVersion())
    throw cereal::Exception("the saved crypto parameters are of a later OpenFHE version");
  ar(cereal::base_class<lbcrypto::CryptoParametersRNS>(&p));
  if (expectedParams == nullptr && referenceMaker != nullptr && !madeReference) {
    if (!p.GetEncodingParams())
      throw cereal::Exception("the saved crypto parameters have no encoding parameters");
    madeReference = (*referenceMaker)(p.GetPlaintextModulus());
    if (!madeReference || !madeReference->GetCryptoParameters())
      throw cereal::Exception("no crypto context to check the saved one against");
    expectedParams = madeReference->GetCryptoParameters().get();
  }
  // Null pointers and tower counts first: OpenFHE's comparison dereferences both.
  const auto& ep = p.GetElementParams();
  if (expectedParams == nullptr || !ep || !p.GetEncodingParams() ||
      ep->GetParams().size() != expectedParams->GetElementParams()->GetParams().size())
    throw cereal::Exception("the saved crypto parameters are not those of this context");
  for (const auto& tower : ep->GetParams())
    if (!tower)
      throw cereal::Exception("the saved crypto parameters are not those of this context");
  if (!hasWellFormedIntegers(*ep, ep->GetParams().size() + 1))
    throw cereal::Exception("the saved crypto parameters hold a malformed big integer");
  if (!(p == *expectedParams))
    throw cereal::Exception("the saved crypto parameters are not those of this context");
  p.PrecomputeCRTTables(p.GetKeySwitchTechnique(), p.GetScalingTechnique(), p.GetEncryptionTechnique(),
                        p.GetMultiplicationTechnique(), p.GetNumPartQ(), p.GetAuxBits(), p.GetExtraBits());
}

} // namespace

// In place of the parameters' own loaders, which precompute before anything can
// be checked.
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, lbcrypto::CryptoParametersCKKSRNS& p,
                                      std::uint32_t const version)
{
  loadCheckedParams(ar, p, version);
}

inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, lbcrypto::CryptoParametersBGVRNS& p,
                                      std::uint32_t const version)
{
  loadCheckedParams(ar, p, version);
}

inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar, lbcrypto::CryptoParametersBFVRNS& p,
                                      std::uint32_t const version)
{
  loadCheckedParams(ar, p, version);
}

// A crypto context inside a key or ciphertext: OpenFHE looks it up among its
// contexts right after reading it, and dereferences whatever was read.
inline void CEREAL_LOAD_FUNCTION_NAME(BoundedBinaryInputArchive& ar,
                                      std::shared_ptr<lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>>& ptr)
{
  cereal::CEREAL_LOAD_FUNCTION_NAME<BoundedBinaryInputArchive, lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>>(ar,
                                                                                                             ptr);
  if (!ptr || !ptr->GetCryptoParameters() || !ptr->GetScheme())
    throw cereal::Exception("the saved crypto context is incomplete");
}

} // namespace norvanta

CEREAL_SPECIALIZE_FOR_ARCHIVE(norvanta::BoundedBinaryInputArchive, lbcrypto::CryptoParametersCKKSRNS,
                              cereal::specialization::non_member_load_save)
CEREAL_SPECIALIZE_FOR_ARCHIVE(norvanta::BoundedBinaryInputArchive, lbcrypto::CryptoParametersBGVRNS,
                              cereal::specialization::non_member_load_save)
CEREAL_SPECIALIZE_FOR_ARCHIVE(norvanta::BoundedBinaryInputArchive, lbcrypto::CryptoParametersBFVRNS,
                              cereal::specialization::non_member_load_save)

namespace norvanta::OpenFheIo {

namespace {

template <typename T>
void write(std::ostream& out, const T& obj, const char* what)
{
  lbcrypto::Serial::Serialize(obj, out, lbcrypto::SerType::BINARY);
  if (!out)
    throw std::runtime_error(std::string("Failed to write ") + what + " to the stream");
}

// Polymorphic objects (parameters, schemes, keys) are read through cereal's
// binding map of the archive, which OpenFHE fills only for cereal's own archives.
// The types listed are every concrete type that OpenFHE saves behind a base-class
// pointer.
template <class T>
void bindInput()
{
  if constexpr (!std::is_abstract_v<T>)
    cereal::detail::StaticObject<cereal::detail::InputBindingCreator<BoundedBinaryInputArchive, T>>::getInstance();
}

void bindPolymorphicTypes()
{
  static const bool done = [] {
    using namespace lbcrypto;
    bindInput<CryptoParametersCKKSRNS>();
    bindInput<CryptoParametersBGVRNS>();
    bindInput<CryptoParametersBFVRNS>();
    bindInput<SchemeCKKSRNS>();
    bindInput<SchemeBGVRNS>();
    bindInput<SchemeBFVRNS>();
    bindInput<FHECKKSRNS>();
    bindInput<SWITCHCKKSRNS>();
    bindInput<FHEBGVRNS>();
    bindInput<FHEBFVRNS>();
    bindInput<CKKSBootstrapPrecom>();
    bindInput<EvalKeyImpl<DCRTPoly>>();
    bindInput<EvalKeyRelinImpl<DCRTPoly>>();
    bindInput<Metadata>();
    return true;
  }();
  (void)done;
}

// The bytes from the read position to the end of the stream; no bound when the
// stream cannot tell.
std::streamsize bytesLeft(std::istream& in)
{
  constexpr std::streamsize unbounded = std::numeric_limits<std::streamsize>::max();
  std::streampos pos = in.tellg();
  if (pos < 0)
    return unbounded;
  in.seekg(0, std::ios_base::end);
  std::streampos end = in.tellg();
  in.seekg(pos);
  if (!in || end < pos) {
    in.clear();
    in.seekg(pos);
    return unbounded;
  }
  return static_cast<std::streamsize>(end - pos);
}

// OpenFHE and cereal report corrupt data with exceptions of several kinds (cereal's
// runtime errors, OpenFHE's own exception, allocation failures); each becomes a
// runtime error that says what was being read.
template <typename T, typename F>
T read(std::istream& in, const char* what, const OpenFheCryptoContext& expected, F&& after)
{
  bindPolymorphicTypes();
  if ((!expected || !expected->GetCryptoParameters()) && referenceMaker == nullptr)
    throw std::runtime_error(std::string("Failed to read ") + what + ": no crypto context to check it against");
  ExpectParams expect(expected ? expected->GetCryptoParameters().get() : nullptr);
  T obj;
  try {
    BoundedBinaryInputArchive archive(in, bytesLeft(in));
    archive(obj);
    after(obj);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(std::string("Failed to read ") + what +
                             ": the saved data asks for more memory than is available");
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(
        std::string("Failed to read ") + what + ": " + describeRefusedOpenFheData(e.what())));
  }
  if (!in)
    throw std::runtime_error(std::string("Failed to read ") + what + ": the stream ended early");
  return obj;
}

template <typename T>
T read(std::istream& in, const char* what, const OpenFheCryptoContext& expected)
{
  return read<T>(in, what, expected, [](T&) {});
}

} // namespace

void save(std::ostream& out, const OpenFheCryptoContext& cc) { write(out, cc, "an OpenFHE crypto context"); }

void save(std::ostream& out, const lbcrypto::PublicKey<lbcrypto::DCRTPoly>& key)
{
  write(out, key, "an OpenFHE public key");
}

void save(std::ostream& out, const lbcrypto::PrivateKey<lbcrypto::DCRTPoly>& key)
{
  write(out, key, "an OpenFHE secret key");
}

void save(std::ostream& out, const OpenFheCiphertextHandle& c) { write(out, c, "an OpenFHE ciphertext"); }

void save(std::ostream& out, const lbcrypto::EvalKey<lbcrypto::DCRTPoly>& key)
{
  write(out, key, "an OpenFHE evaluation key");
}

namespace {

// The towers a polynomial of the context may have, in order: those of the
// ciphertext modulus, then those of the key-switching modulus.
std::vector<std::shared_ptr<lbcrypto::ILNativeParams>> contextTowers(const OpenFheCryptoContext& cc)
{
  std::vector<std::shared_ptr<lbcrypto::ILNativeParams>> res = cc->GetElementParams()->GetParams();
  auto p = std::dynamic_pointer_cast<lbcrypto::CryptoParametersRNS>(cc->GetCryptoParameters());
  if (p && p->GetParamsP())
    for (const auto& t : p->GetParamsP()->GetParams())
      res.push_back(t);
  return res;
}

[[noreturn]] void refusePoly(const char* what, const std::string& why)
{
  throw std::runtime_error(std::string("The saved ") + what + " " + why);
}


// A polynomial of the expected ring dimension whose every tower is one of the
// context's, in the context's order, in evaluation form, with residues below its
// modulus. OpenFHE trusts all of this: its arithmetic runs in parallel regions
// of its own, where a mismatch it detects ends the process, and a zero modulus
// divides by zero. Its tower count is that of the ciphertext modulus alone or of
// the key-switching modulus as well; a ciphertext polynomial may have lost
// towers to rescaling (its owner checks the count against its level).
void checkPoly(const lbcrypto::DCRTPoly& p, const OpenFheCryptoContext& cc, const char* what,
               bool ciphertext = false)
{
  const uint32_t n = cc->GetRingDimension();
  const auto expected = contextTowers(cc);
  const size_t q = cc->GetElementParams()->GetParams().size();
  const size_t towers = p.GetNumOfElements();
  bool fits = ciphertext ? towers >= 1 && towers <= q : towers == q || towers == expected.size();
  if (!fits)
    refusePoly(what, "has " + std::to_string(towers) + " towers, which do not fit the context");
  const auto& params = p.GetParams();
  if (!params || params->GetParams().size() != towers)
    refusePoly(what, "names " + std::to_string(params ? params->GetParams().size() : 0) +
                         " tower parameters for its " + std::to_string(towers) + " towers");
  if (!hasWellFormedIntegers(*params, expected.size() + 1))
    refusePoly(what, "has a malformed big integer in its parameters");
  if (params->GetRingDimension() != n || params->GetCyclotomicOrder() != 2 * n)
    refusePoly(what, "has ring dimension " + std::to_string(params->GetRingDimension()) +
                         " and cyclotomic order " + std::to_string(params->GetCyclotomicOrder()) +
                         ", while the context has " + std::to_string(n) + " and " + std::to_string(2 * n));
  if (p.GetFormat() != Format::EVALUATION)
    refusePoly(what, "is not in evaluation form");
  lbcrypto::BigInteger product(1);
  for (size_t i = 0; i < towers; ++i) {
    const auto& t = p.GetAllElements()[i];
    const auto& tp = t.GetParams();
    const auto& named = params->GetParams()[i];
    // Compared by value: a tower's parameters come in twice, in the tower and in
    // the polynomial's list, and OpenFHE reads either.
    if (!tp || !named || !(*tp == *expected[i]) || !(*named == *expected[i]))
      refusePoly(what, "has tower " + std::to_string(i) + " with parameters other than the context's (modulus " +
                           (tp ? tp->GetModulus().ToString() : std::string("none")) + ", expected " +
                           expected[i]->GetModulus().ToString() + ")");
    if (t.GetFormat() != Format::EVALUATION)
      refusePoly(what, "has tower " + std::to_string(i) + " not in evaluation form");
    if (t.IsEmpty())
      refusePoly(what, "has tower " + std::to_string(i) + " without values");
    const auto& values = t.GetValues();
    const auto& modulus = expected[i]->GetModulus();
    if (values.GetLength() != n || values.GetModulus() != modulus)
      refusePoly(what, "has tower " + std::to_string(i) + " of " + std::to_string(values.GetLength()) +
                           " values modulo " + values.GetModulus().ToString() + ", expected " + std::to_string(n) +
                           " modulo " + modulus.ToString());
    for (size_t j = 0; j < n; ++j)
      if (!(values[j] < modulus))
        refusePoly(what, "has the value " + values[j].ToString() + " in tower " + std::to_string(i) +
                             ", not below its modulus " + modulus.ToString());
    product *= lbcrypto::BigInteger(modulus.ConvertToInt<uint64_t>());
  }
  // OpenFHE's interpolation across towers reduces by the product it reads here.
  if (params->GetModulus() != product)
    refusePoly(what, "names another modulus than the product " + product.ToString() + " of its towers");
}

void checkEvalKey(const lbcrypto::EvalKey<lbcrypto::DCRTPoly>& k, const OpenFheCryptoContext& cc, const char* what)
{
  if (!k)
    throw std::runtime_error(std::string("The saved ") + what + " is empty");
  const auto& a = k->GetAVector();
  const auto& b = k->GetBVector();
  if (a.empty() || a.size() != b.size())
    throw std::runtime_error(std::string("The saved ") + what + " is malformed");
  for (const auto& p : a)
    checkPoly(p, cc, what);
  for (const auto& p : b)
    checkPoly(p, cc, what);
}

} // namespace

namespace {

OpenFheCryptoContext readCryptoContext(std::istream& in, const OpenFheCryptoContext& expected)
{
  // As OpenFHE's own reader: an equal context already in OpenFHE's list is used
  // instead of the new one.
  return read<OpenFheCryptoContext>(in, "the OpenFHE crypto context of a saved context", expected,
                                    [](OpenFheCryptoContext& cc) {
                                      if (!cc || !cc->GetCryptoParameters() || !cc->GetScheme())
                                        throw std::runtime_error("the saved crypto context is empty");
                                      cc = lbcrypto::CryptoContextFactory<lbcrypto::DCRTPoly>::GetContext(
                                          cc->GetCryptoParameters(), cc->GetScheme(), cc->getSchemeId());
                                    });
}

} // namespace

OpenFheCryptoContext loadCryptoContext(std::istream& in, const OpenFheCryptoContext& expected)
{
  return readCryptoContext(in, expected);
}

OpenFheCryptoContext loadCryptoContext(std::istream& in, const ReferenceMaker& makeReference)
{
  UseReferenceMaker use(makeReference);
  OpenFheCryptoContext cc = readCryptoContext(in, nullptr);
  if (!madeReference)
    throw std::runtime_error("Failed to read the OpenFHE crypto context of a saved context: it has no "
                             "crypto parameters");
  return cc;
}

lbcrypto::PublicKey<lbcrypto::DCRTPoly> loadPublicKey(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto key = read<lbcrypto::PublicKey<lbcrypto::DCRTPoly>>(in, "the public key of a saved context", expected);
  if (!key || key->GetPublicElements().size() != 2)
    throw std::runtime_error("The saved OpenFHE public key is empty or malformed");
  for (const auto& p : key->GetPublicElements())
    checkPoly(p, expected, "public key");
  return key;
}

lbcrypto::PrivateKey<lbcrypto::DCRTPoly> loadSecretKey(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto key = read<lbcrypto::PrivateKey<lbcrypto::DCRTPoly>>(in, "a saved secret key", expected);
  if (!key)
    throw std::runtime_error("The saved OpenFHE secret key is empty");
  checkPoly(key->GetPrivateElement(), expected, "secret key");
  return key;
}

OpenFheCiphertextHandle loadCiphertext(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto c = read<OpenFheCiphertextHandle>(in, "a saved OpenFHE ciphertext", expected);
  if (!c)
    throw std::runtime_error("The saved OpenFHE ciphertext is empty");
  for (const auto& p : c->GetElements())
    checkPoly(p, expected, "ciphertext", true);
  // Decryption decodes by these, unchecked.
  const bool bgv = expected->getSchemeId() == lbcrypto::SCHEME::BGVRNS_SCHEME;
  const auto encoding = bgv ? lbcrypto::PACKED_ENCODING : lbcrypto::CKKS_PACKED_ENCODING;
  if (c->GetEncodingType() != encoding)
    throw std::runtime_error("The saved ciphertext has encoding " + std::to_string(c->GetEncodingType()) +
                             ", while its context encodes with " + std::to_string(encoding));
  // BGV leaves the count at 0 for "all"; CKKS decodes with a stride of the ring
  // dimension over it.
  const size_t slots = c->GetSlots();
  const size_t ringDim = expected->GetRingDimension();
  if (slots > ringDim || (slots & (slots - 1)) != 0 || (slots == 0 && !bgv))
    throw std::runtime_error("The saved ciphertext has " + std::to_string(slots) +
                             " slots: expected a power of two up to the ring dimension " + std::to_string(ringDim));
  return c;
}

lbcrypto::EvalKey<lbcrypto::DCRTPoly> loadEvalKey(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto key = read<lbcrypto::EvalKey<lbcrypto::DCRTPoly>>(in, "a saved OpenFHE evaluation key", expected);
  checkEvalKey(key, expected, "evaluation key");
  return key;
}

void saveEvalMultKeys(std::ostream& out, const std::string& tag)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  if (!Impl::SerializeEvalMultKey(out, lbcrypto::SerType::BINARY, tag))
    throw std::runtime_error("OpenFHE holds no relinearization keys under the key tag " + tag);
  if (!out)
    throw std::runtime_error("Failed to write the relinearization keys to the stream");
}

void saveAutomorphismKeys(std::ostream& out, const std::string& tag)
{
  using Impl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
  const auto& all = Impl::GetAllEvalAutomorphismKeys();
  auto it = all.find(tag);
  if (it == all.end() || !it->second || it->second->empty())
    throw std::runtime_error("OpenFHE holds no rotation keys under the key tag " + tag);
  std::map<std::string, AutomorphismKeyMap> one{{it->first, it->second}};
  write(out, one, "the rotation keys");
}

std::map<std::string, EvalKeyVector> loadEvalMultKeys(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto res = read<std::map<std::string, EvalKeyVector>>(in, "the relinearization keys of a saved context", expected);
  for (const auto& [tag, keys] : res)
    for (const auto& k : keys)
      checkEvalKey(k, expected, "relinearization key");
  return res;
}

std::map<std::string, AutomorphismKeyMap> loadAutomorphismKeys(std::istream& in, const OpenFheCryptoContext& expected)
{
  auto res = read<std::map<std::string, AutomorphismKeyMap>>(in, "the rotation keys of a saved context", expected);
  for (const auto& [tag, keys] : res) {
    if (!keys)
      throw std::runtime_error("The saved rotation keys are empty");
    for (const auto& [index, k] : *keys)
      checkEvalKey(k, expected, "rotation key");
  }
  return res;
}

} // namespace norvanta::OpenFheIo
