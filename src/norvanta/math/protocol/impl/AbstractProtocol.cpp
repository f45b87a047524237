/*
 * Drives one participant through a numbered sequence of rounds, as the common base of key
 * generation and decryption. executeNextRound checks the incoming messages, joins them with those
 * held from earlier calls and hands them to runRound; on success it stamps the outgoing messages
 * with their run binding and advances. The current round, run id, held messages, role set and the
 * copies a participant keeps for itself are shared state, and resetProtocol returns all of it but
 * the roles to the start. Derived classes supply executeRound and expectedSourceRole, the table
 * validateMessageSource consults. A false result from executeNextRound means the round still waits
 * for messages.
 */
#include "norvanta/math/protocol/impl/AbstractProtocol.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

AbstractProtocol::AbstractProtocol(const HeContext& he) : he(he)
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // The key-owner role must be added before the initiator role, because addRole refuses an
  // initiator that is not yet a key owner. An initiator configured without a key therefore fails
  // here, during construction.
  if (config.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (config.isInitiator())
    addRole(MP_INITIATOR);
}

AbstractProtocol::~AbstractProtocol() = default;

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  // The constructor calls this too, so a protocol over a context that is not multi-party cannot be
  // built, and the dereference below is reached only for a multi-party context.
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  return *he.getHeConfigRequirement().multiPartyConfig;
}

void AbstractProtocol::debugPrint(const std::string& title, Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << (title.empty() ? std::string("Protocol:") : title) << std::endl;
  out << "Current round: ";
  // A round number above the total marks a finished protocol; validateRoundNumber refuses to run
  // in that same state.
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << std::endl;
  if (verbosity >= VERBOSITY_REGULAR) {
    out << "Protocol type: " << protocolTypeToString(protocolType) << std::endl;
    out << "Participant roles: " << rolesToString(", ") << std::endl;
    out << "Participant ID: " << getMultiPartyConfig().participantId << std::endl;
  }
  out << std::endl;
}

bool AbstractProtocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                        const std::vector<ProtocolMessage>& inputMessages)
{
  // The state is reported before any check, so a call that is then refused, for instance on a
  // finished protocol, has still printed where it stood.
  reportCurrentState(std::cout);
  validateRoundNumber();
  // Only the new messages are checked in full; those in pendingInputs passed the same checks in an
  // earlier call for this round.
  validateInputMessages(inputMessages);
  // A round that lacks messages stays where it is and keeps what it got, so that the
  // caller can hand in the rest; moving on would lose the round for every participant.
  std::vector<ProtocolMessage> all = pendingInputs;
  all.insert(all.end(), inputMessages.begin(), inputMessages.end());
  // The round works on a joined copy, so an exception from it leaves pendingInputs and the round
  // number untouched. Example: a round needs two messages and gets one, so false is returned and
  // that one is held; the next call brings the other and the round runs with both.
  if (!runRound(currentRound, outputMessages, all)) {
    pendingInputs = std::move(all);
    return false;
  }
  pendingInputs.clear();
  // Stamping comes after runRound because the round itself may set the run id, as round 1 of key
  // generation does on the initiator. Copies stored through sendMessageToMyself are not stamped
  // here; they are read back directly and do not pass validateRunBinding.
  for (ProtocolMessage& message : outputMessages)
    message.getImpl().setRunBinding(runBindingFor(message.getToBeReceivedOnRound()));
  advanceRound();
  return true;
}

bool AbstractProtocol::runRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  // The plain case adds nothing around the round. AbstractInitProtocol overrides this step to
  // agree on the context id and run id before and after executeRound.
  return executeRound(round, outputMessages, inputMessages);
}

bool AbstractProtocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  // Any exception counts as not valid, and no state changes. The check for a second message from
  // the same participant is not part of this, so a message that passes here can still be refused
  // by executeNextRound.
  try {
    validateInputMessage(message);
    return true;
  } catch (...) {
    return false;
  }
}

void AbstractProtocol::resetProtocol()
{
  // Roles are left alone here. AbstractInitProtocol depends on that, since it adds MP_AGGREGATOR
  // only in its constructor.
  currentRound = 1;
  // A new run draws or takes a new id: nothing of the finished run is accepted.
  runId = 0;
  // A second run stores its own messages for the same rounds again.
  messagesToMyself.clear();
  // Messages held for an unfinished round belong to the abandoned run; if kept, they would count
  // towards the new round and block their senders as duplicates.
  pendingInputs.clear();
}

