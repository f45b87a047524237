#include "norvanta/hebase/mockup/MockupDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/protocol/ProtocolMessage.h"
#include "norvanta/hebase/mockup/MockupProtocolMessage.h"

namespace norvanta {

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  setTotalNumberOfRounds(3);
}

MockupDecryptProtocol::~MockupDecryptProtocol() = default;

std::string MockupDecryptProtocol::invalidRoundNumberText() const
{
  return "Mockup::executeRound - Invalid round number.";
}

void MockupDecryptProtocol::makeShare(const std::vector<CTile>& tiles, ProtocolMessage& share)
{
  dynamic_cast<MockupProtocolMessage&>(share.getImpl()).setCiphertextsShares(tiles);
}

std::vector<PTile>
MockupDecryptProtocol::combineShares(const std::vector<const ProtocolMessage*>& shares)
{
  const auto& own = dynamic_cast<const MockupProtocolMessage&>(shares.at(0)->getImpl());
  const Encoder encoder(getHeContext());
  std::vector<PTile> plaintexts;
  plaintexts.reserve(own.getCiphertextsShares().size());
  for (const CTile& share : own.getCiphertextsShares()) {
    PTile plain(getHeContext());
    encoder.decrypt(plain, share);
    plaintexts.push_back(std::move(plain));
  }
  return plaintexts;
}

} // namespace norvanta
