/*
 * Keeps a tensor's elements in one of three holders chosen by order_: a scalar, a vector, or a
 * uBLAS dense tensor, all exposed as one contiguous column-major run through rawData(). For the
 * dense holder, a pointer, strides, sizes and count are cached, so each replacement or reshape of
 * the dense tensor has to be followed by refreshCache(), or the cache must be moved along with it.
 * Reshapes build or read the new contents before the old holder is released and switch order_
 * last, because size() and rawData() depend on it. Row-major input and output go through an index
 * mapping, while saving and loading use storage order directly.
 */
#include "norvanta/math/TensorImpl.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/PrintOptions.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/math/TensorUtils.h"
#include "norvanta/math/impl/FlatIndex.h"

// Boost 1.74 writes "inline template<...>" in the tensor headers when NDEBUG turns
// BOOST_UBLAS_INLINE into "inline", which GCC 12 rejects; the functions concerned are
// templates, so leaving the macro empty is harmless.
#ifndef BOOST_UBLAS_INLINE
#define BOOST_UBLAS_INLINE
#endif
#include <boost/numeric/ublas/tensor.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace norvanta {

// Defined here rather than in the header, so code that includes the header does not pull in uBLAS.
// The first_order layout makes the first index fastest, which the flat indexing, the strides and
// the saved format rely on.
template <typename T>
struct TensorImpl<T>::Dense
{
  boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order> tensor;
};

namespace {

// Element counts are ints throughout the tensors; refuse shapes that do not fit.
void checkCountFits(const std::vector<int>& shape)
{
  // The product is kept in 64 bits and tested after each factor, so it is at most 2^31 - 1 before
  // the next int multiplies it and cannot overflow. For example, {65536, 32768} gives 2147483648,
  // one above the int limit, and is refused.
  long long p = 1;
  for (int s : shape) {
    if (s < 0)
      throw std::invalid_argument("Illegal negative dimension size " + std::to_string(s) +
                                  " in shape " + TensorUtils::shapeToString(shape, -1));
    p *= s;
    if (p > std::numeric_limits<int>::max())
      throw std::invalid_argument("Too many elements in tensor shape " +
                                  TensorUtils::shapeToString(shape, -1));
  }
}

// Calls f(storage index, row-major index) for every element of shape, in storage order.
template <typename F>
void forEachRowMajorIndex(const std::vector<int>& shape, F f)
{
  const std::size_t n = shape.size();
  // A scalar has one element and no dimensions; without this exit, n - 1 would wrap around and
  // shape[0] would not exist.
  if (n == 0) {
    f(0, 0);
    return;
  }
  // Row-major steps: the last dimension is the fastest.
  std::vector<long long> step(n, 1);
  // d starts at n - 2 and runs down to 0, since the test happens before the decrement. For shape
  // {2,3} the steps become {3,1}.
  for (std::size_t d = n - 1; d-- > 0;)
    step[d] = step[d + 1] * shape[d + 1];
  // Along the first dimension, storage indexes are consecutive while row-major indexes jump by
  // step0. In shape {2,3}, the run starting at storage index 0 pairs 0 with 0 and 1 with 3.
  const long long inner = shape[0];
  const long long step0 = step[0];
  flatindex::forEachRun(shape, flatindex::stridesOf<long long>(shape), step,
                        [&](long long s, long long r) {
                          for (long long i = 0; i < inner; ++i)
                            f(s + i, r + i * step0);
                        });
}

// The read and write overloads let writeBody and readBody stay single templates: the element type
// picks the matching binary format.
void writeElement(std::ostream& out, double v)
{
  BinIoUtils::writeDouble(out, v);
}
void writeElement(std::ostream& out, const std::complex<double>& v)
{
  BinIoUtils::writeComplex(out, v);
}
void readElement(std::istream& in, double& v)
{
  v = BinIoUtils::readDouble(in);
}
void readElement(std::istream& in, std::complex<double>& v)
{
  v = BinIoUtils::readComplex(in);
}

// Largest element count a loaded tensor may declare (the int limit of sizes).
constexpr long long MAX_LOADED_ELEMENTS = std::numeric_limits<int>::max();
// Values are read in chunks so that a hostile shape cannot make us allocate memory
// that the stream does not back with data.
constexpr long long LOAD_CHUNK = 1 << 16;

} // namespace

