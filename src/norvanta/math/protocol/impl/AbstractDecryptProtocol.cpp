/*
 * Runs a three-round joint decryption. In round one the ciphertext holder sends its input to the
 * key owners under a fresh run id and a digest of that input; in round two each key owner turns
 * the input's tiles into a share for the plaintext aggregator; in round three the aggregator
 * combines the shares and decodes them into the form of the input. The input is a tile, a tile
 * tensor or a data set, told apart by flags. A process-wide register of run ids lets a participant
 * refuse a repeated run.
 */
#include "norvanta/math/protocol/impl/AbstractDecryptProtocol.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/impl/AbstractProtocolMessage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/CallNames.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/PTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

const char* const otherContextInput = "the input belongs to another HE context than the protocol";

// A refusal of setInput, in the fixed words that name the C++ call, and to a Python
// user with the call that Python makes beside them.
std::invalid_argument refusedInput(const std::string& why)
{
  return std::invalid_argument(
      withPythonName("AbstractDecryptProtocol::setInput - " + why, "DecryptProtocol::setInput"));
}

// The decryption runs each participant took part in, so that a replay of a whole
// earlier decryption is refused even by a new protocol object. Keyed by the group's
// context id and the participant id, which name a participant of one group.
class ServedRuns
{
public:
  using Key = std::pair<int32_t, int>;

  bool contains(const Key& key, uint64_t run) const
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = runs.find(key);
    return it != runs.end() && it->second.ids.count(run) > 0;
  }

  void add(const Key& key, uint64_t run)
  {
    std::lock_guard<std::mutex> lock(mutex);
    Runs& r = runs[key];
    // A run already known returns here, so `order` holds each id once and forgetting its front
    // drops exactly one id from the set.
    if (!r.ids.insert(run).second)
      return;
    r.order.push_back(run);
    // A bound on memory: the oldest runs are forgotten first.
    if (r.order.size() > AbstractDecryptProtocol::MAX_REMEMBERED_RUNS) {
      r.ids.erase(r.order.front());
      r.order.pop_front();
    }
  }

private:
  // Both members hold the same ids: the set answers lookups, the queue keeps the order of arrival
  // that decides which id is forgotten.
  struct Runs
  {
    std::set<uint64_t> ids;
    std::deque<uint64_t> order;
  };
  mutable std::mutex mutex;
  std::map<Key, Runs> runs;
};

// One register for the whole process, built on first use. The language makes that initialisation
// thread-safe, and the class's own mutex guards later access from protocol objects on different
// threads. Nothing is stored on disk, so a new process starts with no remembered runs.
ServedRuns& servedRuns()
{
  static ServedRuns runs;
  return runs;
}

// A decryption hands over its input in a message, which a copy of the message copies
// deeply: a data set item by item, so that the copy shares no tile tensor with it.
std::shared_ptr<const Saveable> copyEncryptedData(const Saveable& payload)
{
  // The cast is unchecked and relies on this function being registered below under the name of the
  // matching payload type.
  const auto& src = static_cast<const EncryptedData&>(payload);
  auto res = std::make_shared<EncryptedData>(src.getHeContext());
  for (uint64_t b = 0; b < src.getNumBatches(); ++b) {
    const EncryptedBatch batch = src.getBatch(b);
    EncryptedBatch copy(src.getHeContext());
    for (uint64_t i = 0; i < batch.getNumItems(); ++i)
      copy.addItem(std::make_shared<const CTileTensor>(*batch.getItem(i)));
    res->addBatch(copy);
  }
  return res;
}

std::shared_ptr<const Saveable> copyCTileTensor(const Saveable& payload)
{
  return std::make_shared<const CTileTensor>(static_cast<const CTileTensor&>(payload));
}

// Initialised for the side effect: the copy functions are registered during static initialisation,
// and the second only if the first registration returned true.
const bool payloadCopiesRegistered =
    AbstractProtocolMessage::registerPayloadCopy("EncryptedData", copyEncryptedData) &&
    AbstractProtocolMessage::registerPayloadCopy("CTileTensor", copyCTileTensor);

} // namespace

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he)
    : AbstractDecryptProtocol(he.getMultiParty().createDecryption(he), he)
{
}

