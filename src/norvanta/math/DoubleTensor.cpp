/*
 * Implements a dense tensor of doubles: filling, element-wise arithmetic, layout changes, slicing,
 * convolution, pooling, matrix products, reductions, comparison and printing. Storage is
 * column-major, so dimension 0 varies fastest, and the step along a dimension is the product of
 * the sizes before it. Slicing, joining, resizing and reordering reduce to copyBlock with suitable
 * steps, while work along one dimension mostly uses forEachRunAlongDim. Operations that change the
 * layout usually build a new tensor and move it into this one, so pointers from data() should not
 * be kept across them.
 */
#include "norvanta/base/ValueMismatch.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/MathUtils.h"
#include "norvanta/math/Padding2d.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/TensorUtils.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/impl/Blas.h"
#include "norvanta/math/impl/LoweredConvolution.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace norvanta {

namespace {

// Distance in storage between consecutive indices of dimension dim.
int dimStride(const std::vector<int>& shape, int dim)
{
  // With shape [2, 3, 4] the strides are 1, 2 and 6. at() throws for a dim outside the shape.
  return flatindex::stridesOf(shape).at(dim);
}

// Calls f(k, run, length) for every run of storage-adjacent elements whose index along
// dim is k, in storage order: the per-position operations along one dimension then
// work on contiguous runs without a division per element.
template <typename F>
void forEachRunAlongDim(double* x, const std::vector<int>& shape, int dim, F f)
{
  // With shape [2, 3, 4] and dim 1 the stride is 2 and n is 3, so base advances by 6 and f sees 4
  // blocks of 3 runs, each 2 elements long.
  const long long stride = dimStride(shape, dim);
  const int n = shape[dim];
  long long total = 1;
  for (int s : shape)
    total *= s;
  // The step is 0 when an earlier dimension or dim itself has size 0. The total is then 0 too, so
  // the loop is not entered and cannot spin.
  for (long long base = 0; base < total; base += stride * n)
    for (int k = 0; k < n; ++k)
      f(k, x + base + k * stride, stride);
}

// The distance in storage between neighbours along each dimension (column-major).
std::vector<long long> storageSteps(const std::vector<int>& shape)
{
  return flatindex::stridesOf<long long>(shape);
}

// Copies a block of the given shape: the element at index idx is read at
// sum idx[d] * srcStep[d] from src and written at sum idx[d] * dstStep[d] from dst.
// Slicing, joining, resizing and reordering are all such copies; dimension 0 is the
// innermost loop, a plain contiguous copy when both sides are contiguous along it.
void copyBlock(const std::vector<int>& shape, const double* src,
               const std::vector<long long>& srcStep, double* dst,
               const std::vector<long long>& dstStep)
{
  // A shape without dimensions stands for a single element, and there is no step 0 to read below.
  if (shape.empty()) {
    *dst = *src;
    return;
  }
  const long long inner = shape[0];
  const long long s0 = srcStep[0];
  const long long d0 = dstStep[0];
  // The callback gets the two start offsets of a run along dimension 0. The steps of both sides
  // are independent of the block's shape, so either side can be a part of a larger tensor or have
  // its dimensions permuted.
  flatindex::forEachRun(shape, srcStep, dstStep, [&](long long so, long long dof) {
    if (s0 == 1 && d0 == 1)
      std::copy(src + so, src + so + inner, dst + dof);
    else
      for (long long i = 0; i < inner; ++i)
        dst[dof + i * d0] = src[so + i * s0];
  });
}

double sumReducer(const std::vector<double>& vals)
{
  double s = 0;
  for (double v : vals)
    s += v;
  return s;
}

double argMinReducer(const std::vector<double>& vals)
{
  // Starting from infinity with a strict comparison keeps the first of equal minima: {3, 1, 1}
  // gives 1. The index stays -1 for an empty list or when no value is below infinity.
  double best = std::numeric_limits<double>::infinity();
  int index = -1;
  for (std::size_t i = 0; i < vals.size(); ++i)
    if (vals[i] < best) {
      best = vals[i];
      index = static_cast<int>(i);
    }
  return index;
}

} // namespace

// ======================================================== construction and filling

DoubleTensor::DoubleTensor(const std::vector<int>& shape) : impl(shape) {}

DoubleTensor::DoubleTensor(std::initializer_list<int> shape) : impl(std::vector<int>(shape)) {}

void DoubleTensor::init(const std::vector<std::vector<double>>& matrix)
{
  always_assert(order() == 2);
  if (static_cast<std::size_t>(getDimSize(0)) != matrix.size())
    always_assert_fail("getDimSize(0) == matrix.size()", __FILE__, __LINE__, __func__);
  // All rows are checked before the first write.
  for (std::size_t row = 0; row < matrix.size(); ++row)
    if (static_cast<std::size_t>(getDimSize(1)) != matrix.at(row).size())
      always_assert_fail("getDimSize(1) == matrix.at(row).size()", __FILE__, __LINE__, __func__);
  // Element by element through at(), because matrix is given by rows while storage runs down the
  // columns.
  for (int i = 0; i < getDimSize(0); ++i)
    for (int j = 0; j < getDimSize(1); ++j)
      at(i, j) = matrix[i][j];
}

void DoubleTensor::init(const std::vector<double>& vals, bool storageOrder)
{
  if (static_cast<std::size_t>(size()) != vals.size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, __func__);
  impl.assignFlat(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape, const std::vector<double>& vals,
                        bool storageOrder)
{
  // Checked here so that a wrong length leaves the tensor as it was.
  if (flatindex::elementCount(shape) != static_cast<long long>(vals.size()))
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  impl.reshape(shape, true);
  init(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape, double value)
{
  // The old elements need no care here, since setVal overwrites whatever the reshape leaves.
  impl.reshape(shape, true);
  setVal(value);
}

// =================================================================== shape queries

std::string DoubleTensor::getShapeAsString() const
{
  return TensorUtils::shapeToString(getShape(), -1);
}

int DoubleTensor::computeDim(int axis, int order)
{
  always_assert(order >= 0);
  // Counts a negative axis from the end: -1 with order 4 becomes 3. An axis that is too negative
  // stays negative (-5 becomes -1), and one that is too large passes unchanged, so callers still
  // have to check the range.
  return axis < 0 ? axis + order : axis;
}

// Throws unless both tensors have the same order and the same sizes, where the size of ignoredDim
// may differ. Callers pass -1 to compare every dimension, as no index equals it. The message names
// the first dimension that differs.
void DoubleTensor::assertSameShape(const DoubleTensor& other, const std::string& title,
                                   int ignoredDim) const
{
  std::string detail;
  if (order() != other.order()) {
    detail = "Orders mismatch: " + std::to_string(order()) + " vs " +
             std::to_string(other.order());
  } else {
    for (int d = 0; d < order(); ++d) {
      if (d == ignoredDim)
        continue;
      if (getDimSize(d) != other.getDimSize(d)) {
        detail = "Dimension " + std::to_string(d) + " size mismatch";
        break;
      }
    }
  }
  if (detail.empty())
    return;
  throw std::invalid_argument(title + (title.empty() ? "" : ": ") + "Tensors shape mismatch: " +
                              getShapeAsString() + " vs " + other.getShapeAsString() + ": " +
                              detail);
}

void DoubleTensor::assertShapeEquals(const std::vector<int>& shape) const
{
  TensorUtils::assertShapeEquals(shape, getShape(), -1);
}

// ========================================================== element-wise, in place

void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  // Equal shapes mean equal storage layouts, so one flat loop pairs the right elements. A mismatch
  // throws before the first write.
  assertSameShape(other, "", -1);
  double* x = data();
  const double* y = other.data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] += y[i];
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* x = data();
  const double* y = other.data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] -= y[i];
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* x = data();
  const double* y = other.data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] *= y[i];
}

