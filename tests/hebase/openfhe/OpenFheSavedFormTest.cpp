/*
 * Saves OpenFHE CKKS contexts, secret keys and tiles, loads them back, and checks that the loaded
 * context computes the same results. The loads run beside the living saver, after OpenFHE's global
 * state was cleared, and in a new process started by the last test. A loaded context has no secret
 * key until loadSecretKey is called, so decryption comes after that step. Further tests damage the
 * saved bytes and expect a refusal or a complete load. OpenFHE keeps evaluation keys in
 * process-wide maps, which is why tests end with clearKeys.
 */
#ifdef NORVANTA_HAVE_OPENFHE

#include "OpenFheTestUtils.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/impl/BoundedBinaryArchive.h"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using namespace norvanta;
using namespace norvanta::openfhetest;
using testutil::errorOf;

namespace {

std::string saved(const HeContext& he)
{
  std::stringstream s;
  he.save(s);
  return s.str();
}

std::string savedSecretKey(HeContext& he)
{
  std::stringstream s;
  he.saveSecretKey(s);
  return s.str();
}

// EXPECT_TRUE records a failure but does not stop, so a context of another type comes back as
// null. Exceptions of loadHeContext pass through, which the mutation test relies on to count
// refusals.
std::shared_ptr<OpenFheCkksContext> loaded(const std::string& bytes)
{
  std::stringstream s(bytes);
  auto res = std::dynamic_pointer_cast<OpenFheCkksContext>(loadHeContext(s));
  EXPECT_TRUE(res);
  return res;
}

CTile encrypt(const HeContext& he, const std::vector<double>& v)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, v);
  return c;
}

// Slot i takes the value n places to its right, wrapping at the end: {1, 2, 3, 4} rotated by 1
// gives {2, 3, 4, 1}. This is the direction that CTile::rotate is compared with.
std::vector<double> rotated(const std::vector<double>& v, int n)
{
  std::vector<double> r(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    r[i] = v[(i + n) % v.size()];
  return r;
}

} // namespace

TEST(OpenFheSavedForm, WhichPublicFunctionsMayBeSaved)
{
  auto he = makeContext(req(1024, 2, 40, 10, 0, DEFAULT_ROTATIONS));
  PublicFunctions noRelin = he->getPublicFunctions();
  noRelin.setRelinearize(false);
  PublicFunctions noRot = he->getPublicFunctions();
  noRot.setRotate(NO_ROTATIONS);
  PublicFunctions someRot = he->getPublicFunctions();
  someRot.setRotate(CUSTOM_ROTATIONS);
  // Custom steps that leave the context's own rotation mode: even a useful set of steps is
  // refused, because a save must carry all the existing rotation keys.
  someRot.setRotationSteps(HeUtils::getPowerOf2Rotations(1024));
  std::stringstream s;
  EXPECT_EQ(errorOf([&] { he->save(s, noRelin); }),
            "OpenFheContext requires saving the relinearization key if it exists");
  EXPECT_EQ(errorOf([&] { he->save(s, noRot); }), "OpenFheContext requires saving all existing rotation keys");
  std::string err = errorOf([&] { he->save(s, someRot); });
  // Two checks can catch this case, and the test accepts the text of either.
  EXPECT_TRUE(err == "OpenFheContext requires saving all existing rotation keys" ||
              err.find("must be a subset") != std::string::npos)
      << err;
  // The three refused saves share this stream, so it stays empty only if each refusal comes before
  // the first byte is written.
  EXPECT_TRUE(s.str().empty());
  auto plain = makeContext(req(1024, 2, 40, 10, 0));
  PublicFunctions pf = plain->getPublicFunctions();
  EXPECT_GT(plain->save(s, pf), 0);
  he->clearKeys();
}

