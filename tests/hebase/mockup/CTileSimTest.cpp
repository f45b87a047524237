/*
 * Runs tile arithmetic, encoding, printing and saving on a context of 8 slots and chain indexes up
 * to 5, and compares the decrypted values and chain indexes exactly. Each test gets a fresh
 * context and encoder from the fixture, so it may change traits or the default device without
 * touching the next. Many tests encrypt or encode the ramp 1 to 8, act on the tile and decrypt
 * through the same encoder. Some calls that fail are also checked for what they leave unchanged.
 */
#include "norvanta/hebase/CTile.h"
#include "base/CapturedWarnings.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/impl/AbstractMessage.h"
#include "norvanta/hebase/impl/VectorMessage.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/hebase/MTile.h"

#include "base/TestHelpers.h"

#include <gtest/gtest.h>

#include <complex>
#include <sstream>

using namespace norvanta;
using testutil::errorOf;

// What the ciphertext tile and the public encoder add to every backend, seen through
// the clear-value simulator, whose values are exact.

namespace {

class CTileSimTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = std::dynamic_pointer_cast<MockupContext>(
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10)));
  // Declared after `he`, since members are built in this order and the encoder needs the context.
  Encoder enc{*he};
  // Eight distinct values fill the slots, so a value that lands in a wrong slot shows.
  const std::vector<double> ramp{1, 2, 3, 4, 5, 6, 7, 8};

  CTile encrypted(const std::vector<double>& vals, int chainIndex = -1)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, vals, chainIndex);
    return c;
  }

  PTile encoded(const std::vector<double>& vals, int chainIndex = -1)
  {
    PTile p(*he);
    enc.encode(p, vals, chainIndex);
    return p;
  }

  std::vector<double> values(const CTile& c) { return enc.decryptDecodeDouble(c); }
};

// The sum of the rotations of `v` by 0 .. n-1.
std::vector<double> sumOfRotations(const std::vector<double>& v, int n)
{
  std::vector<double> res(v.size(), 0);
  // A rotation by j brings slot i + j to slot i, wrapping at the end: for the ramp and n = 2, slot
  // 7 holds 8 + 1 = 9.
  for (size_t i = 0; i < v.size(); ++i)
    for (int j = 0; j < n; ++j)
      res[i] += v[(i + j) % v.size()];
  return res;
}

} // namespace

TEST_F(CTileSimTest, BinaryOperationsBringTheHigherChainIndexDown)
{
  CTile high = encrypted(ramp, 5);
  CTile low = encrypted(ramp, 3);

  CTile sum = low;
  sum.add(high);
  EXPECT_EQ(sum.getChainIndex(), 3);
  EXPECT_EQ(high.getChainIndex(), 5); // the operand is never changed
  EXPECT_EQ(values(sum)[7], 16);

  // With the higher tile as receiver, it is the receiver that drops, from 5 to 3.
  CTile receiver = high;
  receiver.sub(low);
  EXPECT_EQ(receiver.getChainIndex(), 3);
  EXPECT_EQ(values(receiver), std::vector<double>(8, 0));

  // The returning forms leave this tile as it was.
  CTile product = high.getMultiply(low);
  EXPECT_EQ(high.getChainIndex(), 5);
  // Both factors meet at 3, and the multiplication spends one more chain index.
  EXPECT_EQ(product.getChainIndex(), 2);
  EXPECT_EQ(values(product)[2], 9);
}

TEST_F(CTileSimTest, PlaintextsAreMatchedWithoutChangingEitherChainIndex)
{
  CTile c = encrypted(ramp, 4);
  PTile lower = encoded(std::vector<double>(8, 1), 2);
  c.addPlain(lower); // re-encoded at chain index 4
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(lower.getChainIndex(), 2);
  EXPECT_EQ(values(c)[0], 2);

  // A plaintext above the ciphertext is matched too. The drop from 4 to 3 is the multiplication's
  // own cost, and slot 0 holds (1 + 1) * 2 = 4.
  PTile higher = encoded(std::vector<double>(8, 2), 5);
  c.multiplyPlain(higher);
  EXPECT_EQ(higher.getChainIndex(), 5);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_EQ(values(c)[0], 4);
}

TEST_F(CTileSimTest, AnyTileCombinesByItsKind)
{
  CTile c = encrypted(ramp);
  c.addTile(encoded(std::vector<double>(8, 1)));
  c.subTile(encrypted(std::vector<double>(8, 2)));
  c.multiplyTile(encoded(std::vector<double>(8, 3)));
  // Slot 0 gives (1 + 1 - 2) * 3 = 0 and slot 7 gives (8 + 1 - 2) * 3 = 21.
  EXPECT_EQ(values(c)[0], 0);
  EXPECT_EQ(values(c)[7], 21);
}