void DoubleTensor::elementInverse()
{
  double* x = data();
  const int n = size();
  // All elements are checked first, so a refusal leaves the tensor as it was.
  for (int i = 0; i < n; ++i)
    if (MathUtils::isEqual(x[i], 0, 1e-10))
      throw std::runtime_error("Cannot apply element-wise inverse on a tensor with zero values");
  for (int i = 0; i < n; ++i)
    x[i] = 1 / x[i];
}

void DoubleTensor::addVector(const DoubleTensor& vector)
{
  // Expects a vector [n, 1] and a tensor [n, 1, m]. Entry i of the vector is added at row i for
  // all m positions of the last dimension.
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  for (int i = 0; i < getDimSize(0); ++i)
    for (int j = 0; j < getDimSize(2); ++j)
      at(i, 0, j) += vector.at(i, 0);
}

void DoubleTensor::addScalar(double v)
{
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] += v;
}

void DoubleTensor::subtractScalar(double v)
{
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] -= v;
}

void DoubleTensor::multiplyScalar(double v)
{
  // Multiplying by 1 changes nothing, so the pass over the elements is saved.
  if (v == 1.0)
    return;
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] *= v;
}

void DoubleTensor::elementPolyEval(const std::vector<double>& coefs)
{
  // The plain power sum, in the same order of operations as summing per-coefficient
  // tensors, but without the temporaries.
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i) {
    // The position of a coefficient is its exponent. With coefs {1, 2, 3} and x = 2 the result is
    // 1 + 2 * 2 + 3 * 4 = 17; without coefficients every element becomes 0.
    double result = 0;
    double power = 1;
    for (double c : coefs) {
      result += c * power;
      // Advanced after its use, so the first coefficient is multiplied by 1 and acts as the
      // constant term. x[i] must keep its old value until all powers are formed.
      power *= x[i];
    }
    x[i] = result;
  }
}

void DoubleTensor::sign()
{
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] = x[i] == 0 ? 0 : (x[i] > 0 ? 1 : -1);
}

void DoubleTensor::castToInt()
{
  double* x = data();
  const int n = size();
  // Both int limits are exactly representable as doubles, so the comparisons are exact. Values
  // between them are truncated toward zero: 2.7 becomes 2 and -2.7 becomes -2.
  const double lo = std::numeric_limits<int>::min();
  const double hi = std::numeric_limits<int>::max();
  for (int i = 0; i < n; ++i) {
    // Converting an out-of-range double to int is undefined behaviour: saturate.
    if (std::isnan(x[i]))
      x[i] = 0;
    else if (x[i] <= lo)
      x[i] = lo;
    else if (x[i] >= hi)
      x[i] = hi;
    else
      x[i] = static_cast<int>(x[i]);
  }
}

void DoubleTensor::castToBool()
{
  double* x = data();
  const int n = size();
  for (int i = 0; i < n; ++i)
    x[i] = x[i] == 0 ? 0 : 1;
}

double DoubleTensor::sumOfElements() const
{
  const double* x = data();
  const int n = size();
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += x[i];
  return sum;
}

int DoubleTensor::argmax() const
{
  const double* x = data();
  const int n = size();
  // With >= the last of equal maxima wins, so {5, 7, 7} gives 2, unlike argMinReducer, which keeps
  // the first. The index stays -1 for an empty tensor or when no element reaches the lowest finite
  // double.
  double best = std::numeric_limits<double>::lowest();
  int index = -1;
  for (int i = 0; i < n; ++i)
    if (x[i] >= best) {
      best = x[i];
      index = i;
    }
  return index;
}

double DoubleTensor::maxAbs() const
{
  const double* x = data();
  const int n = size();
  // An empty tensor gives 0. A NaN fails the comparison and so does not affect the result.
  double m = 0;
  for (int i = 0; i < n; ++i)
    if (std::fabs(x[i]) >= m)
      m = std::fabs(x[i]);
  return m;
}

// ====================================================================== saved form

std::int64_t DoubleTensor::save(std::ostream& out) const
{
  const auto start = out.tellp();
  impl.writeBody(out, "DoubleTensor");
  return static_cast<std::int64_t>(out.tellp() - start);
}

std::int64_t DoubleTensor::load(std::istream& in)
{
  const auto start = in.tellg();
  // Assigned only once readBody has returned a complete value, so a failed read leaves this tensor
  // as it was.
  impl = TensorImpl<double>::readBody(in, "DoubleTensor");
  return static_cast<std::int64_t>(in.tellg() - start);
}

// ======================================================== shape and layout changes

void DoubleTensor::reshape(const std::vector<int>& shape, bool allowResize, bool storageOrder)
{
  if (storageOrder)
    impl.reshape(shape, allowResize);
  else
    reshapeLastOrder(shape, allowResize);
}

void DoubleTensor::reshape(std::initializer_list<int> shape, bool allowResize, bool storageOrder)
{
  reshape(std::vector<int>(shape), allowResize, storageOrder);
}

void DoubleTensor::reshapeLastOrder(const std::vector<int>& shape, bool allowResize)
{
  impl.reshapeRowMajor(shape, allowResize);
}

// Builds a tensor of it's shape by walking it to the end and reading the source element at
// target's current position, or 0 where target is not valid. Only it is advanced here, so target
// has to follow it by itself for the source position to move. The walk starts where it stands, so
// it should be at its first position.
void DoubleTensor::reshapeByIterators(TensorIterator& it, TensorIterator& target)
{
  DoubleTensor r(it.getShape());
  // The loop below writes one element before it asks for the next, so a result without elements
  // has to leave here.
  if (r.size() == 0) {
    *this = std::move(r);
    return;
  }
  double* dst = r.data();
  const double* src = data();
  do {
    dst[it.getPos()] = target.isValid() ? src[target.getPos()] : 0.0;
  } while (it.next());
  *this = std::move(r);
}

