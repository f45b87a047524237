/*
 * Follows values through the recording encoder in both of its forms. Ordinary encoding keeps the
 * padded slot values in the plaintext, encryption copies them into an input node of the circuit,
 * and decryption hands them back unchanged by later operations. M-tile encoding instead stores the
 * whole tensor in the circuit's repository and records an extraction node and an encoding node,
 * leaving zeros in the plaintext. Many checks rest on ids drawn from the context's single counter,
 * so the order in which objects are created matters.
 */
#include "circuit/recording/CircuitRecordingTestUtils.h"
#include "base/TestHelpers.h"
#include "norvanta/circuit/NodeKinds.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/circuit/recording/CircuitEncoder.h"
#include "norvanta/circuit/recording/CircuitPlaintext.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;
using namespace norvanta::recordingtest;
using norvanta::testutil::assertionOf;
using norvanta::testutil::errorOf;

namespace {

// Reaches the recording plaintext behind a PTile, whose id and raw values the tile doesn't show.
// The reference cast throws if the tile belongs to another kind of context.
const CircuitPlaintext& plain(const PTile& p)
{
  return dynamic_cast<const CircuitPlaintext&>(p.getPlaintext());
}

std::string str(uint64_t v) { return std::to_string(v); }

// A 2x4 tensor packed into tiles of 2x2: two tiles.
TTShape twoTiles()
{
  TTShape shape{2, 2};
  shape.setOriginalSizes({2, 4});
  return shape;
}

} // namespace

TEST(CircuitEncoderTest, EncodingKeepsPaddedValuesAndDrawsAnId)
{
  auto he = makeContext(4, 6);
  Encoder enc(*he);
  PTile p(*he);
  // A plaintext has an id from construction on, and each encode replaces it with a new one.
  // Operands are recorded under this id, so new values must not reuse the old one.
  const uint64_t first = plain(p).getId();
  enc.encode(p, std::vector<double>{1.5, 2}, 3);
  EXPECT_EQ(plain(p).getRawValues(), (std::vector<std::complex<double>>{1.5, 2, 0, 0}));
  EXPECT_EQ(enc.decodeDouble(p), (std::vector<double>{1.5, 2, 0, 0}));
  EXPECT_EQ(enc.decodeComplex(p), (std::vector<std::complex<double>>{1.5, 2, 0, 0}));
  EXPECT_EQ(p.getChainIndex(), 3);
  EXPECT_EQ(p.getCurrentDevice(), Device(DEVICE_CPU, 0));
  const uint64_t second = plain(p).getId();
  EXPECT_NE(second, first);
  enc.encode(p, std::vector<std::complex<double>>{{0, 1}}, 2);
  EXPECT_NE(plain(p).getId(), second);
  EXPECT_EQ(enc.decodeComplex(p)[0], std::complex<double>(0, 1));

  // A clone keeps the id; too many values are refused and change nothing.
  PTile copy = p;
  EXPECT_EQ(plain(copy).getId(), plain(p).getId());
  const uint64_t kept = plain(p).getId();
  CircuitEncoder backend(*he);
  // Five values for four slots. The backend encoder is called directly on the plaintext, and its
  // size assertion must fire before a new id is drawn.
  EXPECT_EQ(assertionOf([&] {
              backend.encode(p.getPlaintext(), std::vector<double>{1, 2, 3, 4, 5}, 2);
            }),
            "p.rawVals.size() == p.slotCount()");
  EXPECT_EQ(plain(p).getId(), kept);
  EXPECT_EQ(p.getChainIndex(), 2);

  // Setting a scale has no effect on a recorded plaintext; it still reports 1.
  p.setScale(4.0);
  EXPECT_EQ(p.getScale(), 1.0);
  CircuitEncoder raw(*he);
  raw.setDefaultScale(8.0);
  // The default scale doesn't depend on the chain index, and restoring it brings back 1.
  EXPECT_EQ(raw.getDefaultScale(0), 8.0);
  EXPECT_EQ(raw.getDefaultScale(5), 8.0);
  raw.restoreDefaultScale();
  EXPECT_EQ(raw.getDefaultScale(), 1.0);
}

