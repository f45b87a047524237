#include "LattigoTestUtils.h"

#include "base/ScratchDir.h"
#include "base/TestHelpers.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/SaveableHeader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace norvanta;
using norvanta::testutil::bytesOf;
using namespace norvanta::lattigotest;
using testutil::errorOf;

namespace {

const char* CHILD_DIR_VAR = "NORVANTA_LATTIGO_SAVED_CONTEXT_DIR";

// The 4096-slot set's first prime keeps 3 bits above its scale.
HeConfigRequirement hierarchical(int slots, RotationSetType rot, std::vector<int> steps = {})
{
  HeConfigRequirement r = req(slots, 3, 30, 3, 128, rot, steps);
  r.publicFunctions.setBool("hierarchicalKeys", true);
  return r;
}

std::string secretKeyOf(HeContext& he)
{
  std::ostringstream out;
  he.saveSecretKey(out);
  return out.str();
}

template <class H>
std::string marshalled(void (*marshal)(const H&, std::ostream&), const H& h)
{
  std::ostringstream out;
  marshal(h, out);
  return out.str();
}

int64_t int64At(const std::string& s, size_t at)
{
  int64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// The Lattigo part of a saved context, row by row: where each row starts and
// the bytes of each blob, found by walking the length prefixes from row 6 on.
struct Rows
{
  std::map<int, size_t> at;
  std::map<int, std::string> blobs;
  size_t end = 0;
};

Rows walk(const std::string& s, const LattigoContext& he)
{
  Rows rows;
  std::string params = marshalled(latticpp::marshalBinaryParameters, he.getParameters());
  size_t pos = s.find(params);
  EXPECT_NE(pos, std::string::npos);
  pos -= 8;
  auto blob = [&](int row) {
    rows.at[row] = pos;
    int64_t n = int64At(s, pos);
    EXPECT_GE(n, 0);
    EXPECT_LE(pos + 8 + static_cast<size_t>(n), s.size()) << "row " << row;
    rows.blobs[row] = s.substr(pos + 8, static_cast<size_t>(n));
    pos += 8 + static_cast<size_t>(n);
  };
  bool boot = he.getBootstrappable(), hier = he.getPublicFunctions().hierarchicalKeys();
  blob(6);
  if (boot)
    blob(7);
  blob(8);
  blob(9);
  rows.at[10] = pos;
  int32_t count;
  std::memcpy(&count, s.data() + pos, 4);
  pos += 4 + 4 * static_cast<size_t>(count);
  if (count > 0)
    blob(11);
  if (hier) {
    blob(12);
    blob(13);
    if (boot)
      for (int row = 14; row <= 17; ++row)
        blob(row);
  }
  rows.end = pos;
  return rows;
}

std::vector<int> rowNumbers(const Rows& rows)
{
  std::vector<int> res;
  for (const auto& [row, at] : rows.at)
    res.push_back(row);
  return res;
}

std::shared_ptr<LattigoContext> loadContext(const std::string& bytes)
{
  auto he = std::make_shared<LattigoContext>();
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

void loadSecretKey(HeContext& he, const std::string& bytes)
{
  std::istringstream in(bytes);
  he.loadSecretKey(in);
}

std::vector<double> rotated(const std::vector<double>& v, int r)
{
  int n = static_cast<int>(v.size());
  std::vector<double> res(v.size());
  for (int i = 0; i < n; ++i)
    res[static_cast<size_t>(i)] = v[static_cast<size_t>(((i + r) % n + n) % n)];
  return res;
}

} // namespace

TEST(LattigoContextSave, RowsByKindAndRoundTrip)
{
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    std::vector<int> rows;
  } cases[] = {
      {"classic, no rotations", req(4096, 3, 30, 3, 128, NO_ROTATIONS), {6, 8, 9, 10}},
      {"insecure, no rotations", req(1024, 2, 30, 10, 0, NO_ROTATIONS), {6, 8, 9, 10}},
      {"classic, default rotations", req(4096, 3, 30, 3, 128), {6, 8, 9, 10, 11}},
      {"sized to depth 2, default rotations", req(4096, 2, 30, 3, 128), {6, 8, 9, 10, 11}},
      {"hierarchical", hierarchical(4096, DEFAULT_ROTATIONS), {6, 8, 9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto he = makeContext(c.r);
    std::string bytes = bytesOf(*he);
    Rows rows = walk(bytes, *he);
    EXPECT_EQ(rowNumbers(rows), c.rows);
    EXPECT_EQ(rows.end, bytes.size());
    // The scalars of rows 2 to 5 come right before the parameters.
    std::istringstream scalars(bytes.substr(rows.at[6] - 20, 20));
    EXPECT_EQ(BinIoUtils::readInt32(scalars), he->getSecurityLevel());
    EXPECT_EQ(BinIoUtils::readDouble(scalars), 30.0);
    EXPECT_EQ(BinIoUtils::readInt32(scalars), he->getFractionalPartPrecision());
    EXPECT_EQ(BinIoUtils::readInt32(scalars), he->getIntegerPartPrecision());
    // Each blob is exactly what the library marshals.
    EXPECT_EQ(rows.blobs[8], marshalled(latticpp::marshalBinaryPublicKey, he->getPublicKey()));
    EXPECT_EQ(rows.blobs[9], marshalled(latticpp::marshalBinaryRelinearizationKey,
                                        he->getRelinearizationKey()));
    if (rows.blobs.count(11)) {
      EXPECT_EQ(rows.blobs[11], marshalled(latticpp::marshalBinaryRotationKeys, he->getRotationKeys()));
    }
    if (rows.blobs.count(13)) {
      EXPECT_EQ(rows.blobs[13], marshalled(latticpp::marshalBinaryRotationKeys,
                                           he->getHierarchicalRotationKeys()));
    }

    auto loaded = loadContext(bytes);
    EXPECT_EQ(bytesOf(*loaded), bytes);
    EXPECT_EQ(loaded->getRotationSteps(), he->getRotationSteps());
    EXPECT_FALSE(loaded->hasSecretKey());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->getLattigoDecryptor(); }),
              "Can't create a decryptor as there is no secret key in the context.");
    std::ostringstream none;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->saveSecretKey(none); }),
              "this HeContext does not have a secret key");
    EXPECT_TRUE(none.str().empty());

    loadSecretKey(*loaded, secretKeyOf(*he));
    EXPECT_TRUE(loaded->hasSecretKey());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loadSecretKey(*loaded, secretKeyOf(*he)); }),
              "this HeContext already has a secret key");

    // Encrypted by the loaded context, computed on, decrypted with the loaded key.
    std::vector<double> v = values(he->slotCount(), 0.5);
    CTile x = encrypt(*loaded, v);
    x.multiply(x);
    std::vector<double> expected(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      expected[i] = v[i] * v[i];
    // Both contexts of default rotations hold the key of 1 (the hierarchical
    // one as its only small key); only the classic one rotates by 3 at once.
    EXPECT_EQ(loaded->isRotationExist(1), c.r.publicFunctions.rotate() == DEFAULT_ROTATIONS);
    if (c.rows.size() == 5) {
      x.rotate(3); // 1 + 2 through the rebuilt rotation map
      expected = rotated(expected, 3);
    }
    EXPECT_LT(maxError(decrypt(x), expected), 1e-4);
  }
}