void DoubleTensor::flatten(int axis, bool storageOrder)
{
  always_assert(axis <= order());
  always_assert(axis >= 0);
  const std::vector<int> shape = getShape();
  // Sizes before axis multiply into a, the others into b. Shape [2, 3, 4] with axis 1 becomes [2,
  // 12]. With axis 0 the first size is 1, and with axis equal to the order the second is 1, since
  // an empty product is 1.
  int a = 1;
  int b = 1;
  for (int d = 0; d < order(); ++d)
    (d < axis ? a : b) *= shape[d];
  reshape({a, b}, false, storageOrder);
}

std::vector<double> DoubleTensor::getFlattened(bool storageOrder) const
{
  return impl.flat(storageOrder);
}

void DoubleTensor::removeDim(int dim)
{
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("DoubleTensor::removeDim - given dim is out of range.");
  if (getDimSize(dim) != 1)
    throw std::invalid_argument(
        "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  std::vector<int> shape = getShape();
  shape.erase(shape.begin() + dim);
  // A dimension of size 1 does not affect where elements lie, so taking it out needs only a
  // storage-order reshape.
  reshape(shape, false, true);
}

void DoubleTensor::addDim(int dim, int size)
{
  always_assert(order() >= dim);
  always_assert(dim >= 0);
  always_assert(size > 0);
  std::vector<int> shape = getShape();
  shape.insert(shape.begin() + dim, 1);
  reshape(shape, false, true);
  // The existing values become index 0 along the new dimension and the other indices are filled
  // with 0. Shape [2, 3] with dim 1 and size 4 goes through [2, 1, 3] to [2, 4, 3].
  resizeDim(dim, size);
}

// Adds or removes trailing dimensions of size 1 until there are numDims: [2, 3] becomes [2, 3, 1,
// 1] for 4. A trailing dimension of another size fails the assertion, and since newShape is only a
// copy, the tensor is then unchanged.
void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == order())
    return;
  std::vector<int> newShape = getShape();
  while (static_cast<int>(newShape.size()) < numDims)
    newShape.push_back(1);
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  reshape(newShape, false, true);
}

// order[i] names the old dimension that becomes dimension i. Shape [2, 3, 4] with order {2, 0, 1}
// becomes [4, 2, 3].
void DoubleTensor::reorderDims(const std::vector<int>& order)
{
  const std::vector<int> oldShape = getShape();
  if (order.size() != oldShape.size())
    throw std::invalid_argument("DoubleTensor::reorderDims - the order " +
                                TensorUtils::shapeToString(order, -1000000000) +
                                " does not have one entry per dimension of shape " +
                                getShapeAsString());
  std::vector<int> newShape(order.size());
  std::vector<bool> used(order.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // at() throws for an entry outside the shape, which also protects the unchecked accesses to
    // used just below.
    newShape[i] = oldShape.at(order[i]);
    if (used[order[i]])
      throw std::invalid_argument("DoubleTensor::reorderDims - dimension " +
                                  std::to_string(order[i]) + " appears twice in the order");
    used[order[i]] = true;
  }
  // New index n reads old index o with o[order[i]] = n[i].
  const std::vector<long long> oldSteps = storageSteps(oldShape);
  // Each new dimension walks the source with the step of the old dimension it came from. In the
  // example with shape [2, 3, 4] and order {2, 0, 1}, the old steps 1, 2, 6 become 6, 1, 2.
  std::vector<long long> srcSteps(order.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    srcSteps[i] = oldSteps[order[i]];
  DoubleTensor r(newShape);
  copyBlock(newShape, data(), srcSteps, r.data(), storageSteps(newShape));
  *this = std::move(r);
}

void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  std::vector<int> perm(order());
  for (int i = 0; i < order(); ++i)
    perm[i] = i;
  // at() rejects dimensions outside the order. Negative ones are not counted from the end here.
  // Equal dimensions give the identity order.
  std::swap(perm.at(dim1), perm.at(dim2));
  reorderDims(perm);
}

std::vector<int> DoubleTensor::getNonTrivialDims() const
{
  return getNonTrivialDims(getShape());
}

std::vector<int> DoubleTensor::getNonTrivialDims(const std::vector<int>& shape)
{
  std::vector<int> res;
  // A size of 0 is left out like a size of 1; only sizes above 1 count.
  for (int d = 0; d < static_cast<int>(shape.size()); ++d)
    if (shape[d] > 1)
      res.push_back(d);
  return res;
}

void DoubleTensor::resizeDim(int dim, int newSize)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  // Only a tensor of order 1 may be resized to nothing.
  always_assert(newSize > 0 || order() == 1);
  if (getDimSize(dim) == newSize)
    return;
  const std::vector<int> oldShape = getShape();
  std::vector<int> newShape = oldShape;
  newShape[dim] = newSize;
  // The positions both shapes have are copied; the new ones stay 0.
  std::vector<int> common = oldShape;
  // Without this minimum, growing would read past the source and shrinking would write past the
  // result.
  common[dim] = std::min(oldShape[dim], newSize);
  DoubleTensor r(newShape);
  // Each side needs its own steps, because a new size along dim moves every later dimension.
  // Growing [2, 3] to [4, 3] changes the step between columns from 2 to 4, so a flat copy would
  // put values in the wrong columns.
  copyBlock(common, data(), storageSteps(oldShape), r.data(), storageSteps(newShape));
  *this = std::move(r);
}

void DoubleTensor::duplicateOverDim(int dim)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  // Index 0 of a block precedes its other indices in storage, so it is read before
  // anything overwrites it.
  forEachRunAlongDim(data(), getShape(), dim, [](int k, double* run, long long len) {
    // The source is the run of index 0, k runs back. With k = 2 and len = 3 it covers run - 6 up
    // to, but not including, run - 3.
    if (k > 0)
      std::copy(run - k * len, run - (k - 1) * len, run);
  });
}

void DoubleTensor::rotateAlongDim(int dim)
{
  always_assert(dim < order());
  always_assert(dim >= 0);
  const int total = size();
  if (total == 0)
    return;
  // For a fixed combination of the indices before dim, the sequence ordered by the
  // storage order of dim and the dimensions after it is every step-th element, step
  // being the storage distance along dim. Moving each of these sequences one place
  // forward is therefore one rotation of the whole storage by step places.
  const int step = dimStride(getShape(), dim);
  double* x = data();
  // The last step places move to the front. Shape [2, 3] holding 1 to 6 becomes 5, 6, 1, 2, 3, 4
  // for dim 1. For dim 0 it becomes 6, 1, 2, 3, 4, 5: the last value of a column moves on to the
  // next column rather than back to the top of its own.
  std::rotate(x, x + (total - step), x + total);
}

void DoubleTensor::multiplyScalarsDimWise(int dim, const std::vector<double>& vals)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  if (vals.size() != static_cast<std::size_t>(getDimSize(dim)))
    always_assert_fail("vals.size() == getDimSize(dim)", __FILE__, __LINE__, __func__);
  // All elements in a run share the index k along dim, so one factor serves the whole run.
  forEachRunAlongDim(data(), getShape(), dim, [&](int k, double* run, long long len) {
    for (long long i = 0; i < len; ++i)
      run[i] *= vals[k];
  });
}

