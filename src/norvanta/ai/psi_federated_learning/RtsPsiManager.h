#pragma once

#include "norvanta/base/Verbosity.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvanta {

class BitwiseEvaluator;
class CTileTensor;
class HeContext;
class TTShape;

/// One client's side of the private set intersection that aligns the samples of a
/// federated-learning run. Every client bins its UIDs into a table of 2n slots with two
/// candidate slots per UID, both chosen through a permutation that all clients derive
/// from their shared two-word secret. For a source client S:
///
///  1. S encrypts its table, masked with the pad (S, 1), under the PSI context
///     (insertToHash);
///  2. every other client K removes that pad under encryption, compares the table with
///     its own UIDs and masks the resulting per-slot bits with the pad (K, 2, S)
///     (generateIndicatorVector);
///  3. the aggregator, which holds the secret keys but not the clients' secret, reorders
///     each masked vector into S's sample order under the federated-learning context
///     (AggregatorPsiManager);
///  4. S removes the pads and multiplies the vectors into its final indicator
///     (multiplyIndicatorVectors), then moves its shared samples to the front of its
///     encrypted data (compaction).
///
/// The pad of an indicator vector is bound to both its maker and its source, so no two
/// vectors that the aggregator decrypts share a pad. Carrying tables and vectors between
/// the parties, and authenticating who sent them, is the application's job.
///
/// The secret is held in memory only: it is neither saved nor printed, and neither are
/// the pads. The contexts must outlive the manager; one manager serves one caller at a
/// time. Every operation that can refuse its input checks it first and writes its
/// output only on success.
class RtsPsiManager
{
public:
  /// Copies the UIDs, data and secret and places every UID into the table: in sample
  /// order, into the first free one of its two candidate slots; a UID whose slots are
  /// both taken is listed by getUninsertedUids(). `data` holds one row per UID (in UID
  /// order) and one column per feature.
  /// @throws std::runtime_error "Number of UIDs doesn't match number of samples."
  /// @throws std::invalid_argument "Invalid uidBits" for a width of 0 or above 64;
  ///         "clientsSecret should be comprised of two 64 bit integers"; then for an
  ///         empty UID list, a UID of value 0 (whose bit row is that of an empty slot) and
  ///         data that is not a [samples, features] matrix; these checks run in this order.
  /// @throws the JSON type error of the traits when "supportsBitwiseOperations" is not a
  ///         boolean.
  RtsPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t rtsId,
                const std::vector<uint64_t>& uids, const DoubleTensor& data,
                const std::vector<uint64_t>& clientsSecret, uint8_t uidBits);
  ~RtsPsiManager();

  RtsPsiManager(const RtsPsiManager&) = delete;
  RtsPsiManager& operator=(const RtsPsiManager&) = delete;

  /// Writes this client's table of UID bits, XORed in plain with the pad (rtsId, 1),
  /// encrypted under the PSI context with the table shape [2n, uidBits]; each call gives
  /// a fresh encryption. UIDs without a slot are left out of the table.
  /// @throws std::invalid_argument when out belongs to another context.
  /// @throws assert_error "uidBits == 64 || uid < (1ULL << uidBits)" for a UID wider
  ///         than uidBits bits.
  void insertToHash(CTileTensor& out) const;

  /// Run by client K on the masked table of source client sourceRtsId: removes the
  /// source's pad, compares the table slot by slot with K's own UIDs laid out by the
  /// source's permutation (in sub-tables of UIDs whose candidate slots do not overlap,
  /// one encryption and comparison each), and writes the per-slot membership bits,
  /// masked with the pad (rtsId, 2, sourceRtsId), into res (PSI context, shape
  /// [2n_S, 1]). A table made by another id than sourceRtsId gives unusable bits, not an
  /// error. Bits of slots that are empty in the source's table carry no meaning.
  /// @throws std::invalid_argument when the table or res belongs to another context,
  ///         "RtsPsiManager::generateIndicatorVector - the hash table must have two
  ///         dimensions" otherwise.
  /// @throws assert_error "dest.getDimSize(1) == uidBits" for a table of another UID
  ///         width; the tile-tensor errors of the comparison.
  void generateIndicatorVector(uint8_t sourceRtsId, CTileTensor& res,
                               const CTileTensor& maskedHashTable) const;

  /// Run by the source client on the vectors that the aggregator rearranged into its
  /// sample order: vector i came from client rtssIds[i]. Removes each client's pad,
  /// multiplies the vectors in a balanced tree (depth ceil(log2 N), one more level when
  /// some UID found no slot, whose samples are then set to 0) and writes the final
  /// indicator into res (federated-learning context): 1 for samples that every other
  /// client holds.
  /// @throws std::invalid_argument for an empty list, unequal numbers of ids and
  ///         vectors, an id given twice or this client's own id, a vector or res of
  ///         another context; the encoder's errors for a vector of another length.
  void multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& rtssIds,
                                const std::vector<CTileTensor>& maskedIndicatorVectors) const;

  /// Writes into res (federated-learning context, shape [n, features], dim 0 of tile
  /// size 1) this client's data with the samples selected by the final indicator moved
  /// to the first rows in their original order, and zeros below them. Entry i of the
  /// indicator is sample i's. Layer i of the partial-sum indicators is i products deep
  /// and the work grows with n^2 (n layers of up to n tiles each), so beyond a few dozen
  /// samples the federated-learning context needs automatic bootstrapping.
  /// @throws std::invalid_argument when the indicator or res belongs to another context,
  ///         or when the indicator's length is not the number of samples.
  /// @throws std::runtime_error "partialSumsIndicators: src must be of 2 dimension",
  ///         "partialSumsIndicators: src must be interleaved.", "partialSumsIndicators:
  ///         src must contain at least 2 entries".
  void compaction(CTileTensor& res, const CTileTensor& finalIndicatorVector) const;

  /// Returns when shape is that of a rearranged or final indicator vector of this
  /// client: two dimensions, dim 1 of original size 1 and tile size 1, dim 0
  /// interleaved and, with checkNumSamples, of original size the number of UIDs.
  /// @throws std::runtime_error "RtsPsiManager::validateIndicatorVectorShape - shape is
  ///         not valid" otherwise.
  void validateIndicatorVectorShape(const TTShape& shape, bool checkNumSamples) const;

  /// For each UID in sample order, the slot of this client's table that holds it; 0 for
  /// a UID without a slot.
  const std::vector<uint64_t>& getUidsMapping() const { return uidsMapping; }
  /// The UIDs that found both candidate slots taken, in sample order.
  const std::vector<uint64_t>& getUninsertedUids() const { return uninsertedUids; }
  /// The set-intersection context, of the tables and of the vectors this client makes.
  const HeContext& getPsiHe() const { return psiHe; }
  /// The federated-learning context, of the product and of the compacted data.
  const HeContext& getFlHe() const { return flHe; }
  uint8_t getRtsId() const { return rtsId; }
  uint8_t getUidBits() const { return uidBits; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }

  // The building blocks that every client computes alike.

  /// The slot in [0, tableSize - 1], before permutation, of candidate j of uid: a
  /// Mersenne Twister seeded through std::seed_seq by the words (uid mod 2^32,
  /// (uid >> 31) mod 2^32, uid >> 62, j mod 2^32), drawn by the division method.
  /// @throws std::invalid_argument for a table size of 0 or above 2^31.
  static uint64_t hash(uint64_t uid, uint64_t j, uint64_t tableSize);

  /// perm = a permutation of 0 .. size - 1 drawn from the clients' secret and id: equal
  /// at every client that holds the secret.
  void generateRandomPerm(std::vector<uint64_t>& perm, uint64_t size, uint8_t id) const;

  /// Fills pad, whose shape is already set, with the bits of the pad (a, b): element i in
  /// storage order is bit i mod 8 of byte i / 8 of the stream that the secret and (a, b)
  /// seed. Tables use (id, 1).
  void generateOtp(DoubleTensor& pad, uint8_t a, uint8_t b) const;
  /// As above for the pad (a, b, source): an indicator vector that client a makes over
  /// the table of client source uses (a, 2, source).
  void generateOtp(DoubleTensor& pad, uint8_t a, uint8_t b, uint8_t source) const;

  /// Row idx of dest becomes the bits of uid, least significant in column 0.
  /// @throws assert_error "dest.getDimSize(1) == uidBits", "idx < dest.getDimSize(0)",
  ///         "uidBits == 64 || uid < (1ULL << uidBits)".
  void uidToBin(DoubleTensor& dest, uint64_t idx, uint64_t uid) const;

  /// ctt becomes ctt XOR the pad (a, b) (respectively (a, b, source)), bit by bit:
  /// through the bitwise evaluator when the PSI context has one, else as (ctt - pad)^2.
  /// @throws std::invalid_argument when ctt belongs to another context; the tile-tensor
  ///         errors otherwise (ctt is then unchanged).
  void xorWithOtp(CTileTensor& ctt, uint8_t a, uint8_t b) const;
  void xorWithOtp(CTileTensor& ctt, uint8_t a, uint8_t b, uint8_t source) const;

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  uint8_t rtsId;
  TTEncoder encoder;
  std::shared_ptr<BitwiseEvaluator> bitwiseEvaluator;
  std::vector<uint64_t> uids;
  DoubleTensor data;
  uint64_t clientsSecretSize = 2;
  std::vector<uint64_t> clientsSecret;
  uint8_t uidBits;
  int32_t numHashFunctions = 2;
  int32_t verbosity = VERBOSITY_NONE;
  std::vector<uint64_t> uidsMapping;
  std::vector<uint64_t> uninsertedUids;
  /// Per sample, whether its UID found a slot (a slot number of 0 cannot tell).
  std::vector<bool> inserted;

  /// The words that seed the pad with the given label, after the secret.
  std::vector<uint64_t> padSeed(const std::vector<uint64_t>& label) const;
  void fillPad(DoubleTensor& pad, const std::vector<uint64_t>& label) const;
  void xorWithPad(CTileTensor& ctt, const std::vector<uint64_t>& label) const;
  /// The two candidate slots of uid in a table of size m permuted by perm.
  void candidateSlots(uint64_t uid, const std::vector<uint64_t>& perm, uint64_t out[2]) const;
  void checkContext(const CTileTensor& t, const HeContext& he, const char* operation,
                    const char* what) const;
  /// This client's own pads of its samples for the vector of client id: the pad
  /// (id, 2, rtsId) reordered through uidsMapping, as a [n, 1] tensor.
  DoubleTensor reorderedIndicatorPad(uint8_t id) const;
};

} // namespace norvanta
