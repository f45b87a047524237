#pragma once

#include "norvanta/base/Printable.h"
#include "norvanta/math/TensorImpl.h"

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class Padding2d;
class TensorIterator;

/// A dense plain (unencrypted) tensor of doubles: weights, inputs, masks, constants and
/// plain reference results.
///
/// Elements are stored in column-major order (first index fastest); every flat index
/// below is a storage-order index. Row-major order (last index fastest, the order of
/// numpy arrays) is offered at the interfaces through a storage-order flag set to false.
/// Order 0 is a scalar with an empty shape, order 1 a vector, order 2 or more a dense
/// array. Broken preconditions (orders, sizes, index ranges) throw assert_error; bad
/// values throw std::invalid_argument or std::runtime_error.
class DoubleTensor : public Printable
{
public:
  /// An order-1 tensor of shape [0].
  DoubleTensor() = default;

  /// A tensor of the given shape, every element 0.
  /// @throws std::length_error for a zero entry in a shape of order 2 or more.
  /// @throws std::invalid_argument for a negative entry or too many elements.
  explicit DoubleTensor(const std::vector<int>& shape);
  DoubleTensor(std::initializer_list<int> shape);

  DoubleTensor(const DoubleTensor&) = default;
  DoubleTensor(DoubleTensor&&) noexcept = default;
  DoubleTensor& operator=(const DoubleTensor&) = default;
  DoubleTensor& operator=(DoubleTensor&&) noexcept = default;
  ~DoubleTensor() override = default;

  // ---------------------------------------------------------------- storage access

