/*
 * Places a client's UIDs in a hash table and encrypts that table under a one-time pad, as one
 * party's part in a set intersection. The constructor checks its arguments and settles which slot
 * a UID gets; insertToHash later writes the UID bits into those slots, masks them and encrypts.
 * Permutations and pads are derived from the clients' secret and short labels, so holders of the
 * same secret can recompute them without exchanging them. The xorWithOtp methods apply such a pad
 * to a tensor that is already encrypted.
 */
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"

#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/base/PseudoRandomGenerator.h"
#include "norvanta/math/evaluator/BitwiseEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/PTileTensor.h"

#include <climits>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Pads are printed by shape only: their bits would unmask the tables and vectors.
void printShapeOnly(const std::string& title, const DoubleTensor& t)
{
  std::cout << title << ": shape " << t.getShapeAsString() << std::endl;
}

} // namespace

RtsPsiManager::RtsPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t rtsId,
                             const std::vector<uint64_t>& uids, const DoubleTensor& data,
                             const std::vector<uint64_t>& clientsSecret, uint8_t uidBits)
    : psiHe(psiHe), flHe(flHe), rtsId(rtsId), encoder(psiHe, NONE), uids(uids), data(data),
      clientsSecret(clientsSecret), uidBits(uidBits)
{
  NorvantaTimer::ScopedPush timer("RtsPsiManager::RtsPsiManager");
  if (data.order() < 1 || static_cast<size_t>(data.getDimSize(0)) != uids.size())
    throw std::runtime_error("Number of UIDs doesn't match number of samples.");
  // A zero-width UID can hold no UID but 0, which is refused below.
  if (uidBits > 64 || uidBits == 0)
    throw std::invalid_argument("Invalid uidBits");
  // Must pass before the permutation below is generated, since that reads both words of the secret
  // by index.
  if (clientsSecret.size() != clientsSecretSize)
    throw std::invalid_argument("clientsSecret should be comprised of two 64 bit integers");
  if (uids.empty())
    throw std::invalid_argument("RtsPsiManager: the list of UIDs is empty");
  for (size_t i = 0; i < uids.size(); ++i)
    if (uids[i] == 0)
      throw std::invalid_argument("RtsPsiManager: UID 0 (sample " + std::to_string(i) +
                                  ") cannot be told from an empty slot");
  if (data.order() != 2 || data.getDimSize(1) < 1)
    throw std::invalid_argument("RtsPsiManager: data must be a [samples, features] matrix, got " +
                                data.getShapeAsString());
  // Slot numbers are ints in the tile layouts.
  if (uids.size() > static_cast<size_t>(INT_MAX / 2))
    throw std::invalid_argument("RtsPsiManager: too many UIDs: " + std::to_string(uids.size()));

  // A null evaluator is the sign by which xorWithPad chooses its arithmetic path.
  if (psiHe.getTraits().supportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);

  const uint64_t n = uids.size();
  // Twice as many slots as UIDs, so 3 UIDs share 6 slots. insertToHash computes the same size
  // again, and the two must agree for the stored slots to fit its table.
  const uint64_t m = 2 * n;
  uidsMapping.assign(n, 0);
  inserted.assign(n, false);
  std::vector<bool> occupied(m, false);
  std::vector<uint64_t> perm;
  generateRandomPerm(perm, m, rtsId);
  // First come, first served: a placed UID is never moved. With candidates 4 and 1, a UID takes 4
  // if it is free, otherwise 1, otherwise it joins uninsertedUids. Its mapping entry then stays 0,
  // which is also a real slot number, so inserted has to be consulted before the mapping is used.
  for (uint64_t i = 0; i < n; ++i) {
    // The array's length limits numHashFunctions to two.
    uint64_t slots[2];
    candidateSlots(uids[i], perm, slots);
    for (int j = 0; j < numHashFunctions && !inserted[i]; ++j)
      if (!occupied[slots[j]]) {
        occupied[slots[j]] = true;
        uidsMapping[i] = slots[j];
        inserted[i] = true;
      }
    if (!inserted[i])
      uninsertedUids.push_back(uids[i]);
  }
}

RtsPsiManager::~RtsPsiManager() = default;

// Maps a UID to a number from 0 to tableSize - 1 without using the secret; j selects the hash
// function. The seed words overlap by a bit: for uid 2^31 they are 2^31, 1 and 0, as bit 31 lands
// in both the first and the second.
uint64_t RtsPsiManager::hash(uint64_t uid, uint64_t j, uint64_t tableSize)
{
  if (tableSize == 0 || tableSize - 1 > static_cast<uint64_t>(INT_MAX))
    throw std::invalid_argument("RtsPsiManager::hash - table size " + std::to_string(tableSize) +
                                " is outside [1, 2^31]");
  // The shifts by 31 and 62 (not 32 and 64) are part of what every client computes.
  std::seed_seq seq{static_cast<uint32_t>(uid), static_cast<uint32_t>(uid >> 31),
                    static_cast<uint32_t>(uid >> 62), static_cast<uint32_t>(j)};
  // A fresh generator for each call keeps the result independent of earlier calls and of the order
  // in which UIDs are hashed.
  std::mt19937 gen(seq);
  return static_cast<uint64_t>(MathUtils::randInt(0, static_cast<int>(tableSize - 1), gen));
}

