#include "norvanta/math/DoubleTensorOperators.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/MultipleTensorIteratorTarget.h"
#include "norvanta/math/ProjectingTensorIteratorTarget.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/impl/FlatIndex.h"
#include "norvanta/math/impl/Blas.h"
#include "norvanta/math/impl/MatrixProduct.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace norvanta {

namespace {

// Prepends 1s up to the given order. In column-major storage this keeps every flat
// position, so the padded shape addresses the same data.
std::vector<int> padShape(const std::vector<int>& shape, std::size_t order)
{
  std::vector<int> res(order - std::min(order, shape.size()), 1);
  res.insert(res.end(), shape.begin(), shape.end());
  return res;
}

std::vector<int> shapeWithout(const std::vector<int>& shape, std::size_t dim)
{
  std::vector<int> res = shape;
  res.erase(res.begin() + dim);
  return res;
}

} // namespace

std::vector<int> DoubleTensorOperators::calcMatBroadcastingOutputShape(
    const std::vector<int>& shape1, const std::vector<int>& shape2, bool matMul)
{
  const int order = static_cast<int>(std::max(shape1.size(), shape2.size()));
  always_assert(order > 1);
  if (matMul) {
    always_assert(shape1.size() > 1);
    always_assert(shape2.size() > 1);
  }
  const std::vector<int> s1 = padShape(shape1, order);
  const std::vector<int> s2 = padShape(shape2, order);
  if (matMul && s1[order - 1] != s2[order - 2])
    throw std::runtime_error("Cannot multiply two matrices of shapes " +
                             PrintUtils::toString(s1, false, false) + " and " +
                             PrintUtils::toString(s2, false, false));
  std::vector<int> out(order);
  for (int n = 0; n < order; ++n) {
    if (matMul && n == order - 2)
      out[n] = s1[n];
    else if (matMul && n == order - 1)
      out[n] = s2[n];
    else if (s1[n] == s2[n])
      out[n] = s1[n];
    else if (s1[n] != 1 && s2[n] != 1)
      throw std::runtime_error("Cannot add/multiply tensors of shapes " +
                               PrintUtils::toString(s1, false, false) + " and " +
                               PrintUtils::toString(s2, false, false));
    else
      out[n] = std::max(s1[n], s2[n]);
  }
  return out;
}

std::vector<int> DoubleTensorOperators::modifyBroadcastingIndexes(const std::vector<int>& index,
                                                                  const std::vector<int>& outShape,
                                                                  const DoubleTensor& t,
                                                                  std::optional<int> dim)
{
  const std::vector<int> shape = t.getShape();
  const std::size_t q = shape.size();
  always_assert(q <= index.size() && outShape.size() >= q);
  std::vector<int> res(index.begin() + (outShape.size() - q), index.end());
  always_assert(res.size() == shape.size());
  for (std::size_t d = 0; d < q; ++d)
    if (shape[d] == 1)
      res[d] = 0;
  if (dim)
    res.at(*dim) = 0;
  return res;
}