DoubleTensor DoubleTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim >= 0);
  always_assert(dim < order());
  always_assert(startIndex >= 0);
  always_assert(sliceDepth > 0);
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  // The full range needs no selection, so a plain copy is returned.
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  return getMultiDimSlice({startIndex}, {startIndex + sliceDepth}, {dim});
}

std::vector<std::shared_ptr<DoubleTensor>> DoubleTensor::getSlices(int dim, int sliceDepth) const
{
  dim = computeDim(dim, order());
  always_assert(dim >= 0);
  always_assert(dim < order());
  always_assert(sliceDepth > 0);
  const int dimSize = getDimSize(dim);
  // The last slice takes what remains. A size of 7 with depth 3 gives three slices of 3, 3 and 1.
  const int n = MathUtils::integerDivisionCeil(dimSize, sliceDepth);
  std::vector<std::shared_ptr<DoubleTensor>> res;
  // When a single slice covers everything the result is still a new tensor, so callers never share
  // storage with this one.
  if (n <= 1) {
    res.push_back(std::make_shared<DoubleTensor>(*this));
    return res;
  }
  const std::vector<int> shape = getShape();
  const std::vector<long long> steps = storageSteps(shape);
  for (int k = 0; k < n; ++k) {
    std::vector<int> s = shape;
    s[dim] = k < n - 1 ? sliceDepth : dimSize - (n - 1) * sliceDepth;
    auto slice = std::make_shared<DoubleTensor>(s);
    // The source keeps the steps of the full tensor and only its start moves, by k * sliceDepth
    // positions along dim. The destination has the steps of its own, smaller shape.
    copyBlock(s, data() + k * sliceDepth * steps[dim], steps, slice->data(), storageSteps(s));
    res.push_back(std::move(slice));
  }
  return res;
}

// Cuts the ranges [starts[i], ends[i]) along axes[i] and keeps the other dimensions whole.
// Negative axes are refused here, which is why getSlice resolves its dim before calling.
DoubleTensor DoubleTensor::getMultiDimSlice(const std::vector<int>& starts,
                                            const std::vector<int>& ends,
                                            const std::vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
  if (starts.size() > static_cast<std::size_t>(order()))
    always_assert_fail("starts.size() <= order()", __FILE__, __LINE__, __func__);
  std::vector<int> newShape = getShape();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    newShape[axis] = ends[i] - starts[i];
  }
  // An axis listed twice keeps its last range, for the start as for the size.
  const std::vector<long long> steps = storageSteps(getShape());
  std::vector<int> start(order(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i)
    start[axes[i]] = starts[i];
  // base is the storage position of the first selected element. For shape [4, 5] with range 1 to 3
  // on axis 1 it is 1 * 4 = 4, and the result has shape [4, 2].
  long long base = 0;
  for (int d = 0; d < order(); ++d)
    base += start[d] * steps[d];
  DoubleTensor r(newShape);
  copyBlock(newShape, data() + base, steps, r.data(), storageSteps(newShape));
  return r;
}

void DoubleTensor::removeSlice(int dim, int startIndex, int sliceDepth)
{
  dim = computeDim(dim, order());
  if (dim < 0 || dim >= order())
    throw std::invalid_argument("dim does not exist.");
  if (startIndex < 0 || sliceDepth < 0 || startIndex + sliceDepth > getDimSize(dim))
    throw std::invalid_argument("slice out of range");
  if (sliceDepth == 0)
    return;
  // Removing everything gives a default-constructed tensor, so the sizes of the other dimensions
  // are not kept.
  if (startIndex == 0 && sliceDepth == getDimSize(dim)) {
    *this = DoubleTensor();
    return;
  }
  const std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape[dim] -= sliceDepth;
  const std::vector<long long> oldSteps = storageSteps(shape);
  const std::vector<long long> newSteps = storageSteps(newShape);
  DoubleTensor r(newShape);
  // The positions before the removed range, then those after it.
  std::vector<int> before = shape;
  before[dim] = startIndex;
  copyBlock(before, data(), oldSteps, r.data(), newSteps);
  std::vector<int> after = shape;
  after[dim] = shape[dim] - startIndex - sliceDepth;
  // The tail moves down to where the removed range began. With size 10, startIndex 3 and
  // sliceDepth 2, the five positions from 5 on are written from 3 on.
  copyBlock(after, data() + (startIndex + sliceDepth) * oldSteps[dim], oldSteps,
            r.data() + startIndex * newSteps[dim], newSteps);
  *this = std::move(r);
}

// Writes slice over the positions from startIndex on along dim, and grows the tensor when the
// slice reaches past the end. All other dimensions must agree.
void DoubleTensor::putSlice(int dim, int startIndex, const DoubleTensor& slice)
{
  dim = computeDim(dim, order());
  always_assert(dim >= 0);
  always_assert(dim < order());
  assertSameShape(slice, "", dim);
  // -1 means append: the slice starts right after the last position.
  if (startIndex == -1)
    startIndex = getDimSize(dim);
  always_assert(startIndex >= 0);
  // A start equal to the size is allowed, but nothing beyond it, so growing never leaves a gap
  // between old and new values.
  always_assert(startIndex <= getDimSize(dim));
  const int end = startIndex + slice.getDimSize(dim);
  if (end > getDimSize(dim))
    resizeDim(dim, end);
  // Taken after a possible resize, which changes both the steps of later dimensions and the
  // storage itself. With size 4, startIndex 3 and a slice of depth 2, the tensor has 5 positions
  // by now.
  const std::vector<long long> steps = storageSteps(getShape());
  copyBlock(slice.getShape(), slice.data(), storageSteps(slice.getShape()),
            data() + startIndex * steps[dim], steps);
}

void DoubleTensor::fillSlice(int dim, int index, double value)
{
  // The slice is read only to get a tensor of the right shape; its values are replaced. getSlice
  // also rejects an index outside the dimension, so putSlice neither appends nor grows the tensor
  // from here.
  DoubleTensor s = getSlice(dim, index, 1);
  s.setVal(value);
  putSlice(dim, index, s);
}