TEST(OpenFheSavedForm, LoadBesideTheLivingSaver)
{
  auto he = makeContext(req(1024, 3, 40, 10, 0, DEFAULT_ROTATIONS));
  // The saver's keys are still registered in OpenFHE at this point, so loading must cope with
  // finding them there.
  auto copy = loaded(saved(*he));
  EXPECT_EQ(copy->slotCount(), he->slotCount());
  EXPECT_EQ(copy->getTopChainIndex(), 3);
  EXPECT_EQ(copy->getSecurityLevel(), 0);
  EXPECT_EQ(*copy->getModulusChain(), *he->getModulusChain());
  EXPECT_EQ(copy->getChainIndexAfterBootstrapping(), -1);
  EXPECT_EQ(copy->getContextId(), he->getContextId());
  EXPECT_FALSE(copy->hasSecretKey());
  EXPECT_TRUE(copy->canComposeRotate(3));  // the default rotation map is rebuilt

  std::vector<double> a = values(1024, 1.0, 1);
  // Encrypting, multiplying and rotating need just the public and evaluation keys, so they must
  // work before the secret key is loaded.
  CTile x = encrypt(*copy, a);
  x.multiply(x);
  x.rotate(5);
  EXPECT_THROW(Encoder(*copy).decryptDecodeDouble(x), std::runtime_error);
  EXPECT_EQ(errorOf([&] { savedSecretKey(*copy); }), "this OpenFheContext does not have a secret key");
  // The same stream serves the refused seeded load and the real one after it, so the refusal must
  // not consume any of it.
  std::stringstream key(savedSecretKey(*he));
  EXPECT_EQ(errorOf([&] { copy->loadSecretKey(key, true); }),
            "OpenFheContext does not support secret key I/O using seeds");
  copy->loadSecretKey(key);
  EXPECT_EQ(errorOf([&] { copy->loadSecretKey(key); }), "this OpenFheContext already has a secret key");
  // Squaring and then rotating by 5 leaves a[i + 5] squared in slot i, with the index wrapping at
  // 1024.
  std::vector<double> sq(a);
  for (double& v : sq)
    v *= v;
  EXPECT_LT(maxError(Encoder(*copy).decryptDecodeDouble(x), rotated(sq, 5)), 1e-5);

  // A secret key of another context is refused.
  auto stranger = makeContext(req(1024, 3, 40, 10, 0));
  // A second copy is needed because the first already holds a secret key and would refuse for that
  // reason. The stranger has the same slots, depth and precision, so matching parameters alone
  // must not make its key acceptable.
  auto copy2 = loaded(saved(*he));
  std::stringstream wrong(savedSecretKey(*stranger));
  EXPECT_THROW(copy2->loadSecretKey(wrong), std::runtime_error);
  EXPECT_FALSE(copy2->hasSecretKey());
  he->clearKeys();
}

TEST(OpenFheSavedForm, LoadAfterOpenFheForgotEverything)
{
  // Clearing OpenFHE's key maps and list of contexts leaves the process as fresh as
  // a new one: nothing of the saver can hide missing state.
  auto he = makeContext(req(1024, 3, 40, 10, 0, CUSTOM_ROTATIONS, {2}));
  std::vector<double> a = values(1024, 1.0, 2);
  CTile x = encrypt(*he, a);
  std::stringstream tile;
  x.save(tile);
  // Everything needed later is turned into bytes before the keys and contexts are dropped; from
  // here on the strings and the tile stream are the sole source for the copy.
  std::string ctx = saved(*he), key = savedSecretKey(*he);
  he->clearKeys();
  OpenFheContext::clearAllContexts();
  he.reset();

  auto copy = loaded(ctx);
  std::stringstream k(key);
  copy->loadSecretKey(k);
  auto y = loadCTile(*copy, tile);
  y->multiply(*y);
  y->rotate(2);
  std::vector<double> sq(a);
  for (double& v : sq)
    v *= v;
  EXPECT_LT(maxError(Encoder(*copy).decryptDecodeDouble(*y), rotated(sq, 2)), 1e-5);
  // Step 2 was the one step requested, so the loaded context must still know that it has no key
  // for step 1.
  EXPECT_EQ(errorOf([&] { y->rotate(1); }),
            "The used OpenFhe configuration does not support the required rotate. Try adding the "
            "required rotate prior to the OpenFheHeContext initialization.");
  copy->clearKeys();
}