namespace {

// Fills out (already of the broadcast output shape) with op(a, b). The output is walked
// in storage order; each operand advances by its own column-major step along a
// dimension, or stays put where it broadcasts. Dimensions of output size 1 are dropped
// and neighbours that both operands traverse contiguously are merged, so the inner
// loop runs over as many elements as possible with no per-element dispatch.
template <typename Op>
void broadcastInto(const DoubleTensor& a, const DoubleTensor& b, Op op, DoubleTensor& out)
{
  const std::vector<int> outShape = out.getShape();
  const std::size_t order = outShape.size();
  const std::vector<int> pa = padShape(a.getShape(), order);
  const std::vector<int> pb = padShape(b.getShape(), order);
  const double* x = a.data();
  const double* y = b.data();
  double* z = out.data();
  const long long total = out.size();
  if (a.size() == total && b.size() == total) {
    // No dimension broadcasts: the three storages line up.
    for (long long i = 0; i < total; ++i)
      z[i] = op(x[i], y[i]);
    return;
  }
  std::vector<long long> size, stepA, stepB;
  long long sa = 1, sb = 1;
  for (std::size_t d = 0; d < order; ++d) {
    const long long da = pa[d] == 1 ? 0 : sa;
    const long long db = pb[d] == 1 ? 0 : sb;
    sa *= pa[d];
    sb *= pb[d];
    if (outShape[d] == 1)
      continue;
    if (!size.empty() && da == stepA.back() * size.back() && db == stepB.back() * size.back()) {
      size.back() *= outShape[d];
      continue;
    }
    size.push_back(outShape[d]);
    stepA.push_back(da);
    stepB.push_back(db);
  }
  if (size.empty()) {
    z[0] = op(x[0], y[0]);
    return;
  }
  const long long inner = size[0], ia = stepA[0], ib = stepB[0];
  // The output is contiguous: its runs follow one another.
  double* zo = z;
  flatindex::forEachRun(size, stepA, stepB, [&](long long offA, long long offB) {
    const double* xa = x + offA;
    const double* yb = y + offB;
    for (long long i = 0; i < inner; ++i)
      zo[i] = op(xa[i * ia], yb[i * ib]);
    zo += inner;
  });
}

// Checks the operands and returns their broadcast shape.
std::vector<int> checkedBroadcastShape(const DoubleTensor& a, const DoubleTensor& b)
{
  std::vector<int> shape =
      DoubleTensorOperators::calcMatBroadcastingOutputShape(a.getShape(), b.getShape(), false);
  long long count = 1;
  for (int s : shape)
    count *= s;
  // An operand without elements aligned with an output size of 1 has nothing to read.
  if (count > 0 && (a.size() == 0 || b.size() == 0))
    throw std::out_of_range("Cannot broadcast a tensor without elements to shape " +
                            PrintUtils::toString(shape, false, false));
  return shape;
}

// Checks the operands and returns a zero tensor of their broadcast shape.
DoubleTensor broadcastOutput(const DoubleTensor& a, const DoubleTensor& b)
{
  return DoubleTensor(checkedBroadcastShape(a, b));
}

template <typename Op>
void broadcastingOp(const DoubleTensor& a, const DoubleTensor& b, Op op, DoubleTensor& res)
{
  if (&res != &a && &res != &b) {
    // Every element is written, so res's own storage serves when it has the size: a
    // fresh result of a large tensor costs more in page faults than the arithmetic.
    const std::vector<int> shape = checkedBroadcastShape(a, b);
    res.reshape(shape, true, true);
    if (res.size() > 0)
      broadcastInto(a, b, op, res);
    return;
  }
  DoubleTensor out = broadcastOutput(a, b);
  if (out.size() > 0)
    broadcastInto(a, b, op, out);
  // Written last, so res may alias an operand.
  res = std::move(out);
}

} // namespace

void DoubleTensorOperators::broadcastingElementWiseBinaryOp(
    const DoubleTensor& a, const DoubleTensor& b, double (*op)(const double&, const double&),
    DoubleTensor& res)
{
  broadcastingOp(a, b, op, res);
}

void DoubleTensorOperators::broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingOp(a, b, [](double x, double y) { return x + y; }, res);
}

void DoubleTensorOperators::broadcastingSub(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingOp(a, b, [](double x, double y) { return x - y; }, res);
}

void DoubleTensorOperators::broadcastingMul(const DoubleTensor& a, const DoubleTensor& b,
                                            DoubleTensor& res)
{
  broadcastingOp(a, b, [](double x, double y) { return x * y; }, res);
}

DoubleTensor DoubleTensorOperators::swapLastTwo(const DoubleTensor& t)
{
  DoubleTensor res = t;
  res.transpose(t.order() - 2, t.order() - 1);
  return res;
}

