#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <cstdint>
#include <vector>

namespace norvanta {

/// How an interleaved convolution or pooling realises its strides on its input layout:
/// the interleaved external size each packed dimension must be given first (-1 to leave
/// it; empty when nothing changes), the strides across tiles and the strides inside
/// tiles.
class ConvInfo : public SaveableBasic
{
public:
  static constexpr int32_t maxRequiredExternalSizes = 100000;

  std::vector<int> requiredExternalSizes;
  int32_t strideRows = -1;
  int32_t strideCols = -1;
  int32_t internalStrideRows = -1;
  int32_t internalStrideCols = -1;

  ~ConvInfo() override;

  /// Whether a stride is realised inside the tiles: the internal strides are not (1, 1).
  bool hasInternalStrides() const { return internalStrideRows != 1 || internalStrideCols != 1; }

  /// The list as a count and int32 entries, then the four strides.
  std::streamoff save(std::ostream& out) const override;
  /// @throws std::runtime_error on a short read or a list above maxRequiredExternalSizes
  ///         (the record is then unchanged).
  std::streamoff load(std::istream& in) override;

  bool operator==(const ConvInfo& o) const;
  bool operator!=(const ConvInfo& o) const { return !(*this == o); }
};

} // namespace norvanta