TEST(CircuitEncoderTest, EncryptionRecordsAnInputAndDecryptionReturnsItsValues)
{
  auto he = makeContext(4, 6);
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, -2}, 4);
  CTile c(*he);
  enc.encrypt(c, p);
  EXPECT_NE(idOf(c), plain(p).getId());
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(node(*he, idOf(c)), "READ (" + str(idOf(c)) + ") [CI=4]");
  // The input's values are kept in the circuit under the ciphertext's id for as long as it has no
  // label.
  const circuit::LeveledRawValues& input = he->getCircuit().getUnlabeledInputs().at(idOf(c));
  EXPECT_EQ(input.getChainIndex(), 4);
  EXPECT_EQ(input.getSlotValues(), (std::vector<std::complex<double>>{1, -2, 0, 0}));
  // The plaintext itself is recorded only when an operation uses it.
  EXPECT_FALSE(recorded(*he, plain(p).getId()));

  // Operations do not change what decryption returns.
  c.square();
  c.rotate(1);
  EXPECT_EQ(enc.decryptDecodeDouble(c), (std::vector<double>{1, -2, 0, 0}));
  PTile out(*he);
  const uint64_t outId = plain(out).getId();
  // Decrypting into an existing plaintext keeps its id, unlike encoding. The chain index has
  // dropped from 4 to 3 through the operations above, although the values are those first
  // encrypted.
  enc.decrypt(out, c);
  EXPECT_EQ(plain(out).getId(), outId);
  EXPECT_EQ(out.getChainIndex(), 3);

  // encodeEncrypt draws three ids: the plaintext's two and the ciphertext's.
  const uint64_t k = peekNextId(*he) + 1;
  CTile d(*he);
  enc.encodeEncrypt(d, std::vector<double>{5});
  EXPECT_EQ(idOf(d), k + 2);
  // Without a chain index, encoding uses the top one, 6.
  EXPECT_EQ(d.getChainIndex(), 6);
  EXPECT_FALSE(recorded(*he, k));
  EXPECT_FALSE(recorded(*he, k + 1));
}

