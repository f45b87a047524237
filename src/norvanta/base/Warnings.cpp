/*
 * Passes warnings to one replaceable handler shared by the whole process. Inside an OpenMP
 * parallel region warn only queues; the next warn or flushWarnings outside a region delivers the
 * queue first, oldest first. The mutex guards both handler and queue, and is released before a
 * handler runs.
 */
#include "norvanta/base/Warnings.h"

#include <omp.h>

#include <deque>
#include <iostream>
#include <mutex>
#include <utility>

namespace norvanta {

namespace {

void writeToStderr(const Warning& w)
{
  std::cerr << ("Warning: " + w.message + "\n") << std::flush;
}

struct WarningState
{
  std::mutex mutex;
  WarningHandler handler = writeToStderr;
  std::deque<Warning> heldBack;
};

WarningState& state()
{
  // Built on first use, so a warning raised during static initialisation of another source file
  // finds it ready.
  static WarningState s;
  return s;
}

} // namespace

const char* warningKindName(WarningKind kind)
{
  switch (kind) {
  case WarningKind::PRECISION:
    return "PrecisionWarning";
  case WarningKind::PERFORMANCE:
    return "PerformanceWarning";
  case WarningKind::SECURITY:
    return "SecurityWarning";
  case WarningKind::DATA:
    return "DataWarning";
  case WarningKind::CONVERSION:
    return "ConversionWarning";
  case WarningKind::MEMORY:
    return "MemoryWarning";
  case WarningKind::COMPILE:
    return "CompileWarning";
  }
  return "Warning";
}

void flushWarnings()
{
  if (omp_in_parallel())
    return;
  WarningState& s = state();
  while (true) {
    Warning w;
    WarningHandler handler;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.heldBack.empty())
        return;
      // The warning leaves the queue before its handler runs: if the handler throws, this one is
      // not sent again and the later ones stay queued.
      w = std::move(s.heldBack.front());
      s.heldBack.pop_front();
      handler = s.handler;
    }
    // Called unlocked: a handler may warn again or replace itself.
    handler(w);
  }
}

void warn(WarningKind kind, const std::string& site, const std::string& message)
{
  WarningState& s = state();
  if (omp_in_parallel()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.heldBack.push_back(Warning{kind, site, message});
    return;
  }
  // Held-back warnings are older, so they go out before this one.
  flushWarnings();
  WarningHandler handler;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    handler = s.handler;
  }
  handler(Warning{kind, site, message});
}

WarningHandler setWarningHandler(WarningHandler handler)
{
  WarningState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  WarningHandler previous = std::move(s.handler);
  // An empty function must not be stored, since calling it would throw std::bad_function_call.
  s.handler = handler ? std::move(handler) : WarningHandler(writeToStderr);
  return previous;
}

} // namespace norvanta
