#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"
#include "norvanta/hebase/utils/OmpExceptionCatcher.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

using Message = OpenFheDcrtProtocolMessage;
using CcImpl = lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>;
using Section = NorvantaTimer::ScopedPush;

const Message& shares(const ProtocolMessage& m) { return dynamic_cast<const Message&>(m.getImpl()); }
Message& shares(ProtocolMessage& m) { return dynamic_cast<Message&>(m.getImpl()); }

OpenFheFields& fieldsOf(const HeContext& he) { return dynamic_cast<const OpenFheCkksContext&>(he).getFields(); }

// OpenFHE refuses to replace relinearisation keys held under a tag. Participants
// in one process share OpenFHE's key stores, so the joint key may be there
// already, installed by the aggregator.
void insertEvalMultKeyOnce(const lbcrypto::EvalKey<lbcrypto::DCRTPoly>& key)
{
  if (CcImpl::GetAllEvalMultKeys().count(key->GetKeyTag()) == 0)
    CcImpl::InsertEvalMultKey({key});
}

// The digest of a key as it travels: two participants hold the same key exactly
// when their digests agree.
template <typename Key>
RunBinding::Digest keyDigest(const Key& key)
{
  std::ostringstream bytes(std::ios::out | std::ios::binary);
  OpenFheIo::save(bytes, key);
  return digestOf(bytes.str());
}

// Rotation keys are the bulk of key generation (megabytes each, tens of them): one
// digest per key, in parallel over the keys, then one over the indices and those.
RunBinding::Digest rotationKeysDigest(const Message::RotationKeysShare& keys)
{
  if (!keys)
    return RunBinding::Digest{};
  const std::vector<std::pair<uint32_t, Message::EvalKeyShare>> entries(keys->begin(), keys->end());
  std::vector<RunBinding::Digest> digests(entries.size());
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(dynamic)
  for (int i = 0; i < static_cast<int>(entries.size()); ++i)
    catcher.run([&] { digests[i] = keyDigest(entries[i].second); });
  catcher.rethrow();
  std::string all;
  for (size_t i = 0; i < entries.size(); ++i) {
    all += std::to_string(entries[i].first) + ':';
    all.append(reinterpret_cast<const char*>(digests[i].data()), digests[i].size());
  }
  return digestOf(all);
}

// Runs OpenFHE's combination of shares that passed the message checks. OpenFHE
// finds some malformed shares only here, and its text names its own sources: the
// caller gets a refusal of ours, before the round changes anything.
template <typename Combine>
auto combining(const char* where, const char* what, Combine&& combine) -> decltype(combine())
{
  try {
    return combine();
  } catch (const std::exception&) {
    throw std::invalid_argument(std::string("OpenFheCkksInitProtocol::") + where + " - " + what +
                                " failed: a share that loaded is malformed. The round changed nothing; hand in "
                                "the messages again.");
  }
}

// The joint keys' digests, in the order the key check sends them.
enum DigestIndex
{
  PUBLIC_KEY_DIGEST,
  RELINEARISATION_KEY_DIGEST,
  ROTATION_KEYS_DIGEST,
  NUM_DIGESTS
};

} // namespace

OpenFheCkksInitProtocol::OpenFheCkksInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(NUM_ROUNDS);
}

OpenFheCkksInitProtocol::~OpenFheCkksInitProtocol() = default;

void OpenFheCkksInitProtocol::resetProtocol()
{
  AbstractInitProtocol::resetProtocol();
  check = CheckState();
}

bool OpenFheCkksInitProtocol::rotationsRequested() const
{
  return getHeContext().getPublicFunctions().rotate() != NO_ROTATIONS;
}

std::vector<int> OpenFheCkksInitProtocol::rotationSteps() const
{
  const PublicFunctions& pf = getHeContext().getPublicFunctions();
  if (pf.rotate() == DEFAULT_ROTATIONS)
    return HeUtils::getPowerOf2Rotations(getHeContext().slotCount());
  return pf.getRotationSteps();
}

std::string OpenFheCkksInitProtocol::invalidRoundNumberText() const
{
  return "OpenFheCkksInitProtocol::executeRound - Invalid round number.";
}

