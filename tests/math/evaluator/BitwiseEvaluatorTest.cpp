/*
 * Compares encrypted integers bit by bit, and checks that BitwiseEvaluator is a thin layer over a
 * backend supplied by the HE context. The static bit array comparison needs no backend and runs on
 * the plain mockup context. The other operations run on a fake context whose backend records the
 * ciphertexts it receives and gives simple answers, so the tests can follow operands in and
 * results out. The last test applies one such operation to whole tile tensors, where it has to
 * reach the backend once per tile.
 */
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/RunStats.h"
#include "norvanta/math/evaluator/BitwiseEvaluator.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include "base/TestHelpers.h"
#include "math/tiletensor/TileTensorTestUtils.h"
#include "math/evaluator/FakeBitwiseContext.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using testutil::errorOf;

namespace {

using BitArray = std::vector<std::shared_ptr<CTile>>;

// Bit i of slot s is bit i of values[s], least significant first, over numBits tiles.
BitArray bitsOf(const HeContext& he, const std::vector<int>& values, int numBits)
{
  Encoder enc(he);
  BitArray res;
  for (int i = 0; i < numBits; ++i) {
    // Slots past the end of values stay 0 in all the bits, so they hold the number 0.
    std::vector<double> slots(he.slotCount(), 0);
    for (size_t s = 0; s < values.size(); ++s)
      slots[s] = (values[s] >> i) & 1;
    // A new tile for each bit: the array holds pointers, and reusing one tile would make all
    // entries show the last bit.
    auto t = std::make_shared<CTile>(he);
    enc.encodeEncrypt(*t, slots);
    res.push_back(t);
  }
  return res;
}

// Cuts the decrypted slots down to the first n, so that whole vectors can be compared.
std::vector<double> decrypt(const HeContext& he, const CTile& c, size_t n)
{
  std::vector<double> v = Encoder(he).decryptDecodeDouble(c);
  v.resize(n);
  return v;
}

} // namespace

TEST(BitwiseEvaluatorTest, ComparesBitArraysSlotBySlot)
{
  auto he = testutil::mockup(4, 8);
  struct Case
  {
    std::vector<int> a, b;
    int bits;
    std::vector<double> equal, less;
  };
  // Each slot is a separate comparison. In the second case slot 0 compares 5 with 6, giving equal
  // 0 and less 1, and slot 2 compares 5 with 5, giving equal 1 and less 0. Slots where a is
  // greater expect 0 in both results.
  const std::vector<Case> cases = {
      {{0, 0, 1, 1}, {0, 1, 0, 1}, 1, {1, 0, 0, 1}, {0, 1, 0, 0}},
      {{5, 6, 5, 0}, {6, 5, 5, 7}, 3, {0, 0, 1, 0}, {1, 0, 0, 1}},
      {{9, 3, 12, 15}, {9, 4, 11, 15}, 4, {1, 0, 0, 1}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    CTile eq(*he), less(*he);
    he->startOperationCountTrack();
    BitwiseEvaluator::compareBitArrays(bitsOf(*he, c.a, c.bits), bitsOf(*he, c.b, c.bits), eq,
                                       less);
    const int products = he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW);
    he->stopOperationCountTrack();
    // The cost is pinned along with the result: one bit takes 1 product and each further bit 3
    // more, so 3 bits take 7 and 4 bits take 10.
    EXPECT_EQ(products, 3 * c.bits - 2) << c.bits;
    const std::vector<double> gotEq = decrypt(*he, eq, 4), gotLess = decrypt(*he, less, 4);
    for (int s = 0; s < 4; ++s) {
      EXPECT_NEAR(gotEq[s], c.equal[s], 1e-9) << c.bits << " bits, slot " << s;
      EXPECT_NEAR(gotLess[s], c.less[s], 1e-9) << c.bits << " bits, slot " << s;
    }
  }
}

