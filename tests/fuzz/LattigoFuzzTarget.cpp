// Fuzz target of the lattigo interface library's readers of marshalled objects
// (parameters, keys, ciphertexts), which read files and messages of other parties.
// A ciphertext that loads is also decrypted and decoded, which is where a blob
// that does not fit its parameters would do harm. A panic inside the library,
// even one it recovered, is a finding. The seeds are marshalled by the
// library at start-up.
//
// Selector byte: 0 parameters, 1 bootstrapping parameters, 2 secret key,
// 3 public key, 4 relinearisation key, 5 rotation keys, 6 switching key,
// 7 ciphertext, 8 a saved tile loaded into a lattigo context (decoded, and
// decrypted when it is a ciphertext), 9 the context loader with saved lattigo
// contexts.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/Saveable.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

using namespace latticpp;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 10;

struct Objects
{
  Parameters p = getDefaultClassicalParams(0);
  KeyGenerator kg = newKeyGenerator(p);
  SecretKey sk;
  PublicKey pk;
  RelinearizationKey rlk;
  RotationKeys rot;
  Ciphertext ct;
  Encoder encoder = newEncoder(p);
  Decryptor decryptor;
  std::shared_ptr<norvanta::LattigoContext> he;

  Objects()
  {
    auto pair = genKeyPair(kg);
    sk = pair.first;
    pk = pair.second;
    rlk = genRelinearizationKey(kg, sk);
    rot = genRotationKeysForRotations(kg, sk, {1}, false);
    Plaintext pt = newPlaintext(p, maxLevel(p));
    encode(encoder, {0.5, -1, 2, 3}, pt);
    ct = encryptNew(newEncryptorFromPk(p, pk), pt);
    decryptor = newDecryptor(p, sk);
    // The smallest context: 1024 slots, no rotation keys. Kept with the corpus,
    // so that saved tiles replay in a new process (the marshalled objects above
    // load into nothing but their parameters).
    he = keptContext<norvanta::LattigoContext>(
        "lattigo",
        [] {
          norvanta::HeConfigRequirement r;
          r.numSlots = 1024;
          r.multiplicationDepth = 2;
          r.fractionalPartPrecision = 30;
          r.integerPartPrecision = 10;
          r.securityLevel = 0;
          r.publicFunctions.setRotate(norvanta::NO_ROTATIONS);
          auto made = std::make_shared<norvanta::LattigoContext>();
          made->init(r);
          return made;
        },
        [] { return std::make_shared<norvanta::LattigoContext>(); });
  }
};

const Objects& objects()
{
  static Objects o;
  return o;
}

template <class H, class Marshal>
std::string marshalled(unsigned char selector, Marshal marshal, const H& h)
{
  std::ostringstream out;
  marshal(h, out);
  return withSelector(selector, out.str());
}

std::string savedTile(bool encrypted)
{
  const Objects& o = objects();
  norvanta::Encoder enc(*o.he);
  const std::vector<double> ramp{0.5, -1, 2, 3.25};
  std::ostringstream out;
  if (encrypted) {
    norvanta::CTile c(*o.he);
    enc.encodeEncrypt(c, ramp);
    c.save(out);
  } else {
    norvanta::PTile pt(*o.he);
    enc.encode(pt, ramp);
    pt.save(out);
  }
  return withSelector(8, out.str());
}

// Saved lattigo contexts, small ones: without and with rotation keys.
std::vector<std::string> savedContexts()
{
  std::vector<std::string> out;
  for (norvanta::RotationSetType rot : {norvanta::NO_ROTATIONS, norvanta::CUSTOM_ROTATIONS}) {
    norvanta::HeConfigRequirement req = norvanta::HeConfigRequirement::insecure(1024, 1, 30, 10);
    req.publicFunctions.setRotate(rot);
    if (rot == norvanta::CUSTOM_ROTATIONS)
      req.publicFunctions.setRotationSteps({1});
    norvanta::LattigoContext he;
    he.init(req);
    std::ostringstream saved;
    he.save(saved);
    out.push_back(withSelector(9, saved.str()));
  }
  return out;
}

std::vector<std::string> seeds()
{
  const Objects& o = objects();
  std::vector<std::string> contexts = savedContexts();
  return {
      contexts[0],
      contexts[1],
      savedTile(true),
      savedTile(false),
      marshalled(0, marshalBinaryParameters, o.p),
      marshalled(1, marshalBinaryBootstrapParameters, getBootstrappingParams(3)),
      marshalled(2, marshalBinarySecretKey, o.sk),
      marshalled(3, marshalBinaryPublicKey, o.pk),
      marshalled(4, marshalBinaryRelinearizationKey, o.rlk),
      marshalled(5, marshalBinaryRotationKeys, o.rot),
      marshalled(6, marshalBinarySwitchingKey,
                 getSwitchingKey(o.rot, galoisElementForColumnRotationBy(o.p, 1))),
      marshalled(7, marshalBinaryCiphertext, o.ct),
  };
}

// A panic that the library recovered: reported as a finding, not a refusal. It
// is not a std::exception, so both drivers stop on it.
struct RecoveredPanic
{
  std::string what;
};

bool loadChecked(const std::string& input);

bool loadOne(const std::string& input)
{
  try {
    return loadChecked(input);
  } catch (const std::runtime_error& e) {
    // The library's own form, "lattigo_<operation>: internal error: ...", not
    // those words quoted from the input.
    const std::string what = e.what();
    const size_t colon = what.find(": ");
    if (what.rfind("lattigo_", 0) == 0 && colon != std::string::npos &&
        what.find(' ') == colon + 1 && what.compare(colon, 18, ": internal error: ") == 0) {
      std::fprintf(stderr, "recovered panic: %s\n", e.what());
      throw RecoveredPanic{e.what()};
    }
    throw;
  }
}

bool loadChecked(const std::string& input)
{
  if (input.empty())
    return false;
  std::istringstream in(input.substr(1));
  switch (static_cast<unsigned char>(input[0]) % LOADERS) {
  case 0:
    unmarshalBinaryParameters(in);
    break;
  case 1:
    unmarshalBinaryBootstrapParameters(in);
    break;
  case 2:
    unmarshalBinarySecretKey(in);
    break;
  case 3:
    unmarshalBinaryPublicKey(in);
    break;
  case 4:
    unmarshalBinaryRelinearizationKey(in);
    break;
  case 5:
    unmarshalBinaryRotationKeys(in);
    break;
  case 6:
    unmarshalBinarySwitchingKey(in);
    break;
  case 7: {
    const Objects& o = objects();
    Ciphertext ct = unmarshalBinaryCiphertext(in);
    decode(o.encoder, decryptNew(o.decryptor, ct), static_cast<uint64_t>(logSlots(o.p)));
    break;
  }
  case 9:
    norvanta::loadHeContext(in);
    break;
  default: {
    const Objects& o = objects();
    std::shared_ptr<norvanta::Saveable> obj = norvanta::Saveable::load(*o.he, in);
    norvanta::Encoder enc(*o.he);
    if (auto c = std::dynamic_pointer_cast<norvanta::CTile>(obj))
      enc.decryptDecodeDouble(*c);
    if (auto pt = std::dynamic_pointer_cast<norvanta::PTile>(obj))
      enc.decodeDouble(*pt);
  }
  }
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