void OpenFheCkksInitProtocol::fillRound(int round, const std::vector<const ProtocolMessage*>& received,
                                        ProtocolMessage* outgoing)
{
  switch (round) {
  case 1:
    return fillRoundOne(*outgoing);
  case 2:
    return fillRoundTwo(received, *outgoing);
  case 3:
    return fillRoundThree(received, *outgoing);
  case 4:
    return fillRoundFour(received, *outgoing);
  case 5:
    return fillRoundFive(received, *outgoing);
  case 6:
    return fillRoundSix(received, *outgoing);
  case 7:
    return fillRoundSeven(received, *outgoing);
  default:
    return fillRoundEight(received);
  }
}

namespace {

// The checks of a message before a round reads it: the shares it must carry are
// there, and every share it carries belongs to this participant's crypto context
// (OpenFHE would combine keys of different contexts without a word).
struct ShareCheck
{
  const AbstractProtocol& protocol;
  const OpenFheCryptoContext& cc;
  std::string where;

  [[noreturn]] void fail(const ProtocolMessage& m, const std::string& what) const
  {
    protocol.invalidMessage(m, "OpenFheCkksInitProtocol::" + where + " - " + what);
  }

  template <typename Key>
  void sameContext(const ProtocolMessage& m, const Key& key, const char* what) const
  {
    if (!sameCryptoContext(key->GetCryptoContext(), cc))
      fail(m, std::string(what) + " share belongs to another crypto context.");
  }

  void publicKey(const ProtocolMessage& m, const char* missing = "Public key share is null.") const
  {
    const auto& k = shares(m).getPublicKeyShare();
    if (!k)
      fail(m, missing);
    sameContext(m, k, "The public key");
  }

  void multKey(const ProtocolMessage& m) const
  {
    const auto& k = shares(m).getEvalMultKeyShare();
    if (!k)
      fail(m, "Multiplication key share is null.");
    sameContext(m, k, "The multiplication key");
  }

  // The key check's ciphertexts, or a key owner's decryption shares of them:
  // `count` ciphertexts of this crypto context.
  void checkCiphertexts(const ProtocolMessage& m, size_t count) const
  {
    const auto& c = shares(m).getCiphertextsShares();
    if (c.size() != count)
      fail(m, "The message carries " + std::to_string(c.size()) + " key-check ciphertexts instead of " +
                  std::to_string(count) + ".");
    for (const auto& ciphertext : c) {
      if (!ciphertext)
        fail(m, "A key-check ciphertext is null.");
      if (!sameCryptoContext(ciphertext->GetCryptoContext(), cc))
        fail(m, "A key-check ciphertext belongs to another crypto context.");
    }
  }

  // Findings only of participants that `mayReport` accepts, each a set of known flags.
  template <typename Accept>
  void findings(const ProtocolMessage& m, int32_t allFlags, Accept mayReport) const
  {
    for (const auto& [participant, flags] : shares(m).getKeyCheckFailures()) {
      if (!mayReport(participant))
        fail(m, "The message carries a key-check finding of participant " + std::to_string(participant) +
                    ", who cannot report one in this message.");
      if (flags <= 0 || (flags & ~allFlags) != 0)
        fail(m, "The key-check finding " + std::to_string(flags) + " of participant " + std::to_string(participant) +
                    " is not a known one.");
    }
  }

  // A key for exactly the automorphism of each rotation step: OpenFHE sums only
  // the indices both shares hold, so a missing one would leave a joint key missing.
  void rotationKeys(const ProtocolMessage& m, const char* missing, const std::vector<int>& steps) const
  {
    const auto& keys = shares(m).getEvalRotationKeysShare();
    if (!keys)
      fail(m, missing);
    for (const auto& [index, k] : *keys) {
      if (!k)
        fail(m, "Rotation key share " + std::to_string(index) + " is null.");
      sameContext(m, k, "A rotation key");
    }
    std::set<uint32_t> expected;
    for (int step : steps)
      expected.insert(cc->FindAutomorphismIndex(static_cast<uint32_t>(step)));
    for (uint32_t index : expected)
      if (keys->count(index) == 0)
        fail(m, "The rotation keys share has no key for automorphism index " + std::to_string(index) +
                    ", which a rotation step needs.");
    if (keys->size() != expected.size())
      fail(m, "The rotation keys share holds " + std::to_string(keys->size()) + " keys, and the rotation steps need " +
                  std::to_string(expected.size()) + ".");
  }
};

// The key check's values: small, distinct slot values that keys which do not fit
// together cannot reproduce.
std::vector<double> checkValues(int slots)
{
  std::vector<double> v = {1.0, -2.0, 3.0, -0.5, 0.25, 2.5, -1.5, 0.75};
  v.resize(std::min<size_t>(v.size(), static_cast<size_t>(slots)));
  return v;
}

} // namespace

