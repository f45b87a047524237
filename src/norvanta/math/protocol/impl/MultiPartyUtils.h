#pragma once

#include <memory>

namespace norvanta {

class HeContext;
class AbstractInitProtocol;
class AbstractDecryptProtocol;
class AbstractProtocolMessage;

/// A backend's factory of multi-party protocols and messages, obtained from the
/// context's getMultiPartyUtils(). Key generation changes the context (it replaces
/// the context id), so key-generation protocols can only be created by utilities
/// obtained through the context's non-const accessor; decryption protocols and
/// messages only read the context and can be created by either kind.
class MultiPartyUtils
{
public:
  virtual ~MultiPartyUtils();

  MultiPartyUtils(const MultiPartyUtils&) = delete;
  MultiPartyUtils& operator=(const MultiPartyUtils&) = delete;

  /// A new key-generation protocol of the backend over the context.
  /// @throws std::runtime_error if these utilities were obtained through the
  ///         context's const accessor.
  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;

  /// A new decryption protocol of the backend over the context.
  virtual std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const = 0;

  /// A new, empty backend message over the context.
  virtual std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const = 0;

protected:
  /// Utilities with read-only access to `he` (from the const accessor).
  explicit MultiPartyUtils(const HeContext& he);

  /// Utilities with changeable access to `he` (from the non-const accessor).
  explicit MultiPartyUtils(HeContext* he);

  /// The context, read-only.
  const HeContext& getHeContext() const { return he; }

  /// The context, changeable.
  /// @throws std::runtime_error if these utilities were obtained through the
  ///         context's const accessor.
  HeContext& getChangeableHeContext() const;

private:
  const HeContext& he;
  HeContext* const changeableHe;
};

} // namespace norvanta
