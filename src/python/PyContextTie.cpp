#include "PyContextTie.h"
#include "PyProtocolMessageVector.h"

#include "norvanta/ai/statistic/AnalysisData.h"
#include "norvanta/ai/statistic/AnalysisMetadata.h"
#include "norvanta/ai/statistic/Statistic.h"
#include "norvanta/ai/statistic/StatisticOutput.h"
#include "norvanta/ai/statistic/StatisticsCalculator.h"
#include "norvanta/db/Field.h"
#include "norvanta/db/Table.h"
#include "norvanta/hebase/AbstractEncoder.h"
#include "norvanta/hebase/AbstractPlaintext.h"
#include "norvanta/hebase/CTile.h"
#include "norvanta/hebase/Encoder.h"
#include "norvanta/hebase/HeContext.h"
#include "norvanta/hebase/NativeFunctionEvaluator.h"
#include "norvanta/hebase/PTile.h"
#include "norvanta/math/protocol/Protocol.h"
#include "norvanta/hebase/ProtocolMessage.h"
#include "norvanta/hebase/mockup/DebugContext.h"
#include "norvanta/math/tiletensor/CTileTensor.h"
#include "norvanta/math/tiletensor/EncryptedData.h"
#include "norvanta/math/evaluator/FunctionEvaluator.h"
#include "norvanta/math/tiletensor/TTEncoder.h"
#include "norvanta/math/evaluator/TTFunctionEvaluator.h"
#include "norvanta/math/tiletensor/TileTensor.h"
#include "norvanta/math/aes/AesKey.h"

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

// Ties `nurse` to each context once.
void tieToContexts(py::handle nurse, const std::vector<const HeContext*>& contexts)
{
  std::vector<const HeContext*> seen;
  for (const HeContext* he : contexts) {
    if (std::find(seen.begin(), seen.end(), he) != seen.end())
      continue;
    seen.push_back(he);
    tieToContext(nurse, *he);
  }
}

template <typename T>
std::vector<const HeContext*> contextsOfElements(const std::vector<T>& v)
{
  std::vector<const HeContext*> res;
  for (const T& t : v)
    res.push_back(&t.getHeContext());
  return res;
}

// Appends the context of `obj` if it is one of the classes T, which all name their
// context by getHeContext().
template <typename... T>
bool contextOfOneOf(py::handle obj, std::vector<const HeContext*>& out)
{
  return ((py::isinstance<T>(obj) && (out.push_back(&obj.cast<const T&>().getHeContext()), true)) ||
          ...);
}

// The contexts `obj` refers to: every class of the module whose objects refer to a
// context is listed here.
std::vector<const HeContext*> contextsOf(py::handle obj)
{
  if (py::isinstance<std::vector<CTile>>(obj))
    return contextsOfElements(obj.cast<const std::vector<CTile>&>());
  if (py::isinstance<std::vector<CTileTensor>>(obj))
    return contextsOfElements(obj.cast<const std::vector<CTileTensor>&>());
  if (py::isinstance<std::vector<Field>>(obj))
    return contextsOfElements(obj.cast<const std::vector<Field>&>());
  std::vector<const HeContext*> res;
  if (py::isinstance<ProtocolMessageVector>(obj)) {
    for (const auto& msg : obj.cast<const ProtocolMessageVector&>().items)
      res.push_back(&msg->getHeContext());
  } else if (py::isinstance<DebugContext>(obj)) {
    const auto& d = obj.cast<const DebugContext&>();
    res = {&d.getH1(), &d.getH2()};
  } else if (py::isinstance<PTile>(obj)) {
    res.push_back(&obj.cast<const PTile&>().getPlaintext().getContext());
  } else if (py::isinstance<Encoder>(obj)) {
    res.push_back(&obj.cast<const Encoder&>().getAbstractEncoder().getHeContext());
  } else {
    contextOfOneOf<CTile, TileTensor, EncryptedData, EncryptedBatch, TTEncoder, FunctionEvaluator,
                   TTFunctionEvaluator, NativeFunctionEvaluator, AesKey, Protocol,
                   ProtocolMessage, Field, Table, Statistic, StatisticsCalculator,
                   StatisticOutput, AnalysisData, AnalysisMetadata>(obj, res);
  }
  return res;
}

} // namespace

void tieToContext(py::handle nurse, const HeContext& he)
{
  if (py::object ctx = findContextObject(he))
    py::detail::keep_alive_impl(nurse, ctx);
}

void tieToContext(py::handle nurse)
{
  if (!nurse || nurse.is_none())
    return;
  tieToContexts(nurse, contextsOf(nurse));
}

} // namespace norvanta::python