bool OpenFheCkksInitProtocol::isCheckLead() const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  return config.isIdKeyOwner(config.aggregatorId) ? isRole(MP_AGGREGATOR) : isRole(MP_INITIATOR);
}

std::vector<OpenFheCkksInitProtocol::CheckKind> OpenFheCkksInitProtocol::checkKinds() const
{
  std::vector<CheckKind> kinds = {CheckKind::ENCRYPTION};
  if (getHeContext().getTopChainIndex() >= 1)
    kinds.push_back(CheckKind::PRODUCT);
  if (rotationsRequested())
    kinds.push_back(CheckKind::ROTATIONS);
  return kinds;
}

std::vector<double> OpenFheCkksInitProtocol::expectedValues(CheckKind kind) const
{
  const int slots = getHeContext().slotCount();
  std::vector<double> v = checkValues(slots);
  v.resize(static_cast<size_t>(slots), 0.0);
  if (kind == CheckKind::ENCRYPTION)
    return v;
  std::vector<double> res(v.size(), 0.0);
  if (kind == CheckKind::PRODUCT) {
    for (size_t i = 0; i < v.size(); ++i)
      res[i] = v[i] * v[i];
    return res;
  }
  // OpenFHE rotates to the left: slot i takes slot i + step.
  for (int step : rotationSteps())
    for (int i = 0; i < slots; ++i)
      res[i] += v[static_cast<size_t>(((i + step) % slots + slots) % slots)];
  return res;
}

std::string OpenFheCkksInitProtocol::checkFailureText(CheckKind kind, const std::string& found) const
{
  const std::string aggregator =
      "the aggregator (participant " + std::to_string(getMultiPartyConfig().aggregatorId) + ")";
  switch (kind) {
  case CheckKind::ENCRYPTION:
    return "the key owners' decryption shares of round 6 do not decrypt what the joint public key encrypts (" +
           found + "): the joint public key that " + aggregator +
           " assembled in round 3 does not fit the key owners' secret-key shares (a key owner's share of round 1 or "
           "2 came from another group, another key owner or another run, or was altered), or a decryption share "
           "was altered";
  case CheckKind::PRODUCT:
    return "a product relinearised with the joint relinearisation key does not decrypt to the square (" + found +
           "): a key owner's relinearisation share of round 4, or the summed key " + aggregator +
           " sent in round 3, was altered";
  default:
    return "rotations with the joint rotation keys do not decrypt to the rotated values (" + found +
           "): a key owner's rotation-key share of round 1 or 2 was altered";
  }
}

std::string OpenFheCkksInitProtocol::findingsText(int participant, int32_t flags) const
{
  const int aggregatorId = getMultiPartyConfig().aggregatorId;
  const std::string aggregator = "the aggregator's (participant " + std::to_string(aggregatorId) + ")";
  const std::string who = "participant " + std::to_string(participant);
  std::vector<std::string> parts;
  if (flags & CHECK_NOT_COMPUTED)
    parts.push_back(participant == aggregatorId
                        ? "the aggregator (participant " + std::to_string(aggregatorId) +
                              ") could not compute the key check with the joint keys in round 5: a joint key it "
                              "assembled from the key owners' shares in round 3 or 5 is incomplete or malformed"
                        : who + " could not make its decryption shares of the key check in round 6: the check's "
                                "ciphertexts in the aggregator's message of round 5 are malformed, or its "
                                "secret-key share is");
  if (flags & PUBLIC_KEY_DIFFERS)
    parts.push_back("the joint public key that " + who + " took from " + aggregator +
                    " message of round 3 is not the aggregator's own");
  if (flags & ROTATION_KEYS_DIFFER)
    parts.push_back("the joint rotation keys that " + who + " took from " + aggregator +
                    " message of round 3 are not the aggregator's own");
  if (flags & RELINEARISATION_KEY_DIFFERS)
    parts.push_back("the joint relinearisation key that " + who + " took from " + aggregator +
                    " message of round 5 is not the aggregator's own");
  std::string res;
  for (const std::string& p : parts)
    res += (res.empty() ? "" : "; ") + p;
  return res;
}

