#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

using namespace latticpp;

namespace {

// Everything a test of one parameter set needs, built through the wrappers.
struct Keys
{
  Parameters p;
  KeyGenerator kg;
  SecretKey sk;
  PublicKey pk;
  RelinearizationKey rlk;
  RotationKeys rot;
  EvaluationKey evk;

  explicit Keys(Parameters params, std::vector<int32_t> steps = {5})
      : p(std::move(params)), kg(newKeyGenerator(p))
  {
    auto pair = genKeyPair(kg);
    sk = pair.first;
    pk = pair.second;
    rlk = genRelinearizationKey(kg, sk);
    rot = genRotationKeysForRotations(kg, sk, steps, false);
    evk = makeEvaluationKey(rlk, rot);
  }
};

std::vector<double> ramp(size_t n, double step)
{
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = step * static_cast<double>(i % 64) - 0.5;
  return v;
}

Ciphertext encryptValues(const Keys& k, const std::vector<double>& values)
{
  Encoder enc = newEncoder(k.p);
  Plaintext pt = newPlaintext(k.p, maxLevel(k.p));
  encode(enc, values, pt);
  return encryptNew(newEncryptorFromPk(k.p, k.pk), pt);
}

std::vector<double> decryptValues(const Keys& k, const Ciphertext& ct)
{
  Plaintext pt = decryptNew(newDecryptor(k.p, k.sk), ct);
  return decode(newEncoder(k.p), pt, static_cast<uint64_t>(logSlots(k.p)));
}

TEST(Latticpp, PresetQueries)
{
  Parameters p = getDefaultClassicalParams(1);
  EXPECT_EQ(numSlots(p), 4096);
  EXPECT_EQ(logSlots(p), 12);
  EXPECT_EQ(logN(p), 13);
  EXPECT_EQ(maxLevel(p), 5);
  EXPECT_EQ(paramsScale(p), 30.0);
  EXPECT_EQ(getQi(p, 0), 33);
  EXPECT_EQ(getPi(p, 0), 35);
  EXPECT_EQ(qiCount(p), 6);
  EXPECT_EQ(piCount(p), 1);
  EXPECT_THROW(getQi(p, 6), std::runtime_error);
  EXPECT_EQ(rotationFromGaloisElement(p, galoisElementForColumnRotationBy(p, 5)), 5);
  EXPECT_EQ(rotationFromGaloisElement(p, galoisElementForColumnRotationBy(p, -1)), 4095);

  Parameters b = params(3);
  EXPECT_EQ(numSlots(b), 16384);
  EXPECT_EQ(maxLevel(b), 15);
  EXPECT_EQ(ephemeralSecretWeight(getBootstrappingParams(3)), 32);
  EXPECT_THROW(params(4), std::runtime_error);
  EXPECT_THROW(getDefaultPQParams(0), std::runtime_error);

  // A null parameter set is reported as such, not as a crash inside the query.
  for (auto query : {logQP, paramsScale, sigma, noiseBound}) {
    try {
      query(Parameters());
      FAIL() << "null parameters accepted";
    } catch (const std::runtime_error& e) {
      std::string text = e.what();
      EXPECT_EQ(text.substr(text.find(": ") + 2), "parameters: null handle") << text;
    }
  }
}

TEST(Latticpp, EndToEndThroughTheWrappers)
{
  Keys k(getDefaultClassicalParams(1)); // "PN13QP218"
  size_t n = static_cast<size_t>(numSlots(k.p));
  std::vector<double> x = ramp(n, 0.01), y = ramp(n, -0.02);
  Ciphertext cx = encryptValues(k, x), cy = encryptValues(k, y);
  EXPECT_EQ(level(cx), 5);

  Evaluator eval = newEvaluator(k.p, k.evk);
  mulRelin(eval, cx, cy, cx);
  EXPECT_EQ(ciphertextDegree(cx), 1);
  rescale(eval, cx, paramsScale(k.p), cx);
  EXPECT_EQ(level(cx), 4);
  EXPECT_NEAR(std::log2(ciphertextGetScale(cx)), 30.0, 0.5);
  rotate(eval, cx, 5, cx);

  std::vector<double> got = decryptValues(k, cx);
  ASSERT_EQ(got.size(), n);
  double worst = 0;
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] - x[(i + 5) % n] * y[(i + 5) % n]));
  EXPECT_LT(worst, 1e-4);

  // Rotation without a key, and a raw product that is not relinearised.
  EXPECT_THROW(rotate(eval, cx, 3, cx), std::runtime_error);
  Ciphertext cz = encryptValues(k, x);
  Ciphertext out = newCiphertext(k.p, 2, level(cz));
  mul(eval, cz, cz, out);
  EXPECT_EQ(ciphertextDegree(out), 2);
  std::vector<double> raw = decryptValues(k, out); // degree 2 decrypts too
  EXPECT_NEAR(raw[7], x[7] * x[7], 1e-4);
  relinearize(eval, out, out);
  EXPECT_EQ(ciphertextDegree(out), 1);
  dropLevel(eval, out, 2);
  EXPECT_EQ(level(out), 3);
  EXPECT_THROW(dropLevel(eval, out, 4), std::runtime_error);

  // Operands at different chain indexes meet at the lower one.
  Ciphertext high = encryptValues(k, y);
  add(eval, high, out, high);
  EXPECT_EQ(level(high), 3);
  std::vector<double> sum = decryptValues(k, high);
  EXPECT_NEAR(sum[9], y[9] + x[9] * x[9], 1e-3);

  Ciphertext copy = copyNew(out);
  EXPECT_NE(copy.getRawHandle(), out.getRawHandle());
  EXPECT_TRUE(equals(copy, out));
  EXPECT_TRUE(copyNew(Ciphertext()).isNull());
}

