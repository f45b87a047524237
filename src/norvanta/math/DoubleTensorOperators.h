#pragma once

#include <optional>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// Operations on real tensors that follow the broadcasting conventions of numpy and
/// ONNX: shapes are aligned at their last dimension, a missing leading dimension counts
/// as 1, and two aligned sizes are compatible when equal or when one of them is 1.
class DoubleTensorOperators
{
public:
  /// The broadcast output shape of two operands (matMul: of a matrix product over the
  /// last two dimensions).
  /// @throws assert_error "order > 1" (and for matMul "shape1.size() > 1",
  ///         "shape2.size() > 1").
  /// @throws std::runtime_error "Cannot multiply two matrices of shapes A and B" or
  ///         "Cannot add/multiply tensors of shapes A and B" (padded shapes).
  static std::vector<int> calcMatBroadcastingOutputShape(const std::vector<int>& shape1,
                                                         const std::vector<int>& shape2,
                                                         bool matMul);

  /// The index into operand t of output index `index`: the trailing components, with
  /// size-1 dimensions of t (and dimension dim, if given) set to 0.
  /// @throws assert_error "res.size() == shape.size()"; std::out_of_range for dim.
  static std::vector<int> modifyBroadcastingIndexes(const std::vector<int>& index,
                                                    const std::vector<int>& outShape,
                                                    const DoubleTensor& t,
                                                    std::optional<int> dim);

  /// res = op(a, b) element-wise with broadcasting. res may be a or b.
  /// @throws as calcMatBroadcastingOutputShape; std::out_of_range when an operand has
  ///         no elements but the output has; res is unchanged when anything throws.
  static void broadcastingElementWiseBinaryOp(const DoubleTensor& a, const DoubleTensor& b,
                                              double (*op)(const double&, const double&),
                                              DoubleTensor& res);
  /// res = a + b with broadcasting.
  static void broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);
  /// res = a - b with broadcasting.
  static void broadcastingSub(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);
  /// res = a * b with broadcasting.
  static void broadcastingMul(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& res);

  /// res = mat1 x mat2 over the last two dimensions, batch dimensions broadcast.
  /// res may be an operand. @throws as calcMatBroadcastingOutputShape.
  static void broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2,
                                 DoubleTensor& res);
  /// A copy of t with its last two dimensions swapped: the transposed matrices of the
  /// gradients of a product.
  static DoubleTensor swapLastTwo(const DoubleTensor& t);

  /// dt becomes dt broadcast to (the broadcast of its shape and) shape.
  static void expand(DoubleTensor& dt, const std::vector<int>& shape);

  /// Sums dt over dim (0 <= dim < order); keepDims false removes the dimension.
  /// @throws assert_error "dim < dt.order()", "dim >= 0", and without keepDims
  ///         "shape.size() >= 2"; dt is unchanged when anything throws.
  static void reduceSum(DoubleTensor& dt, int dim, bool keepDims);
  /// Averages dt over dim (see reduceSum).
  static void reduceMean(DoubleTensor& dt, int dim, bool keepDims);
  /// Sums dt down to shape (the reverse of broadcasting).
  /// @throws assert_error "dt.getShape() == shape" (or a reduceSum assertion) and
  ///         std::out_of_range when shape cannot be reached; dt is unchanged then.
  static void reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape);

  /// Normalised axes to squeeze (all size-1 dimensions when axes is empty).
  /// @throws std::runtime_error "Illegal axis ..." for an axis out of range or of a
  ///         dimension whose size is not 1.
  static std::vector<int> modifySqueezeAxes(const std::vector<int>& axes,
                                            const std::vector<int>& shape);
  /// shape without the dimensions in axes.
  static std::vector<int> getSqueezeOutputShape(const std::vector<int>& axes,
                                                const std::vector<int>& shape);
  /// Removes the size-1 dimensions named by axes (all of them when empty).
  static void squeeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// Normalised, ascending axes to insert.
  /// @throws std::runtime_error "Empty axes were provided to Unsqueeze", "Illegal axis
  ///         ..." for an axis out of range, and "Repeated axis ..." for an axis given twice.
  static std::vector<int> modifyUnsqueezeAxes(const std::vector<int>& axes,
                                              const std::vector<int>& shape);
  /// shape with a 1 inserted at each (ascending) axis.
  static std::vector<int> getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                  const std::vector<int>& shape);
  /// Inserts size-1 dimensions at axes.
  static void unsqueeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// ONNX Gather: data becomes the entries selected by indices along axis.
  /// @throws assert_error for a bad axis or an index that is not an integer in
  ///         [-size, size); data is unchanged then.
  static void gather(DoubleTensor& data, const DoubleTensor& indices, int axis);
};

} // namespace norvanta
