#include "norvanta/math/protocol/impl/AbstractInitProtocol.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/base/AlwaysAssert.h"

#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

namespace norvanta {

AbstractInitProtocol::AbstractInitProtocol(HeContext& he)
    : AbstractInitProtocol(he.getMultiParty().createKeyGeneration(he), he)
{
}

AbstractInitProtocol::AbstractInitProtocol(std::unique_ptr<MultiPartyKeyGeneration> backend,
                                           HeContext& he)
    : AbstractProtocol(he), changeableHe(he), keyGeneration(std::move(backend))
{
  setTotalNumberOfRounds(NUM_ROUNDS);
  setProtocolType(PROTOCOL_INIT);
  const MultiPartyConfig& config = getMultiPartyConfig();
  if (!config.isIdKeyOwner(config.initiatorId))
    throw std::invalid_argument(withPythonName(
        "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.",
        "InitProtocol"));
  if (config.isAggregator())
    addRole(MP_AGGREGATOR);
}

AbstractInitProtocol::~AbstractInitProtocol() = default;

void AbstractInitProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  keyGeneration->reset();
}

std::optional<MultiPartyRole> AbstractInitProtocol::expectedSourceRole(int round,
                                                                       MultiPartyRole destinationRole) const
{
  if (round == 2) {
    if (destinationRole == MP_KEY_OWNER || destinationRole == MP_AGGREGATOR)
      return MP_INITIATOR;
  } else if (round >= 3 && round <= NUM_ROUNDS) {
    // From round 3 on the messages alternate: key owners to the aggregator on odd
    // rounds, the aggregator back to the key owners on even ones.
    if (round % 2 == 1 && destinationRole == MP_AGGREGATOR)
      return MP_KEY_OWNER;
    if (round % 2 == 0 && destinationRole == MP_KEY_OWNER)
      return MP_AGGREGATOR;
  }
  return std::nullopt;
}

int AbstractInitProtocol::numSharesForAggregator() const
{
  const int n = getMultiPartyConfig().numKeyOwners();
  return isRole(MP_KEY_OWNER) ? n - 1 : n;
}

void AbstractInitProtocol::adoptContextId(int id) { adoptJointContextId(changeableHe, id); }

bool AbstractInitProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                        const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (round < 1 || round > NUM_ROUNDS)
    throw std::runtime_error(withPythonName(
        keyGeneration->name() + "::executeRound - Invalid round number.",
        "Protocol::executeNextRound"));
  const bool keyOwner = isRole(MP_KEY_OWNER);
  const bool aggregator = isRole(MP_AGGREGATOR);
  const bool last = round == NUM_ROUNDS;
  const bool aggregatorRound = round % 2 == 1 && round > 1;
  const bool acts = round == 1        ? isRole(MP_INITIATOR)
                    : last            ? keyOwner || aggregator
                    : aggregatorRound ? aggregator
                                      : keyOwner;
  if (!acts)
    return true;

  // Where the participant's input comes from: its own copy, or messages of others.
  const bool ownCopy = (round == 2 && isRole(MP_INITIATOR)) ||
                       (round > 2 && round % 2 == 0 && aggregator) || (aggregatorRound && keyOwner);
  const int expected = round == 1        ? 0
                       : aggregatorRound ? numSharesForAggregator()
                       : ownCopy         ? 0
                                         : 1;
  std::vector<const ProtocolMessage*> received;
  if (ownCopy)
    received.push_back(&receiveMessageFromMyself());
  if (!(ownCopy && !aggregatorRound) && !validateNumMessages(expected, inputMessages))
    return false;
  if (aggregatorRound)
    validateMessagesFromAllKeyOwners(inputMessages);
  for (const ProtocolMessage& m : inputMessages)
    received.push_back(&m);

  const std::set<MultiPartyRole> roles = getRoles();
  if (last) {
    keyGeneration->fillRound(KeyGenerationRound{round, received, nullptr, roles});
    return true;
  }
  const MultiPartyRole destination = round % 2 == 0 ? MP_AGGREGATOR : MP_KEY_OWNER;
  ProtocolMessage message(getHeContext(), PROTOCOL_INIT, destination, round + 1);
  keyGeneration->fillRound(KeyGenerationRound{round, received, &message, roles});
  // A copy goes to whoever acts on the next round with its own copy: the aggregator
  // on even rounds and the last, a key owner that aggregates on odd ones.
  const bool keep = round == 1 || (round % 2 == 0 && aggregator) ||
                    (aggregatorRound && (keyOwner || round + 1 == NUM_ROUNDS));
  const bool send = !(round == 2 && aggregator);
  if (keep)
    sendMessageToMyself(message);
  if (send)
    outputMessages.push_back(std::move(message));
  return true;
}

bool AbstractInitProtocol::runRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                    const std::vector<ProtocolMessage>& inputMessages)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  const int32_t previousId = changeableHe.getContextId();
  const uint64_t previousRunId = getRunId();
  if (getRoles().empty())
    throw std::runtime_error("AbstractInitProtocol - participant " +
                             std::to_string(config.participantId) +
                             " is neither a key owner nor the aggregator, so it takes no part "
                             "in key generation");
  if (round == 2) {
    if (!config.isInitiator()) {
      if (inputMessages.empty()) {
        outputMessages.clear();
        return false;
      }
      always_assert_msg(inputMessages.size() == 1,
                        "Init protocol first round output is not of the expected form. Number "
                        "of messages: " +
                            std::to_string(inputMessages.size()) + ". Expected: 1.");
      const ProtocolMessage& message = inputMessages[0];
      // The id decides which saved objects this context accepts: take it only from
      // the participant configured to draw it.
      if (message.getSourceParticipantId() != config.initiatorId)
        invalidMessage(message, "AbstractInitProtocol::executeNextRound - The context id of "
                                "round 2 must come from the initiator " +
                                    std::to_string(config.initiatorId) + ", not from participant " +
                                    std::to_string(message.getSourceParticipantId()) + ".");
      adoptContextId(message.getImpl().getContextId());
      setRunId(message.getImpl().getRunBinding().runId);
    } else {
      adoptContextId(receiveMessageFromMyself(round).getImpl().getContextId());
    }
  }

  try {
    if (!executeRound(round, outputMessages, inputMessages))
      return false;
  } catch (...) {
    // A refused round leaves the context as it was, its id included.
    adoptContextId(previousId);
    setRunId(previousRunId);
    throw;
  }

  if (round == 1 && config.isInitiator()) {
    // A context id must not collide with that of another key set: draw it from the
    // system's random source, never from the clock.
    std::random_device rd;
    const int newId = std::uniform_int_distribution<int32_t>(0, 2147483647)(rd);
    always_assert_msg(outputMessages.size() == 1,
                      "Init protocol first round output is not of the expected form.");
    outputMessages[0].getImpl().setContextId(newId);
    // Key generation starts here: its messages carry this run's id from now on.
    setRunId(drawRunId());
    if (existsMessageFromMyself(2)) {
      getMessageToMyself(2).getImpl().setContextId(newId);
    } else {
      ProtocolMessage own(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR, 2);
      own.getImpl().setContextId(newId);
      sendMessageToMyself(own);
    }
    // The message for the key owners does not reach an aggregator outside them.
    if (!config.isIdKeyOwner(config.aggregatorId)) {
      ProtocolMessage toAggregator(getHeContext(), PROTOCOL_INIT, MP_AGGREGATOR, 2);
      toAggregator.getImpl().setContextId(newId);
      outputMessages.push_back(std::move(toAggregator));
    }
  }
  return true;
}

} // namespace norvanta
