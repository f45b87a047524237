/*
 * Writes and reads one protocol message: the base class's part, optional key shares, ciphertext
 * shares, key digests and key-check failures. The stream has no field names, so save and load must
 * handle the same items in the same order. Optional items are preceded by a flag and repeated ones
 * by a count. load fills a separate message, checking counts and orderings as it goes, and moves
 * the result into this object once the whole message has been read.
 */
#include "norvanta/hebase/openfhe/impl/OpenFheDcrtProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheIo.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>
#include <string>

namespace norvanta {

OpenFheDcrtProtocolMessage::OpenFheDcrtProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}

// The fields are listed by hand, so a new one has to be added here as well as in save, load and
// the moves at the end of load, or clones lose it. Copy and source point to the same rotation key
// map: an entry added through one shows in the other.
OpenFheDcrtProtocolMessage::OpenFheDcrtProtocolMessage(const OpenFheDcrtProtocolMessage& src)
    : AbstractProtocolMessage(src), publicKeyShare(src.publicKeyShare), evalMultKeyShare(src.evalMultKeyShare),
      rotationKeysShare(src.rotationKeysShare), ciphertextsShares(src.ciphertextsShares),
      keyDigests(src.keyDigests), keyCheckFailures(src.keyCheckFailures)
{
}

OpenFheDcrtProtocolMessage::~OpenFheDcrtProtocolMessage() = default;

std::shared_ptr<AbstractProtocolMessage> OpenFheDcrtProtocolMessage::doClone() const
{
  return std::make_shared<OpenFheDcrtProtocolMessage>(*this);
}

std::streamoff OpenFheDcrtProtocolMessage::save(std::ostream& out) const
{
  NorvantaTimer::ScopedPush section("OpenFheDcrtProtocolMessage::save");
  const std::streampos start = out.tellp();
  // The qualified name calls the base version directly; a virtual call would come back to this
  // method.
  AbstractProtocolMessage::save(out);
  BinIoUtils::writeBool(out, publicKeyShare != nullptr);
  if (publicKeyShare)
    OpenFheIo::save(out, publicKeyShare);
  BinIoUtils::writeBool(out, evalMultKeyShare != nullptr);
  if (evalMultKeyShare)
    OpenFheIo::save(out, evalMultKeyShare);
  // A null map and an empty one stay distinct: the first is written as false, the second as true
  // followed by a count of 0.
  BinIoUtils::writeBool(out, rotationKeysShare != nullptr);
  if (rotationKeysShare) {
    BinIoUtils::writeInt32(out, static_cast<int32_t>(rotationKeysShare->size()));
    // A std::map iterates in ascending index, the order load insists on.
    for (const auto& entry : *rotationKeysShare) {
      // Entries have no presence flag of their own, so a null share cannot be expressed in the
      // stream.
      always_assert(entry.second != nullptr);
      BinIoUtils::writeUint32(out, entry.first);
      OpenFheIo::save(out, entry.second);
    }
  }
  BinIoUtils::writeInt32(out, static_cast<int32_t>(ciphertextsShares.size()));
  for (const auto& ciphertextShare : ciphertextsShares) {
    always_assert(ciphertextShare != nullptr);
    OpenFheIo::save(out, ciphertextShare);
  }
  // load accepts at most MAX_KEY_DIGESTS of these and MAX_KEY_CHECK_FAILURES of the failures
  // below, so a sender has to stay within both. Digests have a fixed size and are written as raw
  // bytes without a length.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(keyDigests.size()));
  for (const RunBinding::Digest& d : keyDigests)
    out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  BinIoUtils::writeInt32(out, static_cast<int32_t>(keyCheckFailures.size()));
  for (const auto& [participant, flags] : keyCheckFailures) {
    BinIoUtils::writeInt32(out, participant);
    BinIoUtils::writeInt32(out, flags);
  }
  // One test at the end is enough for the raw writes, because a failed stream stays failed and
  // ignores later output.
  if (!out)
    throw std::runtime_error("OpenFheDcrtProtocolMessage::save - failed to write the message");
  return out.tellp() - start;
}

namespace {

// Sets no upper limit: it serves the shares, whose loops stop with an error when the stream runs
// out. Zero is valid and means that no entries follow.
int32_t readCount(std::istream& in, const char* what)
{
  const int32_t n = BinIoUtils::readInt32(in);
  if (n < 0)
    throw std::runtime_error(std::string("OpenFheDcrtProtocolMessage::load - corrupt message: negative number "
                                         "of ") +
                             what + " " + std::to_string(n));
  return n;
}

// For lists with a known maximum; a count equal to max still passes.
int32_t readBoundedCount(std::istream& in, const char* what, int32_t max)
{
  const int32_t n = readCount(in, what);
  if (n > max)
    throw std::runtime_error(std::string("OpenFheDcrtProtocolMessage::load - corrupt message: ") + std::to_string(n) +
                             " " + what + ", more than the " + std::to_string(max) + " a message can carry");
  return n;
}

} // namespace

