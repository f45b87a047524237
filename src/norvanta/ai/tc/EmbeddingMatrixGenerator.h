#pragma once

#include "norvanta/math/DoubleTensor.h"

#include <cstdint>
#include <vector>

namespace norvanta {

/// The constant matrices of transformer models: the cosine and sine tables of rotary
/// position encoding and the causal attention mask.
class EmbeddingMatrixGenerator
{
public:
  /// numPositions: the sequence length (table rows, mask side); base: the base of the
  /// inverse frequencies; width: the rotary width before each table row is doubled.
  EmbeddingMatrixGenerator(int numPositions, int base, int width);

  /// cos and sin become [n, 1, 2 * ceil(w / 2)]: entry (p, 0, k) and (p, 0, k + ceil(w / 2))
  /// are the cosine (sine) of p / base^(2k / w).
  void generateWeights(DoubleTensor& cos, DoubleTensor& sin) const;
  /// mask becomes [1, n, n] with (0, j, i) = 1 when i <= j, else 0.
  void generateMaskMatrix(DoubleTensor& mask) const;

  /// start, start + step, ... below stop, accumulated in double; empty unless stop > start.
  static std::vector<double> arange(float start, float stop, float step);
  /// 1 / base^(v / divisor) for every v.
  static std::vector<double> powerInverse(const std::vector<double>& values, double base,
                                          double divisor);
  /// [rows, 1, cols] with (i, 0, j) = rows[i] * cols[j].
  static DoubleTensor outerProduct(const std::vector<double>& rows,
                                   const std::vector<double>& cols);

private:
  int32_t numPositions;
  int32_t base;
  int32_t width;
};

} // namespace norvanta
