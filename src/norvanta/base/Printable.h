#pragma once

#include "norvanta/base/Verbosity.h"

#include <iostream>
#include <string>
#include <vector>

namespace norvanta {

/// Base of every class that can describe itself in text. Text forms and stream
/// insertion are built on the one operation a derived class implements, debugPrint.
class Printable
{
public:
  virtual ~Printable();

  /// Writes a description of this object to `out` at the given verbosity; what each
  /// level shows is up to the derived class. `title`, when not empty, names the
  /// object in the output.
  virtual void debugPrint(const std::string& title = "",
                          Verbosity verbosity = VERBOSITY_REGULAR,
                          std::ostream& out = std::cout) const = 0;

  /// Returns what debugPrint with an empty title and the given verbosity writes.
  std::string toString(Verbosity verbosity) const;
};

/// Writes `p` through debugPrint with an empty title and VERBOSITY_REGULAR.
std::ostream& operator<<(std::ostream& out, const Printable& p);

/// Writes "[", the elements in decimal joined by ", ", and "]".
std::ostream& operator<<(std::ostream& out, const std::vector<int>& v);

} // namespace norvanta