std::streamoff OpenFheDcrtProtocolMessage::load(std::istream& in)
{
  NorvantaTimer::ScopedPush section("OpenFheDcrtProtocolMessage::load");
  const std::streampos start = in.tellg();
  // The pointer form of the cast gives null for a foreign context, which allows a
  // std::runtime_error with a message instead of std::bad_cast.
  const auto* ofHe = dynamic_cast<const OpenFheContext*>(&getHeContext());
  if (ofHe == nullptr)
    throw std::runtime_error("OpenFheDcrtProtocolMessage::load - the message's context is not an OpenFHE context");
  const OpenFheCryptoContext& cc = ofHe->getFields().cryptoContext;

  // Everything is read into a fresh message and taken over at the end. The counts
  // come from outside: each share is appended once read, so a forged count ends
  // at the end of the stream rather than in an allocation.
  OpenFheDcrtProtocolMessage loaded(getHeContext());
  // Qualified for the same reason as in save: a virtual call would recurse into this method.
  loaded.AbstractProtocolMessage::load(in);
  if (BinIoUtils::readBool(in))
    loaded.publicKeyShare = OpenFheIo::loadPublicKey(in, cc);
  if (BinIoUtils::readBool(in))
    loaded.evalMultKeyShare = OpenFheIo::loadEvalKey(in, cc);
  if (BinIoUtils::readBool(in)) {
    // Created before the count is known, so a saved empty map comes back as an empty map and not
    // as null.
    loaded.rotationKeysShare = std::make_shared<std::map<uint32_t, EvalKeyShare>>();
    const int32_t n = readCount(in, "rotation keys");
    for (int32_t i = 0; i < n; ++i) {
      // The last key of the map is the index read before this one. For 1, 4, 4 the third is
      // refused, since 4 <= 4; without the test emplace would silently drop the duplicate. The
      // first index has nothing to follow and is accepted as it is.
      const uint32_t index = BinIoUtils::readUint32(in);
      // Honest peers write each index once, in ascending order.
      if (!loaded.rotationKeysShare->empty() && index <= loaded.rotationKeysShare->rbegin()->first)
        throw std::runtime_error("OpenFheDcrtProtocolMessage::load - corrupt message: rotation key index " +
                                 std::to_string(index) + " does not follow index " +
                                 std::to_string(loaded.rotationKeysShare->rbegin()->first));
      loaded.rotationKeysShare->emplace(index, OpenFheIo::loadEvalKey(in, cc));
    }
  }
  const int32_t m = readCount(in, "ciphertext shares");
  for (int32_t i = 0; i < m; ++i)
    loaded.ciphertextsShares.push_back(OpenFheIo::loadCiphertext(in, cc));
  const int32_t numDigests = readBoundedCount(in, "key digests", MAX_KEY_DIGESTS);
  for (int32_t i = 0; i < numDigests; ++i) {
    RunBinding::Digest d{};
    in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
    // read() can stop partway through a digest, which would leave the remaining bytes zero;
    // comparing the byte count catches that.
    if (in.gcount() != static_cast<std::streamsize>(d.size()))
      throw std::runtime_error("OpenFheDcrtProtocolMessage::load - the saved message ends inside key digest " +
                               std::to_string(i));
    loaded.keyDigests.push_back(d);
  }
  const int32_t numFailures = readBoundedCount(in, "key-check failures", MAX_KEY_CHECK_FAILURES);
  for (int32_t i = 0; i < numFailures; ++i) {
    // Participants must ascend strictly, as the rotation indices do: 2 after 5, or a second 5, is
    // refused.
    const int32_t participant = BinIoUtils::readInt32(in);
    const int32_t flags = BinIoUtils::readInt32(in);
    if (!loaded.keyCheckFailures.empty() && participant <= loaded.keyCheckFailures.rbegin()->first)
      throw std::runtime_error("OpenFheDcrtProtocolMessage::load - corrupt message: key-check failure of participant " +
                               std::to_string(participant) + " does not follow that of participant " +
                               std::to_string(loaded.keyCheckFailures.rbegin()->first));
    // Zero is refused along with negative values, so after a load an entry in the map always has
    // positive flags.
    if (flags <= 0)
      throw std::runtime_error("OpenFheDcrtProtocolMessage::load - corrupt message: key-check failure " +
                               std::to_string(flags) + " of participant " + std::to_string(participant) +
                               " is not positive");
    loaded.keyCheckFailures.emplace(participant, flags);
  }
  // Taken before the moves, while an error can still leave this message untouched.
  const std::streamoff bytes = in.tellg() - start;

  // The base class's fields are handed over by this call and the fields of this class by the moves
  // below. A field missing from the list would be read from the stream and then lost with the
  // local message.
  takeCommonPart(loaded);
  publicKeyShare = std::move(loaded.publicKeyShare);
  evalMultKeyShare = std::move(loaded.evalMultKeyShare);
  rotationKeysShare = std::move(loaded.rotationKeysShare);
  ciphertextsShares = std::move(loaded.ciphertextsShares);
  keyDigests = std::move(loaded.keyDigests);
  keyCheckFailures = std::move(loaded.keyCheckFailures);
  return bytes;
}

} // namespace norvanta