AbstractDecryptProtocol::AbstractDecryptProtocol(std::unique_ptr<MultiPartyDecryption> backend,
                                                 const HeContext& he)
    : AbstractProtocol(he), decryption(std::move(backend))
{
  // Must match the cases of executeRound, which throws for a round outside 1 to 3.
  setTotalNumberOfRounds(3);
  setProtocolType(PROTOCOL_DECRYPT);
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

// Round one has no entry because it takes no messages; a pair not listed yields nullopt, meaning
// no sender is expected. The pairs mirror the messages built below: round one addresses key owners
// for round two, and round two addresses the aggregator for round three.
std::optional<MultiPartyRole> AbstractDecryptProtocol::expectedSourceRole(int round,
                                                                          MultiPartyRole destinationRole) const
{
  if (round == 2 && destinationRole == MP_KEY_OWNER)
    return MP_CIPHERTEXT_HOLDER;
  if (round == 3 && destinationRole == MP_PLAINTEXT_AGGREGATOR)
    return MP_KEY_OWNER;
  return std::nullopt;
}

// plaintextAggregatorId is left as it was while the temporary roles go, so this participant has to
// call setPlaintextAggregatorId again to act as aggregator. The register of served runs is
// untouched too: a remembered run from before the reset still counts as a replay.
void AbstractDecryptProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  usingEncryptedData = false;
  encryptedDataInput.reset();
  encryptedDataOutput.clear();
  usingCTileTensor = false;
  ctileTensorInput.reset();
  ctileTensorOutput.reset();
  usingCTile = false;
  ctileInput.reset();
  ctileOutput.clear();
  ciphertextDigest = RunBinding::Digest{};
  removeAllTempRoles();
}

// With another participant's id this only records who obtains the plaintext; with its own id it
// also takes the role, which addRole may refuse by throwing.
void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  // The role is checked first: a refused id is not kept.
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
  plaintextAggregatorId = id;
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  validateNotInit();
  // Refuse an empty input before taking the role, so a refused input leaves the
  // participant as it was.
  if (input.isEmpty())
    throw refusedInput("input is empty");
  // The stored copy and the messages made from it refer to the input's context,
  // which this protocol does not keep alive; and only this context's key share
  // takes part in the decryption.
  if (&input.getHeContext() != &getHeContext())
    throw refusedInput(otherContextInput);
  // Copying before addRole means that a copy that throws leaves no role behind; the pointer move
  // and the flag that follow cannot fail.
  auto copy = std::make_shared<const CTile>(input);
  addRole(MP_CIPHERTEXT_HOLDER);
  ctileInput = std::move(copy);
  usingCTile = true;
}

namespace {

// Every tile is checked: a tensor's tiles need not share its context.
void checkTensorContext(const CTileTensor& t, const HeContext& he)
{
  if (&t.getHeContext() != &he)
    throw refusedInput(otherContextInput);
  for (int i = 0; i < t.getNumUsedTiles(); ++i)
    if (&t.getTileByFlatIndex(i).getHeContext() != &he)
      throw refusedInput(otherContextInput);
}

// Carries a saved object into the context `he`, as a transport would.
template <typename T>
std::shared_ptr<const T> carryInto(const T& src, const HeContext& he)
{
  // The stream holds the whole serialized object in memory, and a new object constructed over `he`
  // is loaded from it, so large inputs briefly exist several times.
  std::stringstream carried(std::ios::in | std::ios::out | std::ios::binary);
  src.save(carried);
  auto own = std::make_shared<T>(he);
  own->load(carried);
  return own;
}

bool tensorInContext(const CTileTensor& t, const HeContext& he)
{
  if (&t.getHeContext() != &he)
    return false;
  for (int i = 0; i < t.getNumUsedTiles(); ++i)
    if (&t.getTileByFlatIndex(i).getHeContext() != &he)
      return false;
  return true;
}

} // namespace

