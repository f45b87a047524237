#pragma once

#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace norvanta {

class CTileTensor;
class DoubleTensor;
class HeContext;
struct HeConfigRequirement;

/// The option by which to pack data generically.
enum GenericPackingOption : int32_t
{
  /// Tiles filled by doubling tile sizes over all dimensions, the batch one included.
  LOW_SPACE = 0,
  /// As LOW_SPACE, but the batch dimension keeps tile size 1: each sample has its own tiles.
  SEPARATE_ELEMENTS = 1,
  /// The batch dimension takes all slots of a tile; the others keep tile size 1.
  BATCH_PACKING = 2
};

/// Configuration by which to pack data generically.
struct GenericPackingConfig
{
  GenericPackingOption option = LOW_SPACE;
  /// Required for SEPARATE_ELEMENTS and BATCH_PACKING, ignored for LOW_SPACE.
  std::optional<int32_t> batchDim;
};

/// Packing a tensor before the tile layout of its consumer is known: the tile shape
/// depends only on the plain shape, the slot count and the configuration, and the chain
/// index only on the context's configuration requirement.
class GenericPackingUtils
{
public:
  /// The minimum chain index for bootstrapping + 1 when bootstrappable, else the
  /// multiplication depth. @throws assert_error "req.bootstrapConfig.has_value()".
  static int getChainIndex(const HeConfigRequirement& req);
  /// @throws assert_error "he.isInitialized()".
  static int getChainIndex(const HeContext& he);
  /// @throws std::runtime_error for a missing or invalid batch dimension, or
  ///         SEPARATE_ELEMENTS on a 1-D shape.
  static void validateConfig(const std::vector<int>& plainShape, const GenericPackingConfig& config);
  /// The shape to encode with (incomplete dimensions of the chosen tile sizes).
  static TTShape getShape(const std::vector<int>& plainShape, const GenericPackingConfig& config,
                          int numSlots);
  /// The dimension of smallest tile size that can double within its plain size (lowest
  /// index on ties); -1 when none.
  static int getSmallestTileDimThatCanBeDoubled(const std::vector<int>& plainShape,
                                                const std::vector<int>& tileSizes,
                                                const std::set<int>& dimsToSkip);
  /// The dimension of largest plain size / tile size (lowest index on ties); -1 when none.
  static int getHighestExternalSizeDim(const std::vector<int>& plainShape,
                                       const std::vector<int>& tileSizes,
                                       const std::set<int>& dimsToSkip);
};

} // namespace norvanta