TEST(BitwiseEvaluatorTest, RefusesMismatchedBitArraysBeforeAnyTileOperation)
{
  auto he = testutil::mockup(4, 8);
  auto other = testutil::mockup(4, 8);
  CTile eq(*he), less(*he);
  // A known value in the output tile shows at the end that the refused calls did not write to it.
  Encoder(*he).encodeEncrypt(eq, std::vector<double>{7, 7, 7, 7});
  he->startOperationCountTrack();
  // Different lengths raise runtime_error, while the other two refusals raise invalid_argument.
  // Neither type derives from the other, so a handler for one misses the other.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              BitwiseEvaluator::compareBitArrays(bitsOf(*he, {5}, 3), bitsOf(*he, {5}, 4), eq, less);
            }),
            "Bit arrays need to be of the same size in this comparison");
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { BitwiseEvaluator::compareBitArrays({}, {}, eq, less); }),
            "Bit arrays to compare must not be empty");
  // Both contexts are created with the same parameters, so this refusal rests on which context the
  // tiles belong to, not on its configuration.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              BitwiseEvaluator::compareBitArrays(bitsOf(*he, {5}, 3), bitsOf(*other, {5}, 3), eq,
                                                 less);
            }),
            "Bit arrays to compare belong to different HE contexts");
  // Zero products show that the arguments are checked before the comparison starts multiplying.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  he->stopOperationCountTrack();
  EXPECT_EQ(decrypt(*he, eq, 4), (std::vector<double>{7, 7, 7, 7}));
}

TEST(BitwiseEvaluatorTest, NoContextOfTheLibraryProvidesABackend)
{
  auto he = testutil::mockup(4, 8);
  const std::string message = "This HeContext cannot provide BitwiseEvaluator";
  // The mockup context refuses to hand out a backend, and the constructor passes that error on
  // unchanged. The fake context made with false is turned down with a different message, about
  // missing support for bitwise operations.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { he->getBitwiseEvaluator(); }), message);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { BitwiseEvaluator ev(*he); }), message);
  auto fake = makeFakeBitwiseContext(4, false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { BitwiseEvaluator ev(*fake); }),
            "Can't create BitwiseEvaluator with an HeContext that does not support bitwise "
            "operations. Such a context included in full norvanta version.");
}

