#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/PlainShape.h"
#include "norvanta/math/tiletensor/TTShape.h"
#include "norvanta/math/tiletensor/TensorDimensionMapping.h"

#include <optional>

namespace norvanta {

/// Relates a model's logical tensor to its encrypted layout: the plain shape (with an
/// optional batch dimension), the mapping of plain dimensions onto the tile shape's
/// dimensions, the tile shape, and the chain index and scale factor the encrypted tensor
/// is expected at. An undefined mapping (packed order 0) acts as the identity.
class HeTensorMetadata : public SaveableBasic
{
public:
  /// Empty shapes and mapping, chain index -1 (not chosen), scale factor 1.0 (unscaled).
  HeTensorMetadata() = default;
  /// @throws std::runtime_error when validate(true) fails.
  HeTensorMetadata(const PlainShape& plainShape, const TensorDimensionMapping& mapping,
                   const TTShape& ttShape, int chainIndex, double scaleFactor);
  HeTensorMetadata(const HeTensorMetadata&) = default;
  HeTensorMetadata& operator=(const HeTensorMetadata&) = default;
  ~HeTensorMetadata() override = default;

  /// Checks that the parts agree; with requireComplete, that all three are present and
  /// the tile shape has at most one incomplete dimension.
  /// @throws std::runtime_error "Illegal HE tensor metadata: ..." naming the mismatch.
  void validate(bool requireComplete) const;
  /// The tile shape built from the current tile layout and the plain sizes, unmapped
  /// packed dimensions fully duplicated; then validate(true).
  /// @throws as buildSimpleTtShape and validate (the metadata is then unchanged).
  void populateSimpleTtShape();
  /// The tile shape's original sizes from the plain sizes through the mapping.
  /// @throws as defaultSplitSizes; std::invalid_argument when, without a mapping, the
  ///         tile shape has fewer dimensions than the plain shape (unchanged then).
  void fillOrigSizesFromPlain();
  /// The plain sizes from the tile shape's original sizes through the mapping.
  void fillPlainFromOrigSizes();
  /// The packed dimension of the plain batch dimension, if any.
  /// @throws assert_error "dims.size() == 1" or "plainShape.getDimSize(*batchDim) == 1".
  std::optional<int> getPackedBatchDim() const;
  /// @throws std::invalid_argument "The given packedDim (<d>) is not mapped to any
  ///         original dimension".
  void setBatchDimByPackedDim(int packedDim);
  /// The tile size along the batch dimension (1 without one).
  int getSystemBatchSize() const;
  int getUnmappedPackedDimWithLargestTile() const
  {
    return tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(ttShape);
  }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Runs validate(false) first and writes nothing when it fails.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the five parts aside, runs validate(false), and only then replaces this
  /// metadata.
  /// @throws std::runtime_error on a short, hostile or inconsistent form (unchanged then).
  std::streamoff load(std::istream& in) override;

  PlainShape plainShape;
  TensorDimensionMapping tensorDimensionMapping;
  TTShape ttShape;
  int chainIndex = -1;
  double scaleFactor = 1.0;
};

} // namespace norvanta