TEST_F(CTileSimTest, RotationOffsetsAreReducedAndMultiplesSkipped)
{
  he->startOperationCountTrack();
  CTile c = encrypted(ramp);
  // Multiples of the 8 slots, 0 and negative ones included, must leave no rotation in the
  // statistics.
  for (int offset : {0, 8, -8, 16})
    c.rotate(offset);
  EXPECT_TRUE(he->getRunStats()->getRotations().empty());
  EXPECT_EQ(values(c), ramp);

  // Left rotation: the value in slot i moves to slot i - n.
  CTile a = encrypted(ramp), b = encrypted(ramp);
  a.rotate(8 + 3);
  b.rotate(3);
  EXPECT_EQ(values(a), values(b));
  EXPECT_EQ(values(a)[0], 4);
  // -11 amounts to a left rotation by 5, which with the earlier 3 makes a full turn of 8.
  a.rotate(-8 - 3);
  EXPECT_EQ(values(a), ramp);
}

TEST_F(CTileSimTest, SumsOfRotationsAgreeInBothOrders)
{
  // Taking each n up to the slot count covers 3, 5, 6 and 7 too, sums that doubling alone does not
  // reach.
  for (int n = 1; n <= 8; ++n) {
    CTile left = encrypted(ramp), right = encrypted(ramp);
    left.sumExpBySquaringLeftToRight(n);
    right.sumExpBySquaringRightToLeft(n);
    EXPECT_EQ(values(left), sumOfRotations(ramp, n)) << n;
    EXPECT_EQ(values(right), sumOfRotations(ramp, n)) << n;
  }
  // Zero and negative counts leave the tile alone instead of giving an empty sum of zeros.
  for (int n : {0, -3}) {
    CTile c = encrypted(ramp);
    c.sumExpBySquaringRightToLeft(n);
    EXPECT_EQ(values(c), ramp);
  }
  CTile c = encrypted(ramp);
  testing::internal::CaptureStdout();
  c.sumExpBySquaringLeftToRight(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sumExpBySquaringLeftToRight() finished with 0 rotations\n");
  EXPECT_EQ(values(c), ramp);
}

TEST_F(CTileSimTest, MultiplySlots)
{
  CTile c = encrypted(ramp);
  // The offsets double from 1 while below 8, so 1, 2 and 4: three multiplications take the chain
  // index from 5 to 2, and slot 0 gathers 8! = 40320.
  c.multiplySlots(1, 8, false);
  EXPECT_EQ(values(c)[0], 40320);
  EXPECT_EQ(c.getChainIndex(), 2); // one multiplication per doubling

  CTile r = encrypted(ramp);
  r.multiplySlots(2, 4, true); // one step: slot i times slot i - 2
  EXPECT_EQ(values(r)[2], 3 * 1);
  // Zero or a negative number is refused in the first offset, and zero in the second.
  for (auto [rot1, rot2] : std::vector<std::pair<int, int>>{{0, 8}, {1, 0}, {-1, 8}})
    EXPECT_EQ(errorOf([&] { r.multiplySlots(rot1, rot2, false); }),
              "Rotation offsets should be positive.");
}

TEST_F(CTileSimTest, ScalarsTakeTheIntegerPathWhenTheyCan)
{
  CTile c = encrypted(std::vector<double>(8, 1), 5);
  c.multiplyScalar(2.0);
  c.multiplyScalar(std::complex<double>(2.0, 0.0));
  EXPECT_EQ(c.getChainIndex(), 5); // integers cost no chain index
  c.multiplyScalar(2.5);
  EXPECT_EQ(c.getChainIndex(), 4);
  // A factor with an imaginary part costs a chain index as a fraction does. The 1 * 2 * 2 * 2.5 =
  // 10 in each slot becomes 10i, then 1.5 + 10i after the addition.
  c.multiplyScalar(std::complex<double>(0.0, 1.0));
  EXPECT_EQ(c.getChainIndex(), 3);
  c.addScalar(std::complex<double>(1.5, 0.0));
  EXPECT_EQ(enc.decryptDecodeComplex(c)[0], std::complex<double>(1.5, 10));

  c.nullifyImaginaryPart();
  EXPECT_EQ(enc.decryptDecodeComplex(c)[0], std::complex<double>(1.5, 0));
}

TEST_F(CTileSimTest, AssertCorrectScale)
{
  CTile c = encrypted(ramp);
  double target = c.getScale();
  // Off by 1e-12, between the inner tolerance 1e-20 and the outer 1e-10: the call warns and puts
  // the scale back to the expected one.
  c.setScale(target * (1 + 1e-12));
  {
    CapturedWarnings warnings;
    c.assertCorrectScale("within", 1e-20, 1e-10, true);
    EXPECT_EQ(warnings.text.rfind("Warning: within, wrong scale: actual=", 0), 0u);
    EXPECT_EQ(warnings.kinds, std::vector<WarningKind>({WarningKind::PRECISION}));
  }
  EXPECT_EQ(c.getScale(), target);

  // Twice the expected scale is beyond the outer tolerance: the call throws and leaves the scale
  // as it is.
  c.setScale(2 * target);
  EXPECT_EQ(errorOf([&] { c.assertCorrectScale("far", 1e-20, 1e-10, true, target); }),
            "ERROR: far, wrong scale: actual=" + std::to_string(2 * target) +
                " expected=" + std::to_string(target) + " diff=" + std::to_string(target) +
                " epsilon=" + std::to_string(1e-10));
  EXPECT_EQ(c.getScale(), 2 * target);
}

TEST_F(CTileSimTest, SummaryPrint)
{
  CTile c = encrypted({3, -4}, 5);
  std::ostringstream low, regular, none;
  c.debugPrint("x", VERBOSITY_NONE, none);
  c.debugPrint("x", VERBOSITY_LOW, low);
  c.debugPrint("x", VERBOSITY_REGULAR, regular);
  EXPECT_TRUE(none.str().empty());
  EXPECT_EQ(low.str().rfind("CTile x: CI=5, scale=", 0), 0u) << low.str();
  EXPECT_NE(low.str().find("max value=4"), std::string::npos) << low.str();
  EXPECT_EQ(low.str().substr(low.str().size() - 10), " (MOCKUP)\n") << low.str();
  EXPECT_GT(regular.str().size(), low.str().size());
  // The regular print begins with the whole of the low one.
  EXPECT_EQ(regular.str().rfind(low.str(), 0), 0u);

  // A plaintext's bit usage counts its scale, a message's only its largest value.
  std::ostringstream plain, message;
  encoded({3, -4}, 2).debugPrint("p", VERBOSITY_LOW, plain);
  EXPECT_EQ(plain.str(), "PTile p: CI=2, scale=1.000000, bit usage=3, max value=4.000000\n");
  MTile m(*he, 8);
  // A complex value counts by its modulus: |3 + 4i| = 5, which takes 3 bits.
  m.set(std::vector<std::complex<double>>{{3, 4}});
  m.getMessage().debugPrint("m", VERBOSITY_LOW, message);
  EXPECT_EQ(message.str(), "AbstractMessage m: bit usage=3, max value=5\n");
}

TEST_F(CTileSimTest, EncoderResolvesTheDefaultChainIndex)
{
  EXPECT_EQ(encrypted(ramp).getChainIndex(), 5);
  // 0 is a chain index like the others, while -1 stands for the default, the top one.
  EXPECT_EQ(encoded(ramp, 0).getChainIndex(), 0);
  EXPECT_EQ(enc.validateChainIndex(-1), 5);
}

TEST_F(CTileSimTest, EncoderTakesAnyTileButAMessage)
{
  CTile source = encrypted(ramp);
  CTile copy(*he);
  // Given a ciphertext, encryptTile makes an independent copy: adding 1 to it gives 2 in slot 0
  // and leaves the source's 1.
  enc.encryptTile(copy, source);
  copy.addScalar(1);
  EXPECT_EQ(values(source), ramp);
  EXPECT_EQ(enc.decryptDecodeTileDouble(copy)[0], 2);

  CTile fromPlain(*he);
  enc.encryptTile(fromPlain, encoded(ramp));
  EXPECT_EQ(values(fromPlain), ramp);
  EXPECT_EQ(enc.decryptDecodeTileDouble(encoded(ramp)), ramp);

  MTile message(*he, 8);
  EXPECT_THROW(enc.encryptTile(copy, message), assert_error);
  EXPECT_THROW(enc.decryptDecodeTileDouble(message), assert_error);
}

TEST_F(CTileSimTest, IntegersAreDecodedRoundingHalvesAwayFromZero)
{
  PTile p = encoded({2.5, -2.5, 2.4999, -0.5});
  std::vector<int> ints = enc.decodeInt(p);
  // Rounding halves to even would give 2, -2 and 0 for the three halves here.
  EXPECT_EQ(std::vector<int>(ints.begin(), ints.begin() + 4), (std::vector<int>{3, -3, 2, -1}));
  std::vector<long> longs = enc.decryptDecodeLong(encrypted({2.5, -2.5}));
  EXPECT_EQ(longs[0], 3);
  EXPECT_EQ(longs[1], -3);
}

TEST_F(CTileSimTest, AssertEquals)
{
  CTile c = encrypted({1, 0, 2});
  // Against 1, 0, 2 the differences are 0.5, 0.5 and 0. Relative to the expected 0.5, slot 1 is
  // off by 1, which just meets the epsilon of 1.0; the value returned is still the absolute 0.5.
  std::vector<double> expected{1.5, 0.5, 2, 0, 0, 0, 0, 0};
  // A difference equal to epsilon passes; the largest absolute difference is returned.
  EXPECT_EQ(enc.assertEquals(c, "abs", expected, 0.5), 0.5);
  // Relative: an actual value of 0 is judged against the expected one.
  EXPECT_EQ(enc.assertEquals(c, "rel", expected, 1.0, true), 0.5);

  // The report goes to stdout before the throw. Reading the capture also ends it, which the next
  // one needs, since googletest allows one at a time.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { enc.assertEquals(c, "tight", expected, 0.1); }),
            "Assert Equals Failed");
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.rfind("Error in checking diff:\ntight, at slot 0, expected value: ", 0), 0u)
      << report;

  std::vector<double> nan = expected;
  // Comparisons with NaN are false, so a mere test for exceeding epsilon would let it through; it
  // must fail even at 1e9.
  nan[0] = std::nan("");
  testing::internal::CaptureStdout();
  EXPECT_THROW(enc.assertEquals(c, "nan", nan, 1e9), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_THROW(enc.assertEquals(c, "short", std::vector<double>{1}, 1.0), std::invalid_argument);
}

