/*
 * Gives a multi-party protocol message value semantics and a saved form around one backend
 * message, which the context's multi-party backend creates. Header fields, printing and the body's
 * saved form all come from that backend message. Access to it goes through getImpl, which turns
 * use of a moved-from message into an assertion error. Loading and copy assignment build the new
 * backend message first and replace the held one last.
 */
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/hebase/MultiPartyBackend.h"
#include "norvanta/base/AlwaysAssert.h"

#include <stdexcept>

namespace norvanta {

namespace {

// Static initialisation registers the loader; the text must stay equal to the class name that
// getClassNameImpl returns.
const bool registeredProtocolMessage = Saveable::registerLoader<ProtocolMessage>("ProtocolMessage");

} // namespace

ProtocolMessage::ProtocolMessage(const HeContext& he)
    : impl(he.getMultiParty().createMessage(he))
{
}

ProtocolMessage::ProtocolMessage(const HeContext& he, ProtocolType type,
                                 MultiPartyRole destinationRole, int toBeReceivedOnRound)
    : ProtocolMessage(he)
{
  // The delegated constructor has already created the backend message, so these setters have an
  // object to fill. Payloads are not set here.
  impl->setProtocolType(type);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(toBeReceivedOnRound);
  const auto& config = he.getHeConfigRequirement().multiPartyConfig;
  impl->setSourceParticipantId(config ? config->participantId : -1);
}

// Going through getImpl makes copying a moved-from `src` fail with the assertion instead of
// dereferencing null.
ProtocolMessage::ProtocolMessage(const ProtocolMessage& src)
    : Saveable(), impl(src.getImpl().doClone())
{
}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  // Self-assignment skips a needless clone. Otherwise the clone is finished before the old message
  // is dropped, so a failure leaves this one intact.
  if (this != &src)
    impl = src.getImpl().doClone();
  return *this;
}

ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept
    : Saveable(), impl(std::move(src.impl))
{
}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

void ProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

int32_t ProtocolMessage::getContextId() const { return getHeContext().getContextId(); }

std::string ProtocolMessage::getClassNameImpl() const { return "ProtocolMessage"; }

ProtocolType ProtocolMessage::getProtocolType() const { return getImpl().getProtocolType(); }

int ProtocolMessage::getSourceParticipantId() const
{
  return getImpl().getSourceParticipantId();
}

MultiPartyRole ProtocolMessage::getDestinationRole() const
{
  return getImpl().getDestinationRole();
}

int ProtocolMessage::getToBeReceivedOnRound() const { return getImpl().getToBeReceivedOnRound(); }

std::string ProtocolMessage::getMetadataAsString(bool singleLine) const
{
  return getImpl().getMetadataAsString(singleLine);
}

const HeContext& ProtocolMessage::getHeContext() const { return getImpl().getHeContext(); }

AbstractProtocolMessage& ProtocolMessage::getImpl()
{
  // The constructors fill `impl` from the backend or from another message, and moving from a
  // message empties it; assigning an intact message makes it usable again.
  always_assert_msg(impl != nullptr, "ProtocolMessage: the message was moved from");
  return *impl;
}

const AbstractProtocolMessage& ProtocolMessage::getImpl() const
{
  always_assert_msg(impl != nullptr, "ProtocolMessage: the message was moved from");
  return *impl;
}

void ProtocolMessage::saveImpl(std::ostream& out) const { getImpl().save(out); }

void ProtocolMessage::loadImpl(std::istream& in)
{
  // The context is found through the message held now, so a moved-from message cannot be loaded
  // into. That message must also stay in place until load() has returned, since load() may throw.
  std::shared_ptr<AbstractProtocolMessage> loaded =
      getHeContext().getMultiParty().createMessage(getHeContext());
  loaded->load(in);
  impl = std::move(loaded);
}

void refuseProtocolMessage(const ProtocolMessage& message, const std::string& reason)
{
  // The reason comes first: it is the line a caller or a log shows.
  std::string text = "The given message is invalid";
  // A reason of "wrong round" gives "The given message is invalid: wrong round", followed by the
  // metadata. Reading the metadata needs an intact message; a moved-from one raises the assertion
  // error instead.
  text += reason.empty() ? std::string(".") : ": " + reason;
  text += message.getMetadataAsString(false);
  throw std::invalid_argument(text);
}

} // namespace norvanta
