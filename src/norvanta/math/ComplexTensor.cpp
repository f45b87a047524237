#include "norvanta/math/ComplexTensor.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/PrintOptions.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/TensorUtils.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace norvanta {

namespace {

constexpr long long MAX_LOADED_ELEMENTS = std::numeric_limits<int>::max();
constexpr int LOAD_CHUNK = 1 << 16;

long long shapeProduct(const std::vector<int>& shape)
{
  long long p = 1;
  for (int s : shape)
    p *= s;
  return p;
}

} // namespace

ComplexTensor::ComplexTensor(const std::vector<int>& shape)
    : TensorImpl<std::complex<double>>(shape)
{
}

ComplexTensor::ComplexTensor(std::initializer_list<int> shape)
    : TensorImpl<std::complex<double>>(std::vector<int>(shape))
{
}

void ComplexTensor::init(const std::vector<std::complex<double>>& vals, bool storageOrder)
{
  if (static_cast<std::size_t>(size()) != vals.size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, __func__);
  std::complex<double>* x = rawData();
  if (storageOrder) {
    std::copy(vals.begin(), vals.end(), x);
    return;
  }
  if (vals.empty())
    return;
  const std::vector<int> shape = getShape();
  TensorIterator rowMajor(shape, false);
  TensorIterator storage(shape, true);
  rowMajor.setTarget(storage);
  do {
    x[storage.getPos()] = vals[rowMajor.getPos()];
  } while (rowMajor.next());
}

void ComplexTensor::init(const std::vector<int>& shape,
                         const std::vector<std::complex<double>>& vals, bool storageOrder)
{
  if (shapeProduct(shape) != static_cast<long long>(vals.size()))
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  TensorImpl::reshape(shape, true);
  init(vals, storageOrder);
}

std::vector<std::complex<double>> ComplexTensor::getFlattened(bool storageOrder) const
{
  const std::complex<double>* x = rawData();
  std::vector<std::complex<double>> res(x, x + size());
  if (storageOrder || res.empty())
    return res;
  const std::vector<int> shape = getShape();
  TensorIterator storage(shape, true);
  TensorIterator rowMajor(shape, false);
  storage.setTarget(rowMajor);
  do {
    res[rowMajor.getPos()] = x[storage.getPos()];
  } while (storage.next());
  return res;
}

void ComplexTensor::reshape(const std::vector<int>& shape, bool allowResize, bool storageOrder)
{
  if (storageOrder)
    TensorImpl::reshape(shape, allowResize);
  else
    reshapeLastOrder(shape, allowResize);
}

void ComplexTensor::reshape(std::initializer_list<int> shape, bool allowResize, bool storageOrder)
{
  reshape(std::vector<int>(shape), allowResize, storageOrder);
}