void DoubleTensorOperators::broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2,
                                               DoubleTensor& res)
{
  const std::vector<int> outShape =
      calcMatBroadcastingOutputShape(mat1.getShape(), mat2.getShape(), true);
  const int dim1 = mat1.order() - 1;
  const int dim2 = mat2.order() - 2;
  const int commonSize = mat2.getDimSize(dim2);
  always_assert((dim1 >= 0 ? mat1.getDimSize(dim1) : 1) == commonSize);
  const std::size_t order = outShape.size();
  const std::vector<int> p1 = padShape(mat1.getShape(), order);
  const std::vector<int> p2 = padShape(mat2.getShape(), order);
  DoubleTensor out(outShape);

  // Column-major storage puts the batch dimensions first (fastest); the matrix of one
  // batch index is spread with a stride equal to the batch size of its tensor.
  const std::vector<int> outBatch(outShape.begin(), outShape.end() - 2);
  const std::vector<int> batch1(p1.begin(), p1.end() - 2);
  const std::vector<int> batch2(p2.begin(), p2.end() - 2);
  long long nb = 1, nb1 = 1, nb2 = 1;
  for (std::size_t d = 0; d + 2 < order; ++d) {
    nb *= outBatch[d];
    nb1 *= batch1[d];
    nb2 *= batch2[d];
  }
  const int rows = outShape[order - 2];
  const int cols = outShape[order - 1];
  const double* x = mat1.data();
  const double* y = mat2.data();
  double* z = out.data();
  if (nb == 1) {
    blas::gemm(rows, cols, commonSize, x, rows, y, commonSize, 0.0, z, rows);
    res = std::move(out);
    return;
  }
  // With batch dimensions first, a matrix's elements lie a batch size apart. Small
  // matrices are multiplied in place; larger ones are gathered into contiguous buffers
  // once, where the BLAS runs at full speed, and the result is scattered back.
  const bool gather = static_cast<long long>(rows) * cols * commonSize > 4096;
  std::vector<double> bufA, bufB, bufC;
  if (gather) {
    bufA.resize(static_cast<std::size_t>(rows) * commonSize);
    bufB.resize(static_cast<std::size_t>(commonSize) * cols);
    bufC.resize(static_cast<std::size_t>(rows) * cols);
  }
  TensorIterator outIt(outBatch, true);
  TensorIterator it1(batch1, true);
  TensorIterator it2(batch2, true);
  ProjectingTensorIteratorTarget proj1(it1);
  ProjectingTensorIteratorTarget proj2(it2);
  MultipleTensorIteratorTarget both;
  both.addTarget(proj1);
  both.addTarget(proj2);
  outIt.setTarget(both);
  do {
    const double* a = x + it1.getPos();
    const double* b = y + it2.getPos();
    double* c = z + outIt.getPos();
    if (!gather) {
      multiplyAccumulateColumnMajor(a, nb1, b, nb2, c, nb, rows, commonSize, cols);
      continue;
    }
    for (std::size_t i = 0; i < bufA.size(); ++i)
      bufA[i] = a[nb1 * static_cast<long long>(i)];
    for (std::size_t i = 0; i < bufB.size(); ++i)
      bufB[i] = b[nb2 * static_cast<long long>(i)];
    blas::gemm(rows, cols, commonSize, bufA.data(), rows, bufB.data(), commonSize, 0.0,
               bufC.data(), rows);
    for (std::size_t i = 0; i < bufC.size(); ++i)
      c[nb * static_cast<long long>(i)] = bufC[i];
  } while (outIt.next());
  res = std::move(out);
}

void DoubleTensorOperators::expand(DoubleTensor& dt, const std::vector<int>& shape)
{
  DoubleTensor ones;
  ones.init(shape, 1.0);
  DoubleTensor tmp;
  broadcastingMul(dt, ones, tmp);
  dt = std::move(tmp);
}

void DoubleTensorOperators::reduceSum(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  if (!keepDims) {
    // Checked before the reduction so that a refusal leaves dt unchanged.
    const std::vector<int> shape = dt.getShape();
    always_assert(shape.size() >= 2);
  }
  dt.sumOverDim(dim);
  if (!keepDims) {
    std::vector<int> shape = dt.getShape();
    always_assert(shape.at(dim) == 1);
    shape.erase(shape.begin() + dim);
    dt.reshape(shape, false, true);
  }
}

void DoubleTensorOperators::reduceMean(DoubleTensor& dt, int dim, bool keepDims)
{
  always_assert(dim < dt.order());
  always_assert(dim >= 0);
  const int n = dt.getDimSize(dim);
  reduceSum(dt, dim, keepDims);
  dt.multiplyScalar(1.0 / n);
}

void DoubleTensorOperators::reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape)
{
  // Follow the shape through every step first: an unreachable target is refused with
  // the error the reductions would raise, before dt changes.
  std::vector<int> s = dt.getShape();
  while (s.size() > shape.size()) {
    if (s.size() < 2)
      always_assert_fail("shape.size() >= 2", __FILE__, __LINE__, "reduceSum");
    s = shapeWithout(s, 0);
  }
  for (std::size_t d = 0; d < s.size(); ++d)
    if (shape.at(d) == 1)
      s[d] = 1;
  if (s != shape)
    always_assert_fail("dt.getShape() == shape", __FILE__, __LINE__, "reduceSumToShape");

  while (dt.order() > static_cast<int>(shape.size()))
    reduceSum(dt, 0, false);
  for (int d = 0; d < dt.order(); ++d)
    if (shape.at(d) == 1)
      reduceSum(dt, d, true);
  always_assert(dt.getShape() == shape);
}

std::vector<int> DoubleTensorOperators::modifySqueezeAxes(const std::vector<int>& axes,
                                                          const std::vector<int>& shape)
{
  const int order = static_cast<int>(shape.size());
  std::vector<int> res;
  if (axes.empty()) {
    for (int i = 0; i < order; ++i)
      if (shape[i] == 1)
        res.push_back(i);
    return res;
  }
  for (int a : axes) {
    if (a < -order || a >= order)
      throw std::runtime_error("Illegal axis " + std::to_string(a) + " for squeeze with input " +
                               PrintUtils::toString(shape, true, false));
    const int d = DoubleTensor::computeDim(a, order);
    if (shape[d] != 1)
      throw std::runtime_error("Illegal axis " + std::to_string(d) + " for squeeze with input " +
                               PrintUtils::toString(shape, true, false) +
                               ", dimension size is not 1");
    res.push_back(d);
  }
  return res;
}

