#pragma once

#include "norvanta/math/TensorImpl.h"

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iostream>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// A dense tensor of complex numbers, stored column-major like DoubleTensor, with
/// complex packing: two blocks of real values along one dimension folded into one
/// block of complex values (real parts from the first block, imaginary parts from the
/// second).
class ComplexTensor : public TensorImpl<std::complex<double>>
{
public:
  /// Shape [0].
  ComplexTensor() = default;
  /// All elements 0. @throws as TensorImpl's shape constructor.
  explicit ComplexTensor(const std::vector<int>& shape);
  ComplexTensor(std::initializer_list<int> shape);

  /// Sets every element from vals (storage order when storageOrder, else row-major).
  /// @throws assert_error "size() == vals.size()".
  void init(const std::vector<std::complex<double>>& vals, bool storageOrder = true);
  /// Reshapes to shape (element count may change), then fills as above.
  /// @throws assert_error "size() == vals.size()" before anything changes.
  void init(const std::vector<int>& shape, const std::vector<std::complex<double>>& vals,
            bool storageOrder = true);

  /// The elements in storage order (true) or row-major order (false).
  std::vector<std::complex<double>> getFlattened(bool storageOrder = true) const;

  /// storageOrder true: storage reshape; false: reshapeLastOrder.
  void reshape(const std::vector<int>& shape, bool allowResize, bool storageOrder);
  void reshape(std::initializer_list<int> shape, bool allowResize, bool storageOrder);
  /// Row-major reshape. @throws assert_error "size() == vals.size()" when the element
  /// count differs; the tensor is unchanged then.
  void reshapeLastOrder(const std::vector<int>& shape, bool allowResize = false);

  /// Writes the order, the sizes and every element (real, imaginary) in storage order.
  /// @returns the number of bytes written.
  std::int64_t save(std::ostream& out) const;
  /// Reads what save() wrote. @returns the number of bytes read.
  /// @throws std::runtime_error for a short or failed read, a dimension count outside
  ///         0..100000, an illegal dimension or too many elements; the tensor is
  ///         unchanged then.
  std::int64_t load(std::istream& in);

  /// Writes the title, the shape and (verbosity > 0, order > 0) the elements.
  void debugPrint(const std::string& title = "", int verbosity = 1,
                  std::ostream& out = std::cout) const;

  /// Packs src along packedDim in groups of 2 * blockSize: the first blockSize values of
  /// a group are real parts, the next blockSize imaginary parts.
  /// @throws std::invalid_argument for packedDim outside src's order or blockSize < 1.
  static ComplexTensor createPacked(const DoubleTensor& src, int packedDim, int blockSize);

  /// Reverses createPacked: a real tensor whose size along packedDim is originalSize.
  /// @throws std::out_of_range for packedDim outside the order.
  /// @throws std::invalid_argument for blockSize < 1.
  /// @throws assert_error "dstLogicalInd < newShape.at(packedDim)" when originalSize is
  ///         too small for the packed values.
  DoubleTensor unpack(int packedDim, int blockSize, int originalSize) const;
};

/// Writes t.debugPrint("", 1, out).
std::ostream& operator<<(std::ostream& out, const ComplexTensor& t);

} // namespace norvanta