// Looking the hash up in the permutation is what makes a slot depend on the secret and on the id
// used to generate it. The permutation's length serves as the table size.
void RtsPsiManager::candidateSlots(uint64_t uid, const std::vector<uint64_t>& perm,
                                   uint64_t out[2]) const
{
  for (int j = 0; j < numHashFunctions; ++j)
    out[j] = perm[hash(uid, static_cast<uint64_t>(j), perm.size())];
}

void RtsPsiManager::generateRandomPerm(std::vector<uint64_t>& perm, uint64_t size,
                                       uint8_t id) const
{
  PseudoRandomGenerator prg(
      {clientsSecret[0], clientsSecret[1], clientsSecret[0], clientsSecret[1], id, id});
  std::vector<uint64_t> res(size);
  for (uint64_t k = 0; k < size; ++k)
    res[k] = k;
  // Size 0 starts at 0 and ends the loop at once; size - 1 would wrap around to a huge index.
  for (uint64_t k = size == 0 ? 0 : size - 1; k >= 1; --k) {
    int bits = 0;
    // Finds the smallest number of bits with 2^bits >= k. For k = 5 that is 3, so one byte is
    // drawn and masked with 7.
    while (bits < 64 && (uint64_t{1} << bits) < k)
      ++bits;
    const size_t numBytes = static_cast<size_t>((bits + 7) / 8);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const uint64_t bound = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    uint64_t r;
    // Draws that are too large are thrown away rather than reduced modulo k, which would favour
    // small values: for k = 5, the values 5, 6 and 7 are drawn again. For k = 1 no bytes are
    // needed and r is 0.
    do {
      uint8_t bytes[8] = {0};
      prg.generate(bytes, numBytes);
      uint64_t word = 0;
      // Bytes are assembled lowest first by explicit shifts, so the permutation does not depend on
      // the machine's byte order.
      for (size_t b = 0; b < numBytes; ++b)
        word |= static_cast<uint64_t>(bytes[b]) << (8 * b);
      r = word & bound;
    } while (r >= k);
    std::swap(res[k], res[r]);
  }
  perm = std::move(res);
}

// Seeds are the two secret words followed by the label, so a two-part label gives four words and
// one with a source gives five.
std::vector<uint64_t> RtsPsiManager::padSeed(const std::vector<uint64_t>& label) const
{
  std::vector<uint64_t> seed = {clientsSecret[0], clientsSecret[1]};
  seed.insert(seed.end(), label.begin(), label.end());
  return seed;
}

// Entries take one bit each, lowest bit first: entry 10 is bit 2 of byte 1. Two parties get the
// same pad only with the same secret, label and entry order.
void RtsPsiManager::fillPad(DoubleTensor& pad, const std::vector<uint64_t>& label) const
{
  PseudoRandomGenerator prg(padSeed(label));
  const int count = pad.size();
  // One byte more than count / 8 covers a partial last byte; for 16 entries the third byte is
  // drawn but not used.
  std::vector<uint8_t> bytes(static_cast<size_t>(count / 8 + 1));
  prg.generate(bytes.data(), bytes.size());
  double* out = pad.data();
  for (int i = 0; i < count; ++i)
    out[i] = (bytes[static_cast<size_t>(i / 8)] >> (i % 8)) & 1 ? 1.0 : 0.0;
}

void RtsPsiManager::generateOtp(DoubleTensor& pad, uint8_t a, uint8_t b) const
{
  fillPad(pad, {a, b});
}

void RtsPsiManager::generateOtp(DoubleTensor& pad, uint8_t a, uint8_t b, uint8_t source) const
{
  fillPad(pad, {a, b, source});
}

// Writes the UID's bits into row idx, lowest bit in column 0: with 4 bits, UID 6 becomes 0, 1, 1,
// 0.
void RtsPsiManager::uidToBin(DoubleTensor& dest, uint64_t idx, uint64_t uid) const
{
  always_assert(dest.getDimSize(1) == uidBits);
  if (!(idx < static_cast<uint64_t>(dest.getDimSize(0))))
    always_assert_fail("idx < dest.getDimSize(0)", __FILE__, __LINE__, __func__);
  // A UID that does not fit would lose its high bits and could pass for another one. Width 64 is
  // tested first because a shift by 64 is undefined.
  always_assert(uidBits == 64 || uid < (1ULL << uidBits));
  const int row = static_cast<int>(idx);
  for (int k = 0; k < uidBits; ++k)
    dest.at(row, k) = (uid >> k) & 1 ? 1.0 : 0.0;
}

void RtsPsiManager::checkContext(const CTileTensor& t, const HeContext& he, const char* operation,
                                 const char* what) const
{
  if (&t.getHeContext() != &he)
    throw std::invalid_argument(std::string("RtsPsiManager::") + operation + " - the " + what +
                                " belongs to another context");
}