TEST(CircuitEncoderTest, MTileEncodingRecordsExtractionAndEncoding)
{
  auto he = makeContext(4, 6);
  CircuitEncoder enc(*he);
  enc.setDefaultDevice(DEVICE_GPU, 1);
  DoubleTensor values;
  values.init({2, 4}, 3.0);
  PTile p(*he), q(*he);
  // Taken after p and q exist, since constructing them draws ids too. The extraction then gets k
  // and the encoding k + 1.
  const uint64_t k = peekNextId(*he) + 1;
  // Tensor 7, tile 1, chain index 2. The plaintext takes the id of the ENCODE node, which is what
  // links later operations to it.
  enc.encodeWithMTile(p.getPlaintext(), 7, values, twoTiles(), 1, 2);
  EXPECT_EQ(node(*he, k), "EXTRACT_MTILE (" + str(k) + ") [CI=2] Tensor ID: 7, Tile flat index: 1");
  EXPECT_EQ(node(*he, k + 1), "ENCODE (" + str(k + 1) + ") [CI=2] " + str(k));
  EXPECT_EQ(he->getCircuit().getNodeById(k)->getDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(he->getCircuit().getNodeById(k + 1)->getDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(plain(p).getId(), k + 1);
  EXPECT_TRUE(plain(p).isEncodedWithMTile());
  // The plaintext holds only four zeros, so it can't be used as a source of the tile's values.
  EXPECT_EQ(plain(p).getRawValues(), std::vector<std::complex<double>>(4));
  // The whole tensor is kept once; the values of a tile come from it.
  std::vector<double> tile;
  he->getCircuit().getTensorRepository()->extractTileValues(tile, 7, 1);
  EXPECT_EQ(tile, (std::vector<double>{3, 3, 3, 3}));

  // -1 is the top chain index; a second tile adds no second tensor.
  DoubleTensor other;
  // Filled with 9 but passed under the id 7 that is already stored. The first tensor stays, so
  // tile 0 still reads as 3s.
  other.init({2, 4}, 9.0);
  enc.encodeWithMTile(q.getPlaintext(), 7, other, twoTiles(), 0, -1);
  EXPECT_EQ(q.getChainIndex(), 6);
  EXPECT_EQ(he->getCircuit().getTensorRepository()->size(), 1u);
  he->getCircuit().getTensorRepository()->extractTileValues(tile, 7, 0);
  EXPECT_EQ(tile, (std::vector<double>{3, 3, 3, 3}));

  // A chain index out of range is refused before anything is stored.
  const uint64_t qId = plain(q).getId();
  // The top chain index is 6, so 7 is refused. Neither tensor 8 nor a new plaintext id may remain
  // from the attempt.
  EXPECT_THROW(enc.encodeWithMTile(q.getPlaintext(), 8, other, twoTiles(), 0, 7),
               std::invalid_argument);
  EXPECT_EQ(plain(q).getId(), qId);
  EXPECT_EQ(he->getCircuit().getTensorRepository()->size(), 1u);

  ComplexTensor complexValues;
  complexValues.init({2, 4}, std::vector<std::complex<double>>(8, std::complex<double>(0, 1)));
  enc.encodeWithMTile(q.getPlaintext(), 9, complexValues, twoTiles(), 1, 3);
  std::vector<std::complex<double>> complexTile;
  he->getCircuit().getTensorRepository()->extractTileValues(complexTile, 9, 1);
  EXPECT_EQ(complexTile[3], std::complex<double>(0, 1));

  // Used by an operation, the plaintext's operand is its ENCODE node.
  CTile c(*he);
  Encoder plainEncoder(*he);
  plainEncoder.setDefaultDevice(DEVICE_GPU, 1);
  // Puts the ciphertext on the same device and chain index as p before multiplying them.
  plainEncoder.encodeEncrypt(c, std::vector<double>{1}, 2);
  c.multiplyPlain(p);
  EXPECT_EQ(he->getCircuit().getNodeById(idOf(c))->getInputIds()[1], k + 1);
}

TEST(CircuitEncoderTest, AnMTilePlaintextKeepsItsZerosOutOfTheCircuit)
{
  auto he = makeContext(4, 6);
  CircuitEncoder enc(*he);
  PTile p(*he);
  enc.encodeWithMTile(p.getPlaintext(), 1, DoubleTensor(), TTShape(), 0, 3);
  Encoder encoder(*he);
  CTile c(*he);
  PTile reencoded(*he);
  std::ostringstream out;
  // Each entry pairs the name that must begin the error with the call that raises it. Re-encoding
  // reads the old values through decodeComplex, so it reports that name and not its own.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"CircuitEncoder::decodeDouble", [&] { encoder.decodeDouble(p); }},
      {"CircuitEncoder::decodeComplex", [&] { encoder.decodeComplex(p); }},
      {"CircuitEncoder::encrypt", [&] { encoder.encrypt(c, p); }},
      {"CircuitEncoder::decodeComplex", [&] { p.reencode(reencoded, 2); }},
      {"CircuitPlaintext::save", [&] { p.save(out); }},
  };
  for (const auto& [name, call] : refused) {
    std::string error = errorOf<std::runtime_error>(call);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind(std::string(name) + " - the plaintext was encoded as an m-tile", 0), 0u)
        << error;
  }
  EXPECT_TRUE(c.isEmpty());

  // Encoded again with values, it is an ordinary plaintext.
  encoder.encode(p, std::vector<double>{1});
  EXPECT_FALSE(plain(p).isEncodedWithMTile());
  EXPECT_EQ(encoder.decodeDouble(p)[0], 1.0);
}

TEST(CircuitEncoderTest, PlaintextSaveAndLoad)
{
  auto he = makeContext(4, 6);
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, 2, 3}, 5);
  std::stringstream saved;
  p.save(saved);
  const std::string bytes = saved.str();
  PTile q(*he);
  q.load(saved);
  EXPECT_EQ(enc.decodeDouble(q), enc.decodeDouble(p));
  EXPECT_EQ(q.getChainIndex(), 5);
  EXPECT_NE(plain(q).getId(), plain(p).getId());

  // Refused: more values than slots, a short stream, and a set m-tile flag.
  const size_t countAt = bytes.size() - 1 - 4 * 16 - 4;
  std::string tooMany = bytes;
  tooMany[countAt] = 5;
  std::string mtile = bytes;
  mtile.back() = 1;
  const uint64_t qId = plain(q).getId();
  // The shortened stream lacks just the final flag byte. After each failure q must keep its id and
  // its values, so a load takes effect completely or not at all.
  for (const std::string& bad : {tooMany, bytes.substr(0, bytes.size() - 1), mtile}) {
    std::istringstream in(bad);
    EXPECT_THROW(q.load(in), std::runtime_error);
    EXPECT_EQ(plain(q).getId(), qId);
    EXPECT_EQ(enc.decodeDouble(q), (std::vector<double>{1, 2, 3, 0}));
  }
}
