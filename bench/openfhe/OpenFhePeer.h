#pragma once

// The peer of the polynomial benchmark: the same polynomial evaluated by
// OpenFHE's own EvalPoly. Built only when OpenFHE is found; this header names
// no OpenFHE type.

#include <string>
#include <vector>

namespace norvanta::bench {

struct OpenFhePolyRun
{
  // Median seconds of one EvalPoly, the levels it consumed and the largest
  // error against plain evaluation over the slots.
  double seconds = -1;
  int levelsConsumed = -1;
  double maxError = -1;
  std::string error;
};

// coefs lowest degree first; xs fill the slots (ringDim / 2 of them).
OpenFhePolyRun openFheEvalPoly(const std::vector<double>& coefs, const std::vector<double>& xs,
                               int ringDim, int multDepth, int reps);

} // namespace norvanta::bench