template <typename T>
TensorImpl<T>::TensorImpl() = default;

// For order 0 nothing is allocated, because scalar_ is already zero from its member initializer.
template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
{
  checkCountFits(shape);
  order_ = static_cast<int>(shape.size());
  if (order_ == 1) {
    vector_.assign(shape[0], T{});
  } else if (order_ >= 2) {
    // The extents are converted first: an invalid shape fails before any allocation.
    TensorUtils::Extents ext = TensorUtils::toExtents(shape);
    dense_ = std::make_unique<Dense>(Dense{{ext, T{}}});
    refreshCache();
  }
}

// The cache is rebuilt instead of copied: denseData_ has to point into this object's own Dense,
// not into the one belonging to other.
template <typename T>
TensorImpl<T>::TensorImpl(const TensorImpl& other)
    : dense_(other.dense_ ? std::make_unique<Dense>(*other.dense_) : nullptr),
      vector_(other.vector_), scalar_(other.scalar_), order_(other.order_)
{
  refreshCache();
}

template <typename T>
TensorImpl<T>::TensorImpl(TensorImpl&& other) noexcept
{
  takeFrom(other);
}

// The copy is completed in a temporary before anything here changes, so a failed allocation leaves
// this tensor as it was.
template <typename T>
TensorImpl<T>& TensorImpl<T>::operator=(const TensorImpl& other)
{
  if (this != &other) {
    TensorImpl tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

template <typename T>
TensorImpl<T>& TensorImpl<T>::operator=(TensorImpl&& other) noexcept
{
  if (this != &other)
    takeFrom(other);
  return *this;
}

// The cached pointer can be taken over unchanged, since moving the unique_ptr leaves the Dense
// object at the same address. Callers must not pass the tensor itself, because the cleanup of
// other would then wipe it; move assignment checks for that.
template <typename T>
void TensorImpl<T>::takeFrom(TensorImpl& other) noexcept
{
  dense_ = std::move(other.dense_);
  vector_ = std::move(other.vector_);
  scalar_ = other.scalar_;
  order_ = other.order_;
  denseData_ = other.denseData_;
  strides_ = std::move(other.strides_);
  dims_ = std::move(other.dims_);
  denseSize_ = other.denseSize_;
  // The moved-from tensor is left as a valid empty vector.
  other.order_ = 1;
  other.vector_.clear();
  other.denseData_ = nullptr;
  other.strides_.clear();
  other.dims_.clear();
  other.denseSize_ = 0;
}

// Defaulted here because destroying the unique_ptr needs the complete Dense type, which the header
// only declares.
template <typename T>
TensorImpl<T>::~TensorImpl() = default;

// Brings the cached fields in line with dense_, or empties them when there is no dense tensor. It
// does not look at order_, so reshape can call it before switching the order.
template <typename T>
void TensorImpl<T>::refreshCache()
{
  if (!dense_) {
    denseData_ = nullptr;
    strides_.clear();
    dims_.clear();
    denseSize_ = 0;
    return;
  }
  auto& t = dense_->tensor;
  denseData_ = t.data();
  const auto& ext = t.extents();
  const auto& str = t.strides();
  dims_.resize(ext.size());
  strides_.resize(ext.size());
  for (std::size_t d = 0; d < ext.size(); ++d) {
    dims_[d] = static_cast<int>(ext[d]);
    strides_[d] = str[d];
  }
  denseSize_ = static_cast<int>(t.size());
}

// Leaves order_ alone, so the caller has to copy out the elements it wants beforehand and set the
// new order afterwards.
template <typename T>
void TensorImpl<T>::clearDense()
{
  dense_.reset();
  refreshCache();
}

template <typename T>
std::vector<int> TensorImpl<T>::getShape() const
{
  if (order_ == 0)
    return {};
  if (order_ == 1)
    return {static_cast<int>(vector_.size())};
  return dims_;
}

template <typename T>
void TensorImpl<T>::setVal(const T& v)
{
  if (order_ == 0)
    scalar_ = v;
  else if (order_ == 1)
    std::fill(vector_.begin(), vector_.end(), v);
  else
    std::fill(denseData_, denseData_ + denseSize_, v);
}

template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& newShape, bool allowResize)
{
  checkCountFits(newShape);
  // Strict mode compares the counts before any holder is touched, which is why a refused reshape
  // changes nothing.
  if (!allowResize) {
    long long m = flatindex::elementCount(newShape);
    if (m != size())
      throw std::runtime_error("Trying to reshape a tensor of shape " +
                               TensorUtils::shapeToString(getShape(), -1) + " with " +
                               std::to_string(size()) + " elements to a new shape " +
                               TensorUtils::shapeToString(newShape, -1) + " with " +
                               std::to_string(m) + " elements");
  }
  const int newOrder = static_cast<int>(newShape.size());
  if (newOrder == 0) {
    if (order_ == 0)
      return;
    // The first element has to be read while the old holder still exists and order_ still
    // describes it. An empty vector has no first element and gives zero.
    scalar_ = size() > 0 ? at(0) : T{};
    vector_.clear();
    vector_.shrink_to_fit();
    clearDense();
    order_ = 0;
    return;
  }
  if (newOrder == 1) {
    if (order_ == 1) {
      vector_.resize(newShape[0], T{});
      return;
    }
    // The new vector is filled while src still points into the dense tensor or the scalar, and
    // only then is the dense tensor released. Going from 6 elements to 4 copies 4; going from 6 to
    // 8 copies 6 and leaves two zeros.
    std::vector<T> v(newShape[0], T{});
    const int n = std::min(size(), newShape[0]);
    const T* src = rawData();
    std::copy(src, src + n, v.begin());
    vector_ = std::move(v);
    clearDense();
    order_ = 1;
    return;
  }
  // Convert first so that an invalid shape leaves the tensor untouched.
  TensorUtils::Extents ext = TensorUtils::toExtents(newShape);
  if (order_ >= 2) {
    // The element buffer may move when the count changes, so the cached pointer, strides and sizes
    // are stale until refreshCache() has run.
    dense_->tensor.reshape(ext, T{});
    refreshCache();
  } else {
    // Coming from a scalar or a vector, the dense tensor is created zero-filled and receives the
    // old elements as a prefix; the vector is emptied only after that copy.
    auto d = std::make_unique<Dense>(Dense{{ext, T{}}});
    const int n = std::min(size(), static_cast<int>(d->tensor.size()));
    const T* src = rawData();
    std::copy(src, src + n, d->tensor.data());
    dense_ = std::move(d);
    vector_.clear();
    vector_.shrink_to_fit();
    refreshCache();
  }
  order_ = newOrder;
}

// In the row-major case each value is scattered to its storage place: for shape {2,3}, vals[3]
// lands at storage index 1.
template <typename T>
void TensorImpl<T>::assignFlat(const std::vector<T>& vals, bool storageOrder)
{
  T* x = rawData();
  if (storageOrder) {
    std::copy(vals.begin(), vals.end(), x);
    return;
  }
  forEachRowMajorIndex(getShape(), [&](long long s, long long r) { x[s] = vals[r]; });
}

// The inverse of assignFlat: calling both with the same flag on an unchanged shape gives back the
// same values.
template <typename T>
std::vector<T> TensorImpl<T>::flat(bool storageOrder) const
{
  const T* x = rawData();
  if (storageOrder)
    return std::vector<T>(x, x + size());
  std::vector<T> res(size());
  forEachRowMajorIndex(getShape(), [&](long long s, long long r) { res[r] = x[s]; });
  return res;
}

template <typename T>
void TensorImpl<T>::reshapeRowMajor(const std::vector<int>& newShape, bool allowResize)
{
  checkCountFits(newShape);
  // A row-major reshape cannot keep the order of a changing count; refuse before
  // changing anything, with the check the refill would make.
  if (flatindex::elementCount(newShape) != size())
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, "init");
  // The values are listed under the old shape and refilled under the new one. A {2,3} tensor
  // stored as a,d,b,e,c,f reads a,b,c,d,e,f in row-major order and is stored as a,c,e,b,d,f once
  // it is {3,2}; reshape() alone would have kept the stored sequence.
  std::vector<T> vals = flat(false);
  reshape(newShape, allowResize);
  assignFlat(vals, false);
}

