#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

namespace norvanta {

LattigoBootstrapEvaluator::LattigoBootstrapEvaluator(const LattigoContext& he,
                                                     const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he), config(config),
      bootstrapper(latticpp::newBootstrapper(he.getParameters(), he.getBootstrapParameters(),
                                             he.getBootstrappingKey()))
{
}

LattigoBootstrapEvaluator::~LattigoBootstrapEvaluator() = default;

void LattigoBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig>) const
{
  NorvantaTimer::ScopedPush section("LattigoBootstrapEvaluator::bootstrap");
  auto& ct = dynamic_cast<LattigoCiphertext&>(c.getCiphertext());
  ct.setCiphertext(latticpp::bootstrap(bootstrapper, ct.getCiphertext()));
  // The library returns the parameters' scale, which the context keeps at the
  // chain index after bootstrapping.
  ct.alignScale();
}

} // namespace norvanta