std::shared_ptr<DoubleTensor>
DoubleTensor::joinSlices(const std::vector<std::shared_ptr<const DoubleTensor>>& slices, int dim)
{
  always_assert(!slices.empty());
  dim = computeDim(dim, slices.at(0)->order());
  always_assert(dim >= 0);
  always_assert(dim < slices.at(0)->order());
  if (slices.size() == 1)
    return std::make_shared<DoubleTensor>(*slices[0]);
  int end = 0;
  for (const auto& s : slices) {
    // Slices may differ only in their size along dim, and all are checked before the result is
    // allocated.
    s->assertSameShape(*slices[0], "", dim);
    end += s->getDimSize(dim);
  }
  std::vector<int> shape = slices[0]->getShape();
  shape[dim] = end;
  auto r = std::make_shared<DoubleTensor>(shape);
  const std::vector<long long> steps = storageSteps(shape);
  // offset is the position along dim where the next slice starts. Slices of sizes 2, 3 and 1 begin
  // at 0, 2 and 5 in a result of size 6.
  long long offset = 0;
  for (const auto& s : slices) {
    copyBlock(s->getShape(), s->data(), storageSteps(s->getShape()),
              r->data() + offset * steps[dim], steps);
    offset += s->getDimSize(dim);
  }
  return r;
}

// ============================ convolution, pooling, normalisation, products, reductions

namespace {

// The product of every batch slice of a and b ([rows, inner, batch] and
// [inner, cols, batch]); an operand of order 2 is the same matrix for every slice.
DoubleTensor batchedProduct(const DoubleTensor& a, const DoubleTensor& b, int batch)
{
  const int rows = a.getDimSize(0);
  const int inner = a.getDimSize(1);
  const int cols = b.getDimSize(1);
  DoubleTensor r({rows, cols, batch});
  // For a of shape [2, 3] and b of shape [3, 4, 5], b is read as a 3 x 20 matrix and the 2 x 20
  // product is the result [2, 4, 5] as it lies in storage.
  if (a.order() == 2) {
    // The right slices lie side by side as one inner x (cols * batch) matrix, and so
    // do the results: one call covers the whole batch.
    blas::gemm(rows, cols * batch, inner, a.data(), rows, b.data(), inner, 0.0, r.data(), rows);
    return r;
  }
  const long long sliceA = static_cast<long long>(rows) * inner;
  // A distance of 0 makes each slice of a meet the same matrix b, without copying b once per
  // slice.
  const long long sliceB = b.order() == 3 ? static_cast<long long>(inner) * cols : 0;
  const long long sliceC = static_cast<long long>(rows) * cols;
  for (int t = 0; t < batch; ++t)
    blas::gemm(rows, cols, inner, a.data() + t * sliceA, rows, b.data() + t * sliceB, inner, 0.0,
               r.data() + t * sliceC, rows);
  return r;
}

// Checks the sliding-window geometry of one axis and returns its output size.
int windowOutputSize(const char* op, const char* axis, int input, int window, int stride,
                     int padStart, int padEnd)
{
  // Stride and window are rejected before they enter the size computation. An output below 1 is
  // refused afterwards, so callers can rely on at least one position per axis.
  if (stride <= 0)
    throw std::invalid_argument(std::string(op) + ": the stride of " + axis +
                                " must be positive, got " + std::to_string(stride));
  if (window <= 0)
    throw std::invalid_argument(std::string(op) + ": the window size of " + axis +
                                " must be positive, got " + std::to_string(window));
  const int out = MathUtils::getConvolutionOutputSize(input, window, stride, padStart, padEnd);
  if (out < 1)
    throw std::invalid_argument(std::string(op) + ": the output size of " + axis + " is " +
                                std::to_string(out) + " for input size " + std::to_string(input) +
                                ", window size " + std::to_string(window) + ", stride " +
                                std::to_string(stride) + " and padding " +
                                std::to_string(padStart) + "+" + std::to_string(padEnd));
  return out;
}

} // namespace

// Computes one output value straight from its definition. With sumOverChannels, filterIndex
// selects a filter, which is summed over its whole channel depth. Otherwise it selects one channel
// in both the image and the single filter.
double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters, int rowOrigin,
                                             int colOrigin, int batch, int filterIndex,
                                             int leftPadding, int upPadding,
                                             bool sumOverChannels) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const int channels = getDimSize(2);
  const int fRows = filters.getDimSize(0);
  const int fCols = filters.getDimSize(1);
  const std::vector<std::size_t>& is = impl.getStrides();
  const std::vector<std::size_t>& fs = filters.impl.getStrides();
  const double* img = data();
  const double* flt = filters.data();
  // The image row under filter row 0, negative while the window overlaps the upper padding. With
  // rowOrigin 0 and upPadding 1 it is -1, so filter row 0 is skipped and row 1 meets image row 0.
  const int rowStart = rowOrigin - upPadding;
  const int colStart = colOrigin - leftPadding;
  double sum = 0;
  for (int k = 0; k < fRows; ++k) {
    const int y = rowStart + k;
    if (y < 0 || y >= rows)
      continue;
    for (int g = 0; g < fCols; ++g) {
      const int x = colStart + g;
      if (x < 0 || x >= cols)
        continue;
      if (sumOverChannels) {
        // Both pointers stand at channel 0, and the loop over h moves each by its own channel
        // stride, since image and filter differ in their row and column counts.
        const double* ip = img + y + x * is[1] + batch * is[3];
        const double* fp = flt + k + g * fs[1] + filterIndex * fs[3];
        for (int h = 0; h < channels; ++h)
          sum += ip[h * is[2]] * fp[h * fs[2]];
      } else {
        sum += img[y + x * is[1] + filterIndex * is[2] + batch * is[3]] *
               flt[k + g * fs[1] + filterIndex * fs[2]];
      }
    }
  }
  return sum;
}

bool DoubleTensor::useLoweredConvolution(const DoubleTensor& filters, int outRows, int outCols,
                                         int batch) const
{
  // The lowered form multiplies padding by filter values; 0 x inf would be NaN where
  // the direct sum never touches padding, so a non-finite filter keeps the direct sum.
  const double* f = filters.data();
  for (int i = 0; i < filters.size(); ++i)
    if (!std::isfinite(f[i]))
      return false;
  // The number of products the direct sum would take without padding; filters.size() already
  // includes channels and filter count. An output of 16 x 16 with batch 1 and filters [3, 3, 8, 4]
  // gives 256 * 288 = 73728, above the limit of 65536, while 8 x 8 gives 18432 and stays with the
  // direct sum.
  const long long work = static_cast<long long>(outRows) * outCols * batch * filters.size();
  return work >= (1LL << 16);
}

void DoubleTensor::calcConvolution(DoubleTensor& out, const DoubleTensor& filters,
                                   const std::optional<DoubleTensor>& biases, int strideRows,
                                   int strideCols, const Padding2d& padding,
                                   bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  calcConvolutionInOrder(out, filters, biases, strideRows, strideCols, padding, sumOverChannels,
                         {0, 1, 2, 3});
}

