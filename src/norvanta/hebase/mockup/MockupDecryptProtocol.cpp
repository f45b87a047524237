/*
 * Simulates multi-party decryption by letting the ciphertext tiles themselves travel as shares:
 * makeShare stores them in a message, and combineShares decrypts the tiles of the first message
 * through an Encoder over the same context. Both cast the message's implementation to
 * MockupProtocolMessage to reach them.
 */
#include "norvanta/hebase/mockup/MockupDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

namespace norvanta {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : he(he) {}

std::string MockupDecryptProtocol::name() const { return "Mockup"; }

void MockupDecryptProtocol::makeShare(const std::vector<CTile>& tiles, bool, ProtocolMessage& share) const
{
  dynamic_cast<MockupProtocolMessage&>(share.getImpl()).setCiphertextsShares(tiles);
}

std::vector<PTile>
MockupDecryptProtocol::combineShares(const std::vector<const ProtocolMessage*>& shares) const
{
  // Position 0 must hold the own share, and at() throws std::out_of_range for an empty list.
  const auto& own = dynamic_cast<const MockupProtocolMessage&>(shares.at(0)->getImpl());
  const Encoder encoder(he);
  std::vector<PTile> plaintexts;
  plaintexts.reserve(own.getCiphertextsShares().size());
  for (const CTile& share : own.getCiphertextsShares()) {
    PTile plain(he);
    encoder.decrypt(plain, share);
    plaintexts.push_back(std::move(plain));
  }
  return plaintexts;
}

} // namespace norvanta