template <typename T>
void TensorImpl<T>::writeBody(std::ostream& out, const char* owner) const
{
  BinIoUtils::writeDimIntVector(out, getShape());
  const T* x = rawData();
  const int n = size();
  for (int i = 0; i < n; ++i)
    writeElement(out, x[i]);
  // One test at the end is enough, because a failed stream stays failed through the writes that
  // follow.
  if (!out)
    throw std::runtime_error(std::string(owner) + "::save failed: could not write to the stream");
}

template <typename T>
TensorImpl<T> TensorImpl<T>::readBody(std::istream& in, const char* owner)
{
  const std::string failed = std::string(owner) + "::load failed: ";
  const std::vector<int> shape = BinIoUtils::readDimIntVector(in, 100000);
  if (!in)
    throw std::runtime_error(failed + "the stream ended inside the shape");
  long long count = 1;
  for (int s : shape) {
    // A zero size is accepted only for order 1, where it means an empty vector; the constructor
    // would refuse it for higher orders. An empty shape leaves count at 1, so one scalar value is
    // read.
    if (s < 0 || (s == 0 && shape.size() >= 2))
      throw std::runtime_error(failed + "illegal dimension size " + std::to_string(s) +
                               " in shape " + TensorUtils::shapeToString(shape, -1));
    count *= s;
    if (count > MAX_LOADED_ELEMENTS)
      throw std::runtime_error(failed + "shape " + TensorUtils::shapeToString(shape, -1) +
                               " has too many elements");
  }
  // Memory grows with the data actually read, never with the declared count alone.
  std::vector<T> vals;
  // The reservation stops at 65536 elements; beyond that the vector grows as values arrive.
  vals.reserve(static_cast<std::size_t>(std::min(count, LOAD_CHUNK)));
  for (long long i = 0; i < count; ++i) {
    T v;
    readElement(in, v);
    if (!in)
      throw std::runtime_error(failed + "the stream ended after " + std::to_string(i) + " of " +
                               std::to_string(count) + " values");
    vals.push_back(v);
  }
  // The tensor is allocated only after all declared values were read, and they can be copied
  // straight in because writeBody wrote them in storage order.
  TensorImpl loaded(shape);
  std::copy(vals.begin(), vals.end(), loaded.rawData());
  return loaded;
}

