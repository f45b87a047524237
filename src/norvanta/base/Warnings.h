#pragma once

// The library's warnings: one handler receives them all, by default one line on
// stderr each. A program replaces it to route them elsewhere; the Python module
// installs one that raises them through Python's warnings module.

#include <functional>
#include <string>

namespace norvanta {

/// What a warning is about. The Python module gives each a warning category of its own.
enum class WarningKind
{
  /// Results may be less precise than asked: values outside an approximation's range,
  /// an overflow in the simulator, an approximation put in place of a function.
  PRECISION,
  /// A computation is expected to take long or to spend more than needed.
  PERFORMANCE,
  /// The run is not secure.
  SECURITY,
  /// Input data is read differently from what it says.
  DATA,
  /// An imported model computes differently from its file (a layer left out, an
  /// attribute not honoured).
  CONVERSION,
  /// The work does not fit the memory it is allowed or that is available.
  MEMORY,
  /// Compile did not do what was asked: it found no profile, or ignores a requested
  /// setting. Carries compile's own lines, which a verbose compile also prints.
  COMPILE,
};

/// The name of kind as the Python module spells its category: "PrecisionWarning"...
const char* warningKindName(WarningKind kind);

/// One warning: its kind, where it comes from (a class or operation, e.g. "Table"),
/// and what it says (one sentence or a few, without a trailing newline).
struct Warning
{
  WarningKind kind;
  std::string site;
  std::string message;
};

using WarningHandler = std::function<void(const Warning&)>;

/// Sends a warning to the handler. A site warns once per call and cause (a summary of
/// the values concerned), never once per value. Inside an OpenMP parallel region the
/// warning is held back and sent, in order, by the next call of warn or flushWarnings
/// outside every region, so that a handler never runs on a worker thread.
/// @throws whatever the handler throws (a handler may turn a warning into an error).
void warn(WarningKind kind, const std::string& site, const std::string& message);

/// Sends the warnings held back from parallel regions; does nothing inside a region,
/// where it would run the handler on a worker thread. The end of every parallel loop
/// (OmpExceptionCatcher::rethrow) and of every long call calls it.
/// @throws whatever the handler throws.
void flushWarnings();

/// Replaces the handler and returns the one it replaces; an empty function restores
/// the default, which writes "Warning: <message>" as one line to stderr.
WarningHandler setWarningHandler(WarningHandler handler);

} // namespace norvanta