// XORs the pad for label into an encrypted tensor of bits. Applying the same label twice at the
// same shape restores the original bits, which is how a mask is removed under encryption.
void RtsPsiManager::xorWithPad(CTileTensor& ctt, const std::vector<uint64_t>& label) const
{
  checkContext(ctt, psiHe, "xorWithOtp", "tile tensor");
  ctt.validatePacked();
  if (verbosity >= VERBOSITY_DETAILED)
    ctt.debugPrint(": xorWithOtp - source CTileTensor", VERBOSITY_REGULAR);
  DoubleTensor pad(ctt.getShape().getOriginalSizes());
  fillPad(pad, label);
  if (verbosity >= VERBOSITY_DETAILED)
    printShapeOnly("xorWithOtp - Generated OTP", pad);
  // Bitwise operands meet at one chain index; the arithmetic path aligns by itself.
  PTileTensor encoded(psiHe);
  encoder.encode(encoded, ctt.getShape(), pad, bitwiseEvaluator ? ctt.getChainIndex() : -1);
  // Work goes on in a copy that replaces ctt at the end, so an error on the way leaves the
  // caller's tensor unchanged.
  CTileTensor res = ctt;
  if (bitwiseEvaluator) {
    // This path applies XOR to two encrypted operands, so the encoded pad is encrypted first.
    CTileTensor encrypted(psiHe);
    encoder.encrypt(encrypted, encoded);
    res.applyBitwiseMethod(encrypted, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXor,
                           OTHER_ACTION_TYPE);
  } else {
    // (x - y)^2 is x XOR y for bits.
    res.subPlain(encoded);
    // Squaring removes the sign: with a pad bit of 1, x = 0 gives -1 and then 1, while x = 1 gives
    // 0.
    res.square();
  }
  ctt = std::move(res);
}

void RtsPsiManager::xorWithOtp(CTileTensor& ctt, uint8_t a, uint8_t b) const
{
  xorWithPad(ctt, {a, b});
}

void RtsPsiManager::xorWithOtp(CTileTensor& ctt, uint8_t a, uint8_t b, uint8_t source) const
{
  xorWithPad(ctt, {a, b, source});
}

void RtsPsiManager::insertToHash(CTileTensor& out) const
{
  NorvantaTimer::ScopedPush timer("RtsPsiManager::insertToHash");
  checkContext(out, psiHe, "insertToHash", "output tile tensor");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::insertToHash..." << std::endl << std::endl;
  // The cast cannot overflow, as the constructor limits the number of UIDs to INT_MAX / 2.
  const int m = static_cast<int>(2 * uids.size());
  const TTShape shape = PsiLayouts::tableShape(psiHe.slotCount(), m, uidBits);
  DoubleTensor table(shape.getOriginalSizes());
  for (size_t i = 0; i < uids.size(); ++i)
    // A UID without a slot would overwrite the row of the UID in slot 0.
    if (inserted[i])
      uidToBin(table, uidsMapping[i], uids[i]);
  if (verbosity >= VERBOSITY_DETAILED)
    table.debugPrint("UIDs after binning", VERBOSITY_REGULAR);
  DoubleTensor pad(table.getShape());
  // Whoever removes this mask later has to use the same label, this client's id and 1, with the
  // same table shape.
  generateOtp(pad, rtsId, 1);
  if (verbosity >= VERBOSITY_DETAILED)
    printShapeOnly("Generated OTP", pad);
  double* t = table.data();
  const double* p = pad.data();
  // XOR of bits in the clear, done before encryption so that decrypting the table yields masked
  // bits. Rows of empty slots are masked too, which hides which slots are taken.
  for (int k = 0; k < table.size(); ++k)
    t[k] = (t[k] - p[k]) * (t[k] - p[k]);
  if (verbosity >= VERBOSITY_DETAILED)
    printShapeOnly("UIDs after XORing with OTP", table);
  CTileTensor res(psiHe);
  encoder.encodeEncrypt(res, shape, table, -1);
  if (verbosity >= VERBOSITY_REGULAR)
    res.debugPrint("Output CTileTensor", static_cast<Verbosity>(verbosity));
  out = std::move(res);
}

// Accepts a two-dimensional shape with interleaved rows and a single column in tiles of size 1, as
// sampleVectorShape builds it. With checkNumSamples the row count must also equal this client's
// number of UIDs; without it any length passes, as for a vector of another client's samples.
void RtsPsiManager::validateIndicatorVectorShape(const TTShape& shape, bool checkNumSamples) const
{
  const bool valid =
      shape.getNumDims() == 2 && shape.getDim(1).getOriginalSize() == 1 &&
      shape.getDim(1).getTileSize() == 1 && shape.getDim(0).isInterleaved() &&
      (!checkNumSamples || static_cast<size_t>(shape.getDim(0).getOriginalSize()) == uids.size());
  if (!valid)
    throw std::runtime_error("RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
}

} // namespace norvanta
