#include "norvanta/base/PrintOptions.h"

namespace norvanta {

namespace {
// Constant-initialised, so it holds its defaults before any static initialiser runs.
PrintOptions printOptions;
} // namespace

PrintOptions& getPrintOptions() { return printOptions; }

} // namespace norvanta
