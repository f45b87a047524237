#pragma once

#include <exception>

namespace norvanta {

/// Ends a model run on a dry-run context once the context has raised its abort flag.
/// It carries no data.
class HeModelAbort : public std::exception
{
public:
  ~HeModelAbort() override;
};

} // namespace norvanta
