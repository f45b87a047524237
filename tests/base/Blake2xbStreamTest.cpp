/*
 * Compares Blake2xbStream with fixed answers from a JSON file and, where the build has SEAL, with
 * the bytes PseudoRandomGenerator gives for the same seed. The expected bytes are kept as
 * lower-case hex text, so hex() has to print in just that form. Each stream yields its bytes in
 * order from the start, which is why a fresh one is built from the seed for each comparison.
 */
#include "norvanta/base/Blake2xbStream.h"
#include "norvanta/base/PseudoRandomGenerator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iomanip>
#include <sstream>

using namespace norvanta;

namespace {

struct Vector
{
  std::array<uint64_t, 8> seed;
  std::string bytes0, bytes4080, bytes8160;
};

std::vector<Vector> loadVectors()
{
  std::ifstream in(NORVANTA_SOURCE_DIR "/tests/data/prng_stream_vectors.json");
  if (!in)
    throw std::runtime_error("cannot open prng_stream_vectors.json");
  nlohmann::json j = nlohmann::json::parse(in);
  std::vector<Vector> res;
  for (const auto& e : j) {
    Vector v;
    // The seed words are decimal strings in the JSON, and std::stoull covers the full 64-bit
    // range.
    for (size_t i = 0; i < 8; ++i)
      v.seed[i] = std::stoull(e["seed_words"][i].get<std::string>());
    v.bytes0 = e["bytes_0_64"];
    v.bytes4080 = e["bytes_4080_4112"];
    v.bytes8160 = e["bytes_8160_8192"];
    res.push_back(v);
  }
  return res;
}

std::string hex(const uint8_t* p, size_t n)
{
  std::ostringstream out;
  // std::setw holds for one output only, so it is repeated for each byte. Without the cast to int
  // a byte would print as a character; with it, 10 gives "0a".
  for (size_t i = 0; i < n; ++i)
    out << std::hex << std::setw(2) << std::setfill('0') << int(p[i]);
  return out.str();
}

} // namespace

TEST(Blake2xbStreamTest, MatchesKnownAnswersAcrossRefills)
{
  std::vector<Vector> vectors = loadVectors();
  ASSERT_FALSE(vectors.empty());
  for (const Vector& v : vectors) {
    // One read of the whole range and a read in odd-sized pieces give the same bytes.
    std::vector<uint8_t> whole(8192), pieces(8192);
    Blake2xbStream(v.seed).generate(whole.data(), whole.size());
    Blake2xbStream chunked(v.seed);
    // Eight reads of 1000 bytes and a last one of 192; std::min keeps that last read inside the
    // buffer.
    for (size_t pos = 0; pos < pieces.size(); pos += 1000)
      chunked.generate(pieces.data() + pos, std::min<size_t>(1000, pieces.size() - pos));
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(hex(whole.data(), 64), v.bytes0);
    // Bytes 4080 to 4111 lie on both sides of offset 4096; bytes 8160 to 8191 are the last of the
    // range.
    EXPECT_EQ(hex(whole.data() + 4080, 32), v.bytes4080);
    EXPECT_EQ(hex(whole.data() + 8160, 32), v.bytes8160);
  }
}

TEST(Blake2xbStreamTest, SealStreamEqualsOwnStream)
{
  if (!PseudoRandomGenerator::usesSeal())
    GTEST_SKIP() << "SEAL is not in the build";
  const std::vector<std::vector<uint64_t>> seeds = {
      {}, {7}, {1, 2, 3, 4, 5, 6, 7, 8}, {~0ull, 0, ~0ull, 0, 42, 43, 44, 45}};
  for (const auto& words : seeds) {
    // The array starts as zeros, so {7} becomes 7 followed by seven zeros, and the empty seed is
    // all zeros. A seed of more than eight words would overrun it.
    std::array<uint64_t, 8> seed{};
    std::copy(words.begin(), words.end(), seed.begin());
    std::vector<uint8_t> sealBytes(10000), ownBytes(10000);
    PseudoRandomGenerator(words).generate(sealBytes.data(), sealBytes.size());
    Blake2xbStream(seed).generate(ownBytes.data(), ownBytes.size());
    EXPECT_EQ(sealBytes, ownBytes);
  }
}
