#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/openfhe/impl/OpenFheErrors.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

#include <algorithm>
#include <cmath>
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

} // namespace

OpenFheCkksInitProtocol::OpenFheCkksInitProtocol(HeContext& he) : AbstractInitProtocol(he)
{
  setTotalNumberOfRounds(6);
}

OpenFheCkksInitProtocol::~OpenFheCkksInitProtocol() = default;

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
  default:
    return fillRoundSix(received);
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

  void fail(const ProtocolMessage& m, const std::string& what) const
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

  // The self-check ciphertext of round 4, or a key owner's share of its decryption
  // in round 5: one ciphertext of this crypto context.
  void selfCheckCiphertext(const ProtocolMessage& m) const
  {
    const auto& c = shares(m).getCiphertextsShares();
    if (c.size() != 1 || !c[0])
      fail(m, "The message does not carry the one key-generation self-check ciphertext; it carries " +
                  std::to_string(c.size()) + ".");
    if (!sameCryptoContext(c[0]->GetCryptoContext(), cc))
      fail(m, "The key-generation self-check ciphertext belongs to another crypto context.");
  }

  void rotationKeys(const ProtocolMessage& m, const char* missing) const
  {
    const auto& keys = shares(m).getEvalRotationKeysShare();
    if (!keys)
      fail(m, missing);
    for (const auto& [index, k] : *keys) {
      if (!k)
        fail(m, "Rotation key share " + std::to_string(index) + " is null.");
      sameContext(m, k, "A rotation key");
    }
  }
};

} // namespace

namespace {

// The self-check value: small, distinct slot values that a key whose shares do not
// fit together cannot reproduce.
std::vector<double> selfCheckValues()
{
  return {1.0, -2.0, 3.0, -0.5, 0.25, 2.5, -1.5, 0.75};
}

// How far a decryption of the self-check may be from its values: fresh CKKS noise
// is many orders below, a broken key many orders above.
constexpr double SELF_CHECK_TOLERANCE = 0.01;

} // namespace

bool OpenFheCkksInitProtocol::isSelfCheckLead() const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  return config.isIdKeyOwner(config.aggregatorId) ? isRole(MP_AGGREGATOR) : isRole(MP_INITIATOR);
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
  const ShareCheck check{*this, cc, "executeRoundTwo"};
  check.publicKey(input);
  check.multKey(input);
  if (!steps.empty())
    check.rotationKeys(input, "Rotations keys share is null.");

  lbcrypto::KeyPair<lbcrypto::DCRTPoly> newKeys = cc->MultipartyKeyGen(in.getPublicKeyShare(), false, true);
  out.setEvalMultKeyShare(cc->MultiKeySwitchGen(newKeys.secretKey, newKeys.secretKey, in.getEvalMultKeyShare()));
  if (!steps.empty())
    out.setEvalRotationKeysShare(cc->MultiEvalAtIndexKeyGen(newKeys.secretKey, in.getEvalRotationKeysShare(),
                                                            std::vector<int32_t>(steps.begin(), steps.end()),
                                                            newKeys.publicKey->GetKeyTag()));
  out.setPublicKeyShare(newKeys.publicKey);
  f.keys = std::move(newKeys);
}