void AbstractDecryptProtocol::setInput(const CTileTensor& input)
{
  validateNotInit();
  if (!input.isPackedTensor())
    throw refusedInput("input is empty");
  checkTensorContext(input, getHeContext());
  auto copy = std::make_shared<const CTileTensor>(input);
  addRole(MP_CIPHERTEXT_HOLDER);
  ctileTensorInput = std::move(copy);
  usingCTileTensor = true;
}

void AbstractDecryptProtocol::setInput(const EncryptedData& input)
{
  validateNotInit();
  if (input.getNumBatches() == 0)
    throw refusedInput("input is empty");
  if (&input.getHeContext() != &getHeContext())
    throw refusedInput(otherContextInput);
  // A copy in memory, checked item by item; a storage-backed set is read here once.
  auto copy = std::make_shared<EncryptedData>(getHeContext());
  // Everything is checked while filling a local copy, so a bad item in a late batch leaves the
  // protocol without input or role.
  for (uint64_t b = 0; b < input.getNumBatches(); ++b) {
    const EncryptedBatch batch = input.getBatch(b);
    for (uint64_t i = 0; i < batch.getNumItems(); ++i) {
      if (!batch.getItem(i)->isPackedTensor())
        throw refusedInput("the input holds a tile tensor that is not packed");
      checkTensorContext(*batch.getItem(i), getHeContext());
    }
    copy->addBatch(batch);
  }
  addRole(MP_CIPHERTEXT_HOLDER);
  encryptedDataInput = std::move(copy);
  usingEncryptedData = true;
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (isInit())
    throw std::runtime_error(withPythonName(
        "AbstractDecryptProtocol::validateNotInit - input is already set.",
        "DecryptProtocol::setInput"));
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!isInit())
    throw std::runtime_error(withPythonName(
        "AbstractDecryptProtocol::validateInit - input is not set.", "Protocol::executeNextRound"));
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  if (!usingCTileTensor)
    throw std::runtime_error(withPythonName("AbstractDecryptProtocol::getOutputDoubleTensor - "
                                            "protocol was not initialized with CTileTensor",
                                            "DecryptProtocol::getOutputDoubleTensor"));
  return ctileTensorOutput ? *ctileTensorOutput : DoubleTensor();
}

std::vector<std::shared_ptr<const DoubleTensor>>
AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  if (!usingEncryptedData)
    throw std::runtime_error(
        withPythonName("AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - protocol was "
                       "not initialized with EncryptedData",
                       "DecryptProtocol::getOutputVectorDoubleTensor"));
  return encryptedDataOutput;
}

std::vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!usingCTile)
    throw std::runtime_error(withPythonName("AbstractDecryptProtocol::getOutputVectorDouble - "
                                            "protocol was not initialized with CTile",
                                            "DecryptProtocol::getOutputVectorDouble"));
  return ctileOutput;
}

bool AbstractDecryptProtocol::executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  if (plaintextAggregatorId == -1)
    throw std::runtime_error(withPythonName(
        "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.",
        "Protocol::executeNextRound"));
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  ProtocolMessage message(getHeContext(), PROTOCOL_DECRYPT, MP_KEY_OWNER, getCurrentRound() + 1);
  if (usingEncryptedData) {
    message.getImpl().setEncryptedData(encryptedDataInput);
  } else if (usingCTileTensor) {
    message.getImpl().setCTileTensor(ctileTensorInput);
  } else {
    always_assert(usingCTile);
    message.getImpl().setCTile(ctileInput);
  }
  // The decryption starts here: a fresh run, bound to this very ciphertext.
  const RunBinding::Digest digest = message.getImpl().payloadDigest();
  // The digest is computed first because nothing has changed yet if that throws. The run is
  // remembered at its start, so the holder refuses its own hand-over if it comes back later.
  const uint64_t run = drawRunId();
  rememberRun(run);
  ciphertextDigest = digest;
  setRunId(run);
  // The sent message carries its own copy of the input.
  outputMessages.push_back(ProtocolMessage(message));
  return true;
}