// A stream that cannot seek gets the same bytes: each blob then goes through a
// buffer of its own instead of having its length filled in afterwards.
TEST(LattigoContextSave, SameBytesIntoAStreamThatCannotSeek)
{
  struct AppendOnly : std::streambuf
  {
    std::string bytes;
    int_type overflow(int_type c) override
    {
      if (c != traits_type::eof())
        bytes.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
      bytes.append(s, static_cast<size_t>(n));
      return n;
    }
  } sink;
  auto he = makeContext(req(4096, 3, 30, 3, 128));
  std::ostream out(&sink);
  ASSERT_EQ(out.tellp(), std::streampos(-1));
  he->save(out);
  EXPECT_EQ(sink.bytes, bytesOf(*he));
}

TEST(LattigoContextSave, RefusedStreamsLeaveTheTargetAsItWas)
{
  auto he = makeContext(req(4096, 3, 30, 3, 128));
  const std::string good = bytesOf(*he);
  Rows rows = walk(good, *he);
  auto withInt64 = [&](size_t at, int64_t v) {
    std::string s = good;
    std::memcpy(&s[at], &v, 8);
    return s;
  };
  auto withInt32 = [&](size_t at, int32_t v) {
    std::string s = good;
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  std::string garbageParams = good;
  for (size_t i = 0; i < rows.blobs[6].size(); ++i)
    garbageParams[rows.at[6] + 8 + i] = '\xff';
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string message; // a part of the message, "" when any will do
  } cases[] = {
      {"cut in the header", good.substr(0, 10), ""},
      {"cut in a length", good.substr(0, rows.at[6] + 4), ""},
      {"cut in the public key", good.substr(0, rows.at[8] + 100), "public key"},
      {"one byte short", good.substr(0, good.size() - 1), "rotation keys"},
      {"forged length", withInt64(rows.at[8], int64_t(1) << 40), "public key"},
      {"negative length", withInt64(rows.at[9], -1), "relinearization key"},
      {"forged step count", withInt32(rows.at[10], 200000), ""},
      {"negative step count", withInt32(rows.at[10], -5), ""},
      {"parameters refused", garbageParams, "Failed to load the parameters"},
      {"scale of other parameters", withInt64(rows.at[6] - 16, 0x4040000000000000), "scale"},
  };
  LattigoContext target;
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    std::string message = errorOf<std::runtime_error>([&] { target.load(in); });
    EXPECT_NE(message, "") << c.what;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_FALSE(target.isInitialized()) << c.what;
    EXPECT_EQ(target.getContextId(), -1) << c.what;
    EXPECT_TRUE(target.getParameters().isNull()) << c.what;
  }
  std::istringstream in(good);
  target.load(in);
  EXPECT_EQ(target.getContextId(), he->getContextId());
}