void OpenFheCkksInitProtocol::fillRoundThree(const std::vector<const ProtocolMessage*>& received,
                                             ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundThree");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool rotations = rotationsRequested();
  const ShareCheck check{*this, cc, "executeRoundThree"};
  for (const ProtocolMessage* m : received) {
    check.publicKey(*m);
    check.multKey(*m);
    if (rotations)
      check.rotationKeys(*m, "Rotation keys share is null.");
  }

  const Message& seed = shares(*received.at(0));
  Message::PublicKeyShare publicKey = seed.getPublicKeyShare();
  Message::EvalKeyShare multKey = seed.getEvalMultKeyShare();
  Message::RotationKeysShare rotationKeys = seed.getEvalRotationKeysShare();
  for (size_t i = 1; i < received.size(); ++i) {
    const Message& m = shares(*received[i]);
    publicKey = cc->MultiAddPubKeys(publicKey, m.getPublicKeyShare(), publicKey->GetKeyTag());
    multKey = cc->MultiAddEvalKeys(multKey, m.getEvalMultKeyShare(), publicKey->GetKeyTag());
    if (rotations)
      rotationKeys =
          cc->MultiAddEvalAutomorphismKeys(rotationKeys, m.getEvalRotationKeysShare(), publicKey->GetKeyTag());
  }

  Message& out = shares(message);
  out.setPublicKeyShare(publicKey);
  out.setEvalMultKeyShare(multKey);
  if (rotations)
    out.setEvalRotationKeysShare(rotationKeys);
  // The self-check travels with the joint key: every key owner decrypts its share
  // of this ciphertext in round 4, and round 5 requires the shares to give back the
  // values, so that a key that cannot decrypt is found before anyone uses it.
  out.setCiphertextsShares({cc->Encrypt(publicKey, cc->MakeCKKSPackedPlaintext(selfCheckValues()))});
  f.keys.publicKey = publicKey;
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(rotationKeys, "");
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
  const ShareCheck check{*this, cc, "executeRoundFour"};
  if (!aggregator) {
    check.publicKey(input);
    if (rotations)
      check.rotationKeys(input, "Rotation keys share is null.");
  }
  check.multKey(input);
  check.selfCheckCiphertext(input);

  const Message::PublicKeyShare& publicKey = aggregator ? f.keys.publicKey : in.getPublicKeyShare();
  Message& out = shares(message);
  out.setEvalMultKeyShare(cc->MultiMultEvalKey(f.keys.secretKey, in.getEvalMultKeyShare(), publicKey->GetKeyTag()));
  const std::vector<OpenFheCiphertextHandle> selfCheck = {in.getCiphertextsShares()[0]};
  out.setCiphertextsShares(isSelfCheckLead() ? cc->MultipartyDecryptLead(selfCheck, f.keys.secretKey)
                                             : cc->MultipartyDecryptMain(selfCheck, f.keys.secretKey));

  if (!aggregator) {
    f.keys.publicKey = in.getPublicKeyShare();
    if (rotations)
      CcImpl::InsertEvalAutomorphismKey(in.getEvalRotationKeysShare(), "");
  }
}

void OpenFheCkksInitProtocol::fillRoundFive(const std::vector<const ProtocolMessage*>& received,
                                            ProtocolMessage& message)
{
  Section section("OpenFheCkksInitProtocol::executeRoundFive");
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const ShareCheck check{*this, cc, "executeRoundFive"};
  for (const ProtocolMessage* m : received) {
    check.multKey(*m);
    check.selfCheckCiphertext(*m);
  }
  selfCheck(received);

  const std::string tag = f.keys.publicKey->GetKeyTag();
  Message::EvalKeyShare multKey = shares(*received.at(0)).getEvalMultKeyShare();
  for (size_t i = 1; i < received.size(); ++i)
    multKey = cc->MultiAddEvalMultKeys(multKey, shares(*received[i]).getEvalMultKeyShare(), tag);

  shares(message).setEvalMultKeyShare(multKey);
  insertEvalMultKeyOnce(multKey);
}

void OpenFheCkksInitProtocol::selfCheck(const std::vector<const ProtocolMessage*>& received) const
{
  const OpenFheCryptoContext& cc = fieldsOf(getHeContext()).cryptoContext;
  std::vector<OpenFheCiphertextHandle> partial;
  for (const ProtocolMessage* m : received)
    partial.push_back(shares(*m).getCiphertextsShares()[0]);
  const std::vector<double> expected = selfCheckValues();
  std::string found;
  try {
    lbcrypto::Plaintext fused;
    cc->MultipartyDecryptFusion(partial, &fused);
    fused->SetLength(expected.size());
    const std::vector<double> values = fused->GetRealPackedValue();
    double error = 0;
    for (size_t i = 0; i < expected.size(); ++i)
      error = std::max(error, std::abs(values.at(i) - expected[i]));
    if (error <= SELF_CHECK_TOLERANCE)
      return;
    found = "the decryption is off by up to " + std::to_string(error);
  } catch (const std::exception& e) {
    found = std::string("the decryption failed (") + withoutOpenFheSourcePrefix(e.what()) + ")";
  }
  throw std::runtime_error(
      "OpenFheCkksInitProtocol::executeRoundFive - The key-generation self-check failed: the key owners' shares "
      "do not decrypt what the joint public key of round 3 encrypted (" +
      found +
      "). A share of round 2 or 3 came from another group, another key owner or another run, so the joint key "
      "is unusable; run key generation again.");
}

void OpenFheCkksInitProtocol::fillRoundSix(const std::vector<const ProtocolMessage*>& received)
{
  Section section("OpenFheCkksInitProtocol::executeRoundSix");
  const ProtocolMessage& input = *received.at(0);
  const ShareCheck check{*this, fieldsOf(getHeContext()).cryptoContext, "executeRoundSix"};
  check.multKey(input);
  const Message::EvalKeyShare& key = shares(input).getEvalMultKeyShare();
  // The key is stored under the tag it carries: it must be the joint key's.
  if (key->GetKeyTag() != fieldsOf(getHeContext()).keys.publicKey->GetKeyTag())
    check.fail(input, "The multiplication key share is not under the joint public key's tag.");
  insertEvalMultKeyOnce(key);
}

} // namespace norvanta
