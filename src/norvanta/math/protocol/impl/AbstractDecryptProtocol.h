#pragma once

#include "norvanta/hebase/MultiPartyBackend.h"
#include "norvanta/math/protocol/impl/AbstractProtocol.h"

#include <memory>
#include <vector>

namespace norvanta {

class CTile;
class CTileTensor;
class DoubleTensor;
class EncryptedData;
class PTile;

/// The multi-party decryption protocol (PROTOCOL_DECRYPT) of every backend. One
/// participant, the ciphertext holder, sets the encrypted input; in round 1 it sends
/// the input to the key owners; each key owner contributes a partial decryption, and
/// one key owner, the plaintext aggregator, combines them into the output. The shares
/// and their combination are the backend's (MultiPartyDecryption, from the context's
/// MultiPartyBackend); this protocol holds the input and output, the temporary roles,
/// the rounds, and the conversions between the input and the list of ciphertext
/// tiles the backend decrypts.
///
/// The input is one ciphertext tile (output: its decoded slot values), one ciphertext
/// tile tensor (output: one DoubleTensor) or one encrypted data set (output: one
/// DoubleTensor per tile tensor, batch by batch and item by item).
///
/// The one key owner whose share the combination starts from (the lead share) is the
/// plaintext aggregator, or the initiator when the plaintext aggregator owns no key.
///
/// Each decryption is bound to its own run: the ciphertext holder draws a fresh
/// run id in round 1 and, with a digest of its input, stamps it on the hand-over;
/// every share carries the run id and the digest. A key owner refuses a hand-over
/// whose ciphertext does not match its digest, or whose run it has served already
/// (a replayed decryption); the plaintext aggregator refuses shares of another run
/// or another ciphertext. The record of served runs is kept per participant and
/// group in the process, for the latest MAX_REMEMBERED_RUNS runs of each.
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  /// The backend's decryption over `he`, then the base construction and three rounds;
  /// no input, empty output, plaintext aggregator not set.
  /// @throws std::runtime_error as HeContext::getMultiParty if the backend has no
  ///         multi-party protocols, then "This HE context is not multi-party".
  explicit AbstractDecryptProtocol(const HeContext& he);

  ~AbstractDecryptProtocol() override;

  /// How many served decryption runs a participant remembers to refuse their replay.
  static constexpr size_t MAX_REMEMBERED_RUNS = 1 << 16;

  /// The decryption rounds of every backend follow one table: round 2 comes from
  /// the ciphertext holder, round 3 from the key owners.
  std::optional<MultiPartyRole> expectedSourceRole(int round,
                                                   MultiPartyRole destinationRole) const override;

  /// Returns to round 1, releases the input and output, forgets the run and takes
  /// away the temporary roles; the plaintext aggregator id stays.
  void resetProtocol() override;

  /// Sets the participant id of the plaintext aggregator of the next run (the same
  /// on every participant); when it is this participant's id, this participant
  /// takes the role MP_PLAINTEXT_AGGREGATOR. A refused id is not stored.
  /// @throws std::invalid_argument "AbstractProtocol::addRole - plaintext-aggregator
  ///         which is a non-key-owner is not supported." if `id` is this
  ///         participant's and it is not a key owner.
  void setPlaintextAggregatorId(int id);

  /// The plaintext aggregator id, -1 when not set.
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }

  /// Whether the plaintext aggregator id is one of the configured key owners.
  bool isPlaintextAggregatorAKeyOwner() const;

  /// Makes this participant the ciphertext holder of `input` (stores a copy).
  /// @throws std::runtime_error "AbstractDecryptProtocol::validateNotInit - input is
  ///         already set." if an input was set in this run.
  /// @throws std::invalid_argument "AbstractDecryptProtocol::setInput - input is
  ///         empty" if nothing is encrypted in `input`, or if `input` belongs to
  ///         another context than the protocol; the participant then does not
  ///         become the ciphertext holder.
  void setInput(const CTile& input);
  /// As setInput(CTile); an unpacked tensor is empty. Every tile must belong to the
  /// protocol's context.
  void setInput(const CTileTensor& input);
  /// As setInput(CTile); a data set without batches is empty, and an unpacked item is
  /// refused. Every tile of every item must belong to the protocol's context.
  void setInput(const EncryptedData& input);

  /// @throws std::runtime_error "AbstractDecryptProtocol::validateNotInit - input is
  ///         already set." if an input is set.
  void validateNotInit() const;

  /// @throws std::runtime_error "AbstractDecryptProtocol::validateInit - input is
  ///         not set." unless an input is set.
  void validateInit() const;

  /// The decoded values of a tile input: empty until the plaintext aggregator's
  /// last round, and on every other participant.
  /// @throws std::runtime_error "AbstractDecryptProtocol::getOutputVectorDouble -
  ///         protocol was not initialized with CTile" unless the input is a tile.
  std::vector<double> getOutputVectorDouble() const;
  /// @throws std::runtime_error "AbstractDecryptProtocol::getOutputDoubleTensor -
  ///         protocol was not initialized with CTileTensor" unless the input is one.
  DoubleTensor getOutputDoubleTensor() const;
  /// @throws std::runtime_error "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr
  ///         - protocol was not initialized with EncryptedData" unless the input is one.
  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;