// Sets of one ring degree and prime counts but other primes: the objects of
// one have the shape of the other's and decrypt to noise under it.
TEST(LattigoContextSave, ParametersOfOtherPrimesThanTheRequirementNamesAreRefused)
{
  auto a = makeContext(HeConfigRequirement::insecure(1024, 2, 40, 20));
  auto b = makeContext(HeConfigRequirement::insecure(1024, 2, 40, 10));
  ASSERT_EQ(latticpp::qiCount(a->getParameters()), latticpp::qiCount(b->getParameters()));
  ASSERT_EQ(latticpp::logN(a->getParameters()), latticpp::logN(b->getParameters()));
  const std::string sa = bytesOf(*a), sb = bytesOf(*b);
  Rows ra = walk(sa, *a), rb = walk(sb, *b);
  // The requirement and scalars of a, the parameters and keys of b.
  const std::string spliced = sa.substr(0, ra.at[6]) + sb.substr(rb.at[6]);
  LattigoContext target;
  std::istringstream in(spliced);
  std::string message = errorOf<std::runtime_error>([&] { target.load(in); });
  EXPECT_EQ(message.find("The parameters of a saved LattigoContext have the primes ["), 0u)
      << message;
  EXPECT_NE(message.find("its requirement names ["), std::string::npos) << message;
  EXPECT_FALSE(target.isInitialized());
  EXPECT_TRUE(target.getParameters().isNull());
  // Each stream alone loads.
  EXPECT_EQ(loadContext(sa)->getContextId(), a->getContextId());
  EXPECT_EQ(loadContext(sb)->getContextId(), b->getContextId());
}

TEST(LattigoContextSave, ATruncatedBootstrappableContextIsRefusedAndChangesNothing)
{
  // What a saved bootstrappable context begins with, and nothing after: once
  // refused whatever followed, as such contexts were not saved; now refused for
  // the rows that are missing.
  HeConfigRequirement r = req(32768, 20, 30, 10, 128);
  r.bootstrappable = true;
  r.bootstrapConfig = BootstrapConfig();
  std::ostringstream out;
  SaveableHeader("HeContext", 7).save(out);
  BinIoUtils::writeString(out, "Lattigo_CKKS");
  BinIoUtils::writeDouble(out, 1.0);
  BinIoUtils::writeInt32(out, DEVICE_CPU);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeBool(out, false);
  r.save(out);
  LattigoContext target;
  std::istringstream in(out.str());
  const std::string error = errorOf<std::runtime_error>([&] { target.load(in); });
  EXPECT_EQ(error, "Input stream ended unexpectedly: expected 4 bytes, read 0");
  EXPECT_FALSE(target.isInitialized());
}