TEST_F(CTileSimTest, ErrorStats)
{
  CTile c = encrypted({1, 2, 0, 4});
  std::vector<double> expected{1, 2.5, 0.5, 4, 0, 0, 0, 0};
  std::ostringstream csv;
  enc.printErrorStats(c, expected, csv, true);
  // Maximum, mean and standard deviation over all 8 slots: the mean is (0.5 + 0.5) / 8 = 0.125,
  // the deviation sqrt(0.5 / 8 - 0.125 * 0.125) = 0.216506.
  EXPECT_EQ(csv.str(), "0.5, 0.125, 0.216506");

  std::ostringstream text;
  // Slot 1 is off by 25% and slot 2 by 50%, so the two maxima name different slots; the mean is 75
  // / 8 = 9.375%.
  enc.printErrorStats(c, expected, text, false);
  // The percentage is relative to the decrypted value, and 100 times the difference
  // where that value is 0.
  EXPECT_EQ(text.str(), "Max diff  : expected=2.5 actual=2 diff=0.5 diff%=25%\n"
                        "Max diff% : expected=0.5 actual=0 diff=0.5 diff%=50%\n"
                        "Mean diff : diff=0.125 diff%= 9.375\n"
                        "STD diff  : diff=0.216506 diff%= 17.3993\n");
  EXPECT_THROW(enc.printErrorStats(c, {1, 2}, text, true), std::invalid_argument);
}

