// Fuzz target of the OpenFHE backend's loaders: tiles, saved contexts and secret
// keys of the CKKS and BGV schemes, and the messages of the multi-party protocols.
// What loads is used (see FuzzUse.h), the way that used to end the process on
// corrupt towers. The contexts are kept with the corpus (see FuzzState.h); the seeds
// are saved by the classes themselves at start-up.
//
// Selector byte: 0 a tile into the CKKS context, 1 into the BGV context, 2 a saved
// CKKS context, 3 a saved BGV context, 4 a CKKS secret key, 5 a BGV secret key,
// 6 a message into a participant after key generation, 7 into one before it.

#include "fuzz/FuzzState.h"
#include "hebase/Requirements.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/FuzzUse.h"
#include "math/protocol/MultiPartyHarness.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/hebase/openfhe/OpenFheBgvContext.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/base/Saveable.h"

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
  return testutil::initialised<OpenFheCkksContext>(
      testutil::participantOf(ckksRequirement(), id, owners, 1, 3));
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
  case 1: {
    const HeContext& he = selector == 0 ? static_cast<const HeContext&>(*o.ckks) : *o.bgv;
    std::shared_ptr<Saveable> obj = Saveable::load(he, in);
    if (obj)
      useLoaded(he, obj, true);
    return obj != nullptr;
  }
  case 2:
    return loadContextAndDecrypt<OpenFheCkksContext>(body, o.ckksKey);
  case 3:
    return loadContextAndDecrypt<OpenFheBgvContext>(body, o.bgvKey);
  case 4:
    return loadContextAndDecrypt<OpenFheCkksContext>(o.ckksBytes, body);
  case 5:
    return loadContextAndDecrypt<OpenFheBgvContext>(o.bgvBytes, body);
  default: {
    const HeContext& he = selector == 6 ? *o.party.he : *o.fresh;
    return Saveable::loadAndVerifyClass<ProtocolMessage>(he, in, "ProtocolMessage") != nullptr;
  }
  }
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
