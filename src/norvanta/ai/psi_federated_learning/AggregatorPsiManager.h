#pragma once

#include "norvanta/base/Verbosity.h"

#include <cstdint>
#include <vector>

namespace norvanta {

class CTileTensor;
class HeContext;

/// The aggregator's side of the private set intersection (see RtsPsiManager). It holds
/// the secret keys of both contexts but not the clients' secret: it decrypts each
/// indicator vector that a client made over a source client's table, sees only bits
/// masked with that client's pad, and re-encrypts them in the source's sample order
/// under the federated-learning context. Relaying tables and vectors, and
/// authenticating who sent them, is the application's job. Nothing of this class
/// prints. The contexts must outlive the manager.
class AggregatorPsiManager
{
public:
  AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe);

  /// res = the vector whose entry j is the entry of indicatorVector (PSI context, in
  /// flat order) at position mapping[j], encrypted under the federated-learning context
  /// with the shape [mapping size, 1]. mapping is the source client's UID mapping.
  /// @throws std::invalid_argument when indicatorVector belongs to another context than
  ///         the PSI context or res to another than the federated-learning context, or
  ///         for an empty mapping; std::out_of_range for a mapping entry outside the
  ///         vector. All before decryption; res changes only on success.
  /// @throws the errors of decryption (a context without the secret key) and encoding.
  void rearrangeIndicatorVector(CTileTensor& res, const CTileTensor& indicatorVector,
                                const std::vector<uint64_t>& mapping) const;

  const HeContext& getPsiHe() const { return psiHe; }
  /// The context of the rearranged vectors.
  const HeContext& getFlHe() const { return flHe; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  int32_t verbosity = VERBOSITY_NONE;
};

} // namespace norvanta
