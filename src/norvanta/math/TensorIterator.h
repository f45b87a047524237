#pragma once

#include "norvanta/math/TensorIteratorTarget.h"

#include <ostream>
#include <vector>

namespace norvanta {

/// Walks over every coordinate tuple of a shape, keeping the flat position of the
/// current tuple in column-major (first dimension fastest) or row-major numbering.
/// Every coordinate change is reported to an optional target, so two iterators over
/// different layouts can move in lockstep.
class TensorIterator : public TensorIteratorTarget
{
public:
  /// All coordinates 0, position 0, no clamping and no target.
  TensorIterator(const std::vector<int>& shape, bool firstDimFastest = true);
  ~TensorIterator() override = default;

  /// Moves to the next tuple in scan order; returns false when the scan wrapped
  /// around to the first tuple.
  /// @throws assert_error "isValid()" on an invalid iterator.
  bool next();

  /// Advances one dimension with wrap-around; false (and no change) for a clamped or
  /// size-1 dimension, and false when the dimension wrapped.
  bool nextDim(int dim);

  /// Advances like an odometer from dim toward the slower dimensions; faster
  /// dimensions are untouched. Returns false when everything wrapped.
  /// @throws assert_error "isValid()" on an invalid iterator.
  bool nextFromDim(int dim);

  /// Sets one coordinate (any value is accepted) and reports it to the target.
  /// @throws std::runtime_error "Cannot set value to clamped dim N" when dim is
  ///         clamped and value differs.
  void set(int dim, int value) override;

  /// Moves to a flat position (0 <= pos < total size) and reports every dimension.
  /// @throws std::runtime_error "Setting flat index to a clamped iterator not supported"
  ///         once any dimension has been clamped since construction or reset().
  void setPos(int pos);

  /// Attaches the target (not owned) and tells it every current coordinate.
  void setTarget(TensorIteratorTarget& target);

  /// Fixes one dimension at a value; the scan then skips it.
  /// @throws std::invalid_argument if dim is already clamped to a different value.
  void clamp(int dim, int value);

  /// Removes all clamping and returns to the first tuple.
  void reset();

  /// Always true for this class.
  virtual bool isValid() const { return true; }

  /// Writes the shape, indices, position and clamping.
  virtual void debugPrint(std::ostream& out) const;

  int getPos() const { return pos; }
  int getNumDims() const { return static_cast<int>(shape.size()); }
  int getIndex(int dim) const { return indices[dim]; }
  const std::vector<int>& getIndices() const { return indices; }
  const std::vector<int>& getShape() const { return shape; }
  int getTotalSize() const { return totalSize; }

protected:
  void calcDimSteps();
  void calcScanDims();
  bool nextDimImpl(int dim);
  void updateTarget(int dim)
  {
    if (target != nullptr)
      target->set(dim, indices[dim]);
  }
  bool isClamped(int dim) const { return !clamped.empty() && clamped.at(dim); }

  std::vector<int> shape;
  bool firstDimFastest;
  int pos = 0;
  std::vector<int> indices;
  std::vector<int> dimSteps;
  std::vector<int> lastOffsets;
  std::vector<int> scanDims;
  std::vector<bool> clamped;
  int totalSize = 1;
  TensorIteratorTarget* target = nullptr;
};

/// Calls it.debugPrint(out).
std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

} // namespace norvanta