template <typename U>
std::ostream& operator<<(std::ostream& out, const TensorImpl<U>& t)
{
  if (t.order_ == 0) {
    out << t.scalar_;
    return out;
  }
  if (t.order_ == 1) {
    const int n = static_cast<int>(t.vector_.size());
    const int h = getPrintOptions().numPrintedElements;
    const int l = getPrintOptions().numPrintedLastElements;
    out << "[";
    for (int i = 0; i < std::min(n, h); ++i) {
      if (i > 0)
        out << ",";
      out << t.vector_[i];
    }
    // s is where the tail of l elements begins. With n = 10, h = 3 and l = 2 it is 8, so elements
    // 0 to 2 are followed by dots and elements 8 and 9. With n = 4 it would be 2, which overlaps
    // the head, so it moves to 3 and no element is printed twice.
    int s = n - l;
    if (s > h)
      out << " ... ";
    else
      s = h;
    for (int i = std::max(s, 0); i < n; ++i) {
      if (i > 0)
        out << " ";
      out << t.vector_[i];
    }
    out << "]";
    return out;
  }
  ::operator<<(out, t.dense_->tensor);
  return out;
}

// The member bodies live in this source file and the header declares these instantiations extern,
// so another element type would need its own line here, along with matching writeElement and
// readElement overloads.
template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;
template std::ostream& operator<<(std::ostream&, const TensorImpl<double>&);
template std::ostream& operator<<(std::ostream&, const TensorImpl<std::complex<double>>&);

} // namespace norvanta
