#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/hebase/openfhe/impl/OpenFheKeyCheckBackend.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/OmpExceptionCatcher.h"

#include <array>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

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
// caller gets a refusal of ours, before the round changes anything, with OpenFHE's
// nested as its cause.
template <typename Combine>
auto combining(const std::string& where, const char* what, Combine&& combine) -> decltype(combine())
{
  try {
    return combine();
  } catch (const std::exception&) {
    std::throw_with_nested(std::invalid_argument("OpenFheCkksInitProtocol::" + where + " - " + what +
                                                 " failed: a share that loaded is malformed. The round changed "
                                                 "nothing; hand in the messages again."));
  }
}

// The checks of a message before a round reads it: the shares it must carry are
// there, and every share it carries belongs to this participant's crypto context
// (OpenFHE would combine keys of different contexts without a word).
struct ShareCheck
{
  const OpenFheCryptoContext& cc;
  std::string where;

  [[noreturn]] void fail(const ProtocolMessage& m, const std::string& what) const
  {
    refuseProtocolMessage(m, "OpenFheCkksInitProtocol::" + where + " - " + what);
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

} // namespace

// What a round works with: the context's OpenFHE state, the messages it received,
// the message it fills (null in the last round), and the checks of those messages,
// which name the round.
struct OpenFheCkksInitProtocol::Round
{
  OpenFheFields& fields;
  const std::vector<const ProtocolMessage*>& received;
  ProtocolMessage* outgoing;
  ShareCheck checks;