void ComplexTensor::reshapeLastOrder(const std::vector<int>& shape, bool allowResize)
{
  // Refused before any change: a row-major reshape keeps the element count.
  if (shapeProduct(shape) != size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  std::vector<std::complex<double>> vals = getFlattened(false);
  TensorImpl::reshape(shape, allowResize);
  init(vals, false);
}

std::int64_t ComplexTensor::save(std::ostream& out) const
{
  const auto start = out.tellp();
  BinIoUtils::writeDimIntVector(out, getShape());
  const std::complex<double>* x = rawData();
  for (int i = 0; i < size(); ++i)
    BinIoUtils::writeComplex(out, x[i]);
  if (!out)
    throw std::runtime_error("ComplexTensor::save failed: could not write to the stream");
  return static_cast<std::int64_t>(out.tellp() - start);
}

std::int64_t ComplexTensor::load(std::istream& in)
{
  const auto start = in.tellg();
  const std::vector<int> shape = BinIoUtils::readDimIntVector(in, 100000);
  if (!in)
    throw std::runtime_error("ComplexTensor::load failed: the stream ended inside the shape");
  long long count = 1;
  for (int s : shape) {
    if (s < 0 || (s == 0 && shape.size() >= 2))
      throw std::runtime_error("ComplexTensor::load failed: illegal dimension size " +
                               std::to_string(s) + " in shape " +
                               TensorUtils::shapeToString(shape, -1));
    count *= s;
    if (count > MAX_LOADED_ELEMENTS)
      throw std::runtime_error("ComplexTensor::load failed: shape " +
                               TensorUtils::shapeToString(shape, -1) + " has too many elements");
  }
  // Memory grows with the data actually read, never with the declared count alone.
  std::vector<std::complex<double>> vals;
  vals.reserve(static_cast<std::size_t>(std::min<long long>(count, LOAD_CHUNK)));
  for (long long i = 0; i < count; ++i) {
    const std::complex<double> v = BinIoUtils::readComplex(in);
    if (!in)
      throw std::runtime_error("ComplexTensor::load failed: the stream ended after " +
                               std::to_string(i) + " of " + std::to_string(count) + " values");
    vals.push_back(v);
  }
  ComplexTensor loaded(shape);
  std::copy(vals.begin(), vals.end(), loaded.rawData());
  *this = std::move(loaded);
  return static_cast<std::int64_t>(in.tellg() - start);
}

void ComplexTensor::debugPrint(const std::string& title, int verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::toString<int>(getShape(), false, false) << std::endl;
  if (verbosity == 0 || getOrder() == 0)
    return;
  std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  out << static_cast<const TensorImpl<std::complex<double>>&>(*this) << std::endl;
  out.flags(flags);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& src, int packedDim, int blockSize)
{
  if (packedDim < 0 || packedDim >= src.order())
    throw std::invalid_argument("ComplexTensor::createPacked: packedDim " +
                                std::to_string(packedDim) + " is outside the order " +
                                std::to_string(src.order()));
  if (blockSize < 1)
    throw std::invalid_argument("ComplexTensor::createPacked: blockSize must be positive, got " +
                                std::to_string(blockSize));
  const std::vector<int> srcShape = src.getShape();
  const int k = blockSize;
  const int n = srcShape[packedDim];
  const int e = n % (2 * k);
  std::vector<int> shape = srcShape;
  shape[packedDim] = (n - e) / 2 + std::min(e, k);
  ComplexTensor res(shape);
  if (res.size() == 0)
    return res;
  TensorIterator resIt(shape, true);
  TensorIterator srcIt(srcShape, true);
  resIt.setTarget(srcIt);
  const double* x = src.data();
  std::complex<double>* dst = res.rawData();
  do {
    const int c = resIt.getIndex(packedDim);
    const int s = 2 * k * (c / k) + c % k;
    srcIt.set(packedDim, s);
    const double re = x[srcIt.getPos()];
    double im = 0;
    if (s + k < n) {
      srcIt.set(packedDim, s + k);
      im = x[srcIt.getPos()];
    }
    srcIt.set(packedDim, c);
    dst[resIt.getPos()] = {re, im};
  } while (resIt.next());
  return res;
}

DoubleTensor ComplexTensor::unpack(int packedDim, int blockSize, int originalSize) const
{
  std::vector<int> newShape = getShape();
  newShape.at(packedDim) = originalSize;
  if (blockSize < 1)
    throw std::invalid_argument("ComplexTensor::unpack: blockSize must be positive, got " +
                                std::to_string(blockSize));
  const int k = blockSize;
  // Every packed value must land inside the result; checked before allocating it.
  const int packedSize = getDimSize(packedDim);
  if (packedSize > 0) {
    const int c = packedSize - 1;
    const int dstLogicalInd = 2 * k * (c / k) + c % k;
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  DoubleTensor res(newShape);
  if (size() == 0)
    return res;
  TensorIterator srcIt(getShape(), true);
  TensorIterator dstIt(newShape, true);
  srcIt.setTarget(dstIt);
  const std::complex<double>* x = rawData();
  double* out = res.data();
  do {
    const int c = srcIt.getIndex(packedDim);
    const int d = 2 * k * (c / k) + c % k;
    dstIt.set(packedDim, d);
    always_assert(dstIt.getPos() < res.size());
    out[dstIt.getPos()] = x[srcIt.getPos()].real();
    if (d + k < originalSize) {
      dstIt.set(packedDim, d + k);
      always_assert(dstIt.getPos() < res.size());
      out[dstIt.getPos()] = x[srcIt.getPos()].imag();
    }
    dstIt.set(packedDim, c);
  } while (srcIt.next());
  return res;
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace norvanta