  /// The number of dimensions.
  int order() const { return impl.getOrder(); }
  /// The number of elements (1 for order 0).
  int size() const { return impl.size(); }
  /// The size of dimension dim (see TensorImpl::getDimSize for the failures).
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  /// Element at storage index i (see TensorImpl::at).
  double& at(int i) { return impl.at(i); }
  const double& at(int i) const { return impl.at(i); }
  /// Element at coordinates (see TensorImpl::at).
  template <typename... Is, typename = std::enable_if_t<(sizeof...(Is) > 0)>>
  double& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }
  template <typename... Is, typename = std::enable_if_t<(sizeof...(Is) > 0)>>
  const double& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }
  /// Sets every element to v.
  void setVal(double v) { impl.setVal(v); }
  /// The held storage.
  TensorImpl<double>& getTensor() { return impl; }
  const TensorImpl<double>& getTensor() const { return impl; }
  /// The size() elements in storage order, contiguous; valid until the next reshape.
  double* data() { return impl.rawData(); }
  const double* data() const { return impl.rawData(); }

  // ------------------------------------------------------ construction and filling

  /// Fills an order-2 tensor row by row: element (i, j) = matrix[i][j].
  /// @throws assert_error "order() == 2", "getDimSize(0) == matrix.size()",
  ///         "getDimSize(1) == matrix.at(row).size()" (all checked before any write).
  void init(const std::vector<std::vector<double>>& matrix);

  /// Fills all elements from vals; storageOrder true: vals in storage order; false:
  /// row-major order.
  /// @throws assert_error "size() == vals.size()".
  void init(const std::vector<double>& vals, bool storageOrder = true);

  /// Reshapes to shape (element count may change, storage order), then init(vals, flag).
  /// @throws assert_error "size() == vals.size()" before anything changes.
  void init(const std::vector<int>& shape, const std::vector<double>& vals,
            bool storageOrder = true);

  /// Reshapes to shape (element count may change), then sets every element to value.
  void init(const std::vector<int>& shape, double value);

  // ------------------------------------------------------------------ shape queries

  /// The shape (empty for order 0).
  std::vector<int> getShape() const { return impl.getShape(); }
  /// The shape as text, e.g. "[2,3]".
  std::string getShapeAsString() const;
  /// A negative axis counts from the end: axis + order when axis < 0.
  /// @throws assert_error "order >= 0".
  static int computeDim(int axis, int order);

  /// Checks that the orders and every dimension size except ignoredDim (-1: none) agree.
  /// @throws std::invalid_argument "[title: ]Tensors shape mismatch: A vs B: detail".
  void assertSameShape(const DoubleTensor& other, const std::string& title = "",
                       int ignoredDim = -1) const;
  /// @throws std::runtime_error "Expecting shape ... but found ...".
  void assertShapeEquals(const std::vector<int>& shape) const;

  // --------------------------------------------------------- element-wise, in place

  /// x[i] += other[i]. @throws std::invalid_argument on a shape mismatch.
  void elementAdd(const DoubleTensor& other);
  /// x[i] -= other[i]. @throws std::invalid_argument on a shape mismatch.
  void elementSub(const DoubleTensor& other);
  /// x[i] *= other[i]. @throws std::invalid_argument on a shape mismatch.
  void elementMultiply(const DoubleTensor& other);
  /// x[i] = 1 / x[i].
  /// @throws std::runtime_error "Cannot apply element-wise inverse on a tensor with zero
  ///         values" when some |x| <= 1e-10; the tensor is unchanged then.
  void elementInverse();
  /// Adds a [n,1] column vector to every column of a [n,1,m] tensor.
  /// @throws assert_error on the shape preconditions.
  void addVector(const DoubleTensor& vector);

  /// x[i] += v.
  void addScalar(double v);
  /// x[i] -= v.
  void subtractScalar(double v);
  /// x[i] *= v; nothing at all when v is exactly 1.
  void multiplyScalar(double v);
  /// x[i] = sum_k coefs[k] * x[i]^k.
  void elementPolyEval(const std::vector<double>& coefs);
  /// x[i] = 0, 1 or -1 (NaN becomes -1).
  void sign();
  /// x[i] truncated toward zero; values outside the int range saturate, NaN becomes 0.
  void castToInt();
  /// x[i] = 0 if x[i] == 0, else 1.
  void castToBool();

  /// The sum of all elements.
  double sumOfElements() const;
  /// The flat index of the largest element (last of ties); -1 when none qualifies.
  int argmax() const;
  /// The largest absolute value (0 for no elements; NaN ignored).
  double maxAbs() const;

  // -------------------------------------------------------------------- saved form

  /// Writes the order, the dimension sizes and the elements in storage order.
  /// @returns the number of bytes written.
  std::int64_t save(std::ostream& out) const;

  /// Reads what save() wrote, replacing shape and elements.
  /// @returns the number of bytes read.
  /// @throws std::runtime_error for a short or failed read, a dimension count outside
  ///         0..100000, a negative or zero dimension, or too many elements; the tensor is
  ///         unchanged then.
  std::int64_t load(std::istream& in);

  // ------------------------------------------------------ shape and layout changes

  /// storageOrder true: storage reshape; false: row-major reshape (reshapeLastOrder).
  /// @throws std::runtime_error when allowResize is false and the count differs.
  void reshape(const std::vector<int>& shape, bool allowResize = false, bool storageOrder = true);
  void reshape(std::initializer_list<int> shape, bool allowResize = false,
               bool storageOrder = true);
  /// Row-major reshape: the k-th element in row-major order stays k-th.
  /// @throws assert_error "size() == vals.size()" when the element count differs; the
  ///         tensor is unchanged then.
  void reshapeLastOrder(const std::vector<int>& shape, bool allowResize = false);
  /// Rebuilds the tensor by walking it (whose target must be attached): element at it =
  /// element at target when target is valid, else 0.
  void reshapeByIterators(TensorIterator& it, TensorIterator& target);
  /// Becomes [prod dims < axis, prod dims >= axis].
  /// @throws assert_error "axis <= order()", "axis >= 0".
  void flatten(int axis, bool storageOrder = true);
  /// The elements in storage order (true) or row-major order (false).
  std::vector<double> getFlattened(bool storageOrder = true) const;

  /// Removes a dimension of size 1.
  /// @throws std::invalid_argument when dim is out of range or its size is not 1.
  void removeDim(int dim);
  /// Inserts a new dimension at dim (0..order) of the given size; old elements sit at
  /// index 0 of it, the rest is 0.
  /// @throws assert_error "order() >= dim", "dim >= 0".
  void addDim(int dim, int size = 1);
  /// Appends or drops trailing size-1 dimensions until the order is numDims.
  /// @throws assert_error "numDims > 0", "newShape.back() == 1".
  void changeOrder(int numDims);
  /// New dimension i is old dimension order[i] (numpy transpose with axes = order).
  /// @throws std::invalid_argument if order is not a permutation of 0..order()-1.
  void reorderDims(const std::vector<int>& order);
  /// Swaps two dimensions.
  /// @throws assert_error "order() >= 2"; std::out_of_range for a dimension not below
  ///         the order.
  void transpose(int dim1 = 0, int dim2 = 1);
  /// The dimensions of size greater than 1, ascending.
  std::vector<int> getNonTrivialDims() const;
  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);

  /// Truncates dimension dim or pads it with zeros at the end.
  /// @throws assert_error "order() > dim", "dim >= 0", "newSize > 0".
  void resizeDim(int dim, int newSize);
  /// Copies index 0 of dimension dim to every index of it.
  /// @throws assert_error "order() > dim", "dim >= 0".
  void duplicateOverDim(int dim);
  /// Cyclic shift by one toward higher indices: for the last dimension new index j
  /// holds old index j-1 (a right rotation, the opposite of the tile convention).
  /// @throws assert_error "dim < order()", "dim >= 0".
  void rotateAlongDim(int dim);
  /// Multiplies every element by vals[its index along dim].
  /// @throws assert_error "order() > dim", "dim >= 0", "vals.size() == getDimSize(dim)".
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);

  /// Positions startIndex .. startIndex+sliceDepth-1 along dim (negative dim counts from
  /// the end).
  /// @throws assert_error "dim >= 0", "dim < order()", "startIndex >= 0",
  ///         "sliceDepth > 0", "startIndex + sliceDepth <= getDimSize(dim)".
  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth = 1) const;
  /// Consecutive slices of depth sliceDepth along dim, the last possibly shorter.
  /// @throws assert_error "dim >= 0", "dim < order()", "sliceDepth > 0".
  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim, int sliceDepth = 1) const;
  /// Along each axes[i] the half-open range [starts[i], ends[i]).
  /// @throws assert_error on any inconsistent or out-of-range entry.
  DoubleTensor getMultiDimSlice(const std::vector<int>& starts, const std::vector<int>& ends,
                                const std::vector<int>& axes) const;
  /// Deletes positions startIndex .. startIndex+sliceDepth-1 along dim.
  /// @throws std::invalid_argument "dim does not exist." / "slice out of range".
  void removeSlice(int dim, int startIndex, int sliceDepth = 1);
  /// Writes slice from startIndex along dim (-1: append), growing dim when needed.
  /// @throws assert_error "dim >= 0", "dim < order()", "startIndex <= getDimSize(dim)",
  ///         "startIndex >= 0"; std::invalid_argument on a shape mismatch.
  void putSlice(int dim, int startIndex, const DoubleTensor& slice);
  /// Sets every element whose index along dim is index to value.
  void fillSlice(int dim, int index, double value);
  /// Concatenates slices along dim.
  /// @throws assert_error "!slices.empty()", "dim >= 0", "dim < slices.at(0)->order()";
  ///         std::invalid_argument on a shape mismatch.
  static std::shared_ptr<DoubleTensor>
  joinSlices(const std::vector<std::shared_ptr<const DoubleTensor>>& slices, int dim);

  // ----------------------------- convolution, pooling, normalisation, products, reductions

  /// 2-D convolution of this image [rows, cols, channels, batch] with filters
  /// [fRows, fCols, channels, numFilters] into out [outRows, outCols, outChannels, batch].
  /// sumOverChannels false is depthwise (exactly one filter). Runs in parallel.
  /// @throws assert_error for wrong orders or channel counts.
  /// @throws std::invalid_argument for a negative padding ("Illegal padding"), a
  ///         non-positive stride, an output size below 1, more than one filter in
  ///         depthwise mode, or a bias with fewer elements than output channels.
  void calcConvolution(DoubleTensor& out, const DoubleTensor& filters,
                       const std::optional<DoubleTensor>& biases, int strideRows, int strideCols,
                       const Padding2d& padding, bool sumOverChannels = true) const;
  /// As calcConvolution on a copy of this tensor reordered by reorderDims(dims), with out
  /// reordered back by the inverse order: dims[0..3] name this tensor's dimensions that
  /// hold the rows, columns, channels and batch, and out keeps the same arrangement. The
  /// convolution reads and writes in place, without the reordered copies.
  /// @throws std::invalid_argument when dims is not an order of 4 dimensions, and as
  ///         calcConvolution.
  void calcConvolutionInOrder(DoubleTensor& out, const DoubleTensor& filters,
                              const std::optional<DoubleTensor>& biases, int strideRows,
                              int strideCols, const Padding2d& padding, bool sumOverChannels,
                              const std::vector<int>& dims) const;
  /// One output element without bias (see calcConvolution).
  double calcConvolutionForPixel(const DoubleTensor& filters, int rowOrigin, int colOrigin,
                                 int batch, int filterIndex, int leftPadding, int upPadding,
                                 bool sumOverChannels = true) const;

  /// Sum (average false) or average pooling of this image [rows, cols, channels, batch];
  /// padded positions are skipped. Runs in parallel.
  /// @throws assert_error "order() == 4".
  /// @throws std::invalid_argument for a negative padding, a non-positive stride or
  ///         window, or an output size below 1.
  void calcPooling(DoubleTensor& out, bool average, int windowRows, int windowCols,
                   int strideRows, int strideCols, const Padding2d& padding) const;
  void calcSumPooling(DoubleTensor& out, int windowRows, int windowCols, int strideRows,
                      int strideCols, const Padding2d& padding) const;
  void calcAveragePooling(DoubleTensor& out, int windowRows, int windowCols, int strideRows,
                          int strideCols, const Padding2d& padding) const;
  /// One pooled element; firstRow/firstCol are the window's top-left image coordinates.
  double calcPoolingForPixel(bool average, int windowRows, int windowCols, int firstRow,
                             int firstCol, int channel, int batch) const;

  /// x = scales[f] * (x - means[f]) / sqrt(vars[f] + epsilon) + biases[f], f the index
  /// along dim. @throws assert_error on a bad dim or a list of the wrong length.
  void batchNorm(int dim, const std::vector<double>& means, const std::vector<double>& vars,
                 const std::vector<double>& scales, const std::vector<double>& biases,
                 double epsilon);

  /// res = this x other (matrices, or batches of matrices along dimension 2).
  /// @throws assert_error on incompatible orders or sizes.
  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& res) const;
  /// Batched product over the last dimension.
  void getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& res) const;
  /// this = this x other.
  void matrixMultiply(const DoubleTensor& other);
  /// this = other x this.
  void matrixMultiplyLeft(const DoubleTensor& other);

  /// Replaces dimension dim by one value computed by reducer; the dimension keeps size 1.
  /// @throws assert_error "order() > dim", "dim >= 0".
  void reduceDim(int dim, double (*reducer)(const std::vector<double>&));
  /// reduceDim with the sum.
  void sumOverDim(int dim);
  /// reduceDim with the index of the minimum.
  void argMinOverDim(int dim);

  // ------------------------------------------- comparison, error measures and printing

  /// Mean squared error and the largest absolute and relative errors of this against
  /// other, over flat indices. A non-finite element of this where other is finite makes
  /// mse and both maxima infinite at that index.
  /// @throws std::invalid_argument if other has a different number of elements.
  void calculateError(const DoubleTensor& other, double& mse, double& maxAbsError,
                      int& maxAbsErrorIndex, double& maxRelError, int& maxRelErrorIndex) const;
  /// The mean squared error against other; prints "title MSE: x" when title is not empty.
  /// @throws std::invalid_argument on a shape mismatch.
  /// @throws std::runtime_error "title MSE too large: ..." when maxAllowed >= 0 and the
  ///         error exceeds it or is not finite.
  double testMse(const DoubleTensor& other, const std::string& title = "",
                 double maxAllowed = -1) const;
  /// Checks every element against other within eps (relative or absolute); eps < 0
  /// tests nothing. Returns the mean squared difference.
  /// @throws std::invalid_argument on a shape mismatch.
  /// @throws std::runtime_error "Assert Equals Failed" at the first failing element.
  double assertEquals(const DoubleTensor& other, const std::string& title = "",
                      double eps = 1e-10, bool relative = false) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// An order-2 tensor as a table. @throws std::invalid_argument for another order.
  void printDoubleTable(std::ostream& out, bool printShape = true) const;
  /// Any tensor with at most two dimensions of size above 1 as a table; otherwise
  /// debugPrint. @throws std::invalid_argument for order 0.
  void nicePrint(std::ostream& out, bool printShape = true) const;
  /// Which dimensions of shape form the rows and columns of a table ({} if none fit).
  /// @throws std::invalid_argument for an empty shape.
  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);

private:
  // Convolution as one matrix product per block of output positions (see the source).
  bool useLoweredConvolution(const DoubleTensor& filters, int outRows, int outCols,
                             int batch) const;

  TensorImpl<double> impl;
};

/// Writes t.debugPrint("", VERBOSITY_REGULAR, out).
std::ostream& operator<<(std::ostream& out, const DoubleTensor& t);

} // namespace norvanta
