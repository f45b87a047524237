#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <string>

namespace norvanta {
namespace circuit {

/// One era of a circuit: a phase of the recording whose node run times are
/// reported together. Saved without a header as two strings, name then type.
class EraInfo : public SaveableBasic
{
public:
  /// Longest string a load accepts.
  static constexpr int64_t MAX_STRING_LENGTH = 10240;

  EraInfo() = default;
  EraInfo(std::string name, std::string type) : name(std::move(name)), type(std::move(type)) {}
  ~EraInfo() override;

  std::streamoff save(std::ostream& out) const override;
  /// Replaces name and type; a refused load leaves both as they were.
  /// @throws std::runtime_error on a short read or a string longer than 10240.
  std::streamoff load(std::istream& in) override;

  std::string name;
  std::string type;
};

} // namespace circuit
} // namespace norvanta
