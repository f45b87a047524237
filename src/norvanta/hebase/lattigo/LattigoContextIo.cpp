#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/impl/LattigoContextState.h"
#include "norvanta/hebase/lattigo/LattigoBlobIo.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/Progress.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

using Section = NorvantaTimer::ScopedPush;

// The longest rotation-step list a saved context may hold.
constexpr int32_t MAX_SAVED_ROTATION_STEPS = 100000;

// One row of the saved form: the object marshalled, as a 64-bit blob.
template <class H>
void writeRow(std::ostream& out, void (*marshal)(const H&, std::ostream&), const H& h)
{
  // Rows are where a Ctrl-C stops a save: the file is written through a temporary.
  checkInterrupt();
  // A key set can be gigabytes: where the stream can seek back, the object
  // goes straight into it and its length is filled in afterwards.
  std::streampos at = out.tellp();
  if (at != std::streampos(-1)) {
    BinIoUtils::writeInt64(out, 0);
    marshal(h, out);
    BinIoUtils::checkStream(out, "Writing a lattigo object");
    std::streampos end = out.tellp();
    out.seekp(at);
    BinIoUtils::writeInt64(out, static_cast<int64_t>(end - at) - 8);
    out.seekp(end);
    BinIoUtils::checkStream(out, "Writing a lattigo object");
    return;
  }
  std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
  marshal(h, buffer);
  LattigoBlobIo::write(buffer, out);
}

uint64_t saturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A row is read whole into a buffer, copied out of it for the library, copied
// again into the Go heap and unmarshalled there: about five times its length at
// once, which for a key set of gigabytes must be known before the first copy. A
// row that the stream does not hold is left to the read, which names it short.
void requireMemoryToRead(std::istream& in, const char* row)
{
  const std::streampos at = in.tellg();
  if (at == std::streampos(-1))
    return;
  const int64_t length = BinIoUtils::readInt64(in);
  const bool lengthRead = static_cast<bool>(in);
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.clear();
  in.seekg(at);
  if (!lengthRead || length <= 0 || end == std::streampos(-1) ||
      length > static_cast<int64_t>(end - at) - 8)
    return;
  // The check counts the Go runtime's guard band once the runtime runs.
  latticpp::startGoRuntime();
  MemoryBudget::require(std::string("The copies that loading the ") + row +
                            " of a saved LattigoContext (" +
                            MemoryBudget::sizeText(static_cast<uint64_t>(length)) + ") makes",
                        5 * static_cast<uint64_t>(length),
                        MemoryBudget::available(LATTIGO_LIBRARY_NAME));
}

// Reads one row; a short blob or one the library refuses names the row.
template <class H>
H readRow(std::istream& in, H (*unmarshal)(std::istream&), const char* row)
{
  // The load reads into the context's own state only once every row is read.
  checkInterrupt();
  requireMemoryToRead(in, row);
  try {
    std::stringstream buffer(std::ios::in | std::ios::out | std::ios::binary);
    LattigoBlobIo::read(in, buffer);
    return unmarshal(buffer);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to load the ") + row +
                             " of a saved LattigoContext: " + e.what());
  }
}

// The Q and P primes of a parameter set, in order.
std::vector<uint64_t> moduliOf(const latticpp::Parameters& p, bool withP)
{
  std::vector<uint64_t> res;
  for (int64_t i = 0; i < latticpp::qiCount(p); ++i)
    res.push_back(latticpp::qiValue(p, i));
  if (withP)
    for (int64_t i = 0; i < latticpp::piCount(p); ++i)
      res.push_back(latticpp::piValue(p, i));
  return res;
}

std::string primesText(const std::vector<uint64_t>& primes)
{
  std::string res;
  for (uint64_t q : primes)
    res += (res.empty() ? "" : ", ") + std::to_string(q);
  return "[" + res + "]";
}

// Sets of one ring degree and prime count but other primes hold objects of the
// same shape that decrypt to noise under each other: only the primes tell them
// apart.
void checkSameModuli(const latticpp::Parameters& saved, const latticpp::Parameters& expected,
                     bool withP, const std::string& what)
{
  std::vector<uint64_t> a = moduliOf(saved, withP);
  std::vector<uint64_t> b = moduliOf(expected, withP);
  if (a != b || latticpp::logN(saved) != latticpp::logN(expected))
    throw std::runtime_error("The " + what + " of a saved LattigoContext have the primes " +
                             primesText(a) + ", its requirement names " + primesText(b));
}