void OpenFheCkksInitProtocol::dropKeys()
{
  OpenFheFields& f = fieldsOf(getHeContext());
  for (const std::string& tag : check.installedTags) {
    CcImpl::ClearEvalMultKeys(tag);
    CcImpl::ClearEvalAutomorphismKeys(tag);
  }
  check.installedTags.clear();
  f.keys.publicKey = nullptr;
  if (isRole(MP_KEY_OWNER))
    f.keys.secretKey = nullptr;
}

void OpenFheCkksInitProtocol::fillRoundOne(ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundOne");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;

  lbcrypto::KeyPair<lbcrypto::DCRTPoly> keys = cc->KeyGen();
  const std::string tag = keys.secretKey->GetKeyTag();
  try {
    Message& m = shares(message);
    m.setPublicKeyShare(keys.publicKey);
    m.setEvalMultKeyShare(cc->KeySwitchGen(keys.secretKey, keys.secretKey));
    const std::vector<int> steps = rotationSteps();
    if (!steps.empty()) {
      cc->EvalAtIndexKeyGen(keys.secretKey, std::vector<int32_t>(steps.begin(), steps.end()));
      m.setEvalRotationKeysShare(
          std::make_shared<std::map<uint32_t, Message::EvalKeyShare>>(CcImpl::GetEvalAutomorphismKeyMap(tag)));
      // These are the initiator's shares, not keys anyone computes with. Left in
      // the store they would shadow the joint keys when the initiator's key tag
      // becomes the joint one (an aggregator that is the initiator): OpenFHE adds
      // only indices it does not hold yet.
      CcImpl::ClearEvalAutomorphismKeys(tag);
    }
  } catch (...) {
    CcImpl::ClearEvalAutomorphismKeys(tag);
    throw;
  }
  check = CheckState();
  f.keys = std::move(keys);
}

void OpenFheCkksInitProtocol::fillRoundTwo(const std::vector<const ProtocolMessage*>& received,
                                           ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundTwo");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  Message& out = shares(message);

  if (isRole(MP_INITIATOR)) {
    const Message& own = shares(*received.at(0));
    if (rotationsRequested() && !own.getEvalRotationKeysShare())
      throw std::runtime_error("Unexpected error - rotation keys share is null.");
    out.setPublicKeyShare(f.keys.publicKey);
    out.setEvalMultKeyShare(own.getEvalMultKeyShare());
    out.setEvalRotationKeysShare(own.getEvalRotationKeysShare());
    return;
  }
  const ProtocolMessage& input = *received.at(0);
  const Message& in = shares(input);
  const std::vector<int> steps = rotationSteps();
  const ShareCheck checks{*this, cc, "executeRoundTwo"};
  checks.publicKey(input);
  checks.multKey(input);
  if (!steps.empty())
    checks.rotationKeys(input, "Rotations keys share is null.", steps);

  lbcrypto::KeyPair<lbcrypto::DCRTPoly> newKeys;
  combining("executeRoundTwo", "Deriving this key owner's shares from the initiator's", [&] {
    newKeys = cc->MultipartyKeyGen(in.getPublicKeyShare(), false, true);
    out.setEvalMultKeyShare(cc->MultiKeySwitchGen(newKeys.secretKey, newKeys.secretKey, in.getEvalMultKeyShare()));
    if (!steps.empty())
      out.setEvalRotationKeysShare(cc->MultiEvalAtIndexKeyGen(newKeys.secretKey, in.getEvalRotationKeysShare(),
                                                              std::vector<int32_t>(steps.begin(), steps.end()),
                                                              newKeys.publicKey->GetKeyTag()));
  });
  out.setPublicKeyShare(newKeys.publicKey);
  check = CheckState();
  f.keys = std::move(newKeys);
}

