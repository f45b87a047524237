#include "norvanta/hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/lattigo/LattigoCiphertext.h"
#include "norvanta/hebase/lattigo/LattigoContext.h"
#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"
#include "norvanta/hebase/utils/NorvantaTimer.h"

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
  // The lowest prime is dropped here instead, with a product that lands on the
  // parameters' scale.
  double scale = ct.getScale();
  double nominal = std::ldexp(1.0, static_cast<int>(lattigoContext.getScaleLog2()));
  int ci = ct.getChainIndex();
  if (scale == nominal || ci < 1 || !(scale > nominal / 16 && scale < nominal * 16))
    return ct.getCiphertext();
  const latticpp::Evaluator& eval = lattigoContext.getEvaluator();
  latticpp::Ciphertext in = latticpp::copyNew(ct.getCiphertext());
  if (ci > 1)
    latticpp::dropLevel(eval, in, ci - 1);
  double q = static_cast<double>(lattigoContext.getPrime(1));
  latticpp::multByConstAtScale(eval, in, 1.0, nominal * q / scale, in);
  latticpp::rescale(eval, in, lattigoContext.getScaleLog2(), in);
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
