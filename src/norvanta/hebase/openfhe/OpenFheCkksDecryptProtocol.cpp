/*
 * Two halves of a joint CKKS decryption over OpenFHE, in which no single secret-key share is
 * enough. makeShare runs at a key owner and turns each ciphertext tile into one partial
 * decryption, stored in an outgoing message. combineShares takes those messages, one per key
 * owner, and adds up the partial decryptions of each tile into a plaintext tile. The two sides are
 * matched by position alone: share t of every message must come from tile t, so the tile order has
 * to survive the whole path. No state is kept between calls beyond the reference to the context,
 * which supplies the crypto context and the key share.
 */
#include "norvanta/hebase/openfhe/OpenFheCkksDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

using Message = OpenFheDcrtProtocolMessage;
using Section = NorvantaTimer::ScopedPush;

// Casting to a reference makes a message of another backend throw std::bad_cast instead of
// yielding a null pointer.
const Message& sharesOf(const ProtocolMessage& m)
{
  return dynamic_cast<const Message&>(m.getImpl());
}
Message& sharesOf(ProtocolMessage& m) { return dynamic_cast<Message&>(m.getImpl()); }

// The OpenFHE ciphertexts of the tiles, in order, shared with the tiles.
// @throws std::bad_cast for a tile of another backend.
std::vector<OpenFheCiphertextHandle> extractOpenFheCiphertextsFromCTileVector(const std::vector<CTile>& tiles)
{
  std::vector<OpenFheCiphertextHandle> res;
  res.reserve(tiles.size());
  for (const CTile& tile : tiles)
    res.push_back(dynamic_cast<const OpenFheDcrtCiphertext&>(tile.getCiphertext()).getHandle().c);
  return res;
}

} // namespace

// The context's type is not checked here; a context of another backend shows up as std::bad_cast
// at the first makeShare or combineShares.
OpenFheCkksDecryptProtocol::OpenFheCkksDecryptProtocol(const HeContext& he) : he(he) {}

OpenFheCkksDecryptProtocol::~OpenFheCkksDecryptProtocol() = default;

std::string OpenFheCkksDecryptProtocol::name() const { return "OpenFheCkksDecryptProtocol"; }

void OpenFheCkksDecryptProtocol::makeShare(const std::vector<CTile>& tiles, bool lead,
                                           ProtocolMessage& share) const
{
  Section section("OpenFheCkksDecryptProtocol::makeShare");
  const OpenFheFields& f = dynamic_cast<const OpenFheCkksContext&>(he).getFields();
  const std::vector<OpenFheCiphertextHandle> ciphertexts = extractOpenFheCiphertextsFromCTileVector(tiles);
  // The lead share includes the ciphertext's constant component and a main share leaves it out, so
  // the sum over the key owners is right only when exactly one of them leads.
  sharesOf(share).setCiphertextsShares(lead
                                         ? f.cryptoContext->MultipartyDecryptLead(ciphertexts, f.keys.secretKey)
                                         : f.cryptoContext->MultipartyDecryptMain(ciphertexts, f.keys.secretKey));
}

std::vector<PTile> OpenFheCkksDecryptProtocol::combineShares(const std::vector<const ProtocolMessage*>& messages) const
{
  Section section("OpenFheCkksDecryptProtocol::combineShares");
  const OpenFheFields& f = dynamic_cast<const OpenFheCkksContext&>(he).getFields();
  // Every share is checked before any is fused.
  const size_t numTiles = sharesOf(*messages.at(0)).getCiphertextsShares().size();
  // The first message sets the expected count: if it carries 3 shares and another carries 2, the
  // call throws before anything is decrypted.
  for (const ProtocolMessage* m : messages) {
    const std::vector<Message::CiphertextShare>& s = sharesOf(*m).getCiphertextsShares();
    if (s.size() < numTiles)
      throw std::out_of_range("OpenFheCkksDecryptProtocol::executeRoundThree - the message of participant " +
                              std::to_string(m->getSourceParticipantId()) + " carries " + std::to_string(s.size()) +
                              " ciphertext shares, fewer than the " + std::to_string(numTiles) + " of the first");
    for (size_t t = 0; t < numTiles; ++t) {
      // The null check has to come first, since the next check dereferences the share.
      if (!s[t])
        refuseProtocolMessage(*m, "OpenFheCkksDecryptProtocol::executeRoundThree - Ciphertext share " + std::to_string(t) +
                               " is null.");
      if (!sameCryptoContext(s[t]->GetCryptoContext(), f.cryptoContext))
        refuseProtocolMessage(*m, "OpenFheCkksDecryptProtocol::executeRoundThree - Ciphertext share " + std::to_string(t) +
                               " belongs to another crypto context.");
    }
  }

  std::vector<PTile> plaintexts;
  plaintexts.reserve(numTiles);
  for (size_t t = 0; t < numTiles; ++t) {
    // Messages are grouped by key owner but fusion works by tile, so this regroups them: 3
    // messages of 2 shares become 2 lists of 3.
    std::vector<OpenFheCiphertextHandle> partial;
    partial.reserve(messages.size());
    for (const ProtocolMessage* m : messages)
      partial.push_back(sharesOf(*m).getCiphertextsShares()[t]);
    PTile tile(he);
    auto& plain = dynamic_cast<OpenFheDcrtPlaintext&>(tile.getPlaintext());
    try {
      // Fusion needs no secret key, and writes its result straight into the handle that the new
      // tile owns.
      f.cryptoContext->MultipartyDecryptFusion(partial, &plain.getHandle().p);
    } catch (const std::exception&) {
      // OpenFHE's text names its own source file; what the caller needs is which
      // tile failed and why that happens.
      throw std::runtime_error("OpenFheCkksDecryptProtocol::executeRoundThree - The joint decryption of tile " +
                               std::to_string(t) + " of " + std::to_string(numTiles) + " from the shares of " +
                               std::to_string(messages.size()) +
                               " key owners cannot be decoded: the shares do not fit together. Either the key "
                               "owners' keys are not one joint key (key generation went wrong, or a key owner holds "
                               "keys of another run), or a share was altered on its way.");
    }
    plaintexts.push_back(std::move(tile));
  }
  return plaintexts;
}

} // namespace norvanta