// dims[0] to dims[3] name the image dimensions that serve as rows, columns, channels and batch,
// and out uses the same arrangement. With dims {1, 2, 0, 3} the image has its channels first.
// Filters keep the order rows, columns, channels, filter count in any case. Large summed products
// go to lowered::convolve, the rest to calcConvolutionForPixel.
void DoubleTensor::calcConvolutionInOrder(DoubleTensor& out, const DoubleTensor& filters,
                                          const std::optional<DoubleTensor>& biases,
                                          int strideRows, int strideCols,
                                          const Padding2d& padding, bool sumOverChannels,
                                          const std::vector<int>& dims) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  std::vector<bool> seen(4, false);
  bool isOrder = dims.size() == 4;
  for (int d : dims) {
    // Once isOrder is false the chain stops before seen[d], so an entry outside 0 to 3 is never
    // used as an index.
    isOrder = isOrder && d >= 0 && d < 4 && !seen[d];
    if (isOrder)
      seen[d] = true;
  }
  if (!isOrder)
    throw std::invalid_argument("calcConvolution: the dimension order " +
                                TensorUtils::shapeToString(dims, -1000000000) +
                                " is not an order of the image's 4 dimensions");
  const int rows = getDimSize(dims[0]);
  const int cols = getDimSize(dims[1]);
  const int channels = getDimSize(dims[2]);
  const int batch = getDimSize(dims[3]);
  always_assert_msg(filters.getDimSize(2) == channels,
                    "Expecting number of channels equal in filters and image");
  // Every check runs before the parallel region, which then cannot throw.
  const int outRows = windowOutputSize("calcConvolution", "rows", rows, filters.getDimSize(0),
                                       strideRows, padding.up, padding.down);
  const int outCols = windowOutputSize("calcConvolution", "columns", cols,
                                       filters.getDimSize(1), strideCols, padding.left,
                                       padding.right);
  int outChannels = filters.getDimSize(3);
  // Without summing, the one filter's channel h is applied to image channel h only, so there are
  // as many output channels as input channels.
  if (!sumOverChannels) {
    if (filters.getDimSize(3) != 1)
      throw std::invalid_argument(
          "When sumOverChannels=false only one filter is allowed. Supplied " +
          std::to_string(filters.getDimSize(3)));
    outChannels = channels;
  }
  // Only the first outChannels elements of the bias are read, so a longer tensor is accepted.
  if (biases && biases->size() < outChannels)
    throw std::invalid_argument("calcConvolution: the bias tensor has " +
                                std::to_string(biases->size()) + " elements, fewer than the " +
                                std::to_string(outChannels) + " output channels");
  // out is reshaped before the inputs are read, so an output that is also an input would lose its
  // values first.
  if (&out == this || &out == &filters || (biases && &out == &*biases))
    throw std::invalid_argument("calcConvolution: the output tensor must not be an input");
  const double* bias = biases ? biases->data() : nullptr;
  const std::vector<int> arranged = {outRows, outCols, outChannels, batch};
  std::vector<int> outShape(4);
  // Puts each size where the caller's order wants it. With dims {1, 2, 0, 3} the result has shape
  // [outChannels, outRows, outCols, batch].
  for (int i = 0; i < 4; ++i)
    outShape[dims[i]] = arranged[i];
  if (sumOverChannels && useLoweredConvolution(filters, outRows, outCols, batch)) {
    out.reshape(outShape, true, true);
    // The image and the result are read and written where they lie, in any order of
    // their dimensions, so no reordered copy of either is made.
    const std::vector<long long> is = storageSteps(getShape());
    const std::vector<long long> os = storageSteps(outShape);
    lowered::Geometry g{};
    g.rows = rows;
    g.cols = cols;
    g.channels = channels;
    g.batch = batch;
    g.filterRows = filters.getDimSize(0);
    g.filterCols = filters.getDimSize(1);
    g.numFilters = outChannels;
    g.outRows = outRows;
    g.outCols = outCols;
    g.strideRows = strideRows;
    g.strideCols = strideCols;
    g.up = padding.up;
    g.left = padding.left;
    // Steps are listed by role (rows, columns, channels, batch), each looked up through dims, so
    // the geometry above stays the same for any order.
    const lowered::Steps in{is[dims[0]], is[dims[1]], is[dims[2]], is[dims[3]]};
    const lowered::Steps to{os[dims[0]], os[dims[1]], os[dims[2]], os[dims[3]]};
    lowered::convolve(g, data(), in, filters.data(), bias, out.data(), to);
    return;
  }
  // The pixel sum assumes the standard order, so the image is copied into it first. The call below
  // then arrives with dims {0, 1, 2, 3}, skips this branch and so ends the recursion.
  if (dims != std::vector<int>{0, 1, 2, 3}) {
    DoubleTensor image = *this;
    image.reorderDims(dims);
    image.calcConvolution(out, filters, biases, strideRows, strideCols, padding,
                          sumOverChannels);
    // Undoes dims on the result. For dims {1, 2, 0, 3} the inverse is {2, 0, 1, 3}, which brings
    // the channels from position 2 back to the front.
    std::vector<int> inverse(4);
    for (int i = 0; i < 4; ++i)
      inverse[dims[i]] = i;
    out.reorderDims(inverse);
    return;
  }
  out.reshape(outShape, true, true);
  double* res = out.data();
  const int up = padding.up;
  const int left = padding.left;
  // Small products, depthwise filters and non-finite filter values take the pixel sum,
  // which skips padding instead of multiplying it.
  const long long total = static_cast<long long>(outRows) * outCols * outChannels * batch;
#pragma omp parallel for schedule(static)
  // p is the storage position of the output, split with rows varying fastest. With 2 rows, 3
  // columns and 4 channels, p = 17 is row 1, column 2, channel 2, batch 0. Each pass writes only
  // res[p], so the threads need no locking.
  for (long long p = 0; p < total; ++p) {
    long long rest = p;
    const int r = static_cast<int>(rest % outRows);
    rest /= outRows;
    const int c = static_cast<int>(rest % outCols);
    rest /= outCols;
    const int n = static_cast<int>(rest % outChannels);
    const int b = static_cast<int>(rest / outChannels);
    res[p] = calcConvolutionForPixel(filters, strideRows * r, strideCols * c, b, n, left, up,
                                     sumOverChannels) +
             (bias != nullptr ? bias[n] : 0.0);
  }
}

double DoubleTensor::calcPoolingForPixel(bool average, int windowRows, int windowCols,
                                         int firstRow, int firstCol, int channel,
                                         int batch) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const std::vector<std::size_t>& is = impl.getStrides();
  const double* img = data() + channel * is[2] + batch * is[3];
  double sum = 0;
  int count = 0;
  // The window is cut to the image, so padding adds neither to the sum nor to the count. A 3 x 3
  // window starting at row -1 and column -1 of a larger image covers 4 cells, and the average
  // divides by 4, not 9.
  for (int y = std::max(firstRow, 0); y < std::min(firstRow + windowRows, rows); ++y)
    for (int x = std::max(firstCol, 0); x < std::min(firstCol + windowCols, cols); ++x) {
      sum += img[y + x * is[1]];
      ++count;
    }
  return average ? sum / count : sum;
}