void AbstractProtocol::reportCurrentState(std::ostream& out) const
{
  debugPrint("", verbosity, out);
}

void AbstractProtocol::validateRoundNumber() const
{
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw std::runtime_error(
        "The current round number is out of range. The protocol has already finished or an "
        "unexpected error occurred. Current round number: " +
        std::to_string(currentRound) +
        ", total number of rounds in the protocol: " + std::to_string(totalNumberOfRounds));
}

void AbstractProtocol::validateInputMessages(const std::vector<ProtocolMessage>& messages) const
{
  // Seeding the set with the held messages extends the one-per-participant rule across calls.
  // Example: with a message from participant 2 held, a new batch from 3 and 2 is refused at its
  // second message, and the message from 3 is not held either.
  std::set<int> sources;
  for (const ProtocolMessage& message : pendingInputs)
    sources.insert(message.getSourceParticipantId());
  for (const ProtocolMessage& message : messages) {
    validateInputMessage(message);
    // One participant contributes once per round: a repeated message would count
    // twice towards the messages a round waits for.
    if (!sources.insert(message.getSourceParticipantId()).second)
      invalidMessage(message, "AbstractProtocol::validateInputMessages - A second message from "
                              "participant " +
                                  std::to_string(message.getSourceParticipantId()) +
                                  " was received on round " + std::to_string(currentRound) +
                                  ". Only one message per participant and round is accepted.");
  }
}

void AbstractProtocol::validateInputMessage(const ProtocolMessage& message) const
{
  // A participant's own contribution travels through sendMessageToMyself and
  // receiveMessageFromMyself, so its own id must not appear among the input messages.
  if (message.getSourceParticipantId() == getMultiPartyConfig().participantId)
    invalidMessage(message, "AbstractProtocol::validateMessageMetadata - The message was created "
                            "by the participant of this protocol. It should not receive it.");
  if (message.getProtocolType() != protocolType)
    invalidMessage(message,
                   "AbstractProtocol::validateMessageMetadata - The protocol type of the message "
                   "does not match the protocol type of the protocol. Protocol type of message: " +
                       protocolTypeToString(message.getProtocolType()) +
                       ", protocol type of the protocol: " + protocolTypeToString(protocolType));
  if (!isRole(message.getDestinationRole()))
    invalidMessage(message, "The destination role of the message does not match the roles of "
                            "the current participant. Message destination role: " +
                                protocolRoleToString(message.getDestinationRole()) +
                                ", roles of the current participant: " + rolesToString("; "));
  if (message.getToBeReceivedOnRound() != currentRound)
    invalidMessage(message, "The round number in which this message is to be received by the "
                            "destination does not match the current round number. The message "
                            "should be received on round: " +
                                std::to_string(message.getToBeReceivedOnRound()) +
                                ", the current round number:" + std::to_string(currentRound));
  // This follows the round check because it looks up the sender by currentRound, which by now
  // equals the round the message names.
  validateMessageSource(message);
  validateRunBinding(message);
}

// Compares what the sender's protocol stamped on the message in runBindingFor with the message's
// own metadata and with this participant's state. Derived protocols add their own conditions on
// top.
void AbstractProtocol::validateRunBinding(const ProtocolMessage& message) const
{
  const RunBinding& bound = message.getImpl().getRunBinding();
  const std::string where = "AbstractProtocol::validateRunBinding - ";
  const int source = message.getSourceParticipantId();
  const int round = message.getToBeReceivedOnRound();
  if (bound.madeBy != source)
    invalidMessage(message, where + "The message was made by participant " +
                                std::to_string(bound.madeBy) +
                                " and is sent under the id of participant " +
                                std::to_string(source) + ".");
  if (bound.madeForRound != round)
    invalidMessage(message, where + "The message was made for round " +
                                std::to_string(bound.madeForRound) + " and is resent for round " +
                                std::to_string(round) + ".");
  // In round 2 of key generation this runs before runRound adopts the new context id, so the
  // message is compared with the id held until then. From round 3 on both sides use the agreed id.
  if (bound.groupContextId != he.getContextId())
    invalidMessage(message, where +
                                "The message belongs to another group: it was made under context "
                                "id " +
                                std::to_string(bound.groupContextId) +
                                ", and this participant's context id is " +
                                std::to_string(he.getContextId()) + ".");
  // Zero is reserved for "no run yet", the value resetProtocol sets, so it cannot identify a run.
  // Example: with runId 0 a message of run 7 passes; once runId is 7, a message of run 9 is
  // refused.
  if (bound.runId == 0)
    invalidMessage(message, where + "The message carries no run id.");
  // Until this participant has a run id, the first message of the run brings it.
  if (runId != 0 && bound.runId != runId)
    invalidMessage(message, where +
                                "The message belongs to another run of the protocol: its run id "
                                "is " +
                                std::to_string(bound.runId) + ", and this run's is " +
                                std::to_string(runId) + ".");
}

