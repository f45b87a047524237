#pragma once

// Contexts, clients and the whole set-intersection run shared by the tests.

#include "norvanta/ai/psi_federated_learning/AggregatorPsiManager.h"
#include "norvanta/ai/psi_federated_learning/RtsPsiManager.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/TTEncoder.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

namespace norvanta::testutil {

inline const std::vector<uint64_t> PSI_SECRET = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// Sample i of a client of n UIDs has the features (10 i + 1, 10 i + 2, 10 i + 3).
inline DoubleTensor psiData(int n, int features = 3)
{
  DoubleTensor d({n, features});
  for (int i = 0; i < n; ++i)
    for (int f = 0; f < features; ++f)
      d.at(i, f) = 10.0 * i + f + 1;
  return d;
}

// The tensor as the party at the other end receives it: saved and loaded again.
inline CTileTensor throughBytes(const CTileTensor& c)
{
  std::stringstream bytes;
  c.save(bytes);
  CTileTensor res(c.getHeContext());
  res.load(bytes);
  return res;
}

// One run of the protocol with clients[source] as the source: every other client
// compares its UIDs with the source's table, the aggregator rearranges, the source
// multiplies. Every tensor passes between the parties as saved bytes.
inline CTileTensor psiFinalIndicator(const std::vector<std::unique_ptr<RtsPsiManager>>& clients,
                                     size_t source, const AggregatorPsiManager& aggregator,
                                     const HeContext& psiHe, const HeContext& flHe)
{
  const RtsPsiManager& s = *clients[source];
  CTileTensor table(psiHe);
  s.insertToHash(table);
  const CTileTensor sent = throughBytes(table);
  std::vector<uint8_t> ids;
  std::vector<CTileTensor> vectors;
  for (size_t k = 0; k < clients.size(); ++k) {
    if (k == source)
      continue;
    CTileTensor masked(psiHe);
    clients[k]->generateIndicatorVector(s.getRtsId(), masked, sent);
    CTileTensor rearranged(flHe);
    aggregator.rearrangeIndicatorVector(rearranged, throughBytes(masked), s.getUidsMapping());
    ids.push_back(clients[k]->getRtsId());
    vectors.push_back(throughBytes(rearranged));
  }
  CTileTensor res(flHe);
  s.multiplyIndicatorVectors(res, ids, vectors);
  return res;
}

} // namespace norvanta::testutil
