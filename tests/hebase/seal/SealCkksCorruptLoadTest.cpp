#ifdef NORVANTA_HAVE_SEAL

#include "SealTestUtils.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/seal/SealCkksCiphertext.h"

#include <gtest/gtest.h>
#include <seal/seal.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>

using namespace norvanta;
using namespace norvanta::sealtest;

namespace {

// Saved data is untrusted: whatever the bytes, a load yields an object or throws
// one of the standard errors; a crash ends the test program.
void expectLoadsOrThrows(const std::function<void(std::istream&)>& load, const std::string& b,
                         const std::string& what)
{
  std::istringstream in(b);
  try {
    load(in);
  } catch (const std::runtime_error&) {
  } catch (const std::logic_error&) {
  } catch (...) {
    ADD_FAILURE() << what << ": a load threw an unexpected exception type";
  }
}

size_t sealObjectAt(const std::string& b)
{
  size_t pos = b.find(std::string("\x5E\xA1\x10\x03\x06", 5));
  EXPECT_NE(pos, std::string::npos);
  return pos;
}

void setU64(std::string& b, size_t pos, uint64_t v) { std::memcpy(b.data() + pos, &v, 8); }

// Random byte changes, most of them over SEAL's header and the object's metadata
// where sizes and counts live, some anywhere; half of the inputs also cut short.
void mutationLoop(const std::function<void(std::istream&)>& load, const std::string& saved,
                  int runs, uint64_t seed)
{
  const size_t obj = sealObjectAt(saved);
  std::mt19937_64 rng(seed);
  for (int r = 0; r < runs; ++r) {
    std::string b = saved;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t pos = (rng() % 4) ? obj + rng() % 96 : rng() % b.size();
      if (pos < b.size())
        b[pos] = (rng() % 2) ? char(rng()) : char(b[pos] ^ (1 << (rng() % 8)));
    }
    if (rng() % 2)
      b.resize(rng() % b.size());
    expectLoadsOrThrows(load, b, "mutation run " + std::to_string(r));
  }
}

class SealCkksCorruptLoadTest : public testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Tiles larger than SEAL's 256 KiB read block, so that SEAL inflates a first
    // block before it finds the data short.
    he = makeContext(req(8192, 2, 40, 20, 0));
    Encoder enc(*he);
    PTile p(*he);
    enc.encode(p, values(8192));
    CTile c(*he);
    enc.encodeEncrypt(c, values(8192));
    std::ostringstream po, co, zo;
    p.save(po);
    c.save(co);
    ptile = po.str();
    ctile = co.str();
    // The same tile with its ciphertext compressed, as SEAL may write it.
    dynamic_cast<SealCkksCiphertext&>(c.getCiphertext())
        .getCiphertext()
        .save(zo, seal::compr_mode_type::zlib);
    ctileZlib = ctile.substr(0, sealObjectAt(ctile)) + zo.str();

    small = makeContext(req(1024, 2, 30, 10, 0, CUSTOM_ROTATIONS, CONJUGATION_SUPPORT_FALSE, {1}));
    std::ostringstream ho;
    small->save(ho);
    context = ho.str();
  }
  static void TearDownTestSuite()
  {
    he.reset();
    small.reset();
  }

  static void loadP(std::istream& in) { loadPTile(*he, in); }
  static void loadC(std::istream& in) { loadCTile(*he, in); }

  static std::shared_ptr<SealCkksContext> he, small;
  static std::string ptile, ctile, ctileZlib, context;
};

std::shared_ptr<SealCkksContext> SealCkksCorruptLoadTest::he, SealCkksCorruptLoadTest::small;
std::string SealCkksCorruptLoadTest::ptile, SealCkksCorruptLoadTest::ctile,
    SealCkksCorruptLoadTest::ctileZlib, SealCkksCorruptLoadTest::context;

} // namespace

// A SEAL header that declares more bytes than the data holds: SEAL sized its
// decompression buffer from it and crashed. Plaintexts, and ciphertexts both
// uncompressed and compressed, with sizes past the data, huge, and below the header.
TEST_F(SealCkksCorruptLoadTest, DeclaredSizeBeyondTheData)
{
  for (const auto& [saved, load] :
       {std::pair{ptile, &loadP}, std::pair{ctile, &loadC}, std::pair{ctileZlib, &loadC}}) {
    const size_t obj = sealObjectAt(saved);
    ASSERT_GT(saved.size() - obj, 300000u);
    for (uint64_t size : {uint64_t(0x00b600000004a40d), uint64_t(1) << 62, uint64_t(~0ull),
                          uint64_t(saved.size() - obj + 1), uint64_t(3)}) {
      std::string b = saved;
      setU64(b, obj + 8, size);
      for (size_t cut : {b.size(), b.size() * 15 / 16}) {
        std::istringstream in(b.substr(0, cut));
        EXPECT_THROW(load(in), std::runtime_error) << "size " << size << ", cut " << cut;
      }
    }
    // An unknown compression mode and a foreign magic number.
    for (size_t at : {obj + 5, obj}) {
      std::string b = saved;
      b[at] = char(0x7F);
      std::istringstream in(b);
      EXPECT_THROW(load(in), std::runtime_error) << "byte " << at - obj;
    }
    // The intact form still loads.
    std::istringstream in(saved);
    EXPECT_NO_THROW(load(in));
  }
}

TEST_F(SealCkksCorruptLoadTest, RandomMutationsOfSavedTiles)
{
  mutationLoop(&loadP, ptile, 200, 1);
  mutationLoop(&loadC, ctile, 200, 2);
  mutationLoop(&loadC, ctileZlib, 100, 3);
}

// The context's SEAL parameters and keys nest SEAL objects with headers of their
// own; those are checked before SEAL reads them as well.
TEST_F(SealCkksCorruptLoadTest, RandomMutationsOfSavedContext)
{
  auto load = [](std::istream& in) { SealCkksContext().load(in); };
  mutationLoop(load, context, 100, 4);
  // Each SEAL object, nested or not, declaring a huge compressed size.
  const std::string magic("\x5E\xA1\x10\x03\x06", 5);
  int objects = 0;
  for (size_t at = context.find(magic); at != std::string::npos;
       at = context.find(magic, at + 1), ++objects) {
    std::string b = context;
    b[at + 5] = 1;
    setU64(b, at + 8, uint64_t(1) << 60);
    std::istringstream in(b);
    EXPECT_THROW(load(in), std::runtime_error) << "object at " << at;
  }
  // Parameters with their moduli, public key, relinearisation and rotation keys.
  EXPECT_GT(objects, 8);
}

#endif