// The round passed in is the one in which the receiver takes the message, not the one that
// produced it: a message made in round 2 for round 3 is bound to 3, which validateRunBinding
// compares with getToBeReceivedOnRound.
RunBinding AbstractProtocol::runBindingFor(int round) const
{
  RunBinding binding;
  binding.runId = runId;
  binding.groupContextId = he.getContextId();
  binding.madeBy = getMultiPartyConfig().participantId;
  binding.madeForRound = round;
  return binding;
}

void AbstractProtocol::validateMessageSource(const ProtocolMessage& message) const
{
  const MultiPartyRole destination = message.getDestinationRole();
  const std::optional<MultiPartyRole> sourceRole = expectedSourceRole(currentRound, destination);
  // An empty result means the table has no such message. Example: in key generation nothing is
  // addressed to a key owner on round 3, so a message to that role is refused whoever sent it.
  if (!sourceRole)
    invalidMessage(message, "AbstractProtocol::validateMessageSource - No message to the " +
                                protocolRoleToString(destination) + " is expected on round " +
                                std::to_string(currentRound) + ".");
  const int source = message.getSourceParticipantId();
  if (!isParticipantInRole(source, *sourceRole))
    invalidMessage(message, "AbstractProtocol::validateMessageSource - On round " +
                                std::to_string(currentRound) + " a message to the " +
                                protocolRoleToString(destination) +
                                " must come from the " + protocolRoleToString(*sourceRole) +
                                ", and participant " + std::to_string(source) +
                                " is not the " + protocolRoleToString(*sourceRole) +
                                " in the multi-party configuration.");
}

// Answers from the configuration, which covers other participants; isRole knows only the roles of
// this one.
bool AbstractProtocol::isParticipantInRole(int id, MultiPartyRole role) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  switch (role) {
  case MP_KEY_OWNER:
    return config.isIdKeyOwner(id);
  case MP_INITIATOR:
    return id == config.initiatorId;
  case MP_AGGREGATOR:
    return id == config.aggregatorId;
  case MP_CIPHERTEXT_HOLDER:
    // Whoever holds a ciphertext may ask for its decryption.
    return true;
  // MP_PLAINTEXT_AGGREGATOR ends here, as the configuration does not name that participant;
  // AbstractDecryptProtocol overrides this method to answer for it.
  default:
    return false;
  }
}

void AbstractProtocol::invalidMessage(const ProtocolMessage& message,
                                      const std::string& errorText) const
{
  // Callers rely on this call not returning: validateMessageSource dereferences its optional role
  // right after the check that reports it empty.
  refuseProtocolMessage(message, errorText);
}

bool AbstractProtocol::validateNumMessages(int expected,
                                           const std::vector<ProtocolMessage>& messages) const
{
  // The signed conversion keeps the comparison with the int free of unsigned conversion. With 2
  // expected, 1 message gives false so the round waits, 2 give true, and 3 throw.
  const long long n = static_cast<long long>(messages.size());
  if (n < expected)
    return false;
  if (n > expected)
    throw std::invalid_argument(withPythonName(
        "AbstractProtocol::validateNumMessages - too many input messages received. Expected: " +
            std::to_string(expected) + ", received: " + std::to_string(n),
        "Protocol::executeNextRound"));
  return true;
}