TEST(BitwiseEvaluatorTest, ForwardsEveryOperationToTheBackend)
{
  auto he = makeFakeBitwiseContext(4, true);
  // A reference to the backend held by the context, so what ev forwards can be read here. It must
  // not be used after he is gone.
  RecordingBitwiseEvaluator& backend = *he->backend;
  const BitwiseEvaluator ev(*he);
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4});
  enc.encodeEncrypt(b, std::vector<double>{10, 20, 30, 40});

  using Binary = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;
  // Methods are held as member pointers next to the name under which the backend counts them, so
  // one loop covers all the operations that take just two tiles.
  const std::vector<std::pair<std::string, Binary>> binaries = {
      {"isEqual", &BitwiseEvaluator::isEqual},       {"multiplyBit", &BitwiseEvaluator::multiplyBit},
      {"bitwiseXor", &BitwiseEvaluator::bitwiseXor}, {"bitwiseXnor", &BitwiseEvaluator::bitwiseXnor},
      {"bitwiseOr", &BitwiseEvaluator::bitwiseOr},   {"max", &BitwiseEvaluator::max},
      {"min", &BitwiseEvaluator::min},               {"isGreater", &BitwiseEvaluator::isGreater},
      {"isLess", &BitwiseEvaluator::isLess},         {"isGreaterEqual", &BitwiseEvaluator::isGreaterEqual},
      {"isLessEqual", &BitwiseEvaluator::isLessEqual},
  };
  for (const auto& [name, method] : binaries) {
    // Only the operand list is reset, because the call counts are kept per name and each name
    // occurs once.
    backend.received.clear();
    const CTile r = (ev.*method)(a, b);
    EXPECT_EQ(backend.calls[name], 1) << name;
    // Compares addresses, not values: the backend must get the ciphertexts of a and b themselves,
    // in that order. Swapped operands would turn isGreater into isLess.
    EXPECT_EQ(backend.received, (std::vector<const AbstractCiphertext*>{&a.getCiphertext(),
                                                                       &b.getCiphertext()}))
        << name;
    // The fake answers each binary operation with the sum, 1 + 10 = 11 in slot 0. The value
    // therefore shows that the backend's result came back, not that the named operation was
    // computed.
    EXPECT_EQ(decrypt(*he, r, 4), (std::vector<double>{11, 22, 33, 44})) << name;
    EXPECT_EQ(&r.getHeContext(), he.get()) << name;
  }
  // The sum is expected for sub and multiply too, and the operations on one tile below return
  // their input unchanged.
  EXPECT_EQ(decrypt(*he, ev.add(a, b, 3), 4), (std::vector<double>{11, 22, 33, 44}));
  EXPECT_EQ(decrypt(*he, ev.sub(a, b, 3), 4), (std::vector<double>{11, 22, 33, 44}));
  EXPECT_EQ(decrypt(*he, ev.multiply(a, b, 3), 4), (std::vector<double>{11, 22, 33, 44}));
  EXPECT_EQ(decrypt(*he, ev.getMSB(a), 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(decrypt(*he, ev.getFlippedMSB(a), 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(decrypt(*he, ev.hamming(a, 1, 2), 4), (std::vector<double>{1, 2, 3, 4}));

  // Setting the bit count on the copy must leave the original at 0, so a copied tile cannot share
  // this state with its source.
  CTile c = a;
  ev.setNumBits(c, 12);
  EXPECT_EQ(ev.getNumBits(c), 12);
  EXPECT_EQ(ev.getNumBits(a), 0);
  EXPECT_EQ(ev.getDefaultNumBits(), 8);
  EXPECT_EQ(ev.getScale(a), 42.0);
  EXPECT_TRUE(ev.getIsSigned(a));
  ev.setIsSigned(c, true);
  std::ostringstream out;
  ev.debugPrintWithBinary(a, "bits", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "bits");

  const std::vector<CTile> bits = ev.split(a);
  ASSERT_EQ(bits.size(), 3u);
  // The backend must receive the ciphertexts of these very tiles in their order, which the loop
  // checks by address.
  const CTile joined = ev.combine(bits, 1, 2, 3);
  ASSERT_EQ(backend.combined.size(), 3u);
  for (size_t i = 0; i < bits.size(); ++i)
    EXPECT_EQ(backend.combined[i].get(), &bits[i].getCiphertext()) << i;
  EXPECT_EQ(decrypt(*he, joined, 4), (std::vector<double>{1, 2, 3, 4}));
}

TEST(BitwiseEvaluatorTest, TileTensorsApplyABitwiseMethodTileByTile)
{
  auto he = makeFakeBitwiseContext(4, true);
  const BitwiseEvaluator ev(*he);
  TTEncoder enc(*he);
  DoubleTensor va({4, 3}), vb({4, 3});
  // With i and 100 * i the sum is 101 * i, different for each element, so a result in the wrong
  // place would show.
  for (int i = 0; i < va.size(); ++i) {
    va.at(i) = i;
    vb.at(i) = 100 * i;
  }
  CTileTensor a(*he), b(*he), narrow(*he);
  enc.encodeEncrypt(a, TTShape({2, 2}), va);
  enc.encodeEncrypt(b, TTShape({2, 2}), vb);
  enc.encodeEncrypt(narrow, TTShape({2, 2}), DoubleTensor({2, 3}));
  // A 4 by 3 tensor in tiles of 2 by 2 needs 2 * 2 = 4 tiles, the second column of tiles being
  // half used. That makes four backend calls below.
  ASSERT_EQ(a.getNumUsedTiles(), 4);

  // The result replaces the contents of a, and b is only read.
  a.applyBitwiseMethod(b, ev, &BitwiseEvaluator::bitwiseXor, OTHER_ACTION_TYPE);
  EXPECT_EQ(he->backend->calls["bitwiseXor"], 4);
  const DoubleTensor got = enc.decryptDecodeDouble(a);
  for (int i = 0; i < va.size(); ++i)
    EXPECT_EQ(got.at(i), 101 * i) << i;

  // A 2 by 3 tensor does not match 4 by 3. The count of 0 shows that shapes are checked before the
  // first tile is touched, so a is not left half updated.
  EXPECT_THROW(a.applyBitwiseMethod(narrow, ev, &BitwiseEvaluator::bitwiseOr, OTHER_ACTION_TYPE),
               std::invalid_argument);
  EXPECT_EQ(he->backend->calls["bitwiseOr"], 0);
  auto other = makeFakeBitwiseContext(4, true);
  CTileTensor foreign(*other);
  // Same shape and values as b, so the context is the only reason for refusal.
  TTEncoder(*other).encodeEncrypt(foreign, TTShape({2, 2}), vb);
  EXPECT_THROW(a.applyBitwiseMethod(foreign, ev, &BitwiseEvaluator::bitwiseOr, OTHER_ACTION_TYPE),
               std::invalid_argument);
  EXPECT_EQ(he->backend->calls["bitwiseOr"], 0);
}