void OpenFheCkksInitProtocol::fillRoundThree(const std::vector<const ProtocolMessage*>& received,
                                             ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundThree");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool rotations = rotationsRequested();
  const ShareCheck checks{*this, cc, "executeRoundThree"};
  for (const ProtocolMessage* m : received) {
    checks.publicKey(*m);
    checks.multKey(*m);
    if (rotations)
      checks.rotationKeys(*m, "Rotation keys share is null.", rotationSteps());
  }

  const Message& seed = shares(*received.at(0));
  Message::PublicKeyShare publicKey = seed.getPublicKeyShare();
  Message::EvalKeyShare multKey = seed.getEvalMultKeyShare();
  Message::RotationKeysShare rotationKeys = seed.getEvalRotationKeysShare();
  combining("executeRoundThree", "Summing the key owners' shares", [&] {
    for (size_t i = 1; i < received.size(); ++i) {
      const Message& m = shares(*received[i]);
      publicKey = cc->MultiAddPubKeys(publicKey, m.getPublicKeyShare(), publicKey->GetKeyTag());
      multKey = cc->MultiAddEvalKeys(multKey, m.getEvalMultKeyShare(), publicKey->GetKeyTag());
      if (rotations)
        rotationKeys =
            cc->MultiAddEvalAutomorphismKeys(rotationKeys, m.getEvalRotationKeysShare(), publicKey->GetKeyTag());
    }
  });
  CheckState state;
  state.publicKey = keyDigest(publicKey);
  if (rotations)
    state.rotationKeys = rotationKeysDigest(rotationKeys);
  state.installedTags.insert(publicKey->GetKeyTag());

  Message& out = shares(message);
  out.setPublicKeyShare(publicKey);
  out.setEvalMultKeyShare(multKey);
  if (rotations)
    out.setEvalRotationKeysShare(rotationKeys);
  f.keys.publicKey = publicKey;
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(rotationKeys, "");
  check = std::move(state);
}

void OpenFheCkksInitProtocol::fillRoundFour(const std::vector<const ProtocolMessage*>& received,
                                            ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundFour");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool aggregator = isRole(MP_AGGREGATOR);
  const bool rotations = rotationsRequested();
  const ProtocolMessage& input = *received.at(0);
  const Message& in = shares(input);
  const ShareCheck checks{*this, cc, "executeRoundFour"};
  if (!aggregator) {
    checks.publicKey(input);
    if (rotations)
      checks.rotationKeys(input, "Rotation keys share is null.", rotationSteps());
  }
  checks.multKey(input);

  const Message::PublicKeyShare& publicKey = aggregator ? f.keys.publicKey : in.getPublicKeyShare();
  Message& out = shares(message);
  out.setEvalMultKeyShare(combining("executeRoundFour", "Making this key owner's relinearisation share", [&] {
    return cc->MultiMultEvalKey(f.keys.secretKey, in.getEvalMultKeyShare(), publicKey->GetKeyTag());
  }));
  if (aggregator)
    return;
  // The keys this key owner installs are compared with the aggregator's in round 6.
  CheckState state;
  state.publicKey = keyDigest(in.getPublicKeyShare());
  if (rotations)
    state.rotationKeys = rotationKeysDigest(in.getEvalRotationKeysShare());
  state.installedTags.insert(in.getPublicKeyShare()->GetKeyTag());
  if (rotations)
    for (const auto& [index, k] : *in.getEvalRotationKeysShare())
      state.installedTags.insert(k->GetKeyTag());
  f.keys.publicKey = in.getPublicKeyShare();
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(in.getEvalRotationKeysShare(), "");
  check = std::move(state);
}