// All seventeen rows, at a small scale: a stream of a hierarchical
// bootstrappable context of 4096 slots at security level 0 (the insecure set for
// tests, bootstrapping set 7) put together from a hierarchical context of 4096
// slots (rows 14 to 17 hold key sets and keys of that context). It loads whole,
// saves back row for row, and cannot bootstrap before derivation.
TEST(LattigoContextSave, AllSeventeenRowsAndNoBootstrapBeforeDerivation)
{
  HeConfigRequirement insecure = hierarchical(4096, DEFAULT_ROTATIONS);
  insecure.securityLevel = 0;
  auto he = makeContext(insecure);
  std::string bytes = bytesOf(*he);
  Rows rows = walk(bytes, *he);
  auto blob = [](const std::string& b) {
    std::ostringstream out;
    BinIoUtils::writeInt64(out, static_cast<int64_t>(b.size()));
    return out.str() + b;
  };
  HeConfigRequirement r = he->getHeConfigRequirement();
  r.bootstrappable = true;
  r.bootstrapConfig = BootstrapConfig();
  std::ostringstream out;
  SaveableHeader("HeContext", he->getContextId()).save(out);
  BinIoUtils::writeString(out, "Lattigo_CKKS");
  BinIoUtils::writeDouble(out, he->getDefaultScale());
  BinIoUtils::writeInt32(out, DEVICE_CPU);
  BinIoUtils::writeInt32(out, 0);
  BinIoUtils::writeBool(out, false);
  r.save(out);
  latticpp::SwitchingKey key = latticpp::getSwitchingKey(
      he->getRotationKeys(), latticpp::galoisElementForColumnRotationBy(he->getParameters(), 1));
  std::string swk = marshalled(latticpp::marshalBinarySwitchingKey, key);
  std::string forged =
      out.str() + bytes.substr(rows.at[6] - 20, rows.at[8] - rows.at[6] + 20) +
      blob(marshalled(latticpp::marshalBinaryBootstrapParameters,
                      latticpp::getBootstrappingParams(7))) +
      bytes.substr(rows.at[8]) + blob(rows.blobs[11]) + blob(rows.blobs[13]) + blob(swk) + blob(swk);

  auto loaded = loadContext(forged);
  EXPECT_TRUE(loaded->getBootstrappable());
  EXPECT_EQ(loaded->getChainIndexAfterBootstrapping(), 9);
  EXPECT_TRUE(loaded->getBootstrappingKey().isNull());
  std::string again = bytesOf(*loaded);
  Rows back = walk(again, *loaded);
  EXPECT_EQ(rowNumbers(back), (std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(back.end, again.size());
  EXPECT_EQ(back.blobs[16], swk);

  loadSecretKey(*loaded, secretKeyOf(*he));
  CTile x = encrypt(*loaded, values(4096), 1);
  std::string message = errorOf<std::runtime_error>([&] { x.bootstrap(); });
  EXPECT_NE(message.find("cannot bootstrap yet"), std::string::npos) << message;
}

// Runs only as the child process of the test below: a fresh process loads the
// saved hierarchical context and its secret key, derives its rotation keys
// and rotates.
TEST(LattigoSavedChild, LoadsDerivesAndRotates)
{
  const char* dir = std::getenv(CHILD_DIR_VAR);
  if (dir == nullptr)
    GTEST_SKIP() << "runs as the child of LattigoContextSave.HierarchicalInAFreshProcess";
  auto he = std::make_shared<LattigoContext>();
  he->loadFromFile(std::string(dir) + "/context.bin");
  he->loadSecretKeyFromFile(std::string(dir) + "/secret.bin");
  EXPECT_TRUE(he->getPublicFunctions().hierarchicalKeys());
  EXPECT_FALSE(he->isRotationExist(5));
  he->genRotKeysFromHierarchicalKeys();
  std::vector<double> v = values(4096);
  for (int r : {5, 17, 22}) {
    CTile x = encrypt(*he, v);
    x.rotate(r);
    EXPECT_LT(maxError(decrypt(x), rotated(v, r)), 3e-4) << r;
  }
}

TEST(LattigoContextSave, HierarchicalInAFreshProcess)
{
  // Small keys {1}, large keys 1, 4, 16, ...: 5 and 17 are one step from 1.
  auto he = makeContext(hierarchical(4096, CUSTOM_ROTATIONS, {5, 17}));
  const testutil::ScratchDir scratch(false);
  const std::string& dir = scratch.path();
  // Saved under public functions that leave the hierarchical keys out: the
  // saved requirement keeps them, as the rows that follow need.
  PublicFunctions pf = he->getPublicFunctions();
  pf.setBool("hierarchicalKeys", false);
  he->saveToFile(dir + "/context.bin", pf);
  he->saveSecretKeyToFile(dir + "/secret.bin");

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string command = std::string(CHILD_DIR_VAR) + "='" + dir + "' '" + exe +
                        "' --gtest_filter=LattigoSavedChild.LoadsDerivesAndRotates >'" + dir +
                        "/child.log' 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(dir + "/child.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}