void DoubleTensor::calcPooling(DoubleTensor& out, bool average, int windowRows, int windowCols,
                               int strideRows, int strideCols, const Padding2d& padding) const
{
  always_assert(order() == 4);
  const int outRows = windowOutputSize("calcPooling", "rows", getDimSize(0), windowRows,
                                       strideRows, padding.up, padding.down);
  const int outCols = windowOutputSize("calcPooling", "columns", getDimSize(1), windowCols,
                                       strideCols, padding.left, padding.right);
  // The reshape of out below would change the input before it is read.
  if (&out == this)
    throw std::invalid_argument("calcPooling: the output tensor must not be the input");
  const int channels = getDimSize(2);
  const int batch = getDimSize(3);
  out.reshape({outRows, outCols, channels, batch}, true, true);
  double* res = out.data();
  const long long total = static_cast<long long>(outRows) * outCols * channels * batch;
#pragma omp parallel for schedule(static)
  // Splits p into row, column, channel and batch as calcConvolutionInOrder does. Padding is
  // subtracted here, so calcPoolingForPixel gets image coordinates that may be negative.
  for (long long p = 0; p < total; ++p) {
    long long q = p;
    const int r = static_cast<int>(q % outRows);
    q /= outRows;
    const int c = static_cast<int>(q % outCols);
    q /= outCols;
    const int ch = static_cast<int>(q % channels);
    const int b = static_cast<int>(q / channels);
    res[p] = calcPoolingForPixel(average, windowRows, windowCols, strideRows * r - padding.up,
                                 strideCols * c - padding.left, ch, b);
  }
}

void DoubleTensor::calcSumPooling(DoubleTensor& out, int windowRows, int windowCols,
                                  int strideRows, int strideCols, const Padding2d& padding) const
{
  calcPooling(out, false, windowRows, windowCols, strideRows, strideCols, padding);
}

void DoubleTensor::calcAveragePooling(DoubleTensor& out, int windowRows, int windowCols,
                                      int strideRows, int strideCols,
                                      const Padding2d& padding) const
{
  calcPooling(out, true, windowRows, windowCols, strideRows, strideCols, padding);
}

void DoubleTensor::batchNorm(int dim, const std::vector<double>& means,
                             const std::vector<double>& vars, const std::vector<double>& scales,
                             const std::vector<double>& biases, double epsilon)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::size_t numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  // One square root per feature; each element still takes the exact expression.
  std::vector<double> deviation(numFeatures);
  // epsilon is added under the root, so a feature with variance 0 still has a nonzero divisor when
  // epsilon is positive.
  for (std::size_t f = 0; f < numFeatures; ++f)
    deviation[f] = std::sqrt(vars[f] + epsilon);
  forEachRunAlongDim(data(), getShape(), dim, [&](int f, double* run, long long len) {
    // With scale 2, mean 3, variance 4, epsilon 0 and bias 1, the value 7 becomes 2 * (7 - 3) / 2
    // + 1 = 5.
    for (long long i = 0; i < len; ++i)
      run[i] = scales[f] * (run[i] - means[f]) / deviation[f] + biases[f];
  });
}

// Picks the product by the operands' orders: a tensor of order 3 on the left goes to
// getMatrixMultiplyBatch, a matrix times order 3 is spread over the batch, and two matrices are
// multiplied directly.
void DoubleTensor::getMatrixMultiply(const DoubleTensor& other, DoubleTensor& res) const
{
  if (order() == 3) {
    getMatrixMultiplyBatch(other, res);
    return;
  }
  always_assert(order() == 2);
  if (other.order() == 3) {
    // The matrix multiplies every batch slice; it is read in place rather than copied
    // once per slice.
    if (getDimSize(1) != other.getDimSize(0))
      always_assert_fail("getDimSize(1) == other.getDimSize(0)", __FILE__, __LINE__,
                         "getMatrixMultiplyBatch");
    // batchedProduct returns a new tensor that is assigned only when finished, so res may be one
    // of the operands.
    res = batchedProduct(*this, other, other.getDimSize(2));
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int rows = getDimSize(0);
  const int cols = other.getDimSize(1);
  // Operands may alias res: compute into a fresh tensor.
  DoubleTensor r({rows, cols});
  blas::gemm(rows, cols, getDimSize(1), data(), rows, other.data(), getDimSize(1), 0.0, r.data(),
             rows);
  res = std::move(r);
}

void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& res) const
{
  always_assert(other.order() <= 3);
  always_assert(order() == 3);
  // Together with the first check this leaves orders 2 and 3 for the right operand.
  if (other.order() != 2)
    always_assert(other.order() == 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  // A matrix operand serves every batch slice.
  if (other.order() == 3)
    always_assert(getDimSize(2) == other.getDimSize(2));
  res = batchedProduct(*this, other, getDimSize(2));
}

void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  // The product has a different shape in general and reads this tensor throughout, so it is built
  // apart and moved in at the end.
  DoubleTensor r;
  getMatrixMultiply(other, r);
  *this = std::move(r);
}

void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor r;
  // The operands change places: the result is other times this tensor, so other's columns must
  // match this tensor's rows.
  other.getMatrixMultiply(*this, r);
  *this = std::move(r);
}

// Replaces each line of values along dim by reducer's result. The dimension stays with size 1, so
// the order of the tensor does not change.
void DoubleTensor::reduceDim(int dim, double (*reducer)(const std::vector<double>&))
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape[dim] = 1;
  DoubleTensor r(newShape);
  const int stride = dimStride(shape, dim);
  const int n = shape[dim];
  const double* x = data();
  double* dst = r.data();
  std::vector<double> vals(n);
  const int total = r.size();
  // q is a position in the result, where dim has size 1. For shape [2, 3, 4] and dim 1 the stride
  // is 2; q = 5 gives inner 1 and outer 2, so base is position 1 + 2 * 2 * 3 = 13 and the values
  // come from 13, 15 and 17.
  for (int q = 0; q < total; ++q) {
    const int inner = q % stride;
    const int outer = q / stride;
    const double* base = x + inner + static_cast<std::size_t>(outer) * stride * n;
    // vals is reused for every line and refilled completely, in index order along dim, which is
    // what makes the index from argMinReducer an index along dim.
    for (int i = 0; i < n; ++i)
      vals[i] = base[static_cast<std::size_t>(i) * stride];
    dst[q] = reducer(vals);
  }
  *this = std::move(r);
}

void DoubleTensor::sumOverDim(int dim)
{
  reduceDim(dim, sumReducer);
}

void DoubleTensor::argMinOverDim(int dim)
{
  // The indices are stored as doubles, like any other element.
  reduceDim(dim, argMinReducer);
}

// ============================================== comparison, error measures and printing