bool AbstractDecryptProtocol::executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                                           const std::vector<ProtocolMessage>& inputMessages)
{
  switch (round) {
  case 1:
    return executeRoundOne(outputMessages, inputMessages);
  case 2:
    return executeRoundTwo(outputMessages, inputMessages);
  case 3:
    return executeRoundThree(outputMessages, inputMessages);
  default:
    throw std::runtime_error(withPythonName(
        decryption->name() + "::executeRound - Invalid round number.",
        "Protocol::executeNextRound"));
  }
}

// A key owner that is also the holder already has the input and expects no message; another key
// owner needs one hand-over and loads its input from it. When validateNumMessages reports false
// for that hand-over, the round ends before a share is made.
bool AbstractDecryptProtocol::executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                                              const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  const bool holder = isRole(MP_CIPHERTEXT_HOLDER);
  if (holder) {
    // The holder decrypts its own input; another holder's input is not its to mix in.
    validateNumMessages(0, inputMessages);
  } else {
    if (!validateNumMessages(1, inputMessages))
      return false;
    loadInputFromMessages(inputMessages);
  }
  std::vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  ProtocolMessage share(getHeContext(), PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR,
                        getCurrentRound() + 1);
  // The tile order fixed by transformInputToCTileVector is what round three relies on to cut the
  // results up again, so the shares have to keep it.
  decryption->makeShare(tiles, isLeadKeyOwner(), share);
  const bool aggregator = isRole(MP_PLAINTEXT_AGGREGATOR);
  // This has to come before the push below, which moves `share` away.
  if (aggregator)
    sendMessageToMyself(share);
  if (!holder) {
    // The hand-over passed its checks: this participant now takes part in its run.
    const RunBinding& bound = inputMessages[0].getImpl().getRunBinding();
    // Recorded only once makeShare has succeeded, so a failure before this point does not use up
    // the run; a holder recorded its run in round one.
    rememberRun(bound.runId);
    ciphertextDigest = bound.ciphertextDigest;
    setRunId(bound.runId);
  }
  if (!aggregator || decryption->sendsOwnShare())
    outputMessages.push_back(std::move(share));
  return true;
}

bool AbstractDecryptProtocol::executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                                                const std::vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  const int n = getMultiPartyConfig().numKeyOwners();
  // With three key owners, an aggregator that is one of them waits for 2 messages, since its own
  // share was kept in round two; otherwise the count is 3.
  if (!validateNumMessages(isRole(MP_KEY_OWNER) ? n - 1 : n, inputMessages))
    return false;
  validateMessagesFromAllKeyOwners(inputMessages);
  // The aggregator's own share goes first, then the others in the order received. These are
  // non-owning pointers to the message kept from round two and into the caller's vector, gathered
  // for the one combineShares call below.
  std::vector<const ProtocolMessage*> shares{&receiveMessageFromMyself()};
  for (const ProtocolMessage& m : inputMessages)
    shares.push_back(&m);
  transformPTileVectorToOutput(decryption->combineShares(shares));
  return true;
}

// Key owners decide this separately, from the configuration and the aggregator id, so all of them
// need the same id set. If the aggregator owns a key it leads, and otherwise the initiator does;
// the result is handed to makeShare.
bool AbstractDecryptProtocol::isLeadKeyOwner() const
{
  return isPlaintextAggregatorAKeyOwner() ? isRole(MP_PLAINTEXT_AGGREGATOR) : isRole(MP_INITIATOR);
}

void AbstractDecryptProtocol::rememberRun(uint64_t id) const
{
  servedRuns().add({getHeContext().getContextId(), getMultiPartyConfig().participantId}, id);
}

RunBinding AbstractDecryptProtocol::runBindingFor(int round) const
{
  RunBinding binding = AbstractProtocol::runBindingFor(round);
  binding.ciphertextDigest = ciphertextDigest;
  return binding;
}