TEST_F(CTileSimTest, EncoderSettingsTheBackendLacks)
{
  // Switching the noise off is accepted, while switching it on or asking for its precision throws.
  enc.setDecryptAddedNoiseEnabled(false);
  EXPECT_FALSE(enc.getDecryptAddedNoiseEnabled());
  EXPECT_EQ(errorOf([&] { enc.setDecryptAddedNoiseEnabled(true); }),
            "Enabling decrypt added noise not supported");
  EXPECT_EQ(errorOf([&] { enc.getDecryptAddedNoisePrecision(); }),
            "Decrypt added noise precision not supported");
}

TEST_F(CTileSimTest, SavedTilesLandOnTheLoadingContextsDefaultDevice)
{
  PTile p = encoded(ramp, 3);
  CTile c = encrypted(ramp, 3);
  std::stringstream ps, cs;
  p.save(ps);
  c.save(cs);

  // A plaintext tile loads into a context of another id.
  auto other = std::dynamic_pointer_cast<MockupContext>(
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(8, 5, 40, 10)));
  ASSERT_NE(other->getContextId(), he->getContextId());
  other->setDefaultDevice(DEVICE_GPU, 0);
  std::shared_ptr<PTile> loaded = loadPTile(*other, ps);
  EXPECT_EQ(loaded->getCurrentDevice(), Device(DEVICE_GPU, 0));
  EXPECT_EQ(loaded->getChainIndex(), 3);
  EXPECT_EQ(Encoder(*other).decodeDouble(*loaded), ramp);

  // The ciphertext returns to its own context, whose default device has changed since the save.
  he->setDefaultDevice(DEVICE_GPU, 0);
  EXPECT_EQ(loadCTile(*he, cs)->getCurrentDevice(), Device(DEVICE_GPU, 0));
}

