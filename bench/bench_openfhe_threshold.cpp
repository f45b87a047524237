// Threshold CKKS over OpenFHE at ring dimension 2^14, 128-bit security, depth 5,
// default (power-of-two) rotations, for 3 and 5 participants run one after another
// in this process, every message carried through its saved bytes:
//  - key generation: the time of each of its rounds (all participants
//    together) and the mean bytes of the messages it sends, and the whole protocol
//    beside single-party generation of the same keys (KeyGen, relinearisation key,
//    rotation keys) on the same OpenFHE crypto context;
//  - threshold decryption of one tile (all three rounds, all participants) beside a
//    single-party decryption of a ciphertext of the same level.
// The ratio says what the protocol costs over one party doing the same work alone;
// n participants each compute about the keys of one party, so a ratio near n is
// the expected figure for key generation. Peak memory about 2.9 GB: run it under
// flock /tmp/heavy.lock on a shared machine.
#include "norvanta/hebase/CTile.h"
#include "norvanta/math/protocol/DecryptProtocol.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeUtils.h"
#include "norvanta/math/protocol/InitProtocol.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/openfhe/OpenFheCkksContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "BenchUtils.h"

using namespace norvanta;

namespace {

constexpr int SLOTS = 8192;

HeConfigRequirement requirement(const std::vector<int>& keyOwners, int id)
{
  HeConfigRequirement r;
  r.numSlots = SLOTS;
  r.multiplicationDepth = 5;
  r.fractionalPartPrecision = 50;
  r.integerPartPrecision = 10;
  r.securityLevel = 128;
  r.publicFunctions.setRotate(DEFAULT_ROTATIONS);
  MultiPartyConfig config;
  config.participantId = id;
  config.keyOwnersIds = keyOwners;
  config.initiatorId = keyOwners.front();
  config.aggregatorId = keyOwners.back();
  r.multiPartyConfig = config;
  return r;
}

using Parties = std::map<int, std::shared_ptr<OpenFheCkksContext>>;

struct RoundFigures
{
  std::vector<double> seconds;
  std::vector<double> meanBytes;
};

// Runs the protocols round by round; per round, the compute time of all
// participants and the mean size of the messages sent.
template <typename P>
RoundFigures run(const Parties& parties, std::map<int, std::shared_ptr<P>>& protocols)
{
  RoundFigures res;
  std::map<int, std::vector<ProtocolMessage>> inboxes;
  const int rounds = protocols.begin()->second->getTotalNumberOfRounds();
  for (int r = 0; r < rounds; ++r) {
    double t = 0;
    size_t bytes = 0, count = 0;
    std::map<int, std::vector<std::string>> outboxes;
    for (auto& [id, p] : protocols) {
      std::vector<ProtocolMessage> out;
      const auto start = std::chrono::steady_clock::now();
      if (!p->executeNextRound(out, inboxes[id]))
        throw std::runtime_error("a round lacked messages");
      t += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const ProtocolMessage& m : out) {
        std::stringstream s;
        m.save(s);
        outboxes[id].push_back(s.str());
        bytes += s.str().size();
        ++count;
      }
    }
    inboxes.clear();
    for (auto& [sender, out] : outboxes)
      for (const std::string& b : out)
        for (auto& [id, p] : protocols) {
          if (id == sender)
            continue;
          std::stringstream s(b);
          ProtocolMessage m(*parties.at(id));
          m.load(s);
          if (p->isRole(m.getDestinationRole()))
            inboxes[id].push_back(std::move(m));
        }
    res.seconds.push_back(t);
    res.meanBytes.push_back(count ? static_cast<double>(bytes) / count : 0);
  }
  return res;
}

void benchParties(int n)
{
  std::vector<int> ids;
  for (int i = 1; i <= n; ++i)
    ids.push_back(i);
  Parties parties;
  std::map<int, std::shared_ptr<InitProtocol>> init;
  for (int id : ids) {
    parties[id] = std::make_shared<OpenFheCkksContext>();
    parties[id]->init(requirement(ids, id));
    init[id] = std::make_shared<InitProtocol>(*parties[id]);
  }
  const RoundFigures keygen = run(parties, init);
  double total = 0;
  std::printf("%d parties, N=%d, 128-bit, depth 5, %zu rotation steps\n", n, 2 * SLOTS,
              HeUtils::getPowerOf2Rotations(SLOTS).size());
  for (size_t r = 0; r < keygen.seconds.size(); ++r) {
    std::printf("  key generation round %zu  %9.1f ms   mean message %10.0f bytes\n", r + 1, keygen.seconds[r] * 1e3,
                keygen.meanBytes[r]);
    total += keygen.seconds[r];
  }

  // The reference: one party generating the same keys alone.
  const OpenFheCryptoContext& cc = parties[1]->getFields().cryptoContext;
  const std::vector<int> steps = HeUtils::getPowerOf2Rotations(SLOTS);
  const double single = bench::medianSeconds(
      [&] {
        auto kp = cc->KeyGen();
        cc->EvalMultKeyGen(kp.secretKey);
        cc->EvalAtIndexKeyGen(kp.secretKey, std::vector<int32_t>(steps.begin(), steps.end()));
        lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::ClearEvalMultKeys(kp.secretKey->GetKeyTag());
        lbcrypto::CryptoContextImpl<lbcrypto::DCRTPoly>::ClearEvalAutomorphismKeys(kp.secretKey->GetKeyTag());
      },
      3);
  std::printf("  key generation total   %9.1f ms   single-party keys %9.1f ms   ratio %.2f\n", total * 1e3,
              single * 1e3, total / single);

  // Threshold decryption of one tile against a single-party decryption.
  std::vector<double> v(SLOTS, 0.25);
  CTile c(*parties[1]);
  Encoder(*parties[1]).encodeEncrypt(c, v);
  auto decryptOnce = [&] {
    std::map<int, std::shared_ptr<DecryptProtocol>> dec;
    for (int id : ids) {
      dec[id] = std::make_shared<DecryptProtocol>(*parties[id]);
      dec[id]->setPlaintextAggregatorId(n);
    }
    dec[1]->setInput(c);
    return run(parties, dec);
  };
  auto kp = cc->KeyGen();
  lbcrypto::Plaintext pt = cc->MakeCKKSPackedPlaintext(v);
  auto singleCiphertext = cc->Encrypt(kp.publicKey, pt);
  const double plain = bench::medianSeconds(
      [&] {
        lbcrypto::Plaintext out;
        cc->Decrypt(kp.secretKey, singleCiphertext, &out);
      },
      21);
  // The rounds' own work, without carrying the messages.
  std::vector<double> times;
  RoundFigures last;
  for (int i = 0; i < 5; ++i) {
    last = decryptOnce();
    times.push_back(last.seconds[0] + last.seconds[1] + last.seconds[2]);
  }
  std::nth_element(times.begin(), times.begin() + 2, times.end());
  for (size_t r = 0; r < last.seconds.size(); ++r)
    std::printf("  decryption round %zu      %9.1f ms   mean message %10.0f bytes\n", r + 1, last.seconds[r] * 1e3,
                last.meanBytes[r]);
  std::printf("  threshold decryption   %9.1f ms   single-party decrypt %9.1f ms   ratio %.2f\n\n", times[2] * 1e3,
              plain * 1e3, times[2] / plain);
  parties.begin()->second->clearKeys();
  OpenFheContext::clearAllContexts();
}

} // namespace

int main()
{
  std::printf("OpenFHE threshold CKKS: protocol rounds beside single-party key work (same run)\n\n");
  for (int n : {3, 5})
    benchParties(n);
  return 0;
}
