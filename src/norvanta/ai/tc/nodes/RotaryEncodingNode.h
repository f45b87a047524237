#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"

#include <optional>

namespace norvanta {

/// Rotary position encoding in the "rotate_half" form on an input [sequence, heads,
/// hidden]: the first size1 + size2 hidden entries of every position are combined with
/// the cosine and sine tables of that position, the others pass unchanged. Needs a fixed
/// batch size; under encryption the tables become three weights "w0", "w1", "w2".
class RotaryEncodingNode : public TcNodeKind<RotaryEncodingNode, TcNode, ROTARY_ENCODING_NODE>
{
public:
  RotaryEncodingNode() = default;
  RotaryEncodingNode(const RotaryEncodingNode&) = default;
  ~RotaryEncodingNode() override;

  /// The base record, the two tables, the base, the three axes, size1, size2, size1And2
  /// and fitsInOneTile.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load and the tensor loader; the node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// Checks the axes and sizes and builds the tables.
  /// @throws assert_error with the failed expression; nothing changes then.
  void stepValidateAndInitPlainInfo() override;
  /// Builds and encodes the three weights.
  /// @throws assert_error "size1 % hiddenTileSize == 0" or "size2 % hiddenTileSize == 0"
  ///         when the rotated range spans tiles that the halves do not fill.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Adds (or puts) every tile of slice onto the tile of target at the same tile-grid
  /// coordinates, shifted by offset / (target's tile size) tiles along offsetDim.
  /// @throws assert_error "*offset % offsetDimTileSize == 0".
  void addOrPutSliceTiles(CTileTensor& target, const CTileTensor& slice, bool add,
                          std::optional<int> offset = std::nullopt,
                          std::optional<int> offsetDim = std::nullopt) const;

  DoubleTensor cosMatrix;
  DoubleTensor sinMatrix;
  int32_t embeddingMatrixBase = -1;
  int32_t sequenceDim = -1;
  int32_t headsDim = -1;
  int32_t hiddenDim = -1;
  int32_t size1 = -1;
  int32_t size2 = -1;
  int32_t size1And2 = -1;
  bool fitsInOneTile = false;
};

} // namespace norvanta
