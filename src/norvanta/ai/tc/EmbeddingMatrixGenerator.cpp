/*
 * Builds the rotary cosine and sine tables and the causal mask as plain tensors. For the tables,
 * arange lists the even exponents and the positions, powerInverse turns the exponents into
 * frequencies, and outerProduct multiplies the two into angles. Results are built in locals and
 * moved out at the end, replacing whatever the caller's tensors held.
 */
#include "norvanta/ai/tc/EmbeddingMatrixGenerator.h"

#include <cmath>

namespace norvanta {

EmbeddingMatrixGenerator::EmbeddingMatrixGenerator(int numPositions, int base, int width)
    : numPositions(numPositions), base(base), width(width)
{}

std::vector<double> EmbeddingMatrixGenerator::arange(float start, float stop, float step)
{
  std::vector<double> res;
  // A step of zero or less would never reach stop, and a NaN argument fails these tests too; both
  // give an empty list.
  if (!(stop > start) || !(step > 0))
    return res;
  for (double x = start; x < stop; x += static_cast<double>(step))
    res.push_back(x);
  return res;
}

std::vector<double> EmbeddingMatrixGenerator::powerInverse(const std::vector<double>& values,
                                                           double base, double divisor)
{
  std::vector<double> res;
  res.reserve(values.size());
  for (double v : values)
    res.push_back(1.0 / std::pow(base, v / divisor));
  return res;
}

DoubleTensor EmbeddingMatrixGenerator::outerProduct(const std::vector<double>& rows,
                                                    const std::vector<double>& cols)
{
  const int r = static_cast<int>(rows.size());
  const int c = static_cast<int>(cols.size());
  DoubleTensor res({r, 1, c});
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j)
      res.at(i, 0, j) = rows[i] * cols[j];
  return res;
}

void EmbeddingMatrixGenerator::generateWeights(DoubleTensor& cos, DoubleTensor& sin) const
{
  // Width 4 gives 0 and 2, which with base 10000 become the frequencies 1 and 0.01. Width 5 gives
  // 0, 2 and 4, so an odd width yields a table row of 6 entries.
  const std::vector<double> evens = arange(0, static_cast<float>(width), 2);
  // The divisor goes through float, as the width did in the frequencies' definition.
  const double divisor = static_cast<float>(width);
  const std::vector<double> freqs = powerInverse(evens, static_cast<double>(base), divisor);
  const std::vector<double> positions = arange(0, static_cast<float>(numPositions), 1);
  const DoubleTensor angles = outerProduct(positions, freqs);
  const int half = static_cast<int>(freqs.size());
  const int n = static_cast<int>(positions.size());
  DoubleTensor c({n, 1, 2 * half});
  DoubleTensor s({n, 1, 2 * half});
  for (int p = 0; p < n; ++p)
    for (int k = 0; k < half; ++k) {
      const double a = angles.at(p, 0, k);
      // Each value is written to both halves of the row: with the frequencies 1 and 0.01, row p
      // holds cos(p), cos(0.01p), cos(p), cos(0.01p).
      c.at(p, 0, k) = c.at(p, 0, k + half) = std::cos(a);
      s.at(p, 0, k) = s.at(p, 0, k + half) = std::sin(a);
    }
  cos = std::move(c);
  sin = std::move(s);
}

void EmbeddingMatrixGenerator::generateMaskMatrix(DoubleTensor& mask) const
{
  DoubleTensor m({1, numPositions, numPositions});
  // For three positions the rows are 1 0 0, 1 1 0 and 1 1 1, so each position sees itself and the
  // earlier ones.
  for (int j = 0; j < numPositions; ++j)
    for (int i = 0; i < numPositions; ++i)
      m.at(0, j, i) = i <= j ? 1.0 : 0.0;
  mask = std::move(m);
}

} // namespace norvanta