void OpenFheCkksInitProtocol::fillRoundFive(const std::vector<const ProtocolMessage*>& received,
                                            ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundFive");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const ShareCheck checks{*this, cc, "executeRoundFive"};
  for (const ProtocolMessage* m : received)
    checks.multKey(*m);

  const std::string tag = f.keys.publicKey->GetKeyTag();
  Message::EvalKeyShare multKey = shares(*received.at(0)).getEvalMultKeyShare();
  combining("executeRoundFive", "Summing the key owners' relinearisation shares", [&] {
    for (size_t i = 1; i < received.size(); ++i)
      multKey = cc->MultiAddEvalMultKeys(multKey, shares(*received[i]).getEvalMultKeyShare(), tag);
  });
  std::vector<RunBinding::Digest> digests(NUM_DIGESTS);
  digests[PUBLIC_KEY_DIGEST] = check.publicKey;
  digests[RELINEARISATION_KEY_DIGEST] = keyDigest(multKey);
  digests[ROTATION_KEYS_DIGEST] = check.rotationKeys;

  Message& out = shares(message);
  out.setEvalMultKeyShare(multKey);
  out.setKeyDigests(digests);
  insertEvalMultKeyOnce(multKey);
  check.installedTags.insert(multKey->GetKeyTag());

  // The key check, computed with the keys as installed. Whatever fails here fails
  // the check on every participant in round 8, instead of leaving them waiting.
  std::vector<OpenFheCiphertextHandle> ciphertexts;
  try {
    const OpenFheCiphertextHandle encrypted =
        cc->Encrypt(f.keys.publicKey, cc->MakeCKKSPackedPlaintext(checkValues(getHeContext().slotCount())));
    for (CheckKind kind : checkKinds()) {
      if (kind == CheckKind::ENCRYPTION) {
        ciphertexts.push_back(encrypted);
      } else if (kind == CheckKind::PRODUCT) {
        ciphertexts.push_back(cc->EvalMult(encrypted, encrypted));
      } else {
        OpenFheCiphertextHandle sum;
        for (int step : rotationSteps()) {
          OpenFheCiphertextHandle rotated = cc->EvalRotate(encrypted, step);
          sum = sum ? cc->EvalAdd(sum, rotated) : rotated;
        }
        ciphertexts.push_back(sum);
      }
    }
  } catch (const std::exception&) {
    ciphertexts.clear();
    check.findings[getMultiPartyConfig().participantId] |= CHECK_NOT_COMPUTED;
  }
  out.setCiphertextsShares(ciphertexts);
  out.setKeyCheckFailures(check.findings);
}

void OpenFheCkksInitProtocol::fillRoundSix(const std::vector<const ProtocolMessage*>& received,
                                           ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundSix");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const MultiPartyConfig& config = getMultiPartyConfig();
  const bool aggregator = isRole(MP_AGGREGATOR);
  const ProtocolMessage& input = *received.at(0);
  const Message& in = shares(input);
  const ShareCheck checks{*this, cc, "executeRoundSix"};
  checks.multKey(input);
  checks.findings(input, CHECK_NOT_COMPUTED, [&](int32_t id) { return id == config.aggregatorId; });
  const bool computed = in.getKeyCheckFailures().empty();
  if (computed)
    checks.checkCiphertexts(input, checkKinds().size());
  if (in.getKeyDigests().size() != NUM_DIGESTS)
    checks.fail(input, "The message carries " + std::to_string(in.getKeyDigests().size()) +
                           " key digests instead of " + std::to_string(NUM_DIGESTS) + ".");
  const Message::EvalKeyShare& key = in.getEvalMultKeyShare();

  // A key that is not the aggregator's (its tag included, under which it would be
  // stored) is a finding, not a refusal: the check must still reach everyone.
  int32_t found = 0;
  if (!aggregator) {
    const std::vector<RunBinding::Digest>& joint = in.getKeyDigests();
    if (check.publicKey != joint[PUBLIC_KEY_DIGEST])
      found |= PUBLIC_KEY_DIFFERS;
    if (check.rotationKeys != joint[ROTATION_KEYS_DIGEST])
      found |= ROTATION_KEYS_DIFFER;
    if (keyDigest(key) != joint[RELINEARISATION_KEY_DIGEST] || key->GetKeyTag() != f.keys.publicKey->GetKeyTag())
      found |= RELINEARISATION_KEY_DIFFERS;
  }
  std::vector<OpenFheCiphertextHandle> decryptionShares;
  if (computed) {
    try {
      decryptionShares = isCheckLead() ? cc->MultipartyDecryptLead(in.getCiphertextsShares(), f.keys.secretKey)
                                       : cc->MultipartyDecryptMain(in.getCiphertextsShares(), f.keys.secretKey);
    } catch (const std::exception&) {
      decryptionShares.clear();
      found |= CHECK_NOT_COMPUTED;
    }
  }
  Message& out = shares(message);
  out.setCiphertextsShares(decryptionShares);
  if (found != 0)
    out.setKeyCheckFailures({{config.participantId, found}});
  if (!aggregator && (found & RELINEARISATION_KEY_DIFFERS) == 0) {
    insertEvalMultKeyOnce(key);
    check.installedTags.insert(key->GetKeyTag());
  }
}

