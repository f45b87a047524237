// Fuzz target of the OpenFHE backend's loaders: tiles, saved contexts and secret
// keys of the CKKS and BGV schemes, and the messages of the multi-party protocols.
// What loads is used the way that used to end the process on corrupt towers: a
// ciphertext is decrypted, a loaded context or secret key decrypts a good
// ciphertext. The contexts are kept with the corpus (see FuzzState.h); the seeds
// are saved by the classes themselves at start-up.
//
// Selector byte: 0 a tile into the CKKS context, 1 into the BGV context, 2 a saved
// CKKS context, 3 a saved BGV context, 4 a CKKS secret key, 5 a BGV secret key,
// 6 a message into a participant after key generation, 7 into one before it.

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzTarget.h"
#include "hebase/mockup/MultiPartyHarness.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/DecryptProtocol.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/InitProtocol.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 8;
const std::vector<int> owners{1, 2, 3};

HeConfigRequirement ckksRequirement()
{
  HeConfigRequirement r;
  r.numSlots = 512;
  r.multiplicationDepth = 2;
  r.fractionalPartPrecision = 40;
  r.integerPartPrecision = 10;
  r.securityLevel = 0;
  return r;
}

HeConfigRequirement bgvRequirement()
{
  HeConfigRequirement r = ckksRequirement();
  r.numSlots = 1024;
  r.fractionalPartPrecision = -1;
  r.integerPartPrecision = -1;
  r.plaintextModulus = 65537;
  return r;
}

std::shared_ptr<HeContext> participant(int id)
{
  HeConfigRequirement r = ckksRequirement();
  MultiPartyConfig config;
  config.participantId = id;
  config.keyOwnersIds = owners;
  config.initiatorId = 1;
  config.aggregatorId = 3;
  r.multiPartyConfig = config;
  auto he = std::make_shared<OpenFheCkksContext>();
  he->init(r);
  return he;
}

template <class T>
std::string saved(const T& x)
{
  std::ostringstream out;
  x.save(out);
  return out.str();
}

std::string savedSecretKey(HeContext& he)
{
  std::ostringstream out;
  he.saveSecretKey(out);
  return out.str();
}

struct Objects
{
  std::shared_ptr<OpenFheCkksContext> ckks = keptContext<OpenFheCkksContext>(
      "openfhe-ckks",
      [] {
        auto he = std::make_shared<OpenFheCkksContext>();
        he->init(ckksRequirement());
        return he;
      },
      [] { return std::make_shared<OpenFheCkksContext>(); });
  std::shared_ptr<OpenFheBgvContext> bgv = keptContext<OpenFheBgvContext>(
      "openfhe-bgv",
      [] {
        auto he = std::make_shared<OpenFheBgvContext>();
        he->init(bgvRequirement());
        return he;
      },
      [] { return std::make_shared<OpenFheBgvContext>(); });
  std::string ckksBytes = saved(*ckks);
  std::string bgvBytes = saved(*bgv);
  std::string ckksKey = savedSecretKey(*ckks);
  std::string bgvKey = savedSecretKey(*bgv);
  std::shared_ptr<HeContext> fresh = participant(2);
  // Participant 2 after key generation, and the saved bytes of the messages of key
  // generation and of a decryption: key generation gives the group a fresh id,
  // which the messages carry.
  KeptContext<HeContext> party = keptContextWithInputs<HeContext>(
      "openfhe-party", runProtocols, [] { return std::make_shared<OpenFheCkksContext>(); }, true);