// The library marshals a key at a time into a buffer of the Go heap, written before
// the next: one key must fit beside what the process holds. A stream that cannot seek
// back takes each row through a buffer of its own, which doubles as it grows, and a
// string stream holds the whole saved form as it grows.
void requireMemoryToSave(const latticpp::Parameters& parameters,
                         const latticpp::BootstrappingParameters* bootstrap,
                         const std::vector<int>& steps, std::ostream& out)
{
  const uint64_t keys = static_cast<uint64_t>(
      std::max<int64_t>(latticpp::keySetBytes(parameters, nullptr, steps, true), 0));
  const uint64_t extras =
      bootstrap != nullptr
          ? static_cast<uint64_t>(std::max<int64_t>(
                latticpp::keySetBytes(parameters, bootstrap, steps, true) -
                    static_cast<int64_t>(keys),
                0))
          : 0;
  const uint64_t largestRow = std::max(keys, extras);
  // The relinearization key alone: one key of the parameters.
  uint64_t estimate = static_cast<uint64_t>(
      std::max<int64_t>(latticpp::keySetBytes(parameters, nullptr, {}, false), 0));
  if (dynamic_cast<const std::stringstream*>(&out) != nullptr ||
      dynamic_cast<const std::ostringstream*>(&out) != nullptr)
    estimate = saturatingSum(estimate, 2 * saturatingSum(keys, extras));
  else if (out.tellp() == std::streampos(-1))
    estimate = saturatingSum(estimate, 2 * largestRow);
  MemoryBudget::require(
      "The buffers that saving this lattigo context makes (its largest row " +
          MemoryBudget::sizeText(largestRow) + ")",
      estimate, MemoryBudget::available(LATTIGO_LIBRARY_NAME));
}

} // namespace

// ----------------------------------------------------------------- saving

void LattigoContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
}

void LattigoContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  validateReady();
  const PublicFunctions& own = getPublicFunctions();
  bool hierarchical = own.hierarchicalKeys();
  bool bootstrappable = getBootstrappable();
  Section section("LattigoContext::saveImpl");
  requireMemoryToSave(state->parameters,
                      bootstrappable && !hierarchical ? &state->bootstrapParameters : nullptr,
                      state->rotationSteps, out);

  // The hierarchical settings decide which rows follow, so the saved
  // requirement keeps the context's own whatever `pf` says of them.
  PublicFunctions written = own;
  written.setEncrypt(pf.encrypt());
  written.setRelinearize(pf.relinearize());
  written.setRotate(pf.rotate());
  written.setConjugate(pf.conjugate());
  written.setRotationSteps(pf.getRotationSteps());
  HeContext::saveImpl(out, written);

  BinIoUtils::writeInt32(out, state->securityLevel);
  BinIoUtils::writeDouble(out, state->scale);
  BinIoUtils::writeInt32(out, state->fractionalPartPrecision);
  BinIoUtils::writeInt32(out, state->integerPartPrecision);
  writeRow(out, latticpp::marshalBinaryParameters, state->parameters);
  if (bootstrappable)
    writeRow(out, latticpp::marshalBinaryBootstrapParameters, state->bootstrapParameters);
  writeRow(out, latticpp::marshalBinaryPublicKey, state->publicKey);
  writeRow(out, latticpp::marshalBinaryRelinearizationKey, state->relinearizationKey);
  BinIoUtils::writeInt32Vector(out, state->rotationSteps);
  if (!state->rotationSteps.empty())
    writeRow(out, latticpp::marshalBinaryRotationKeys, state->rotationKeys);
  if (bootstrappable && !hierarchical) {
    // The bootstrapping key holds the context's relinearization key and the
    // rotation keys it shares with the context: only what it holds beside them is
    // written, and a load joins them back. Written whole, the shared keys took
    // their gigabytes twice, on disk and again in the loaded context.
    const latticpp::BootstrappingKeyExtras extras =
        latticpp::bootstrappingKeyExtras(state->bootstrappingKey, state->rotationKeys);
    writeRow(out, latticpp::marshalBinaryRotationKeys, extras.galoisKeys);
    writeRow(out, latticpp::marshalBinarySwitchingKey, extras.toSparse);
    writeRow(out, latticpp::marshalBinarySwitchingKey, extras.toDense);
  }
  if (hierarchical) {
    writeRow(out, latticpp::marshalBinaryParameters, state->hierarchicalParameters);
    writeRow(out, latticpp::marshalBinaryRotationKeys, state->hierarchicalRotationKeys);
    if (bootstrappable) {
      writeRow(out, latticpp::marshalBinaryRotationKeys, state->bootstrapRotationKeys);
      writeRow(out, latticpp::marshalBinaryRotationKeys, state->hierarchicalBootstrapRotationKeys);
      writeRow(out, latticpp::marshalBinarySwitchingKey, state->bootstrapSwitchingKey1);
      writeRow(out, latticpp::marshalBinarySwitchingKey, state->bootstrapSwitchingKey2);
    }
  }
  BinIoUtils::checkStream(out, "Writing a LattigoContext");
}