void OpenFheCkksInitProtocol::fillRoundSeven(const std::vector<const ProtocolMessage*>& received,
                                             ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundSeven");
  const OpenFheCryptoContext& cc = fieldsOf(getHeContext()).cryptoContext;
  const ShareCheck checks{*this, cc, "executeRoundSeven"};
  const bool computed = check.findings.empty();
  const size_t numChecks = checkKinds().size();
  std::map<int32_t, int32_t> findings = check.findings;
  std::map<int, const ProtocolMessage*> byOwner;
  for (const ProtocolMessage* m : received) {
    const int source = m->getSourceParticipantId();
    checks.findings(*m, ALL_FINDINGS, [&](int32_t id) { return id == source; });
    const auto& own = shares(*m).getKeyCheckFailures();
    const bool shared = own.empty() || (own.begin()->second & CHECK_NOT_COMPUTED) == 0;
    if (computed && shared)
      checks.checkCiphertexts(*m, numChecks);
    for (const auto& [id, flags] : own)
      findings[id] |= flags;
    byOwner[source] = m;
  }
  // Every participant fuses the shares itself: key owner by key owner, in
  // ascending id, each key owner's shares in the order of the check.
  std::vector<OpenFheCiphertextHandle> forwarded;
  if (findings.empty())
    for (const auto& [id, m] : byOwner) {
      const auto& s = shares(*m).getCiphertextsShares();
      forwarded.insert(forwarded.end(), s.begin(), s.end());
    }
  Message& out = shares(message);
  out.setCiphertextsShares(forwarded);
  out.setKeyCheckFailures(findings);
}

void OpenFheCkksInitProtocol::fillRoundEight(const std::vector<const ProtocolMessage*>& received)
{
  Section section("OpenFheCkksInitProtocol::executeRoundEight");
  const OpenFheCryptoContext& cc = fieldsOf(getHeContext()).cryptoContext;
  const MultiPartyConfig& config = getMultiPartyConfig();
  const ProtocolMessage& input = *received.at(0);
  const Message& in = shares(input);
  const ShareCheck checks{*this, cc, "executeRoundEight"};
  checks.findings(input, ALL_FINDINGS,
                  [&](int32_t id) { return id == config.aggregatorId || config.isIdKeyOwner(id); });
  const std::vector<CheckKind> kinds = checkKinds();
  const size_t owners = static_cast<size_t>(config.numKeyOwners());
  if (in.getKeyCheckFailures().empty())
    checks.checkCiphertexts(input, owners * kinds.size());

  std::vector<std::string> failures;
  for (const auto& [id, flags] : in.getKeyCheckFailures())
    failures.push_back(findingsText(id, flags));
  if (failures.empty()) {
    const auto& all = in.getCiphertextsShares();
    const double tolerance =
        std::max(0.01, std::ldexp(1.0, 20 - getHeContext().getHeConfigRequirement().fractionalPartPrecision));
    for (size_t k = 0; k < kinds.size(); ++k) {
      std::vector<OpenFheCiphertextHandle> partial;
      for (size_t o = 0; o < owners; ++o)
        partial.push_back(all[o * kinds.size() + k]);
      const std::vector<double> expected = expectedValues(kinds[k]);
      std::string found;
      try {
        lbcrypto::Plaintext fused;
        cc->MultipartyDecryptFusion(partial, &fused);
        fused->SetLength(expected.size());
        const std::vector<double> values = fused->GetRealPackedValue();
        double error = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
          const double e = std::abs(values.at(i) - expected[i]);
          // NaN must fail the check too.
          error = e <= error ? error : e;
        }
        if (!(error <= tolerance))
          found = "the decryption is off by up to " + std::to_string(error);
      } catch (const std::exception&) {
        // OpenFHE's own text names its sources, not what went wrong here.
        found = "the decryption cannot be decoded";
      }
      if (!found.empty())
        failures.push_back(checkFailureText(kinds[k], found));
    }
  }
  if (failures.empty())
    return;
  dropKeys();
  std::string text = "OpenFheCkksInitProtocol::executeRoundEight - Key generation failed its key check, so "
                     "participant " +
                     std::to_string(config.participantId) + " dropped the keys of this run: ";
  for (size_t i = 0; i < failures.size(); ++i)
    text += (i == 0 ? "" : "; ") + failures[i];
  throw std::runtime_error(text + ". Run key generation again.");
}

} // namespace norvanta