TEST_F(CTileSimTest, TileCopiesAreDeepAndMovesHandTheBackendOver)
{
  PTile p = encoded(ramp, 3);
  PTile pc = p;
  pc.setChainIndex(1);
  pc.rotate(1);
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(enc.decodeDouble(p), ramp);
  for (int offset : {0, 8, -8}) {
    PTile r = p;
    r.rotate(offset);
    EXPECT_EQ(enc.decodeDouble(r), ramp);
  }
  PTile q = encoded(ramp);
  // A negative offset rotates right, bringing the last value, 8, to slot 0.
  q.rotate(-1);
  EXPECT_EQ(enc.decodeDouble(q)[0], 8);
  EXPECT_FALSE(q.isEncrypted());

  CTile c = encrypted(ramp);
  // The address of the backend object tells a move from a copy: the move keeps it, the copy has
  // its own.
  const AbstractCiphertext* backend = &c.getCiphertext();
  CTile moved(std::move(c));
  EXPECT_EQ(&moved.getCiphertext(), backend);
  CTile copy(moved);
  EXPECT_NE(&copy.getCiphertext(), backend);
  copy.negate();
  EXPECT_EQ(values(moved), ramp);
  EXPECT_TRUE(copy.isEncrypted());
}

TEST_F(CTileSimTest, MessagesHoldWhatTheyAreGiven)
{
  std::shared_ptr<AbstractMessage> m = he->createAbstractMessage();
  EXPECT_EQ(m->slotCount(), 0);
  EXPECT_EQ(m->getCurrentDevice(), Device(DEVICE_CPU, 0));
  std::ostringstream empty;
  m->debugPrint("m", VERBOSITY_LOW, empty);
  EXPECT_EQ(empty.str(), "AbstractMessage m: bit usage=1, max value=0\n");

  m->set(std::vector<std::complex<double>>(3, 1.0));
  EXPECT_EQ(m->slotCount(), 3); // not padded to the context's slots
  m->set(std::vector<std::complex<double>>(8, 2.0));
  // Nine values exceed the context's 8 slots, and the failed call keeps the eight set before.
  EXPECT_THROW(m->set(std::vector<std::complex<double>>(9, 3.0)), assert_error);
  EXPECT_EQ(m->getValues(), std::vector<std::complex<double>>(8, 2.0));
  EXPECT_THROW(m->set(8, 1.0), std::invalid_argument);

  m->toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(m->getCurrentDevice(), Device(DEVICE_GPU, 1));
  // The copy starts on the CPU although its source is on GPU 1; only the values follow.
  VectorMessage copy(dynamic_cast<const VectorMessage&>(*m));
  EXPECT_EQ(copy.getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(copy.getValues(), m->getValues());
}

TEST_F(CTileSimTest, ReencodingKeepsOnlyWhatTheSchemeHolds)
{
  PTile p(*he);
  enc.encode(p, std::vector<std::complex<double>>{{1, 2}}, 2);
  PTile withComplex(*he);
  p.reencode(withComplex, 4);
  EXPECT_EQ(withComplex.getChainIndex(), 4);
  EXPECT_EQ(enc.decodeComplex(withComplex)[0], std::complex<double>(1, 2));

  // The traits change after `p` was encoded, so `p` still holds 1 + 2i and it is the re-encoding
  // that drops the imaginary part.
  HeTraits realOnly = he->getTraits();
  realOnly.setSupportsComplexNumbers(false);
  he->imitateTraits(realOnly);
  PTile real(*he);
  p.reencode(real, 4);
  EXPECT_EQ(enc.decodeComplex(real)[0], std::complex<double>(1, 0));
}