protected:
  /// Runs round 1, 2 or 3 (below), with the backend's shares and combination.
  /// @throws std::runtime_error "<backend's name>::executeRound - Invalid round
  ///         number." for any other round.
  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

  /// Round 1, which executeRound runs for round 1: clears the output messages; the
  /// ciphertext holder draws the run id and outputs one message to the key owners
  /// for round 2 carrying a copy of its input. Returns true.
  /// @throws assert_error if an input message was given.
  /// @throws std::runtime_error "AbstractDecryptProtocol::executeRoundOne -
  ///         Plaintext aggregator ID is not set." if it is not, on any participant.
  /// @throws std::runtime_error as validateInit on the ciphertext holder.
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);

  /// Takes the input from the first message (shared with it; an input of another
  /// context, from a message handed over in memory, is copied into this one).
  /// @throws std::out_of_range if `messages` is empty.
  /// @throws std::invalid_argument if the message carries no encrypted input.
  /// @throws std::runtime_error if an input of another context has another context
  ///         id.
  void loadInputFromMessages(const std::vector<ProtocolMessage>& messages);

  /// Appends copies of the input's ciphertext tiles to `tiles`, in the order the
  /// backend decrypts them.
  /// @throws std::runtime_error as validateInit.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;

  /// Turns the decrypted plaintexts (plaintext i of tile i) into the output.
  /// @throws std::runtime_error as validateInit.
  /// @throws assert_error if the number of plaintexts does not fit the input.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

  /// The plaintext aggregator's id is known only to the decryption protocol.
  bool isParticipantInRole(int id, MultiPartyRole role) const override;

  /// The base checks, then: a hand-over (round 2) must carry a ciphertext that
  /// matches its digest, of a run this participant has not served; a share
  /// (round 3) must be of this decryption's ciphertext.
  void validateRunBinding(const ProtocolMessage& message) const override;

  /// The base binding with this decryption's ciphertext digest.
  RunBinding runBindingFor(int round) const override;

private:
  AbstractDecryptProtocol(std::unique_ptr<MultiPartyDecryption> decryption, const HeContext& he);

  // Whether this key owner makes the lead share.
  bool isLeadKeyOwner() const;

  /// Round 2: every key owner sends its share of the input's decryption.
  bool executeRoundTwo(std::vector<ProtocolMessage>& outputMessages,
                       const std::vector<ProtocolMessage>& inputMessages);
  /// Round 3: the plaintext aggregator combines the shares into the output.
  bool executeRoundThree(std::vector<ProtocolMessage>& outputMessages,
                         const std::vector<ProtocolMessage>& inputMessages);
  // Notes that this participant took part in run `id`.
  void rememberRun(uint64_t id) const;

  bool isInit() const { return usingEncryptedData || usingCTileTensor || usingCTile; }

  bool usingEncryptedData = false;
  std::shared_ptr<const EncryptedData> encryptedDataInput;
  std::vector<std::shared_ptr<const DoubleTensor>> encryptedDataOutput;
  bool usingCTileTensor = false;
  std::shared_ptr<const CTileTensor> ctileTensorInput;
  std::shared_ptr<DoubleTensor> ctileTensorOutput;
  bool usingCTile = false;
  std::shared_ptr<const CTile> ctileInput;
  std::vector<double> ctileOutput;
  int plaintextAggregatorId = -1;
  RunBinding::Digest ciphertextDigest{};
  std::unique_ptr<MultiPartyDecryption> decryption;
};

} // namespace norvanta