void AbstractProtocol::validateMessagesFromAllKeyOwners(
    const std::vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& config = getMultiPartyConfig();
  // Starts from every configured key owner and strikes out those heard from; a sender that is no
  // key owner strikes out nothing. Example: for owners 0, 1 and 2 with this participant being 0, a
  // message from 1 alone leaves 2 missing and throws.
  std::set<int> missing(config.keyOwnersIds.begin(), config.keyOwnersIds.end());
  for (const ProtocolMessage& message : messages)
    missing.erase(message.getSourceParticipantId());
  const bool keyOwner = config.isKeyOwner();
  // A key owner's own share comes from its stored copy, not from the input messages, so it must
  // not be reported as missing.
  if (keyOwner)
    missing.erase(config.participantId);
  if (missing.empty())
    return;
  std::string text = "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages "
                     "does not contain messages from all";
  if (keyOwner)
    text += " other";
  text += " key-owners. Missing key-owners: ";
  bool first = true;
  for (int id : missing) {
    if (!first)
      text += ", ";
    text += std::to_string(id);
    first = false;
  }
  throw std::invalid_argument(text);
}

void AbstractProtocol::addRole(MultiPartyRole role)
{
  // Adding a role twice is harmless, and the checks below apply only to a role that is new.
  if (isRole(role))
    return;
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(withPythonName("AbstractProtocol::addRole - the participant is "
                                               "not a key-owner and therefore cannot be the "
                                               "initiator.",
                                               "InitProtocol"));
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw std::invalid_argument(withPythonName("AbstractProtocol::addRole - plaintext-aggregator "
                                               "which is a non-key-owner is not supported.",
                                               "DecryptProtocol::setPlaintextAggregatorId"));
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  // Removing a role that is not held does nothing, which lets removeAllTempRoles name roles this
  // participant may never have had.
  if (!isRole(role))
    return;
  if (role == MP_KEY_OWNER)
    throw std::invalid_argument("AbstractProtocol::removeRole - cannot remove key-owner role.");
  roles.erase(role);
}

// The key-owner and initiator roles stay, because the constructor takes them from the
// configuration and nothing here would add them again.
void AbstractProtocol::removeAllTempRoles()
{
  removeRole(MP_AGGREGATOR);
  removeRole(MP_CIPHERTEXT_HOLDER);
  removeRole(MP_PLAINTEXT_AGGREGATOR);
}

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message, int round)
{
  // Here -1 selects the round the message itself is addressed to.
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw std::runtime_error(withPythonName(
        "AbstractProtocol::sendMessageToMyself - round number is invalid.",
        "Protocol::executeNextRound"));
  // Each round has one slot. Refusing a second message prevents silent replacement of the first;
  // resetProtocol empties the slots so that another run can fill them.
  if (messagesToMyself.count(round) > 0)
    throw std::runtime_error(
        withPythonName("AbstractProtocol::sendMessageToMyself - there is already exist a message "
                       "from the participant to itself for the given round.",
                       "Protocol::executeNextRound"));
  messagesToMyself[round] = std::make_shared<ProtocolMessage>(message);
}

bool AbstractProtocol::existsMessageFromMyself(int round) const
{
  return messagesToMyself.count(round) > 0;
}

// Reading does not remove the message. Round 2 of key generation needs this: the initiator reads
// its copy once for the context id and again as the round's input. The reference stays valid until
// resetProtocol clears the stored messages.
const ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(int round) const
{
  if (round == -1)
    round = currentRound;
  auto it = messagesToMyself.find(round);
  if (it == messagesToMyself.end())
    throw std::runtime_error(
        withPythonName("AbstractProtocol::receiveMessageFromMyself - there doesn't exist a "
                       "message from the participant to itself for the current round.",
                       "Protocol::executeNextRound"));
  return *it->second;
}

ProtocolMessage& AbstractProtocol::getMessageToMyself(int round)
{
  // The cast is allowed because sendMessageToMyself creates the stored object as non-const. A
  // missing message throws, so the initiator asks existsMessageFromMyself before it writes the
  // context id through this reference.
  return const_cast<ProtocolMessage&>(receiveMessageFromMyself(round));
}

std::string AbstractProtocol::rolesToString(const std::string& separator) const
{
  std::string res;
  for (MultiPartyRole role : roles) {
    // The separator goes only between names, so a single role has none and an empty role set gives
    // an empty string.
    if (!res.empty())
      res += separator;
    res += protocolRoleToString(role);
  }
  return res;
}

} // namespace norvanta
