#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <optional>
#include <vector>

namespace norvanta {

/// The shape of a model's plain tensor as the model sees it: the dimension sizes and,
/// optionally, which dimension is the batch dimension, whose size may be the dynamic
/// -1. Every size is positive except a -1 at the batch index; the batch index is not
/// negative but is not compared with the order.
class PlainShape : public SaveableBasic
{
public:
  /// The size of a batch dimension whose number of samples is not fixed.
  static constexpr int DYNAMIC_SIZED_BATCH_DIM = -1;
  /// The largest number of dimensions load accepts.
  static constexpr int maxLoadDims = 100000;

  /// Order 0, no batch dimension.
  PlainShape() = default;
  /// @throws std::runtime_error when the shape is invalid (see validate).
  PlainShape(const std::vector<int>& shape, std::optional<int> batchDim = std::nullopt);
  PlainShape(const PlainShape&) = default;
  PlainShape& operator=(const PlainShape&) = default;
  ~PlainShape() override = default;

  /// The number of dimensions.
  int getOrder() const { return static_cast<int>(shape.size()); }
  /// Product of the sizes, a -1 counting as 1; 1 for order 0.
  int getNumElements() const;
  /// @throws std::out_of_range for an index outside the order.
  int getDimSize(int i) const { return shape.at(i); }
  const std::vector<int>& getShape() const { return shape; }
  std::optional<int> getBatchDim() const { return batchDim; }
  bool isBatchDim(int i) const { return batchDim.has_value() && *batchDim == i; }
  /// The sizes with the dynamic batch size replaced.
  /// @throws assert_error "batchDim.has_value()" or "shape.at(*batchDim) == -1".
  std::vector<int> getShapeWithBatchSize(int batchSize) const;
  /// A dynamic batch size becomes 2; otherwise the sizes unchanged.
  std::vector<int> getShapeWithNonDegenerateBatchSize() const;

  /// @throws std::runtime_error unless size > 0, or size == -1 at the batch index.
  void validateNewDimSize(int i, int size) const;
  /// @throws std::runtime_error for a negative batch index or an invalid size.
  void validate() const;
  /// @throws std::out_of_range or std::runtime_error; the shape is then unchanged.
  void setDimSize(int i, int size);
  /// @throws std::runtime_error; the shape is then unchanged.
  void setShape(const std::vector<int>& newShape);
  /// @throws std::runtime_error; the shape is then unchanged.
  void setBatchDim(std::optional<int> newBatchDim);
  /// A new shape of the sizes with the same batch index.
  /// @throws assert_error "batchDim.has_value() && (*batchDim == i)" for a -1 elsewhere.
  PlainShape copyWithNewDimSizes(const std::vector<int>& sizes) const;
  /// Appends sizes of 1 up to order n.
  /// @throws std::invalid_argument when n is below the order.
  void padToDimNum(int n);

  /// Image dimensions by order: 2 (height 1), 3 (height 1, width 2), 4 channels first
  /// (channels 1, height 2, width 3) or channels last (height 1, width 2, channels 3).
  /// @throws std::runtime_error "No ... dimension in plain tensor metadata <shape>".
  int getHeightDim(bool channelsLast) const;
  int getWidthDim(bool channelsLast) const;
  int getChannelsDim(bool channelsLast) const;
  int getHeight(bool channelsLast) const { return getDimSize(getHeightDim(channelsLast)); }
  int getWidth(bool channelsLast) const { return getDimSize(getWidthDim(channelsLast)); }
  int getNumChannels(bool channelsLast) const { return getDimSize(getChannelsDim(channelsLast)); }
  void setHeight(int size, bool channelsLast) { setDimSize(getHeightDim(channelsLast), size); }
  void setWidth(int size, bool channelsLast) { setDimSize(getWidthDim(channelsLast), size); }
  void setNumChannels(int size, bool channelsLast) { setDimSize(getChannelsDim(channelsLast), size); }

  bool operator==(const PlainShape& other) const;
  bool operator!=(const PlainShape& other) const { return !(*this == other); }

  /// "[s0, s1 (batch), ...]", then " batchDim=<i>" for an empty shape with a batch index.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  /// Saved data is untrusted: a count outside 0..maxLoadDims, a short read or a shape
  /// that fails validate is refused with std::runtime_error and the shape unchanged.
  std::streamoff load(std::istream& in) override;

private:
  std::vector<int> shape;
  std::optional<int> batchDim;
};

} // namespace norvanta
