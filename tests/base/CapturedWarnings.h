#pragma once

#include "norvanta/base/Warnings.h"

#include <string>
#include <vector>

namespace norvanta {

/// Collects the library's warnings while it lives, as the lines the default handler
/// would write, and restores the handler it replaced.
class CapturedWarnings
{
public:
  CapturedWarnings()
      : previous(setWarningHandler([this](const Warning& w) {
          text += "Warning: " + w.message + "\n";
          kinds.push_back(w.kind);
        }))
  {
  }
  ~CapturedWarnings() { setWarningHandler(previous); }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;

  std::string text;
  std::vector<WarningKind> kinds;

private:
  WarningHandler previous;
};

} // namespace norvanta