TEST(OpenFheSavedForm, MutatedSavedDataThrowsOrLoadsWhole)
{
  auto he = makeContext(req(512, 1, 40, 10, 0, CUSTOM_ROTATIONS, {1}));
  std::vector<double> a = values(512, 1.0, 3);
  CTile x = encrypt(*he, a);
  std::stringstream t;
  x.save(t);
  const std::string ctx = saved(*he), tile = t.str();
  // The address of the ciphertext inside x, compared at the end to show that the many loads did
  // not replace it.
  const void* handle = &x.getCiphertext();

  int refused = 0, accepted = 0;
  std::vector<std::string> internals; // refusals in OpenFHE's words rather than ours
  // Up to position 3000 every fifth byte is hit, 600 positions; beyond it the stride is 1 + n /
  // 97, which adds at most 97 more. For n = 97000 that stride is 1001.
  for (const std::string* orig : {&ctx, &tile}) {
    size_t n = orig->size();
    // Densely over the structure at the start, sparsely over the coefficients.
    for (size_t pos = 0; pos < n; pos += pos < 3000 ? 5 : 1 + n / 97) {
      // Flipped bits, and a count of 2^28 (gigabytes if believed) written over
      // whatever is there.
      for (int flip : {0x01, 0xff, -1}) {
        std::string bytes = *orig;
        // 0x01 flips the lowest bit, 0xff inverts the whole byte, and -1 selects the count. Its
        // fourth byte is 0x10, so read as little-endian it is 16 * 2^24 = 2^28. Within the last
        // seven bytes the count does not fit and the data stays unchanged, which then counts as a
        // normal load.
        if (flip >= 0)
          bytes[pos] = static_cast<char>(bytes[pos] ^ flip);
        else if (pos + 8 <= n)
          bytes.replace(pos, 8, std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8));
        std::stringstream in(bytes);
        try {
          if (orig == &ctx)
            loaded(bytes);
          else
            loadCTile(*he, in);
          // Either outcome is fine, since a flipped coefficient bit can still form valid data.
          // What must not happen is a crash or an exception outside std::exception.
          ++accepted;
        } catch (const std::exception& e) {
          ++refused;
          if (!saysWhatIsWrongWithTheData(e.what()))
            internals.push_back(e.what());
        }
      }
    }
    // Truncated data can never be whole, so unlike the mutations each of these lengths must throw,
    // down to the empty stream and up to a single missing byte.
    for (size_t len : {size_t(0), size_t(7), n / 3, n - 1}) {
      std::stringstream in(orig->substr(0, len));
      if (orig == &ctx)
        EXPECT_ANY_THROW(loadHeContext(in)) << len;
      else
        EXPECT_ANY_THROW(loadCTile(*he, in)) << len;
    }
  }
  EXPECT_GT(refused, 0);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_EQ(internals.size(), 0u) << internals.size() << " texts, the first: " << internals.front();
  EXPECT_EQ(&x.getCiphertext(), handle);
  EXPECT_LT(maxError(Encoder(*he).decryptDecodeDouble(x), a), 1e-6);
  std::cout << "mutated loads: " << refused << " refused, " << accepted << " loaded" << std::endl;
  he->clearKeys();
}