TEST(Latticpp, PlainAndConstantOperations)
{
  Keys k(getDefaultClassicalParams(1));
  size_t n = static_cast<size_t>(numSlots(k.p));
  std::vector<double> x = ramp(n, 0.01), y = ramp(n, 0.03);
  Ciphertext c = encryptValues(k, x);
  Evaluator eval = newEvaluator(k.p, k.evk);
  Encoder enc = newEncoder(k.p);
  Plaintext py = newPlaintext(k.p, level(c));
  encode(enc, y, py);

  addPlain(eval, c, py, c);   // x + y
  addConst(eval, c, 1.5, c);  // x + y + 1.5
  neg(eval, c, c);            // -(x + y + 1.5)
  multByConst(eval, c, 2.0, c);
  rescale(eval, c, paramsScale(k.p), c);
  mulPlain(eval, c, py, c);   // -2(x + y + 1.5) y
  rescale(eval, c, paramsScale(k.p), c);
  std::vector<double> got = decryptValues(k, c);
  double worst = 0;
  for (size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::abs(got[i] + 2 * (x[i] + y[i] + 1.5) * y[i]));
  EXPECT_LT(worst, 1e-3);
  EXPECT_THROW(multByConst(eval, c, std::nan(""), c), std::runtime_error);
}

TEST(Latticpp, EncodeAndDecodeSizes)
{
  Parameters p = getDefaultClassicalParams(1);
  Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, 2);
  for (size_t n : {size_t(0), size_t(3), size_t(4095)}) {
    try {
      encode(enc, std::vector<double>(n, 1.0), pt);
      FAIL() << n << " values accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid input length for encodeNew");
    }
  }
  EXPECT_THROW(encodeNew(enc, std::vector<double>(3, 1.0), 1, 30), std::invalid_argument);
  encode(enc, {0.25}, pt); // one value: log2 length 0
  std::vector<double> one = decode(enc, pt, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 0.25, 1e-6);
  encode(enc, std::vector<double>(2048, 0.5), pt);
  std::vector<double> v = decode(enc, pt, 11);
  ASSERT_EQ(v.size(), 2048u);
  EXPECT_NEAR(v[2047], 0.5, 1e-6);
  EXPECT_THROW(encode(enc, std::vector<double>(8192, 0.5), pt), std::runtime_error);
  EXPECT_THROW(encode(enc, {std::nan(""), 1.0}, pt), std::runtime_error);
  Plaintext q = encodeNew(enc, std::vector<double>(4096, 0.125), 3, 30);
  EXPECT_NEAR(std::log2(plaintextGetScale(q)), 30.0, 1e-9);
  EXPECT_NEAR(decode(enc, q, 12)[100], 0.125, 1e-6);
}

