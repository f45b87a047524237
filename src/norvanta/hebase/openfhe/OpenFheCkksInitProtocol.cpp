#include "norvanta/hebase/openfhe/OpenFheCkksInitProtocol.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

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

ProtocolMessage OpenFheCkksInitProtocol::newMessage(MultiPartyRole destinationRole) const
{
  return ProtocolMessage(getHeContext(), PROTOCOL_INIT, destinationRole, getCurrentRound() + 1);
}

bool OpenFheCkksInitProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                           const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  case 4:
    return executeRoundFour(outputMessages, inputMessages);
  case 5:
    return executeRoundFive(outputMessages, inputMessages);
  case 6:
    return executeRoundSix(outputMessages, inputMessages);
  default:
    throw std::runtime_error("OpenFheCkksInitProtocol::executeRound - Invalid round number.");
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

bool OpenFheCkksInitProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundOne");
  outputMessages.clear();
  validateNumMessages(0, inputMessages);
  if (!isRole(MP_INITIATOR))
    return true;
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;

  ProtocolMessage message = newMessage(MP_KEY_OWNER);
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
    sendMessageToMyself(message);
  } catch (...) {
    CcImpl::ClearEvalAutomorphismKeys(tag);
    throw;
  }
  f.keys = std::move(keys);
  outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundTwo");
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  ProtocolMessage message = newMessage(MP_AGGREGATOR);
  Message& out = shares(message);
  lbcrypto::KeyPair<lbcrypto::DCRTPoly> newKeys;

  if (isRole(MP_INITIATOR)) {
    const Message& own = shares(receiveMessageFromMyself());
    if (rotationsRequested() && !own.getEvalRotationKeysShare())
      throw std::runtime_error("Unexpected error - rotation keys share is null.");
    out.setPublicKeyShare(f.keys.publicKey);
    out.setEvalMultKeyShare(own.getEvalMultKeyShare());
    out.setEvalRotationKeysShare(own.getEvalRotationKeysShare());
  } else {
    if (!validateNumMessages(1, inputMessages))
      return false;
    const ProtocolMessage& input = inputMessages[0];
    const Message& in = shares(input);
    const std::vector<int> steps = rotationSteps();
    const ShareCheck check{*this, cc, "executeRoundTwo"};
    check.publicKey(input);
    check.multKey(input);
    if (!steps.empty())
      check.rotationKeys(input, "Rotations keys share is null.");

    newKeys = cc->MultipartyKeyGen(in.getPublicKeyShare(), false, true);
    out.setEvalMultKeyShare(cc->MultiKeySwitchGen(newKeys.secretKey, newKeys.secretKey, in.getEvalMultKeyShare()));
    if (!steps.empty())
      out.setEvalRotationKeysShare(cc->MultiEvalAtIndexKeyGen(newKeys.secretKey, in.getEvalRotationKeysShare(),
                                                              std::vector<int32_t>(steps.begin(), steps.end()),
                                                              newKeys.publicKey->GetKeyTag()));
    out.setPublicKeyShare(newKeys.publicKey);
  }

  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(message);
  if (newKeys.secretKey)
    f.keys = std::move(newKeys);
  if (!isRole(MP_AGGREGATOR))
    outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                                const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundThree");
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(numSharesForAggregator(), inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool rotations = rotationsRequested();

  const bool keyOwner = isRole(MP_KEY_OWNER);
  const ProtocolMessage& seed = keyOwner ? receiveMessageFromMyself() : inputMessages.at(0);
  const size_t first = keyOwner ? 0 : 1;
  const ShareCheck check{*this, cc, "executeRoundThree"};
  auto checkShares = [&](const ProtocolMessage& m) {
    check.publicKey(m);
    check.multKey(m);
    if (rotations)
      check.rotationKeys(m, "Rotation keys share is null.");
  };
  checkShares(seed);
  for (size_t i = first; i < inputMessages.size(); ++i)
    checkShares(inputMessages[i]);

  Message::PublicKeyShare publicKey = shares(seed).getPublicKeyShare();
  Message::EvalKeyShare multKey = shares(seed).getEvalMultKeyShare();
  Message::RotationKeysShare rotationKeys = shares(seed).getEvalRotationKeysShare();
  for (size_t i = first; i < inputMessages.size(); ++i) {
    const Message& m = shares(inputMessages[i]);
    publicKey = cc->MultiAddPubKeys(publicKey, m.getPublicKeyShare(), publicKey->GetKeyTag());
    multKey = cc->MultiAddEvalKeys(multKey, m.getEvalMultKeyShare(), publicKey->GetKeyTag());
    if (rotations)
      rotationKeys =
          cc->MultiAddEvalAutomorphismKeys(rotationKeys, m.getEvalRotationKeysShare(), publicKey->GetKeyTag());
  }

  ProtocolMessage message = newMessage(MP_KEY_OWNER);
  Message& out = shares(message);
  out.setPublicKeyShare(publicKey);
  out.setEvalMultKeyShare(multKey);
  if (rotations)
    out.setEvalRotationKeysShare(rotationKeys);
  if (keyOwner)
    sendMessageToMyself(message);
  f.keys.publicKey = publicKey;
  if (rotations)
    CcImpl::InsertEvalAutomorphismKey(rotationKeys, "");
  outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundFour(std::vector<ProtocolMessage>& outputMessages,
                                               const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundFour");
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool aggregator = isRole(MP_AGGREGATOR);
  const bool rotations = rotationsRequested();
  if (!aggregator && !validateNumMessages(1, inputMessages))
    return false;
  const ProtocolMessage& input = aggregator ? receiveMessageFromMyself() : inputMessages[0];
  const Message& in = shares(input);
  const ShareCheck check{*this, cc, "executeRoundFour"};
  if (!aggregator) {
    check.publicKey(input);
    if (rotations)
      check.rotationKeys(input, "Rotation keys share is null.");
  }
  check.multKey(input);

  const Message::PublicKeyShare& publicKey = aggregator ? f.keys.publicKey : in.getPublicKeyShare();
  ProtocolMessage message = newMessage(MP_AGGREGATOR);
  shares(message).setEvalMultKeyShare(
      cc->MultiMultEvalKey(f.keys.secretKey, in.getEvalMultKeyShare(), publicKey->GetKeyTag()));

  if (aggregator)
    sendMessageToMyself(message);
  if (!aggregator) {
    f.keys.publicKey = in.getPublicKeyShare();
    if (rotations)
      CcImpl::InsertEvalAutomorphismKey(in.getEvalRotationKeysShare(), "");
  }
  outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundFive(std::vector<ProtocolMessage>& outputMessages,
                                               const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundFive");
  outputMessages.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(numSharesForAggregator(), inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  OpenFheFields& f = fieldsOf(getHeContext());
  const OpenFheCryptoContext& cc = f.cryptoContext;
  const bool keyOwner = isRole(MP_KEY_OWNER);
  const ProtocolMessage& seed = keyOwner ? receiveMessageFromMyself() : inputMessages.at(0);
  const size_t first = keyOwner ? 0 : 1;
  const ShareCheck check{*this, cc, "executeRoundFive"};
  check.multKey(seed);
  for (size_t i = first; i < inputMessages.size(); ++i)
    check.multKey(inputMessages[i]);

  const std::string tag = f.keys.publicKey->GetKeyTag();
  Message::EvalKeyShare multKey = shares(seed).getEvalMultKeyShare();
  for (size_t i = first; i < inputMessages.size(); ++i)
    multKey = cc->MultiAddEvalMultKeys(multKey, shares(inputMessages[i]).getEvalMultKeyShare(), tag);

  ProtocolMessage message = newMessage(MP_KEY_OWNER);
  shares(message).setEvalMultKeyShare(multKey);
  insertEvalMultKeyOnce(multKey);
  outputMessages.push_back(std::move(message));
  return true;
}

bool OpenFheCkksInitProtocol::executeRoundSix(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  Section section("OpenFheCkksInitProtocol::executeRoundSix");
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  if (!validateNumMessages(1, inputMessages))
    return false;
  const ShareCheck check{*this, fieldsOf(getHeContext()).cryptoContext, "executeRoundSix"};
  check.multKey(inputMessages[0]);
  const Message::EvalKeyShare& key = shares(inputMessages[0]).getEvalMultKeyShare();
  // The key is stored under the tag it carries: it must be the joint key's.
  if (key->GetKeyTag() != fieldsOf(getHeContext()).keys.publicKey->GetKeyTag())
    check.fail(inputMessages[0], "The multiplication key share is not under the joint public key's tag.");
  insertEvalMultKeyOnce(shares(inputMessages[0]).getEvalMultKeyShare());
  return true;
}

} // namespace norvanta
