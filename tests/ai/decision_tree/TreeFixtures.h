#pragma once

// Hand-made tree model files of the tests (under data/) and helpers to read them,
// whole or with one value replaced.

#include "norvanta/ai/PlainModel.h"
#include "norvanta/ai/PlainModelHyperParams.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace norvanta::testutil {

inline std::string treeFixturePath(const std::string& name)
{
  return std::string(NORVANTA_SOURCE_DIR) + "/tests/ai/decision_tree/data/" + name;
}

inline std::string readTreeFixture(const std::string& name)
{
  std::ifstream in(treeFixturePath(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with the first occurrence of from replaced by to.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
  const size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::invalid_argument("fixture text lacks " + from);
  return text.replace(at, from.size(), to);
}

inline PlainModel::Streams streamOf(const std::string& text)
{
  return {std::make_shared<std::istringstream>(text)};
}

} // namespace norvanta::testutil