TEST(Latticpp, ParametersFromBitSizes)
{
  std::vector<uint8_t> logQ{40, 30, 30}, logP{30};
  Parameters p = newParametersFromLogModuli(11, logQ, logP, 30);
  EXPECT_EQ(numSlots(p), 1024);
  EXPECT_EQ(maxLevel(p), 2);
  EXPECT_EQ(getQi(p, 0), 40);
  EXPECT_EQ(paramsScale(p), 30.0);

  // 255 entries are accepted; 256 are refused before the library is called.
  std::vector<uint8_t> many(255, 30);
  EXPECT_EQ(qiCount(newParametersFromLogModuli(11, many, logP, 30)), 255);
  std::vector<uint8_t> tooMany(256, 30);
  for (int which = 0; which < 2; ++which) {
    try {
      newParametersFromLogModuli(11, which ? logQ : tooMany, which ? tooMany : logP, 30);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "newParametersFromLogModuli requires <=255 primes of each type.");
    }
  }
  std::vector<uint64_t> manyPrimes(256, 3);
  EXPECT_THROW(newParameters(11, manyPrimes, {}, 30, 0, 0), std::invalid_argument);
  EXPECT_THROW(newParametersFromLogModuli(11, {}, logP, 30), std::runtime_error);
}

TEST(Latticpp, RotationKeySetsAreSharedAndOrdered)
{
  Keys k(getDefaultClassicalParams(0), {4, 1, 2, 0, 1});
  std::vector<uint64_t> els = getGaloisElementsOfRotationKeys(k.rot);
  ASSERT_EQ(els.size(), 3u); // rotation 0 needs no key, duplicates count once
  EXPECT_TRUE(std::is_sorted(els.begin(), els.end()));
  EXPECT_EQ(switchingKeyExist(k.rot, galoisElementForColumnRotationBy(k.p, 2)), 1u);
  EXPECT_EQ(switchingKeyExist(k.rot, galoisElementForColumnRotationBy(k.p, 3)), 0u);

  // A key added to the set after the evaluator was made is used by it.
  Evaluator eval = newEvaluator(k.p, k.evk);
  Ciphertext c = encryptValues(k, ramp(static_cast<size_t>(numSlots(k.p)), 0.01));
  EXPECT_THROW(rotate(eval, c, 3, c), std::runtime_error);
  RotationKeys extra = genRotationKeysForRotations(k.kg, k.sk, {3}, true);
  EXPECT_EQ(getGaloisElementsOfRotationKeys(extra).size(), 2u); // with the conjugation
  uint64_t g3 = galoisElementForColumnRotationBy(k.p, 3);
  setSwitchingKey(k.rot, getSwitchingKey(extra, g3), g3);
  rotate(eval, c, 3, c);
  EXPECT_THROW(getSwitchingKey(k.rot, 12345), std::runtime_error);

  std::vector<Ciphertext> rotated = rotateHoisted(eval, c, {1, 3, 1});
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_NE(rotated[0].getRawHandle(), rotated[2].getRawHandle());
  EXPECT_TRUE(equals(rotated[0], rotated[2]));
  Ciphertext single = newCiphertext(k.p, 1, level(c));
  rotate(eval, c, 3, single);
  std::vector<double> a = decryptValues(k, single), b = decryptValues(k, rotated[1]);
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], b[i], 1e-6) << i;

  RotationKeys none = genRotationKeysForRotations(k.kg, k.sk, {}, false);
  EXPECT_TRUE(getGaloisElementsOfRotationKeys(none).empty());
}

TEST(Latticpp, EvaluatorsOnSeveralThreads)
{
  Keys k(getDefaultClassicalParams(0));
  size_t n = static_cast<size_t>(numSlots(k.p));
  std::vector<double> x = ramp(n, 0.01);
  std::vector<std::thread> threads;
  std::vector<double> worst(4, 1.0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Evaluator eval = newEvaluator(k.p, k.evk);
      for (int i = 0; i < 5; ++i) {
        Ciphertext c = encryptValues(k, x);
        Parameters shared(k.p); // references taken and dropped concurrently
        mulRelin(eval, c, c, c);
        rescale(eval, c, paramsScale(shared), c);
        std::vector<double> got = decryptValues(k, c);
        double w = 0;
        for (size_t j = 0; j < n; ++j)
          w = std::max(w, std::abs(got[j] - x[j] * x[j]));
        worst[t] = w;
      }
    });
  for (auto& th : threads)
    th.join();
  for (double w : worst)
    EXPECT_LT(w, 1e-3);
  EXPECT_EQ(detail::referenceCount(k.p.getRawHandle()), 1);
}

// A source that hands out a few bytes at a time and announces no more than it holds at
// the moment, as a pipe does.
class Trickle : public std::streambuf
{
public:
  explicit Trickle(std::string bytes) : bytes(std::move(bytes)) {}

protected:
  int_type underflow() override
  {
    if (at == bytes.size())
      return traits_type::eof();
    const size_t n = std::min<size_t>(7, bytes.size() - at);
    setg(&bytes[at], &bytes[at], &bytes[at] + n);
    at += n;
    return traits_type::to_int_type(*gptr());
  }

private:
  std::string bytes;
  size_t at = 0;
};