// The base checks run first. After them the destination role separates two kinds of message: a
// hand-over to a key owner is checked against its own payload and the register, since it is what
// brings the digest to that participant, while a share must carry the digest this participant took
// up in round one or two.
void AbstractDecryptProtocol::validateRunBinding(const ProtocolMessage& message) const
{
  AbstractProtocol::validateRunBinding(message);
  const AbstractProtocolMessage& impl = message.getImpl();
  const RunBinding& bound = impl.getRunBinding();
  const std::string where = "AbstractDecryptProtocol::validateRunBinding - ";
  if (message.getDestinationRole() == MP_KEY_OWNER) {
    // The hand-over: its ciphertext is the one its run was started for, and the run
    // is new to this participant.
    if (impl.hasPayload() && impl.payloadDigest() != bound.ciphertextDigest)
      invalidMessage(message, where +
                                  "The ciphertext of the message does not match the digest it "
                                  "carries (" +
                                  digestPrefix(bound.ciphertextDigest) +
                                  "...): the ciphertext was rewritten.");
    // Only a lookup: the run is recorded in executeRoundTwo, so validating the same message twice
    // does not make it look like a replay.
    const ServedRuns::Key me{getHeContext().getContextId(), getMultiPartyConfig().participantId};
    if (servedRuns().contains(me, bound.runId))
      invalidMessage(message, where + "The message replays decryption run " +
                                  std::to_string(bound.runId) +
                                  ", in which this participant took part already.");
    return;
  }
  if (bound.ciphertextDigest != ciphertextDigest)
    invalidMessage(message, where +
                                "The message belongs to the decryption of another ciphertext: its "
                                "ciphertext digest begins " +
                                digestPrefix(bound.ciphertextDigest) +
                                ", and this decryption's begins " +
                                digestPrefix(ciphertextDigest) + ".");
}

// Takes the single hand-over as this participant's input. A message without payload skips the
// digest test in validateRunBinding and is refused here. The checks and the carrying work on local
// pointers, so the members are assigned only when all of it has succeeded.
void AbstractDecryptProtocol::loadInputFromMessages(const std::vector<ProtocolMessage>& messages)
{
  const ProtocolMessage& message = messages.at(0);
  const AbstractProtocolMessage& impl = message.getImpl();
  std::shared_ptr<const EncryptedData> data = impl.getEncryptedData();
  std::shared_ptr<const CTileTensor> tensor = impl.getCTileTensor();
  std::shared_ptr<const CTile> tile = impl.getCTile();
  if (!data && !tensor && !tile)
    invalidMessage(message, "The message does not contain encrypted input.");
  // An unpacked tensor has no tiles to decrypt; refused before any tile is read.
  if (tensor && !tensor->isPackedTensor())
    invalidMessage(message, "The message carries a tile tensor that is not packed.");
  if (data)
    for (uint64_t b = 0; b < data->getNumBatches(); ++b) {
      const EncryptedBatch batch = data->getBatch(b);
      for (uint64_t i = 0; i < batch.getNumItems(); ++i)
        if (!batch.getItem(i)->isPackedTensor())
          invalidMessage(message, "The message carries a tile tensor that is not packed.");
    }
  // A message handed over in memory may belong to another participant's context,
  // which this protocol does not keep alive although the input and the shares made
  // from it outlive this round. Take the input into this context as a transport
  // would carry it (the context ids must agree).
  if (data && &data->getHeContext() != &getHeContext())
    data = carryInto(*data, getHeContext());
  else if (data) {
    // A data set can share this context while one of its items or tiles does not, so they are
    // checked until the first foreign one; then the whole set is carried over.
    bool own = true;
    for (uint64_t b = 0; own && b < data->getNumBatches(); ++b) {
      const EncryptedBatch batch = data->getBatch(b);
      for (uint64_t i = 0; own && i < batch.getNumItems(); ++i)
        own = tensorInContext(*batch.getItem(i), getHeContext());
    }
    if (!own)
      data = carryInto(*data, getHeContext());
  }
  if (tensor && !tensorInContext(*tensor, getHeContext()))
    tensor = carryInto(*tensor, getHeContext());
  if (tile && &tile->getHeContext() != &getHeContext())
    tile = carryInto(*tile, getHeContext());
  encryptedDataInput = std::move(data);
  ctileTensorInput = std::move(tensor);
  ctileInput = std::move(tile);
  if (encryptedDataInput)
    usingEncryptedData = true;
  else if (ctileTensorInput)
    usingCTileTensor = true;
  else
    usingCTile = true;
}