void DoubleTensor::calculateError(const DoubleTensor& other, double& mse, double& maxAbsError,
                                  int& maxAbsErrorIndex, double& maxRelError,
                                  int& maxRelErrorIndex) const
{
  // Only the element counts have to agree. Elements are paired by storage position, so tensors of
  // different shapes can be compared.
  if (other.size() != size())
    throw std::invalid_argument("DoubleTensor::calculateError: this tensor has " +
                                std::to_string(size()) + " elements and the other " +
                                std::to_string(other.size()));
  mse = 0;
  // Starting below 0 lets the first finite pair set both maxima and their indices, even when the
  // tensors are equal. The strict comparisons below then keep the first position of the largest
  // error.
  maxAbsError = -1;
  maxRelError = -1;
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  for (int i = 0; i < n; ++i) {
    const double a = x[i];
    const double b = y[i];
    if (!std::isfinite(a) || !std::isfinite(b)) {
      // A non-finite value cannot be within any error bound: report it as infinite
      // rather than as a partial sum that could pass a threshold.
      const double inf = std::numeric_limits<double>::infinity();
      mse = inf;
      maxAbsError = inf;
      maxRelError = inf;
      maxAbsErrorIndex = i;
      maxRelErrorIndex = i;
      return;
    }
    const double d = a - b;
    const double rel = MathUtils::getRelativeError(a, b);
    mse += d * d;
    if (std::fabs(d) > maxAbsError) {
      maxAbsError = std::fabs(d);
      maxAbsErrorIndex = i;
    }
    if (rel > maxRelError) {
      maxRelError = rel;
      maxRelErrorIndex = i;
    }
  }
  mse = mse / n;
}

double DoubleTensor::testMse(const DoubleTensor& other, const std::string& title,
                             double maxAllowed) const
{
  // Unlike calculateError, this needs equal shapes and not just equal element counts.
  assertSameShape(other, "", -1);
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  double sum = 0;
  for (int i = 0; i < n; ++i)
    sum += (x[i] - y[i]) * (x[i] - y[i]);
  const double mse = sum / n;
  if (!title.empty())
    std::cout << title << " MSE: " << mse << std::endl;
  // Written so that a NaN error fails too.
  if (maxAllowed >= 0 && !(mse <= maxAllowed))
    throw std::runtime_error(title + " MSE too large: " + std::to_string(mse) +
                             ", max-allowed: " + std::to_string(maxAllowed));
  return mse;
}

// Compares element by element and returns the mean squared error. A negative eps turns the
// per-element check off, so only the error is computed. Otherwise eps bounds the absolute
// difference, or is handed to MathUtils::isEqual when relative is set.
double DoubleTensor::assertEquals(const DoubleTensor& other, const std::string& title, double eps,
                                  bool relative) const
{
  assertSameShape(other, title, -1);
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double d = x[i] - y[i];
    bool failed = false;
    if (eps >= 0) {
      // The difference is NaN when either value is NaN, and also for two equal infinities, so
      // those pairs count as mismatches in both modes.
      if (std::isnan(std::fabs(d)))
        failed = true;
      else if (relative)
        failed = !MathUtils::isEqual(x[i], y[i], eps);
      else
        failed = !(std::fabs(d) <= eps);
    }
    if (failed) {
      const auto text = [](double v) {
        std::ostringstream out;
        // More digits than the stream default of 6, so that values which differ only slightly can
        // still be told apart.
        out.precision(8);
        out << v;
        return out.str();
      };
      ValueMismatch m;
      m.title = title;
      m.position = "index";
      m.index = static_cast<size_t>(i);
      m.fields = {{"this value", text(x[i])},
                  {"other value", text(y[i])},
                  {"diff", text(std::fabs(d))},
                  {"epsilon", text(eps)}};
      m.report();
    }
    sum += d * d;
  }
  return sum / n;
}

void DoubleTensor::debugPrint(const std::string& title, Verbosity verbosity,
                              std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::toString<int>(getShape(), false, false) << std::endl;
  if (verbosity == VERBOSITY_LOW)
    return;
  // A tensor of order 0 holds one element and is printed on a line of its own.
  if (order() == 0) {
    out << "Scalar " << at(0) << std::endl;
    return;
  }
  // Saved and restored around the elements, so flags changed while printing them do not stay on
  // the caller's stream.
  std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  out << impl << std::endl;
  out.flags(flags);
}

void DoubleTensor::printDoubleTable(std::ostream& out, bool printShape) const
{
  if (order() != 2)
    throw std::invalid_argument("Expecting a 2 dimensional tensor as input");
  if (printShape)
    out << "Tensor" << PrintUtils::toString<int>(getShape(), false, false) << std::endl;
  const int w = getPrintOptions().tableCellWidth;
  for (int i = 0; i < getDimSize(0); ++i) {
    for (int j = 0; j < getDimSize(1); ++j) {
      if (j > 0)
        out << ", ";
      // A width set with setw holds for the next output only. It is set again for each cell, and
      // after the separator, which would otherwise take it.
      out << std::setw(w) << std::right;
      PrintUtils::printDouble(out, at(i, j));
    }
    out << std::endl;
  }
}

void DoubleTensor::nicePrint(std::ostream& out, bool printShape) const
{
  if (order() == 2) {
    printDoubleTable(out, printShape);
    return;
  }
  const std::vector<int> dims = getDimsFor2dArrayPrint(getShape());
  // No pair of dimensions can show this shape as a table, so the general print is used.
  if (dims.empty()) {
    debugPrint("", VERBOSITY_REGULAR, out);
    return;
  }
  // The reshapes work on a copy because this method is const. The dimensions left out have size 1,
  // so a storage-order reshape keeps every value at its row and column.
  DoubleTensor copy(*this);
  if (dims.size() == 1)
    copy.reshape({1, size()}, false, true);
  else
    copy.reshape({getDimSize(dims[0]), getDimSize(dims[1])}, false, true);
  copy.printDoubleTable(out, printShape);
}

// Chooses the row and column dimensions for a table, or returns an empty list when more than two
// sizes exceed 1. Shape [1, 5, 1, 3] gives {1, 3}, and [2, 3, 4] gives nothing.
std::vector<int> DoubleTensor::getDimsFor2dArrayPrint(const std::vector<int>& shape)
{
  const int n = static_cast<int>(shape.size());
  if (n == 0)
    throw std::invalid_argument("internal error: can't compute 2d array dims for empty shape");
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  const std::vector<int> nt = getNonTrivialDims(shape);
  if (nt.size() == 2)
    return nt;
  if (nt.size() > 2)
    return {};
  if (nt.empty())
    return {n - 2, n - 1};
  // A single long dimension in last place becomes the columns: [1, 1, 4] gives {1, 2}, one row of
  // 4. Anywhere else it becomes the rows: [4, 1, 1] gives {0, 2}, a column of 4.
  if (nt[0] == n - 1)
    return {n - 2, n - 1};
  return {nt[0], n - 1};
}

std::ostream& operator<<(std::ostream& out, const DoubleTensor& t)
{
  t.debugPrint("", VERBOSITY_REGULAR, out);
  return out;
}

} // namespace norvanta