template <class H, class Marshal, class Unmarshal>
void roundTrip(const H& h, Marshal marshal, Unmarshal unmarshal)
{
  std::stringstream s;
  marshal(h, s);
  std::string bytes = s.str();
  ASSERT_FALSE(bytes.empty());
  H back = unmarshal(s);
  EXPECT_TRUE(equals(back, h));
  EXPECT_EQ(s.peek(), std::char_traits<char>::eof()); // the stream was read to its end

  // The whole object from a source that announced only its first bytes.
  Trickle trickle(bytes);
  std::istream piped(&trickle);
  piped.peek();
  EXPECT_TRUE(equals(unmarshal(piped), h));

  // A truncated blob and one with trailing bytes are refused.
  std::istringstream cut(bytes.substr(0, bytes.size() - 1));
  EXPECT_THROW(unmarshal(cut), std::runtime_error);
  std::istringstream longer(bytes + "x");
  EXPECT_THROW(unmarshal(longer), std::runtime_error);
}

TEST(Latticpp, MarshalRoundTrips)
{
  Keys k(getDefaultClassicalParams(0), {1, 2});
  roundTrip(k.p, marshalBinaryParameters, unmarshalBinaryParameters);
  roundTrip(k.sk, marshalBinarySecretKey, unmarshalBinarySecretKey);
  roundTrip(k.pk, marshalBinaryPublicKey, unmarshalBinaryPublicKey);
  roundTrip(k.rlk, marshalBinaryRelinearizationKey, unmarshalBinaryRelinearizationKey);
  roundTrip(k.rot, marshalBinaryRotationKeys, unmarshalBinaryRotationKeys);
  roundTrip(getSwitchingKey(k.rot, galoisElementForColumnRotationBy(k.p, 1)),
            marshalBinarySwitchingKey, unmarshalBinarySwitchingKey);
  Ciphertext c = encryptValues(k, ramp(static_cast<size_t>(numSlots(k.p)), 0.01));
  roundTrip(c, marshalBinaryCiphertext, unmarshalBinaryCiphertext);
  roundTrip(getBootstrappingParams(3), marshalBinaryBootstrapParameters,
            unmarshalBinaryBootstrapParameters);

  // An empty stream, and bytes of another kind.
  std::istringstream empty;
  EXPECT_THROW(unmarshalBinaryCiphertext(empty), std::runtime_error);
  std::stringstream s;
  marshalBinaryPublicKey(k.pk, s);
  EXPECT_THROW(unmarshalBinaryCiphertext(s), std::runtime_error);

  // A ciphertext read back decrypts to the same values.
  std::stringstream cs;
  marshalBinaryCiphertext(c, cs);
  Ciphertext back = unmarshalBinaryCiphertext(cs);
  EXPECT_EQ(decryptValues(k, back), decryptValues(k, c));
}

TEST(Latticpp, RingAndKeyParts)
{
  Keys k(getDefaultClassicalParams(0), {1});
  // A part keeps its parent alive after the parent's own handle is gone.
  PolyQP skPoly;
  {
    SecretKey sk = copyNewSecretKey(k.sk);
    skPoly = polyQPSecretKey(sk);
  }
  Poly q = polyQ(skPoly);
  EXPECT_EQ(polyDegree(q), 4096);

  SwitchingKey key = getSwitchingKey(k.rot, galoisElementForColumnRotationBy(k.p, 1));
  EXPECT_EQ(numOfDecomp(key), qiCount(k.p));
  CiphertextQP row = getCiphertextQP(key, 0);
  PolyQP p0 = getCiphertextPolyQP(row, 0);
  EXPECT_THROW(getCiphertextPolyQP(row, 2), std::runtime_error);
  EXPECT_THROW(getCiphertextQP(key, numOfDecomp(key)), std::runtime_error);

  // NTT and Montgomery round trips restore a polynomial exactly.
  RingQP rqp = ringQP(k.p);
  PolyQP copy = copyNewPolyQP(p0);
  invNTTLvlRingQP(rqp, qiCount(k.p) - 1, piCount(k.p) - 1, copy, copy);
  invMFormLvlRingQP(rqp, qiCount(k.p) - 1, piCount(k.p) - 1, copy, copy);
  mFormLvlRingQP(rqp, qiCount(k.p) - 1, piCount(k.p) - 1, copy, copy);
  nttLvlRingQP(rqp, qiCount(k.p) - 1, piCount(k.p) - 1, copy, copy);
  EXPECT_TRUE(equals(polyQ(copy), polyQ(p0)));

  // A rotation permutation applied to a ciphertext's polynomials matches the
  // evaluator's rotation after key switching is left out: check the index shape.
  Ring rq = ringQ(k.p);
  std::vector<uint64_t> index = permuteNTTIndex(rq, galoisElementForColumnRotationBy(k.p, 1));
  EXPECT_EQ(index.size(), 4096u);
  Poly target = newPoly(rq);
  permuteNTTWithIndexLvl(rq, 1, q, index, target);
  EXPECT_THROW(permuteNTTWithIndexLvl(rq, 1, q, std::vector<uint64_t>(3), target), std::runtime_error);

  // Copies between polynomials of different sizes take the common rows.
  Poly small = newPoly(ringP(k.p));
  copyLvlToOtherLvl(0, 0, polyP(skPoly), small);
  EXPECT_TRUE(equals(small, polyP(skPoly)));
  EXPECT_THROW(copyLvl(3, small, target), std::runtime_error);
}

} // namespace