// Flattens the input into one list: batch by batch, item by item, tile by flat index.
// transformPTileVectorToOutput walks the same input in the same order, so a change to one loop
// needs the same change in the other. Tiles are appended, so the caller starts with an empty
// vector.
void AbstractDecryptProtocol::transformInputToCTileVector(std::vector<CTile>& tiles) const
{
  validateInit();
  if (usingEncryptedData) {
    for (uint64_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (uint64_t i = 0; i < batch.getNumItems(); ++i) {
        const CTileTensor& item = *batch.getItem(i);
        for (int k = 0; k < item.getNumUsedTiles(); ++k)
          tiles.push_back(item.getTileByFlatIndex(k));
      }
    }
    return;
  }
  if (usingCTileTensor) {
    for (int k = 0; k < ctileTensorInput->getNumUsedTiles(); ++k)
      tiles.push_back(ctileTensorInput->getTileByFlatIndex(k));
    return;
  }
  always_assert(usingCTile);
  tiles.push_back(*ctileInput);
}

// Rebuilds the output from one flat list of decrypted tiles, using the shapes of the stored input.
// For a data set each item takes the next stretch: with items of 4 and 6 tiles, the first takes
// positions 0 to 3 and moves `offset` to 4, the second takes 4 to 9 and leaves it at 10.
void AbstractDecryptProtocol::transformPTileVectorToOutput(const std::vector<PTile>& plaintexts)
{
  validateInit();
  if (usingEncryptedData) {
    const TTEncoder enc(getHeContext(), NONE);
    size_t offset = 0;
    for (uint64_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      const EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (uint64_t i = 0; i < batch.getNumItems(); ++i) {
        const CTileTensor& item = *batch.getItem(i);
        const size_t n = static_cast<size_t>(item.getNumUsedTiles());
        // `offset` never exceeds the size, because this assertion held for each earlier step, so
        // the unsigned subtraction cannot wrap.
        always_assert(plaintexts.size() - offset >= n);
        const std::vector<PTile> part(plaintexts.begin() + offset, plaintexts.begin() + offset + n);
        const PTileTensor p =
            PTileTensor::internalCreateFromPTileVector(getHeContext(), item.getShape(), part);
        // Appended without clearing first; resetProtocol is what empties the list before another
        // run.
        encryptedDataOutput.push_back(std::make_shared<const DoubleTensor>(enc.decodeDouble(p)));
        offset += n;
      }
    }
    return;
  }
  if (usingCTileTensor) {
    const TTEncoder enc(getHeContext(), NONE);
    const PTileTensor p = PTileTensor::internalCreateFromPTileVector(
        getHeContext(), ctileTensorInput->getShape(), plaintexts);
    ctileTensorOutput = std::make_shared<DoubleTensor>(enc.decodeDouble(p));
    return;
  }
  always_assert(usingCTile);
  always_assert(plaintexts.size() == 1);
  ctileOutput = Encoder(getHeContext()).decodeDouble(plaintexts[0]);
}

// The aggregator is chosen at run time through setPlaintextAggregatorId, so the answer comes from
// that id; other roles are left to the base class.
bool AbstractDecryptProtocol::isParticipantInRole(int id, MultiPartyRole role) const
{
  if (role == MP_PLAINTEXT_AGGREGATOR)
    return id == plaintextAggregatorId;
  return AbstractProtocol::isParticipantInRole(id, role);
}

} // namespace norvanta