  const OpenFheCryptoContext& cc() const { return fields.cryptoContext; }
  const ProtocolMessage& input() const { return *received.at(0); }
  Message& out() const { return shares(*outgoing); }
};

OpenFheCkksInitProtocol::OpenFheCkksInitProtocol(HeContext& he) : he(he) {}

OpenFheCkksInitProtocol::~OpenFheCkksInitProtocol() = default;

void OpenFheCkksInitProtocol::reset() { check = CheckState(); }

const MultiPartyConfig& OpenFheCkksInitProtocol::getMultiPartyConfig() const
{
  return he.getHeConfigRequirement().multiPartyConfig.value();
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

std::string OpenFheCkksInitProtocol::name() const { return "OpenFheCkksInitProtocol"; }

void OpenFheCkksInitProtocol::fillRound(const KeyGenerationRound& round)
{
  using Fill = void (OpenFheCkksInitProtocol::*)(const Round&);
  // Each round with the name that its timing section and its refusals carry.
  static const std::array<std::pair<const char*, Fill>, NUM_ROUNDS> rounds = {{
      {"executeRoundOne", &OpenFheCkksInitProtocol::fillRoundOne},
      {"executeRoundTwo", &OpenFheCkksInitProtocol::fillRoundTwo},
      {"executeRoundThree", &OpenFheCkksInitProtocol::fillRoundThree},
      {"executeRoundFour", &OpenFheCkksInitProtocol::fillRoundFour},
      {"executeRoundFive", &OpenFheCkksInitProtocol::fillRoundFive},
      {"executeRoundSix", &OpenFheCkksInitProtocol::fillRoundSix},
      {"executeRoundSeven", &OpenFheCkksInitProtocol::fillRoundSeven},
      {"executeRoundEight", &OpenFheCkksInitProtocol::fillRoundEight},
  }};
  const auto& [name, fill] = rounds.at(static_cast<size_t>(round.round - 1));
  Section section(std::string("OpenFheCkksInitProtocol::") + name);
  OpenFheFields& f = fieldsOf(getHeContext());
  roles = round.roles;
  (this->*fill)(Round{f, round.received, round.outgoing, ShareCheck{f.cryptoContext, name}});
}

KeyCheck OpenFheCkksInitProtocol::keyCheck() const
{
  const HeContext& he = getHeContext();
  return KeyCheck(he.slotCount(), he.getTopChainIndex() >= 1, rotationSteps(),
                  getMultiPartyConfig().aggregatorId,
                  he.getHeConfigRequirement().fractionalPartPrecision);
}

bool OpenFheCkksInitProtocol::isCheckLead() const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  return config.isIdKeyOwner(config.aggregatorId) ? isRole(MP_AGGREGATOR) : isRole(MP_INITIATOR);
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

void OpenFheCkksInitProtocol::fillRoundOne(const Round& r)
{
  const OpenFheCryptoContext& cc = r.cc();
  lbcrypto::KeyPair<lbcrypto::DCRTPoly> keys = cc->KeyGen();
  const std::string tag = keys.secretKey->GetKeyTag();
  try {
    Message& m = r.out();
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
  r.fields.keys = std::move(keys);
}

void OpenFheCkksInitProtocol::fillRoundTwo(const Round& r)
{
  OpenFheFields& f = r.fields;
  const OpenFheCryptoContext& cc = r.cc();
  Message& out = r.out();

  if (isRole(MP_INITIATOR)) {
    const Message& own = shares(r.input());
    if (rotationsRequested() && !own.getEvalRotationKeysShare())
      throw std::runtime_error("Unexpected error - rotation keys share is null.");
    out.setPublicKeyShare(f.keys.publicKey);
    out.setEvalMultKeyShare(own.getEvalMultKeyShare());
    out.setEvalRotationKeysShare(own.getEvalRotationKeysShare());
    return;
  }
  const ProtocolMessage& input = r.input();
  const Message& in = shares(input);
  const std::vector<int> steps = rotationSteps();
  r.checks.publicKey(input);
  r.checks.multKey(input);
  if (!steps.empty())
    r.checks.rotationKeys(input, "Rotations keys share is null.", steps);

  lbcrypto::KeyPair<lbcrypto::DCRTPoly> newKeys;
  combining(r.checks.where, "Deriving this key owner's shares from the initiator's", [&] {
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

void OpenFheCkksInitProtocol::fillRoundThree(const Round& r)
{
  const OpenFheCryptoContext& cc = r.cc();
  const bool rotations = rotationsRequested();
  for (const ProtocolMessage* m : r.received) {
    r.checks.publicKey(*m);
    r.checks.multKey(*m);
    if (rotations)
      r.checks.rotationKeys(*m, "Rotation keys share is null.", rotationSteps());
  }

  const Message& seed = shares(r.input());
  Message::PublicKeyShare publicKey = seed.getPublicKeyShare();
  Message::EvalKeyShare multKey = seed.getEvalMultKeyShare();
  Message::RotationKeysShare rotationKeys = seed.getEvalRotationKeysShare();
  combining(r.checks.where, "Summing the key owners' shares", [&] {
    for (size_t i = 1; i < r.received.size(); ++i) {
      const Message& m = shares(*r.received[i]);
      publicKey = cc->MultiAddPubKeys(publicKey, m.getPublicKeyShare(), publicKey->GetKeyTag());
      multKey = cc->MultiAddEvalKeys(multKey, m.getEvalMultKeyShare(), publicKey->GetKeyTag());
      if (rotations)
        rotationKeys =
            cc->MultiAddEvalAutomorphismKeys(rotationKeys, m.getEvalRotationKeysShare(), publicKey->GetKeyTag());
    }
  });
  CheckState state;
  state.run.publicKey = keyDigest(publicKey);
  if (rotations)
    state.run.rotationKeys = rotationKeysDigest(rotationKeys);
  state.installedTags.insert(publicKey->GetKeyTag());

  Message& out = r.out();
  out.setPublicKeyShare(publicKey);
  out.setEvalMultKeyShare(multKey);
  if (rotations)
    out.setEvalRotationKeysShare(rotationKeys);
  r.fields.keys.publicKey = publicKey;
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(rotationKeys, "");
  check = std::move(state);
}

void OpenFheCkksInitProtocol::fillRoundFour(const Round& r)
{
  OpenFheFields& f = r.fields;
  const bool aggregator = isRole(MP_AGGREGATOR);
  const bool rotations = rotationsRequested();
  const ProtocolMessage& input = r.input();
  const Message& in = shares(input);
  if (!aggregator) {
    r.checks.publicKey(input);
    if (rotations)
      r.checks.rotationKeys(input, "Rotation keys share is null.", rotationSteps());
  }
  r.checks.multKey(input);

  const Message::PublicKeyShare& publicKey = aggregator ? f.keys.publicKey : in.getPublicKeyShare();
  r.out().setEvalMultKeyShare(combining(r.checks.where, "Making this key owner's relinearisation share", [&] {
    return r.cc()->MultiMultEvalKey(f.keys.secretKey, in.getEvalMultKeyShare(), publicKey->GetKeyTag());
  }));
  if (aggregator)
    return;
  // The keys this key owner installs are compared with the aggregator's in round 6.
  CheckState state;
  state.run.publicKey = keyDigest(in.getPublicKeyShare());
  if (rotations)
    state.run.rotationKeys = rotationKeysDigest(in.getEvalRotationKeysShare());
  state.installedTags.insert(in.getPublicKeyShare()->GetKeyTag());
  if (rotations)
    for (const auto& [index, k] : *in.getEvalRotationKeysShare())
      state.installedTags.insert(k->GetKeyTag());
  f.keys.publicKey = in.getPublicKeyShare();
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(in.getEvalRotationKeysShare(), "");
  check = std::move(state);
}

void OpenFheCkksInitProtocol::fillRoundFive(const Round& r)
{
  for (const ProtocolMessage* m : r.received)
    r.checks.multKey(*m);

  const std::string tag = r.fields.keys.publicKey->GetKeyTag();
  Message::EvalKeyShare multKey = shares(r.input()).getEvalMultKeyShare();
  combining(r.checks.where, "Summing the key owners' relinearisation shares", [&] {
    for (size_t i = 1; i < r.received.size(); ++i)
      multKey = r.cc()->MultiAddEvalMultKeys(multKey, shares(*r.received[i]).getEvalMultKeyShare(), tag);
  });
  Message& out = r.out();
  out.setEvalMultKeyShare(multKey);
  out.setKeyDigests(check.run.digests(keyDigest(multKey)));
  insertEvalMultKeyOnce(multKey);
  check.installedTags.insert(multKey->GetKeyTag());

  // The key check, computed with the keys as installed. Whatever fails here fails
  // the check on every participant in round 8, instead of leaving them waiting.
  out.setCiphertextsShares(
      keyCheck().compute(OpenFheKeyCheckBackend(r.fields), getMultiPartyConfig().participantId, check.run));
  out.setKeyCheckFailures(check.run.findings);
}

void OpenFheCkksInitProtocol::fillRoundSix(const Round& r)
{
  OpenFheFields& f = r.fields;
  const MultiPartyConfig& config = getMultiPartyConfig();
  const bool aggregator = isRole(MP_AGGREGATOR);
  const ProtocolMessage& input = r.input();
  const Message& in = shares(input);
  r.checks.multKey(input);
  r.checks.findings(input, KeyCheck::CHECK_NOT_COMPUTED, [&](int32_t id) { return id == config.aggregatorId; });
  const bool computed = in.getKeyCheckFailures().empty();
  if (computed)
    r.checks.checkCiphertexts(input, keyCheck().numCiphertexts());
  if (in.getKeyDigests().size() != KeyCheck::NUM_DIGESTS)
    r.checks.fail(input, "The message carries " + std::to_string(in.getKeyDigests().size()) +
                             " key digests instead of " + std::to_string(KeyCheck::NUM_DIGESTS) + ".");
  const Message::EvalKeyShare& key = in.getEvalMultKeyShare();

  // A key that is not the aggregator's (its tag included, under which it would be
  // stored) is a finding, not a refusal: the check must still reach everyone.
  int32_t found = 0;
  if (!aggregator) {
    found = KeyCheck::differences(check.run.digests(keyDigest(key)), in.getKeyDigests());
    if (key->GetKeyTag() != f.keys.publicKey->GetKeyTag())
      found |= KeyCheck::RELINEARISATION_KEY_DIFFERS;
  }
  std::vector<OpenFheCiphertextHandle> decryptionShares;
  if (computed)
    decryptionShares = KeyCheck::decryptionShares(OpenFheKeyCheckBackend(f), in.getCiphertextsShares(),
                                                  isCheckLead(), found, check.run);
  Message& out = r.out();
  out.setCiphertextsShares(decryptionShares);
  if (found != 0)
    out.setKeyCheckFailures({{config.participantId, found}});
  if (!aggregator && (found & KeyCheck::RELINEARISATION_KEY_DIFFERS) == 0) {
    insertEvalMultKeyOnce(key);
    check.installedTags.insert(key->GetKeyTag());
  }
}

void OpenFheCkksInitProtocol::fillRoundSeven(const Round& r)
{
  const bool computed = check.run.findings.empty();
  const size_t numChecks = keyCheck().numCiphertexts();
  KeyCheck::Findings findings = check.run.findings;
  std::map<int, const ProtocolMessage*> byOwner;
  for (const ProtocolMessage* m : r.received) {
    const int source = m->getSourceParticipantId();
    r.checks.findings(*m, KeyCheck::ALL_FINDINGS, [&](int32_t id) { return id == source; });
    const auto& own = shares(*m).getKeyCheckFailures();
    const bool shared = own.empty() || (own.begin()->second & KeyCheck::CHECK_NOT_COMPUTED) == 0;
    if (computed && shared)
      r.checks.checkCiphertexts(*m, numChecks);
    KeyCheck::merge(findings, own);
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
  Message& out = r.out();
  out.setCiphertextsShares(forwarded);
  out.setKeyCheckFailures(findings);
}

void OpenFheCkksInitProtocol::fillRoundEight(const Round& r)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  const ProtocolMessage& input = r.input();
  const Message& in = shares(input);
  r.checks.findings(input, KeyCheck::ALL_FINDINGS,
                    [&](int32_t id) { return id == config.aggregatorId || config.isIdKeyOwner(id); });
  const KeyCheck keyChecks = keyCheck();
  const size_t owners = static_cast<size_t>(config.numKeyOwners());
  if (in.getKeyCheckFailures().empty())
    r.checks.checkCiphertexts(input, owners * keyChecks.numCiphertexts());

  const KeyCheck::Verdict verdict = keyChecks.conclude(OpenFheKeyCheckBackend(r.fields), in.getKeyCheckFailures(),
                                                  in.getCiphertextsShares(), owners, check.run);
  if (verdict.failures.empty())
    return;
  dropKeys();
  KeyCheck::fail("OpenFheCkksInitProtocol::" + r.checks.where, config.participantId, verdict);
}

} // namespace norvanta