  static KeptContext<HeContext> runProtocols()
  {
    MultiPartyHarness party;
    std::vector<std::string> messages;
    auto runAll = [&] {
      while (party.needsAnotherRound()) {
        party.runRound();
        for (const auto& p : party.participants)
          messages.insert(messages.end(), p.outbox.begin(), p.outbox.end());
        party.deliver();
      }
    };
    for (int id : owners)
      party.participants.push_back({id, participant(id), nullptr, {}, {}});
    for (auto& p : party.participants)
      p.protocol = std::make_shared<InitProtocol>(*p.he);
    runAll();
    // A threshold decryption of a ciphertext of participant 1, for participant 3.
    CTile c(*party.get(1).he);
    Encoder(*party.get(1).he).encodeEncrypt(c, std::vector<double>{0.5, -1, 2});
    for (auto& p : party.participants) {
      auto decrypt = std::make_shared<DecryptProtocol>(*p.he);
      decrypt->setPlaintextAggregatorId(3);
      if (p.id == 1)
        decrypt->setInput(c);
      p.protocol = decrypt;
    }
    runAll();
    return {party.get(2).he, messages};
  }
};

Objects& objects()
{
  static Objects o;
  return o;
}

// Saved tiles of a context: an encrypted and an encoded ramp.
std::vector<std::string> savedTiles(const HeContext& he)
{
  Encoder enc(he);
  const std::vector<double> ramp{0.5, -1, 2, 3, 4, 5, 6, 7};
  CTile c(he);
  enc.encodeEncrypt(c, ramp);
  PTile p(he);
  enc.encode(p, ramp, 1);
  CTile product = c;
  product.multiply(c);
  return {saved(c), saved(p), saved(product)};
}

std::vector<std::string> seeds()
{
  Objects& o = objects();
  std::vector<std::string> out;
  for (const std::string& s : savedTiles(*o.ckks))
    out.push_back(withSelector(0, s));
  for (const std::string& s : savedTiles(*o.bgv))
    out.push_back(withSelector(1, s));
  out.push_back(withSelector(2, o.ckksBytes));
  out.push_back(withSelector(3, o.bgvBytes));
  out.push_back(withSelector(4, o.ckksKey));
  out.push_back(withSelector(5, o.bgvKey));
  for (const std::string& m : o.party.inputs)
    for (unsigned char selector : {6, 7})
      out.push_back(withSelector(selector, m));
  return out;
}

// Decrypts a good ciphertext of the context, made by its own public key.
void decryptOne(const HeContext& he)
{
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  enc.decryptDecodeDouble(c);
}

template <class C>
std::shared_ptr<C> loadedContext(const std::string& bytes)
{
  auto he = std::make_shared<C>();
  std::istringstream in(bytes);
  he->load(in);
  return he;
}

template <class C>
bool loadContextAndUse(const std::string& bytes, const std::string& key)
{
  auto he = loadedContext<C>(bytes);
  std::istringstream k(key);
  he->loadSecretKey(k);
  decryptOne(*he);
  return true;
}

bool loadTile(const HeContext& he, std::istream& in)
{
  std::shared_ptr<Saveable> obj = Saveable::load(he, in);
  if (!obj)
    return false;
  Encoder enc(he);
  if (auto c = std::dynamic_pointer_cast<CTile>(obj)) {
    enc.decryptDecodeDouble(*c);
    // A product reaches the relinearisation keys with the loaded towers.
    c->multiply(*c);
    enc.decryptDecodeDouble(*c);
  }
  if (auto p = std::dynamic_pointer_cast<PTile>(obj))
    enc.decodeDouble(*p);
  return true;
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  Objects& o = objects();
  const unsigned char selector = static_cast<unsigned char>(input[0]) % LOADERS;
  const std::string body = input.substr(1);
  std::istringstream in(body);
  switch (selector) {
  case 0:
    return loadTile(*o.ckks, in);
  case 1:
    return loadTile(*o.bgv, in);
  case 2:
    return loadContextAndUse<OpenFheCkksContext>(body, o.ckksKey);
  case 3:
    return loadContextAndUse<OpenFheBgvContext>(body, o.bgvKey);
  case 4:
    return loadContextAndUse<OpenFheCkksContext>(o.ckksBytes, body);
  case 5:
    return loadContextAndUse<OpenFheBgvContext>(o.bgvBytes, body);
  default: {
    const HeContext& he = selector == 6 ? *o.party.he : *o.fresh;
    return Saveable::loadAndVerifyClass<ProtocolMessage>(he, in, "ProtocolMessage") != nullptr;
  }
  }
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