TEST(OpenFheSavedForm, CountsAreCheckedBeforeAnythingIsAllocated)
{
  std::stringstream out;
  {
    cereal::PortableBinaryOutputArchive ar(out);
    ar(std::vector<uint64_t>{1, 2, 3}, std::string("tag"));
  }
  const std::string good = out.str();
  auto readBack = [](const std::string& bytes) {
    std::stringstream in(bytes);
    norvanta::BoundedBinaryInputArchive ar(in, static_cast<std::streamsize>(bytes.size()));
    std::vector<uint64_t> v;
    std::string s;
    ar(v, s);
    return std::make_pair(v, s);
  };
  auto [v, s] = readBack(good);
  EXPECT_EQ(v, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s, "tag");
  // The vector's count follows the endianness byte: 2^26 elements would be half a
  // gigabyte, 2^40 more than any machine has; both are refused by the count.
  for (uint64_t count : {uint64_t(1) << 26, uint64_t(1) << 40, ~uint64_t(0)}) {
    std::string bad = good;
    // Writes the count little-endian over bytes 1 to 8. For 2^26 = 0x04000000 that puts 4 into
    // bad[4] and zeros elsewhere. The largest count would wrap in 64 bits if multiplied by the
    // element size of 8.
    for (int i = 0; i < 8; ++i)
      bad[1 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    std::string err;
    try {
      readBack(bad);
    } catch (const cereal::Exception& e) {
      err = e.what();
    }
    // If nothing was thrown, err is still empty and the search fails, so a missing refusal fails
    // the test too.
    EXPECT_NE(err.find("elements, but only"), std::string::npos) << count << ": " << err;
  }
}

// OpenFHE's native vectors size themselves from their count, and cereal casts a
// saved enumeration back unchecked: both are refused as they are read.
TEST(OpenFheSavedForm, NativeVectorCountsAndEnumerationsAreCheckedAsTheyAreRead)
{
  std::stringstream out;
  {
    cereal::PortableBinaryOutputArchive ar(out);
    intnat::NativeVector v(3, intnat::NativeInteger(97));
    v[0] = 5;
    v[1] = 6;
    v[2] = 7;
    ar(v, lbcrypto::INDCPA);
  }
  const std::string good = out.str();
  auto readBack = [](const std::string& bytes) {
    std::stringstream in(bytes);
    norvanta::BoundedBinaryInputArchive ar(in, static_cast<std::streamsize>(bytes.size()));
    intnat::NativeVector v;
    // Starts at a value other than the saved one, so that finding INDCPA afterwards proves it was
    // read.
    lbcrypto::ProxyReEncryptionMode m = lbcrypto::NOT_SET;
    ar(v, m);
    return std::make_pair(v, m);
  };
  auto errorOfRead = [&](const std::string& bytes) {
    try {
      readBack(bytes);
    } catch (const cereal::Exception& e) {
      return std::string(e.what());
    }
    // A text no refusal uses, so a read that wrongly succeeds fails the comparisons below.
    return std::string("<no throw>");
  };
  auto [v, m] = readBack(good);
  ASSERT_EQ(v.GetLength(), 3u);
  EXPECT_EQ(v[2], intnat::NativeInteger(7));
  EXPECT_EQ(v.GetModulus(), intnat::NativeInteger(97));
  EXPECT_EQ(m, lbcrypto::INDCPA);

  // The vector's length is found by searching for 3 as eight little-endian bytes. The explicit
  // size is needed because the literal contains zero bytes.
  const std::string three("\x03\0\0\0\0\0\0\0", 8);
  const size_t at = good.find(three);
  ASSERT_NE(at, std::string::npos);
  for (uint64_t count : {uint64_t(1) << 33, uint64_t(1) << 47}) {
    std::string bad = good;
    for (int i = 0; i < 8; ++i)
      bad[at + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    EXPECT_NE(errorOfRead(bad).find("elements, but only"), std::string::npos) << count;
  }
  std::string badEnum = good;
  // The enumeration was written last, as four little-endian bytes. Setting the lowest to 0 and the
  // next to 8 gives 8 * 256 = 2048.
  badEnum[badEnum.size() - 4] = 0;
  badEnum[badEnum.size() - 3] = 8; // 2048
  EXPECT_EQ(errorOfRead(badEnum), "The saved data holds 2048 where an enumeration of values 0 to 3 belongs");
}

// The child half of LoadInAFreshProcess: a process that never saw the saver reads
// the context, the secret key and a tile from `dir`, computes and checks. Called by
// the test program's main when NORVANTA_OPENFHE_CHILD_DIR is set; returns the exit
// status.
int openFheFreshProcessChild(const std::string& dir)
{
  try {
    auto he = loadHeContextFromFile(dir + "/context.bin");
    // No secret key yet: decryption is refused.
    auto tile = loadCTileFromFile(*he, dir + "/tile.bin");
    bool refused = false;
    try {
      Encoder(*he).decryptDecodeDouble(*tile);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    he->loadSecretKeyFromFile(dir + "/secret.bin");
    tile->multiply(*tile);
    tile->rotate(3);
    // These arguments must match those the parent passes to values() when it writes the tile, or
    // the comparison is meaningless.
    std::vector<double> a = values(1024, 1.0, 4), sq(a);
    for (double& v : sq)
      v *= v;
    double err = maxError(Encoder(*he).decryptDecodeDouble(*tile), rotated(sq, 3));
    std::cout << "fresh process: decryption refused " << refused << ", error " << err << std::endl;
    // Status 0 means that all checks held, 1 that a result was wrong, and 2, below, that something
    // threw.
    return refused && err < 1e-5 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << "fresh process: " << e.what() << std::endl;
    return 2;
  }
}

TEST(OpenFheSavedForm, LoadInAFreshProcess)
{
  testutil::ScratchDir dir;
  {
    auto he = makeContext(req(1024, 3, 40, 10, 0, DEFAULT_ROTATIONS));
    he->saveToFile(dir.path() + "/context.bin");
    he->saveSecretKeyToFile(dir.path() + "/secret.bin");
    encrypt(*he, values(1024, 1.0, 4)).saveToFile(dir.path() + "/tile.bin");
    he->clearKeys();
  }
  // /proc/self/exe of the shell would be the shell: name this program instead.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable is set for this one command, so the parent's own environment stays as it was. The
  // child's main sees it and runs the child function instead of the tests.
  std::string cmd = "NORVANTA_OPENFHE_CHILD_DIR='" + dir.path() + "' '" + self + "'";
  int status = std::system(cmd.c_str());
  // system() returns a wait status, and the exit code in it has meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#endif