std::vector<int> DoubleTensorOperators::getSqueezeOutputShape(const std::vector<int>& axes,
                                                              const std::vector<int>& shape)
{
  std::vector<int> res;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end())
      res.push_back(shape[i]);
  return res;
}

void DoubleTensorOperators::squeeze(DoubleTensor& dt, const std::vector<int>& axes)
{
  const std::vector<int> shape = dt.getShape();
  dt.reshape(getSqueezeOutputShape(modifySqueezeAxes(axes, shape), shape), false, true);
}

std::vector<int> DoubleTensorOperators::modifyUnsqueezeAxes(const std::vector<int>& axes,
                                                            const std::vector<int>& shape)
{
  if (axes.empty())
    throw std::runtime_error("Empty axes were provided to Unsqueeze");
  const int order = static_cast<int>(shape.size() + axes.size());
  std::vector<int> res;
  for (int a : axes) {
    if (a < -order || a >= order)
      throw std::runtime_error("Illegal axis " + std::to_string(a) +
                               " for unsqueeze with input of order " + std::to_string(order));
    res.push_back(DoubleTensor::computeDim(a, order));
  }
  std::sort(res.begin(), res.end());
  // A repeated axis would insert past the end of the shape being built, or silently
  // produce a different order than asked for.
  for (std::size_t i = 1; i < res.size(); ++i)
    if (res[i] == res[i - 1])
      throw std::runtime_error("Repeated axis " + std::to_string(res[i]) +
                               " for unsqueeze with input of order " + std::to_string(order));
  return res;
}

std::vector<int> DoubleTensorOperators::getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                                const std::vector<int>& shape)
{
  std::vector<int> res = shape;
  for (int a : axes)
    res.insert(res.begin() + a, 1);
  return res;
}

void DoubleTensorOperators::unsqueeze(DoubleTensor& dt, const std::vector<int>& axes)
{
  const std::vector<int> shape = dt.getShape();
  dt.reshape(getUnsqueezeOutputShape(modifyUnsqueezeAxes(axes, shape), shape), false, true);
}

void DoubleTensorOperators::gather(DoubleTensor& data, const DoubleTensor& indices, int axis)
{
  const int order = data.order();
  always_assert(order > 0);
  always_assert(axis < order);
  always_assert(axis >= -order);
  axis = DoubleTensor::computeDim(axis, order);
  const int axisDimSize = data.getDimSize(axis);
  const double* idx = indices.data();
  for (int i = 0; i < indices.size(); ++i) {
    const double index = idx[i];
    // NaN or a value beyond the int range cannot be converted safely.
    if (!(index >= -2147483648.0 && index <= 2147483647.0))
      always_assert_fail("index == int(index)", __FILE__, __LINE__, "gather");
    always_assert(index == int(index));
    always_assert(index >= -axisDimSize);
    always_assert(index < axisDimSize);
  }
  const std::vector<int> dataShape = data.getShape();
  const std::vector<int> indShape = indices.getShape();
  std::vector<int> resShape;
  for (int d = 0; d < order; ++d) {
    if (d == axis)
      resShape.insert(resShape.end(), indShape.begin(), indShape.end());
    else
      resShape.push_back(dataShape[d]);
  }
  if (static_cast<int>(resShape.size()) != indices.order() + order - 1)
    always_assert_fail("resShape.size() == (indices.order() + order - 1)", __FILE__, __LINE__,
                       "gather");
  DoubleTensor res(resShape);
  if (res.size() > 0) {
    // Column-major: the result index splits into the data dimensions before axis
    // (fastest), the index dimensions, and the data dimensions after axis.
    long long before = 1, after = 1;
    for (int d = 0; d < axis; ++d)
      before *= dataShape[d];
    for (int d = axis + 1; d < order; ++d)
      after *= dataShape[d];
    const long long nIdx = indices.size();
    const double* src = data.data();
    double* dst = res.data();
    for (long long o = 0; o < after; ++o)
      for (long long k = 0; k < nIdx; ++k) {
        const int v = DoubleTensor::computeDim(static_cast<int>(idx[k]), axisDimSize);
        const double* from = src + before * (v + static_cast<long long>(axisDimSize) * o);
        double* to = dst + before * (k + nIdx * o);
        std::copy(from, from + before, to);
      }
  }
  data = std::move(res);
}

} // namespace norvanta