void LattigoContext::validateSavedNumSlots(int numSlots) const
{
  // Hierarchical bootstrapping names twice the slots of its largest set.
  validateSavedPowerOfTwoSlots(numSlots, 2 * getMaxSupportedNumSlots(), "lattigo");
}

void LattigoContext::loadImpl(std::istream& in)
{
  Section section("LattigoContext::loadImpl");
  HeContext::loadImpl(in);
  const HeConfigRequirement& req = heConfigRequirement;
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  bool bootstrappable = req.bootstrappable;

  // Everything is read aside; the context changes only after the last row.
  auto next = std::make_unique<State>();
  State& k = *next;
  k.securityLevel = BinIoUtils::readInt32(in);
  k.scale = BinIoUtils::readDouble(in);
  k.fractionalPartPrecision = BinIoUtils::readInt32(in);
  k.integerPartPrecision = BinIoUtils::readInt32(in);
  BinIoUtils::checkStream(in, "Reading a saved LattigoContext");
  k.parameters = readRow(in, latticpp::unmarshalBinaryParameters, "parameters");
  // The scale sizes every bound the context reports: it must be the one of
  // the parameters it came with.
  if (!(k.scale == latticpp::paramsScale(k.parameters)))
    throw std::runtime_error("Invalid scale " + std::to_string(k.scale) +
                             " in a saved LattigoContext: its parameters have 2^" +
                             std::to_string(latticpp::paramsScale(k.parameters)));
  if (bootstrappable)
    k.bootstrapParameters =
        readRow(in, latticpp::unmarshalBinaryBootstrapParameters, "bootstrapping parameters");
  k.publicKey = readRow(in, latticpp::unmarshalBinaryPublicKey, "public key");
  k.relinearizationKey =
      readRow(in, latticpp::unmarshalBinaryRelinearizationKey, "relinearization key");
  std::vector<int32_t> steps = BinIoUtils::readInt32Vector(in, MAX_SAVED_ROTATION_STEPS);
  BinIoUtils::checkStream(in, "Reading the rotation steps of a saved LattigoContext");
  if (steps.empty()) {
    // An empty set of the parameters, from a throw-away key pair.
    latticpp::KeyGenerator kg = latticpp::newKeyGenerator(k.parameters);
    auto pair = latticpp::genKeyPair(kg);
    k.rotationKeys = latticpp::genRotationKeysForRotations(kg, pair.first, {}, false);
  } else {
    k.rotationKeys = readRow(in, latticpp::unmarshalBinaryRotationKeys, "rotation keys");
  }
  if (bootstrappable && !hierarchical) {
    std::optional<LattigoPreset> p = getMostSuitablePreset(req);
    if (!p || !p->bootstrappable ||
        !latticpp::equals(k.bootstrapParameters,
                          latticpp::getBootstrappingParams(*p->bootstrapParams)))
      throw std::runtime_error("The bootstrapping parameters of a saved LattigoContext are not "
                               "those of the preset its requirement names");
    k.chainIndexAfterBootstrapping = p->chainIndexAfterBootstrapping;
    latticpp::RotationKeys own =
        readRow(in, latticpp::unmarshalBinaryRotationKeys, "bootstrapping rotation keys");
    latticpp::SwitchingKey toSparse =
        readRow(in, latticpp::unmarshalBinarySwitchingKey, "dense-to-sparse bootstrapping key");
    latticpp::SwitchingKey toDense =
        readRow(in, latticpp::unmarshalBinarySwitchingKey, "sparse-to-dense bootstrapping key");
    // The context's keys themselves, not copies: each is held once.
    k.bootstrappingKey = latticpp::genBootstrappingKeyByParams(
        k.relinearizationKey, latticpp::joinRotationKeys(k.rotationKeys, own), toDense, toSparse);
  }
  if (hierarchical) {
    k.hierarchicalParameters =
        readRow(in, latticpp::unmarshalBinaryParameters, "hierarchical parameters");
    k.hierarchicalRotationKeys =
        readRow(in, latticpp::unmarshalBinaryRotationKeys, "hierarchical rotation keys");
    if (bootstrappable) {
      k.bootstrapRotationKeys =
          readRow(in, latticpp::unmarshalBinaryRotationKeys, "bootstrapping rotation keys");
      k.hierarchicalBootstrapRotationKeys = readRow(
          in, latticpp::unmarshalBinaryRotationKeys, "hierarchical bootstrapping rotation keys");
      k.bootstrapSwitchingKey1 =
          readRow(in, latticpp::unmarshalBinarySwitchingKey, "first bootstrapping switching key");
      k.bootstrapSwitchingKey2 =
          readRow(in, latticpp::unmarshalBinarySwitchingKey, "second bootstrapping switching key");
      k.chainIndexAfterBootstrapping = HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING;
    }
  }
  checkParametersOf(k, req);
  deriveLevelScales(k, bootstrappable);
  k.rotationSteps = steps;
  k.evaluationKey = latticpp::makeEvaluationKey(k.relinearizationKey, k.rotationKeys);
  if (!steps.empty() && (req.publicFunctions.rotate() == DEFAULT_ROTATIONS || hierarchical))
    initRotateDependencyMapper(steps);

  Section common("LattigoContext::commonInit");
  commit(std::move(next));
  if (bootstrappable && !hierarchical) {
    try {
      // Checks the joined keys against the circuit's Galois elements and chain.
      initBootstrapEvaluator();
    } catch (...) {
      commit(std::make_unique<State>());
      throw;
    }
  }
}

