#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace norvanta {

/// A capability asked of an object that lacks it (the operation counter of a context
/// that counts nothing): a std::bad_cast, as a cast to a class with the capability would
/// raise, whose text says in a sentence what was asked of what.
class MissingCapability : public std::bad_cast
{
public:
  explicit MissingCapability(const std::string& sentence) : sentence(sentence) {}

  const char* what() const noexcept override { return sentence.what(); }

private:
  // A standard exception keeps its text in a copy that cannot throw.
  std::runtime_error sentence;
};

} // namespace norvanta
