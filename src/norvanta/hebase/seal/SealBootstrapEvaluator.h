#pragma once

#include "norvanta/hebase/BootstrapConfig.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace norvanta {

class CTile;
class SealBootstrapUtils;

/// The CKKS bootstrap of the SEAL backend: lower the tile to chain index 0, raise
/// its modulus to the encoding chain index, move the coefficients into the slots,
/// remove the multiples of q0 by the scaled sine and move them back. The numeric
/// work lives in SealBootstrapUtils; this class chooses the path, keeps the chain
/// indexes and offers the diagnostic variants. Immutable after construction, so
/// distinct tiles may be bootstrapped concurrently.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// Prepares the transforms of `config` (loading or storing them in the cache).
  /// Complex data takes the coefficient-to-slot matrix; a target of -1 becomes the
  /// top chain index minus the cost, so the raise reaches the top chain index.
  /// @throws assert_error unless the context supports CKKS bootstrapping.
  /// @throws std::invalid_argument "Seal supports only default BootstrapRange".
  /// @throws as SealBootstrapUtils' constructor does (chain too short, files).
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  /// Refreshes c in place; it ends at the configured target chain index on every
  /// path. Only verbose, duplicateRealInput and supportComplexData are taken from
  /// a per-call configuration; its range must be the default.
  /// @throws std::invalid_argument "Seal supports only default BootstrapRange".
  /// @throws std::runtime_error for duplicateRealInput, which is not supported.
  void bootstrap(CTile& c, std::optional<BootstrapConfig> config) const override;

  /// Stages 3 to 5 only, on a tile already at the encoding chain index.
  void bootstrapMockup(CTile& c) const override;

  void dropChainIndexTo0(CTile& c) const;
  void remod(CTile& c) const;
  std::pair<CTile, CTile> coef2slot(CTile& c) const;
  void mod(CTile& c) const;
  void modComplex(CTile& a, CTile& b) const;
  void slot2coef(CTile& c) const;
  void slot2coefComplex(CTile& a, CTile& b) const;
  /// Clear-value stand-ins of the reduction (they decrypt; diagnostics only).
  void modByMockSin(CTile& c) const;
  void modByMockMod(CTile& c) const;
  void internalBootstrapReal(CTile& c) const;
  void internalBootstrapComplex(CTile& c) const;
  /// @throws std::runtime_error: duplicated real input has no bootstrap path.
  void bootstrapDuplicateReals(CTile& c) const;

  const BootstrapConfig& getConfig() const { return config; }
  const SealBootstrapUtils& getUtils() const { return *utils; }

private:
  bool verbose() const;

  BootstrapConfig config;
  std::unique_ptr<SealBootstrapUtils> utils;
  Encoder encoder;
  int numSlots = 0;
  uint64_t firstMod = 0;
};

} // namespace norvanta
