/*
 * Turns a ciphertext into one indicator ciphertext per candidate value, and multiplies lists of
 * ciphertext tensors, in both cases through product trees that keep the multiplicative depth
 * logarithmic. The indicators are Lagrange basis polynomials: the differences src - v[k] become
 * leaves, inner nodes share partial products, and a walk from the root to leaf i gathers every
 * factor but its own. Exceptions raised inside a parallel loop are held by the catcher and
 * rethrown after that loop, before the next stage reads its results.
 */
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/base/OmpExceptionCatcher.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/base/MathUtils.h"

#include <set>
#include <stdexcept>

namespace norvanta {

void FunctionEvaluator::oneHot(std::vector<CTile>& res, const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  checkContext(src, "oneHot");
  const int n = static_cast<int>(possibleValues.size());
  if (std::set<double>(possibleValues.begin(), possibleValues.end()).size() !=
      possibleValues.size())
    throw std::invalid_argument("oneHot: the possible values must be pairwise different");
  // src must not be an element of res, because res is emptied here before src is read.
  res.clear();
  if (n == 0)
    return;
  if (n == 1) {
    // The only value's indicator is the constant 1.
    res.emplace_back(he);
    encryptConstant(res[0], 1.0, src.getChainIndex());
    return;
  }
  // Three values give b = 4 and levels = 2: leaves 4, 5 and 6 are present and leaf 7 is not.
  const int b = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(n)));
  const int levels = MathUtils::getMsbPosition(static_cast<uint64_t>(b)) - 1; // log2 b
  // A binary heap over nodes 1 .. 2b - 1; leaf b + i holds src - v[i].
  std::vector<CTile> tree(2 * b, CTile(he));
  std::vector<char> present(2 * b, 0);
  Encoder enc(he);
  OmpExceptionCatcher catcher;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      PTile p(he);
      enc.encode(p, std::vector<double>(he.slotCount(), possibleValues[i]));
      tree[b + i] = src;
      tree[b + i].subPlain(p);
#pragma omp critical
      present[b + i] = 1;
    });
  catcher.rethrow();
  // Inner nodes below the root; the root, the product of all leaves, is never needed.
  for (int h = b / 2; h >= 2; h /= 2) {
#pragma omp parallel for schedule(static)
    for (int i = h; i < 2 * h; ++i)
      catcher.run([&] {
        // Leaves fill from the left, so a missing left child means an empty subtree. A node with a
        // left child alone takes a copy of it and spends no multiplication.
        if (!present[2 * i])
          return;
        tree[i] = tree[2 * i];
#pragma omp critical
        present[i] = 1;
        if (present[2 * i + 1])
          tree[i].multiply(tree[2 * i + 1]);
      });
    catcher.rethrow();
  }
  // res[i] = the product of the siblings along leaf i's path: every leaf but its own.
  res.assign(n, CTile(he));
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      // As n > b / 2, nodes 2 and 3 both exist and the first sibling needs no check. For n = 3 and
      // i = 2, res starts as tree[2] = (src - v0)(src - v1), and the next sibling, leaf 7, is
      // absent and skipped.
      const int top = (i >> (levels - 1)) & 1;
      res[i] = tree[3 - top];
      int d = 2 + top;
      for (int j = levels - 2; j >= 0; --j) {
        const int bit = (i >> j) & 1;
        const int sibling = 2 * d + 1 - bit;
        d = 2 * d + bit;
        if (present[sibling])
          res[i].multiply(tree[sibling]);
      }
    });
  catcher.rethrow();
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i)
    catcher.run([&] {
      // Scales the product to 1 at its own value. For values 0, 1, 3 and i = 1 the denominator is
      // (1 - 0)(1 - 3) = -2; a repeated value would make it zero, hence the check for distinct
      // values at the start.
      double denominator = 1;
      for (int k = 0; k < n; ++k)
        if (k != i)
          denominator *= possibleValues[i] - possibleValues[k];
      res[i].multiplyScalar(1 / denominator);
    });
  catcher.rethrow();
}

void FunctionEvaluator::multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& tensors,
                                     int from, int to)
{
  if (from < 0 || from >= to || to > static_cast<int>(tensors.size()))
    throw std::invalid_argument("multiplyMany: the range [" + std::to_string(from) + ", " +
                                std::to_string(to) + ") does not select factors of a list of " +
                                std::to_string(tensors.size()));
  if (to == from + 1) {
    // res is overwritten before later factors are read, so it must not be one of the tensors.
    res = tensors[from];
    return;
  }
  // The first part holds a power of two of factors, so c factors take ceil(log2 c) levels.
  const int mid =
      from + static_cast<int>(MathUtils::roundDownToPowerOf2(static_cast<uint64_t>(to - from - 1)));
  multiplyMany(res, tensors, from, mid);
  // A lone remaining factor is multiplied in directly, which saves the temporary copy.
  if (mid + 1 == to) {
    res.multiply(tensors[mid]);
    return;
  }
  CTileTensor tmp(tensors[0].getHeContext());
  multiplyMany(tmp, tensors, mid, to);
  res.multiply(tmp);
}

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& tensors)
{
  // Must come before tensors[0] is used to obtain the context.
  if (tensors.empty())
    throw std::invalid_argument("multiplyMany: no factors to multiply");
  CTileTensor result(tensors[0].getHeContext());
  multiplyMany(result, tensors, 0, static_cast<int>(tensors.size()));
  return result;
}

} // namespace norvanta
