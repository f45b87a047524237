#pragma once

#include "norvanta/base/AlwaysAssert.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <type_traits>
#include <vector>

namespace norvanta {

/// Storage of every plain tensor: a tensor of any order with its elements in
/// column-major order (first index fastest). Order 0 is held as a scalar, order 1 as
/// a vector, and order 2 or more as a Boost uBLAS dense tensor kept behind a private
/// implementation class, so that this header stays light.
///
/// Instantiated for double and std::complex<double> only.
template <typename T>
class TensorImpl
{
public:
  /// An order-1 tensor of length 0.
  TensorImpl();

  /// A tensor of the given shape with every element zero.
  /// @throws std::length_error if the shape has order 2 or more and a zero entry.
  /// @throws std::invalid_argument if an entry is negative.
  explicit TensorImpl(const std::vector<int>& shape);

  TensorImpl(const TensorImpl& other);
  TensorImpl(TensorImpl&& other) noexcept;
  TensorImpl& operator=(const TensorImpl& other);
  TensorImpl& operator=(TensorImpl&& other) noexcept;
  ~TensorImpl();

  /// Returns the number of dimensions.
  int getOrder() const { return order_; }

  /// Returns the number of elements (1 for order 0).
  int size() const
  {
    return order_ == 0 ? 1 : (order_ == 1 ? static_cast<int>(vector_.size()) : denseSize_);
  }

  /// Returns the size of one dimension.
  /// @throws assert_error "order > 0" for order 0, "dim == 0" for order 1 and dim != 0.
  /// @throws std::out_of_range if dim is outside the order (order 2 or more).
  int getDimSize(int dim) const
  {
    if (order_ == 1) {
      always_assert(dim == 0);
      return static_cast<int>(vector_.size());
    }
    if (order_ == 0)
      always_assert_fail("order > 0", __FILE__, __LINE__, __func__);
    return dims_.at(dim);
  }

  /// Returns the shape: one entry per dimension, empty for order 0.
  std::vector<int> getShape() const;

  /// Sets every element to v.
  void setVal(const T& v);

  /// Changes the shape keeping the storage order: the element at storage index k stays
  /// at k while k is below both sizes; new elements are zero.
  /// @param allowResize false requires the element count to stay the same.
  /// @throws std::runtime_error "Trying to reshape a tensor of shape ..." when
  ///         allowResize is false and the count differs; nothing changes then.
  /// @throws std::length_error / std::invalid_argument for an invalid new shape,
  ///         before anything changes.
  void reshape(const std::vector<int>& newShape, bool allowResize);

  /// Element at storage (flat) index i. Order 0 requires i == 0 (assert_error);
  /// order 1 is range checked (std::out_of_range); order 2 or more is not checked.
  T& at(int i)
  {
    if (order_ >= 2)
      return denseData_[i];
    if (order_ == 1)
      return vector_.at(i);
    always_assert(i == 0);
    return scalar_;
  }
  const T& at(int i) const { return const_cast<TensorImpl*>(this)->at(i); }

  /// Element at coordinates (i, j, ...), order 2 or more, not range checked.
  /// @throws assert_error "i == 0" / "sizeof...(is) == 0" on orders 0 and 1, and
  ///         "sizeof...(is) + 1 == order_" for a wrong number of coordinates.
  template <typename... Is, typename = std::enable_if_t<(sizeof...(Is) > 0)>>
  T& at(int i, Is... is)
  {
    if (order_ == 0) {
      always_assert(i == 0);
      always_assert(sizeof...(is) == 0);
    }
    if (order_ == 1)
      always_assert(sizeof...(is) == 0);
    always_assert(sizeof...(is) + 1 == static_cast<std::size_t>(order_));
    std::size_t off = static_cast<std::size_t>(i);
    std::size_t k = 1;
    ((off += static_cast<std::size_t>(is) * strides_[k++]), ...);
    return denseData_[off];
  }
  template <typename... Is, typename = std::enable_if_t<(sizeof...(Is) > 0)>>
  const T& at(int i, Is... is) const
  {
    return const_cast<TensorImpl*>(this)->at(i, is...);
  }

  /// Sets every element from vals, which lists them in storage order (storageOrder
  /// true) or in row-major order, last index fastest (false). The caller has checked
  /// that vals holds size() values.
  void assignFlat(const std::vector<T>& vals, bool storageOrder);

  /// The elements in storage order (true) or in row-major order (false).
  std::vector<T> flat(bool storageOrder) const;

  /// Reshapes keeping the row-major order: the k-th element in row-major order of the
  /// old shape is the k-th of the new one.
  /// @throws assert_error "size() == vals.size()" when the element count would change
  ///         (whatever allowResize says); the tensor is unchanged then.
  void reshapeRowMajor(const std::vector<int>& newShape, bool allowResize);

  /// Writes the saved body: the dimension count and sizes (int32 each), then every
  /// element in storage order.
  /// @throws std::runtime_error "<owner>::save failed: ..." when the stream fails.
  void writeBody(std::ostream& out, const char* owner) const;

  /// Reads a body written by writeBody into a new tensor. The stream is checked after
  /// every read and the shape before anything is allocated for it.
  /// @throws std::runtime_error "<owner>::load failed: ..." for a short read, a
  ///         dimension count outside 0..100000, a negative dimension, a zero dimension
  ///         in a shape of order 2 or more, or more than 2^31 - 1 elements.
  static TensorImpl readBody(std::istream& in, const char* owner);

  /// The size() elements in storage order, contiguous. Valid until the next reshape.
  T* rawData() { return order_ >= 2 ? denseData_ : (order_ == 1 ? vector_.data() : &scalar_); }
  const T* rawData() const { return const_cast<TensorImpl*>(this)->rawData(); }

  /// The column-major strides of the dense storage (order 2 or more; empty otherwise).
  const std::vector<std::size_t>& getStrides() const { return strides_; }

  /// Prints the elements: order 0 the scalar, order 1 an abbreviated list, order 2 or
  /// more the dense tensor as uBLAS prints it.
  template <typename U>
  friend std::ostream& operator<<(std::ostream& out, const TensorImpl<U>& t);

private:
  struct Dense;

  void refreshCache();
  void takeFrom(TensorImpl& other) noexcept;
  void clearDense();

  std::unique_ptr<Dense> dense_;
  std::vector<T> vector_;
  T scalar_{};
  int order_ = 1;

  // Cached views of the dense tensor, so element access needs no uBLAS header.
  T* denseData_ = nullptr;
  std::vector<std::size_t> strides_;
  std::vector<int> dims_;
  int denseSize_ = 0;
};

template <typename U>
std::ostream& operator<<(std::ostream& out, const TensorImpl<U>& t);

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;

} // namespace norvanta
