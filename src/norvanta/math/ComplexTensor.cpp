/*
 * Holds the complex-valued tensor operations on top of TensorImpl, which keeps the shape and the
 * column-major elements, and converts real tensors to a packed complex form and back. createPacked
 * and unpack share one index mapping, so unpack undoes createPacked when dimension, block size and
 * original size agree; a change to the mapping in one must be made in the other. Filling and
 * loading check their input before the tensor is modified, and printing goes through debugPrint.
 */
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/TensorUtils.h"
#include "norvanta/math/impl/FlatIndex.h"

#include <algorithm>
#include <stdexcept>

namespace norvanta {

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
  // The count is compared before the reshape, so a wrong length leaves both shape and elements as
  // they were. The init called at the end repeats the check against the new size and then fills.
  if (flatindex::elementCount(shape) != static_cast<long long>(vals.size()))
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
  // The byte count is the difference of two stream positions, so it means something only for a
  // stream that can report its position.
  const auto start = out.tellp();
  writeBody(out, "ComplexTensor");
  return static_cast<std::int64_t>(out.tellp() - start);
}

std::int64_t ComplexTensor::load(std::istream& in)
{
  const auto start = in.tellg();
  // readBody builds a separate value first. If it throws, the assignment is not reached and this
  // tensor keeps its contents.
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
  // The format flags are saved here and put back after the elements, so flags changed while
  // printing them do not stay on the caller's stream.
  std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  // The cast selects the base class's output operator. Without it the operator for ComplexTensor
  // would be chosen, which calls debugPrint again and would recurse without end.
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
  // Positions are computed in 64 bits: a block size near the int limit must not overflow.
  const long long k = blockSize;
  const int n = srcShape[packedDim];
  // e is the length of the incomplete last group. Whole groups shrink to half, and the rest needs
  // one complex value per real part, at most k. With n = 7 and k = 2, e is 3 and the packed size
  // is 2 + 2 = 4.
  const int e = static_cast<int>(n % (2 * k));
  std::vector<int> shape = srcShape;
  shape[packedDim] = (n - e) / 2 + static_cast<int>(std::min<long long>(e, k));
  ComplexTensor res(shape);
  if (res.size() == 0)
    return res;
  // Column-major: the dimensions before packedDim form contiguous runs of `before`
  // elements, each run copied whole for one coordinate along packedDim.
  long long before = 1;
  long long after = 1;
  for (int d = 0; d < packedDim; ++d)
    before *= srcShape[d];
  for (int d = packedDim + 1; d < static_cast<int>(srcShape.size()); ++d)
    after *= srcShape[d];
  const int m = shape[packedDim];
  const double* x = src.data();
  std::complex<double>* dst = res.rawData();
  for (long long o = 0; o < after; ++o)
    for (int c = 0; c < m; ++c) {
      // Each group covers 2 * k real positions but only k packed ones. With k = 2, the packed
      // indices 0, 1, 2, 3 read their real parts at 0, 1, 4, 5.
      const long long s = 2 * k * (c / k) + c % k;
      const double* re = x + before * (s + n * o);
      // The imaginary part lies k positions after the real one. In an incomplete last group it may
      // be past the end; the null pointer then makes it 0. With n = 7 and k = 2, packed index 3
      // has its real part at 5 and nothing at 7.
      const double* im = s + k < n ? x + before * (s + k + n * o) : nullptr;
      std::complex<double>* out = dst + before * (c + m * o);
      for (long long i = 0; i < before; ++i)
        out[i] = {re[i], im != nullptr ? im[i] : 0.0};
    }
  return res;
}

DoubleTensor ComplexTensor::unpack(int packedDim, int blockSize, int originalSize) const
{
  std::vector<int> newShape = getShape();
  // at() rejects a packedDim outside the order, negative ones included, before it is used for
  // anything else.
  newShape.at(packedDim) = originalSize;
  if (blockSize < 1)
    throw std::invalid_argument("ComplexTensor::unpack: blockSize must be positive, got " +
                                std::to_string(blockSize));
  const long long k = blockSize;
  // Every packed value must land inside the result; checked before allocating it.
  const int packedSize = getDimSize(packedDim);
  // Real positions grow with the packed index, so testing the last one covers them all. With 4
  // packed values and k = 2 the last lands at 5, so originalSize must be at least 6.
  if (packedSize > 0) {
    const int c = packedSize - 1;
    const long long dstLogicalInd = 2 * k * (c / k) + c % k;
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  DoubleTensor res(newShape);
  if (size() == 0)
    return res;
  const std::vector<int> shape = getShape();
  long long before = 1;
  long long after = 1;
  for (int d = 0; d < packedDim; ++d)
    before *= shape[d];
  for (int d = packedDim + 1; d < static_cast<int>(shape.size()); ++d)
    after *= shape[d];
  const int n = originalSize;
  const std::complex<double>* x = rawData();
  double* out = res.data();
  for (long long o = 0; o < after; ++o)
    for (int c = 0; c < packedSize; ++c) {
      const long long d = 2 * k * (c / k) + c % k;
      const std::complex<double>* in = x + before * (c + packedSize * o);
      double* re = out + before * (d + n * o);
      for (long long i = 0; i < before; ++i)
        re[i] = in[i].real();
      // An imaginary part whose position is at or beyond originalSize is not written. This drops
      // the zeros createPacked put in where the source had no value.
      if (d + k < n) {
        double* im = out + before * (d + k + n * o);
        for (long long i = 0; i < before; ++i)
          im[i] = in[i].imag();
      }
    }
  return res;
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace norvanta
