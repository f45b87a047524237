/*
 * Refreshes a CKKS tile by running OpenFHE's EvalBootstrap on its ciphertext and putting the
 * result back into the same tile. The constructor settles the target chain index against the
 * context once, so a call has only the tile itself left to check.
 */
#include "norvanta/hebase/openfhe/OpenFheBootstrapEvaluator.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/openfhe/OpenFheContext.h"
#include "norvanta/hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "norvanta/hebase/openfhe/impl/OpenFheFields.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/NorvantaTimer.h"

#include <stdexcept>

namespace norvanta {

namespace {

const std::string S_BOOTSTRAP = "OpenFheBootstrapEvaluator::bootstrap(CTile&)";

} // namespace

OpenFheBootstrapEvaluator::OpenFheBootstrapEvaluator(const OpenFheContext& he, const BootstrapConfig& cfg)
    : AbstractBootstrapEvaluator(he), config(cfg)
{
  always_assert(he.getTraits().supportsCKKSBootstrapping());
  int e = he.getChainIndexAfterBootstrapping();
  // Here -1 means unset. If the context lands on 5, a target of -1 becomes 5, 5 passes and 4
  // throws.
  if (config.targetChainIndex == -1)
    config.targetChainIndex = e;
  else if (config.targetChainIndex != e)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(config.targetChainIndex) +
                                ", while the target chain index of the given OpenFheContext is " +
                                std::to_string(e));
}

OpenFheBootstrapEvaluator::~OpenFheBootstrapEvaluator() = default;

void OpenFheBootstrapEvaluator::bootstrap(CTile& c, std::optional<BootstrapConfig>) const
{
  NorvantaTimer::ScopedPush section(S_BOOTSTRAP);
  if (c.isEmpty())
    throw std::runtime_error("OpenFheBootstrapEvaluator::bootstrap - ciphertext is empty.");
  auto& cipher = dynamic_cast<OpenFheDcrtCiphertext&>(c.getCiphertext());
  const auto& ofHe = dynamic_cast<const OpenFheContext&>(he);
  // Compares addresses, so a tile from a separately built context with equal parameters is refused
  // too.
  if (&cipher.getOpenFheContext() != &ofHe)
    throw std::invalid_argument("OpenFheBootstrapEvaluator::bootstrap - the tile belongs to another context");
  OpenFheCiphertextHandle res = ofHe.getFields().cryptoContext->EvalBootstrap(cipher.getHandle().c);
  // Reached only once EvalBootstrap has returned, so its exceptions leave the old handle in place.
  cipher.getHandle().c = std::move(res);
  // OpenFheCkksContext sets this trait, so its tiles skip the rescale.
  if (!ofHe.getTraits().defersRescale())
    c.rescale();
}

} // namespace norvanta
