/*
 * Redirects writes to source coordinates onto the dimensions of a wrapped iterator, splitting one
 * coordinate over several dimensions like the digits of a number. The constructor checks the map
 * against the wrapped dimensions, validate compares a source shape with it, and set does the
 * splitting. Call validate before set, which does not check the range of its values.
 */
#include "norvanta/math/tiletensor/GeneralRemapIteratorTarget.h"
#include "norvanta/base/PrintUtils.h"

#include <set>
#include <stdexcept>
#include <string>

namespace norvanta {

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(TensorIterator& it,
                                                       const std::vector<std::vector<int>>& map)
    : WrappingTensorIteratorTarget(it), map(map)
{
  // One set spans all lists, so a wrapped dimension cannot serve two source dimensions and be
  // overwritten by the second.
  std::set<int> seen;
  for (const auto& list : map)
    for (int t : list) {
      if (!seen.insert(t).second)
        throw std::invalid_argument("Map  contains a duplicate target dimension " +
                                    std::to_string(t));
      if (t < 0 || t >= it.getNumDims())
        throw std::invalid_argument("dimMap contains invalid dim " + std::to_string(t) +
                                    " for target size " + std::to_string(it.getNumDims()));
    }
}

void GeneralRemapIteratorTarget::validate(const std::vector<int>& srcShape) const
{
  if (srcShape.size() != map.size())
    throw std::runtime_error("Mapping dim has " + std::to_string(map.size()) +
                             " dimensions, source shape has " + std::to_string(srcShape.size()) +
                             " dimensions");
  long long prod = 1;
  for (int s : srcShape)
    prod *= s;
  // Together with the per-dimension check below, this forces wrapped dimensions absent from the
  // map to have size 1.
  if (prod != it.getTotalSize())
    throw std::runtime_error("Trying to map a tensor with " + std::to_string(prod) +
                             " elements to a tensor with " + std::to_string(it.getTotalSize()) +
                             " elements");
  for (std::size_t i = 0; i < map.size(); ++i) {
    // An empty list leaves m at 1, so its source dimension must have size 1; set can then ignore
    // that coordinate.
    long long m = 1;
    for (int t : map[i])
      m *= it.getShape()[t];
    if (m != srcShape[i])
      throw std::runtime_error("Input dim " + std::to_string(i) + " has size " +
                               std::to_string(srcShape[i]) + ", and is mapped to dimensions " +
                               PrintUtils::toString(map[i], false, false) +
                               " having a total size of " + std::to_string(m));
  }
}

void GeneralRemapIteratorTarget::set(int d, int v)
{
  const std::vector<int>& list = map.at(d);
  if (list.empty())
    return;
  if (list.size() == 1) {
    it.set(list[0], v);
    return;
  }
  // Peels off digits from the last listed dimension: for list {2, 0}, with size 3 in dimension 2
  // and size 4 in dimension 0, v = 7 sets dimension 0 to 7 % 4 = 3 and dimension 2 to 1.
  for (auto e = list.rbegin(); e != list.rend(); ++e) {
    const int s = it.getShape()[*e];
    it.set(*e, v % s);
    v /= s;
  }
}

} // namespace norvanta
