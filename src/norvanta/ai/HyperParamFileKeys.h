#pragma once

#include "norvanta/ai/HyperParamChecks.h"
#include "norvanta/base/JsonScheme.h"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

/// The keys of one hyper-parameter set, as the JSON text of a file or a buffer gives them.
struct HyperParamKeys
{
  /// The set's class, as a message names it ("FitHyperParams").
  std::string className;
  const JsonScheme& scheme;
  const std::vector<HyperParamRule>& rules;
  /// Whether the text read takes this set's keys; where not, `whereTaken` says where they
  /// go ("which go on the first line").
  bool taken = true;
  std::string whereTaken;
};

/// The JSON object of a hyper-parameter text, `source` naming it in messages ("The
/// hyper-parameter file"); JSON null stands for no keys.
/// @throws std::runtime_error "<source> is not valid JSON at line <l>, column <c>:
///         <the parser's account>" (with a word on NaN and infinities, which JSON text
///         holds only as null), "<source> holds the number <text>, beyond the range of a
///         double"; std::invalid_argument "<source> holds a JSON <type>, not an object of
///         hyper-parameters".
nlohmann::json parseHyperParamText(std::istream& in, const std::string& source);

/// `object` with every key as its set's scheme spells it: a key of a set that the text
/// takes stands as it is, and so does its Python spelling ("fit_batch_size" for
/// "fitBatchSize", "grep" for "gRep"), which becomes the key it spells; null, JSON's
/// text of NaN, is NaN where the key takes NaN for "not given". Messages name the key as
/// the text gives it.
/// @throws std::invalid_argument "<source> holds the key "<key>", which names no
///         hyper-parameter" (and the keys near it), "<source> holds "<python>" and
///         "<key>", two spellings of one key: keep one", or "<source> holds the key
///         "<key>" of <class>, <whereTaken>" for a key of a set the text does not take.
nlohmann::json hyperParamsInOwnSpelling(const nlohmann::json& object, const std::string& source,
                                        const std::vector<HyperParamKeys>& sets);

} // namespace norvanta