void LattigoContext::checkParametersOf(const State& k, const HeConfigRequirement& req) const
{
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (req.bootstrappable && hierarchical) {
    // Its chain is the one of the bootstrapping set, which the stream carries.
    const uint8_t set = hierarchicalBootstrapSetOf(req).bootstrapSet;
    if (!latticpp::equals(k.bootstrapParameters, latticpp::getBootstrappingParams(set)))
      throw std::runtime_error("The bootstrapping parameters of a saved LattigoContext are not "
                               "the set of hierarchical bootstrapping");
    return;
  }
  latticpp::Parameters expected, expectedLarge;
  // Insecure sets are rebuilt from prime sizes whose special prime has grown
  // since sets were first saved: their keys come with them, so only the chain
  // that ciphertexts live on must agree.
  bool withP = true;
  if (hierarchical) {
    LattigoUtils::genHierarchicalKeysParams(req.numSlots, expected, expectedLarge);
  } else if (isInsecureLattigoRequirement(req)) {
    expected = insecureParameters(req);
    withP = false;
  } else if (std::optional<latticpp::Parameters> sized = sizedParameters(req)) {
    expected = *sized;
  } else {
    std::optional<LattigoPreset> p = getMostSuitablePreset(req);
    if (!p)
      throw std::runtime_error("A saved LattigoContext names a requirement that no preset serves");
    expected = p->bootstrappable ? latticpp::params(*p->bootstrapParams)
                                 : latticpp::getDefaultClassicalParams(*p->classicalParams);
  }
  checkSameModuli(k.parameters, expected, withP, "parameters");
  if (hierarchical)
    checkSameModuli(k.hierarchicalParameters, expectedLarge, true, "hierarchical parameters");
}

// ------------------------------------------------------------- secret key

void LattigoContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  Section section("LattigoContext::saveSecretKey");
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  latticpp::marshalBinarySecretKey(state->secretKey, out);
  BinIoUtils::checkStream(out, "Writing a secret key");
}

void LattigoContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  Section section("LattigoContext::loadSecretKey");
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateReady();
  HeContext::loadSecretKey(in, seedOnly);
  latticpp::SecretKey sk = latticpp::unmarshalBinarySecretKey(in);
  state->secretKey = sk;
  state->secretKeyPresent = true;
}

} // namespace norvanta
