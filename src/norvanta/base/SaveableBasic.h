#pragma once

#include "norvanta/base/Printable.h"

#include <iosfwd>
#include <string>

namespace norvanta {

/// Base of objects that have a binary form but no saved-object header of their own
/// (configuration values, shapes, metadata records); they are saved as parts of other
/// objects.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override;

  /// Writes the title (if any) and a generic line; writes nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes this object to `out` and returns the number of bytes written.
  /// @throws std::runtime_error if the object cannot be saved or the stream fails.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads this object from `in` and returns the number of bytes read.
  /// @throws std::runtime_error if the stream is short, corrupt or of another object.
  virtual std::streamoff load(std::istream& in) = 0;

  /// What a user calls this object in a message about its saved form ("model",
  /// "model encoder"); "saved object" unless the class says.
  virtual std::string getSavedObjectName() const;
};

} // namespace norvanta