// Objects of one parameter set handed to objects of another are refused with
// a message naming the argument, instead of computing garbage or corrupting
// memory; a key generator given a secret key of another set throws instead of
// ending the process.
TEST(Latticpp, ObjectsOfAnotherParameterSetAreRefused)
{
  Keys a(getDefaultClassicalParams(0), {1}), b(getDefaultClassicalParams(1), {1});
  Evaluator evA = newEvaluator(a.p, a.evk);
  Ciphertext ctA = encryptValues(a, {0.5}), ctB = encryptValues(b, {0.5});
  Ciphertext outA = newCiphertext(a.p, 1, level(ctA));
  Plaintext ptB = newPlaintext(b.p, 1);
  struct Mix
  {
    const char* name;
    std::function<void()> call;
    const char* naming;
  };
  const Mix mixes[] = {
    {"add", [&] { add(evA, ctA, ctB, outA); }, "second ciphertext"},
    {"sub", [&] { sub(evA, ctB, ctA, outA); }, "input ciphertext"},
    {"addPlain", [&] { addPlain(evA, ctA, ptB, outA); }, "plaintext"},
    {"rotate", [&] { rotate(evA, ctB, 1, ctB); }, "input ciphertext"},
    {"decrypt", [&] { decryptNew(newDecryptor(a.p, a.sk), ctB); }, "ciphertext"},
    {"encrypt", [&] { encryptNew(newEncryptorFromPk(a.p, a.pk), ptB); }, "plaintext"},
    {"decode", [&] { decode(newEncoder(a.p), ptB, 0); }, "plaintext"},
    {"newEvaluator", [&] { newEvaluator(a.p, b.evk); }, "relinearization key"},
    {"newDecryptor", [&] { newDecryptor(a.p, b.sk); }, "secret key"},
    {"rotation keys", [&] { genRotationKeysForRotations(a.kg, b.sk, {1, 2, 3, 4, 5}, true); },
     "secret key"},
  };
  for (const Mix& m : mixes) {
    try {
      m.call();
      ADD_FAILURE() << m.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(m.naming), std::string::npos)
          << m.name << ": " << e.what();
    }
  }
  add(evA, ctA, ctA, outA); // the same set still computes
  EXPECT_NEAR(decryptValues(a, outA)[0], 1.0, 1e-4);
}

// A ciphertext whose metadata announces more slots than its ring has is
// refused when read, before a decoder sizes a buffer from it.
TEST(Latticpp, CiphertextMetadataIsCheckedWhenRead)
{
  Keys k(getDefaultClassicalParams(0), {1});
  std::stringstream s;
  marshalBinaryCiphertext(encryptValues(k, ramp(static_cast<size_t>(numSlots(k.p)), 0.01)), s);
  std::string bytes = s.str();
  const std::string dims = "\"0x00\",\"0x0b\"]"; // rows, columns (log2)
  size_t at = bytes.find(dims);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, dims.size(), "\"0x00\",\"0x28\"]");
  std::istringstream in(bytes);
  try {
    unmarshalBinaryCiphertext(in);
    FAIL() << "2^40 slots accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("log2 dimensions 0x40"), std::string::npos) << e.what();
  }
}

// The size query of bootstrapping keys (which take gigabytes to make) refuses a handle
// that holds none, as every query does.
TEST(Latticpp, BootstrappingKeySizeRefusesAnEmptyHandle)
{
  EXPECT_THROW(bootstrappingKeyBinarySize(BootstrappingKey()), std::runtime_error);
}
