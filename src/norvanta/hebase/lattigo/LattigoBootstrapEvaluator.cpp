#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/base/NorvantaTimer.h"

#include <cmath>

namespace norvanta {

LattigoBootstrapEvaluator::LattigoBootstrapEvaluator(const LattigoContext& he,
                                                     const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he), lattigoContext(he), config(config),
      bootstrapper(latticpp::newBootstrapper(he.getParameters(), he.getBootstrapParameters(),
                                             he.getBootstrappingKey()))
{
}

LattigoBootstrapEvaluator::~LattigoBootstrapEvaluator() = default;

latticpp::Ciphertext
LattigoBootstrapEvaluator::atPowerOfTwoScale(const LattigoCiphertext& ct) const
{
  // The library drops a ciphertext to chain index 0 before it bootstraps and
  // there reads its scale as a power of two; the context keeps other scales.
  // The primes are dropped here instead, with a product that lands on the
  // parameters' scale, from any chain index the ciphertext is at.
  double scale = ct.getScale();
  double nominal = std::ldexp(1.0, static_cast<int>(lattigoContext.getScaleLog2()));
  if (scale == nominal || ct.getChainIndex() < 1)
    return ct.getCiphertext();
  latticpp::Ciphertext in = ct.copyAtScale(0, nominal);
  latticpp::ciphertextSetScale(in, nominal);
  return in;
}

void LattigoBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig>) const
{
  NorvantaTimer::ScopedPush section("LattigoBootstrapEvaluator::bootstrap");
  auto& ct = dynamic_cast<LattigoCiphertext&>(c.getCiphertext());
  ct.setCiphertext(latticpp::bootstrap(bootstrapper, atPowerOfTwoScale(ct)));
  // The library returns the parameters' scale, which the context keeps at the
  // chain index after bootstrapping.
  ct.alignScale();
}

} // namespace norvanta
