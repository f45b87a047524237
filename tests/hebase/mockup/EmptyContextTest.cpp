/*
 * Exercises a context that computes no values: it follows chain indexes and devices, counts
 * operations, and raises a flag when an index comes down to a chosen abort index. The counts are
 * combined with a table of measured times to estimate the cost of a run. Tests that check counts
 * call startOperationCountTrack before the work, and those that check the flag arm the abort index
 * first. The flag doesn't interrupt anything; the caller has to ask for it.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/counting/EmptyCiphertext.h"
#include "norvanta/hebase/counting/EmptyContext.h"
#include "norvanta/hebase/mockup/MockupContext.h"
#include "norvanta/base/AlwaysAssert.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

namespace {

// Gives an initialised context of 16 slots with chain indexes 0 to depth. The bootstrapping
// settings have to be in the requirement before init, which also fills in the chain indexes that
// the default BootstrapConfig leaves open.
std::shared_ptr<EmptyContext> makeContext(int depth, bool automaticBs = false)
{
  auto he = std::make_shared<EmptyContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(16, depth, 40, 10);
  if (automaticBs) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.bootstrapConfig = BootstrapConfig();
  }
  he->init(req);
  return he;
}

// Sums over all chain indexes; getOperationCount with a second argument gives the count at one
// index.
int count(const EmptyContext& he, RunStats::OperationType op)
{
  return he.getRunStats()->getOperationCount(op);
}

} // namespace

TEST(EmptyContextTest, DryRunCountsAndAborts)
{
  auto he = makeContext(60);
  he->enableAbort();
  EXPECT_EQ(he->getChainIndexToAbort(), 10);
  he->startOperationCountTrack();

  Encoder enc(*he);
  CTile a(*he), b(*he);
  EXPECT_TRUE(a.isEmpty());
  enc.encodeEncrypt(a, std::vector<double>{1}, 12);
  enc.encodeEncrypt(b, std::vector<double>{1}, 12);
  EXPECT_FALSE(a.isEmpty());
  // One tile multiplication counts as three raw operations, multiply, relinearize and rescale, and
  // the rescale takes the index from 12 to 11.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 11);
  EXPECT_EQ(count(*he, RunStats::MULTIPLY_RAW), 1);
  EXPECT_EQ(count(*he, RunStats::RELINEARIZE), 1);
  EXPECT_EQ(count(*he, RunStats::RESCALE_RAW), 1);
  EXPECT_FALSE(he->wasAbortFlagRaised());
  // From 11 to 10, which is the abort index itself: reaching it is enough, it need not be passed.
  a.rescale();
  EXPECT_TRUE(he->wasAbortFlagRaised());
  EXPECT_EQ(a.getChainIndex(), 10);

  // Work goes on after the flag is raised. The scalar counts as a plaintext multiplication and,
  // without a rescale, leaves the index at 10.
  a.multiplyScalar(3L);
  EXPECT_EQ(count(*he, RunStats::MULTIPLY_PLAIN_RAW), 1);
  EXPECT_EQ(a.getChainIndex(), 10);

  // The estimate from a hand-written measures map is the hand sum.
  std::map<std::string, int64_t> m;
  // Each price encodes its operation and index, so a count booked under a wrong pair shifts the
  // total.
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int c = 0; c <= 60; ++c)
      m[RunStats::getTimeKey(RunStats::OperationType(op), c, 16, DEVICE_CPU)] = 1000 * op + c;
  // An operation is priced at the index it starts from, hence 12 and then 11 for the two rescales.
  // The terms are 24 + 2024 + 12012 + 10012 + 30023 + 13010 = 67105.
  int64_t hand = (1000 * 0 + 12) * 2         // encode
                 + (1000 * 1 + 12) * 2       // encrypt
                 + (1000 * 12 + 12)          // multiplyRaw
                 + (1000 * 10 + 12)          // relinearize
                 + (1000 * 15 + 12) + (1000 * 15 + 11) // rescaleRaw
                 + (1000 * 13 + 10);         // multiplyPlainRaw (the scalar)
  EXPECT_EQ(he->getRunStats()->getTotalCpuTime(m, 0), hand);
}

TEST(EmptyContextTest, Arming)
{
  // -1 means disarmed: depth 49 is too short for enableAbort to choose an index, though one can
  // still be set by hand if it lies below the top, 48 but not 49.
  auto low = makeContext(49);
  low->enableAbort();
  EXPECT_EQ(low->getChainIndexToAbort(), -1);
  EXPECT_THROW(low->setChainIndexToAbort(49), assert_error);
  low->setChainIndexToAbort(48);

  auto bs = makeContext(60, true);
  // Automatic bootstrapping keeps the abort disarmed even at depth 60, where the plain context of
  // the first test was armed at 10.
  bs->enableAbort();
  EXPECT_EQ(bs->getChainIndexToAbort(), -1);
  EXPECT_EQ(bs->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(bs->getMinChainIndexForBootstrapping(), 0);

  // Following another dry run copies its abort index, disarmed included; other
  // contexts are ignored.
  auto follower = makeContext(60);
  follower->followAbortBehaviour(*low);
  EXPECT_EQ(follower->getChainIndexToAbort(), 48);
  follower->followAbortBehaviour(*bs);
  EXPECT_EQ(follower->getChainIndexToAbort(), -1);
  follower->setChainIndexToAbort(5);
  auto mockup = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 3, 40, 10));
  follower->followAbortBehaviour(*mockup);
  EXPECT_EQ(follower->getChainIndexToAbort(), 5);
  // A context that only claims to be a dry run cannot be followed.
  MockupContext imitator;
  // The copied traits get the imitator past the check that ignored the simulator above; the cast
  // to the real class then fails, before the follower's index is touched.
  imitator.imitateTraits(low->getTraits());
  EXPECT_THROW(follower->followAbortBehaviour(imitator), std::bad_cast);
  EXPECT_EQ(follower->getChainIndexToAbort(), 5);
}

TEST(EmptyContextTest, Identity)
{
  auto he = makeContext(5);
  HeTraits t = MockupContext().getTraits();
  t.setIsCircuit(true);
  t.setSupportsGetSize(true);
  // Imitation is partial: the simulator trait is taken over, while the circuit and size traits set
  // here are overridden and the context still reports itself as empty.
  he->imitateTraits(t);
  EXPECT_TRUE(he->getTraits().isDebugEmpty());
  EXPECT_FALSE(he->getTraits().supportsScaleReporting());
  EXPECT_FALSE(he->getTraits().isCircuit());
  EXPECT_FALSE(he->getTraits().supportsGetSize());
  EXPECT_TRUE(he->getTraits().isMockup());

  std::ostringstream sig;
  he->printSignature(sig);
  EXPECT_NE(sig.str().find("\nEmpty context. Context id="), std::string::npos);
  EXPECT_NE(sig.str().find(" (WITH SECRET KEY)\n"), std::string::npos);
  EXPECT_THROW(he->getSignature(), std::runtime_error);
  std::ostringstream out;
  EXPECT_THROW(he->save(out), std::runtime_error);
  EXPECT_THROW(he->clone(), std::runtime_error);

  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, 2}, 3);
  // The values 1 and 2 are not kept, so decoding gives a zero for each of the 16 slots.
  EXPECT_EQ(enc.decodeDouble(p), std::vector<double>(16, 0.0));
  Encoder scaled(*he);
  scaled.setDefaultScale(1024);
  EXPECT_EQ(scaled.getDefaultScale(2), 1024);
}

TEST(EmptyContextTest, CiphertextDetails)
{
  auto he = makeContext(8);
  he->startOperationCountTrack();
  EmptyCiphertext fresh(*he);
  EXPECT_TRUE(fresh.isEmpty());
  EXPECT_EQ(fresh.getChainIndex(), -1);
  // Cloning a ciphertext that was never filled counts as no copy.
  fresh.doClone();
  EXPECT_EQ(count(*he, RunStats::C_COPY), 0);

  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1}, 5);
  c.getCiphertext().setScale(1024);
  EXPECT_EQ(c.getCiphertext().getScale(), 1.0);
  // The rotation step doubles from 1 while it is below 8, giving 1, 2 and 4: three rounds of one
  // copy, one rotation and one addition.
  c.getCiphertext().innerSum(1, 8, false);
  EXPECT_EQ(count(*he, RunStats::C_COPY), 3);
  EXPECT_EQ(count(*he, RunStats::ROTATE), 3); // 1, 2 and 4 are keys
  EXPECT_EQ(count(*he, RunStats::ADD_RAW), 3);
  // Starting at 4 with 4 as the bound adds nothing. A start of 0, refused below, would not grow by
  // doubling.
  c.getCiphertext().innerSum(4, 4, true);
  EXPECT_EQ(count(*he, RunStats::ADD_RAW), 3);
  EXPECT_THROW(c.getCiphertext().innerSum(0, 4, true), std::invalid_argument);
  EXPECT_THROW(c.getCiphertext().multiplyByChangingScale(2), std::runtime_error);

  // Re-encrypting into a used ciphertext moves it back up the chain.
  c.rescale();
  enc.encodeEncrypt(c, std::vector<double>{1}, 6);
  EXPECT_EQ(c.getChainIndex(), 6);

  he->setChainIndexToAbort(3);
  auto& ec = dynamic_cast<EmptyCiphertext&>(c.getCiphertext());
  std::stringstream ss;
  // Four bytes of chain index and one more byte, the same layout that is written by hand below.
  EXPECT_EQ(ec.save(ss), 5);
  EmptyCiphertext loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getChainIndex(), 6);
  EXPECT_FALSE(loaded.isEmpty());

  std::stringstream low;
  int32_t two = 2;
  low.write(reinterpret_cast<const char*>(&two), 4);
  low.put(1);
  // Index 2 is below the abort index 3, yet loading doesn't raise the flag.
  loaded.load(low);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_FALSE(he->wasAbortFlagRaised());
}

TEST(EmptyContextTest, EncodingAndDecryptionPlaceAndCount)
{
  auto he = makeContext(8);
  he->startOperationCountTrack();
  Encoder enc(*he);
  enc.setDefaultDevice(DEVICE_GPU, 0);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1}, 6);
  EXPECT_EQ(p.getCurrentDevice(), Device(DEVICE_GPU, 0));
  CTile c(*he);
  enc.encrypt(c, p);
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 0));
  c.rescale();
  PTile back(*he);
  enc.decrypt(back, c);
  // The rescale took the ciphertext from 6 to 5, and decryption passes index and device on to the
  // plaintext. The counts below are therefore booked at 6 before the rescale and at 5 after it.
  EXPECT_EQ(back.getChainIndex(), 5);
  EXPECT_EQ(back.getCurrentDevice(), Device(DEVICE_GPU, 0));
  enc.decodeComplex(back);
  const RunStats& rs = *he->getRunStats();
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCODE, 6), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ENCRYPT, 6), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::DECRYPT, 5), 1);
  // decodeComplex is counted under DECODE_DOUBLE.
  EXPECT_EQ(rs.getOperationCount(RunStats::DECODE_DOUBLE, 5), 1);

  // Plaintexts take part in the abort test too: an encoding at the abort index
  // raises the flag.
  he->setChainIndexToAbort(2);
  enc.encode(p, std::vector<double>{1}, 3);
  EXPECT_FALSE(he->wasAbortFlagRaised());
  enc.encode(p, std::vector<double>{1}, 2);
  EXPECT_TRUE(he->wasAbortFlagRaised());

  // A refused chain index leaves a fresh ciphertext marked as used, without the
  // abort test.
  auto fresh = makeContext(8);
  fresh->setChainIndexToAbort(7);
  EmptyCiphertext e(*fresh);
  // The top index is 8, so 9 is out of range.
  EXPECT_THROW(e.setChainIndex(9), std::invalid_argument);
  EXPECT_FALSE(e.isEmpty());
  EXPECT_FALSE(fresh->wasAbortFlagRaised());
}
