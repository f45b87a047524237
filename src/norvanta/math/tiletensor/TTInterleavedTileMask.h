#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <utility>
#include <vector>

namespace norvanta {

class TTConvConfig;

/// The 0/1 slot masks of an interleaved convolution: for one output tile and one filter
/// offset, a slot is 1 when it holds an output position that exists (inside the output
/// and on the internal-stride grid) whose input position lies inside the image. The
/// filters multiply their tiles by it, which realises zero padding and internal strides
/// without touching the input.
///
/// init() tabulates the (row, column) position of every slot of the first tile and of
/// slot 0 of every tile, so each mask costs one pass over the slots: slot s of tile t
/// holds firstTile[s] + offsets[t]. After init the object is only read and may be shared
/// by threads.
class TTInterleavedTileMask : public Printable
{
public:
  /// An empty mask bound to config (not owned; it must outlive the mask).
  explicit TTInterleavedTileMask(const TTConvConfig& config);
  ~TTInterleavedTileMask() override = default;

  /// Stores shape (the convolution's output shape) and builds both tables.
  /// @throws the dim-existence report of TTShape for an image dim outside the shape.
  void init(const TTShape& shape);

  /// Fills mask with one 0 or 1 per slot of the tile of flat index tileIndex under the
  /// filter offsets (filter position minus the padding before); returns true when some
  /// slot is 0.
  /// @throws std::out_of_range for a tile index outside the shape, or when the context
  ///         has more slots than the shape's tiles.
  bool genMask(std::vector<int>& mask, int rowOffset, int colOffset, int tileIndex) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  const TTShape& getShape() const { return shape; }

private:
  const TTConvConfig& config;
  TTShape shape;
  std::vector<std::pair<int, int>> firstTile;
  std::vector<std::pair<int, int>> offsets;
};

} // namespace norvanta
