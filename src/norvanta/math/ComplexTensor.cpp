#include "norvanta/math/ComplexTensor.h"
#include "norvanta/hebase/utils/AlwaysAssert.h"
#include "norvanta/hebase/utils/PrintOptions.h"
#include "norvanta/hebase/utils/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TensorIterator.h"
#include "norvanta/math/TensorUtils.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

namespace {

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
  assignFlat(vals, storageOrder);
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
  return flat(storageOrder);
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
  reshapeRowMajor(shape, allowResize);
}

std::int64_t ComplexTensor::save(std::ostream& out) const
{
  const auto start = out.tellp();
  writeBody(out, "ComplexTensor");
  return static_cast<std::int64_t>(out.tellp() - start);
}

std::int64_t ComplexTensor::load(std::istream& in)
{
  const auto start = in.tellg();
  TensorImpl::operator=(readBody(in, "ComplexTensor"));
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
