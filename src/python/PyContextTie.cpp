#include "PyContextTie.h"

#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/tiletensor/TileTensor.h"

#include <algorithm>

namespace norvanta::python {

py::object findContextObject(const HeContext& he)
{
  // pybind11 returns the registered Python object of a C++ object when there is
  // one; otherwise it makes a fresh non-owning wrapper, which only this reference
  // holds and which disappears again when it is dropped here.
  py::object obj = py::cast(&he, py::return_value_policy::reference);
  if (obj.ref_count() <= 1)
    return py::object();
  return obj;
}

namespace {

// Ties `nurse` to the context of every element of a list, once per context.
template <typename T>
void tieToContextsOfElements(py::handle nurse, const std::vector<T>& v)
{
  std::vector<const HeContext*> seen;
  for (const T& t : v) {
    const HeContext* he = &t.getHeContext();
    if (std::find(seen.begin(), seen.end(), he) != seen.end())
      continue;
    seen.push_back(he);
    if (py::object ctx = findContextObject(*he))
      py::detail::keep_alive_impl(nurse, ctx);
  }
}

} // namespace

void tieToContext(py::handle nurse)
{
  if (!nurse || nurse.is_none())
    return;
  if (py::isinstance<std::vector<CTile>>(nurse)) {
    tieToContextsOfElements(nurse, nurse.cast<const std::vector<CTile>&>());
    return;
  }
  if (py::isinstance<std::vector<CTileTensor>>(nurse)) {
    tieToContextsOfElements(nurse, nurse.cast<const std::vector<CTileTensor>&>());
    return;
  }
  const HeContext* he = nullptr;
  if (py::isinstance<CTile>(nurse))
    he = &nurse.cast<const CTile&>().getHeContext();
  else if (py::isinstance<PTile>(nurse))
    he = &nurse.cast<const PTile&>().getPlaintext().getContext();
  else if (py::isinstance<TileTensor>(nurse))
    he = &nurse.cast<const TileTensor&>().getHeContext();
  else if (py::isinstance<EncryptedData>(nurse))
    he = &nurse.cast<const EncryptedData&>().getHeContext();
  else if (py::isinstance<EncryptedBatch>(nurse))
    he = &nurse.cast<const EncryptedBatch&>().getHeContext();
  if (he == nullptr)
    return;
  py::object ctx = findContextObject(*he);
  if (ctx)
    py::detail::keep_alive_impl(nurse, ctx);
}

} // namespace norvanta::python
