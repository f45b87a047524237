#pragma once

#include <string>

namespace norvanta {

class HeConfigRequirement;

/// The rule every backend applies to a bootstrappable requirement: one bootstrap
/// must keep at least this many bits of precision, -log2 of the largest error on
/// values in [-1, 1] (8 bits: an error of at most 1/256). Each backend estimates
/// the bits from figures measured on it (its feasibility code holds them and says
/// where they come from) and refuses a requirement whose estimate falls below.
constexpr double minBootstrappedPrecisionBits = 8.0;

/// Whether an estimate of `bits` meets minBootstrappedPrecisionBits (NaN does not).
bool meetsBootstrappedPrecision(double bits);

/// The reason a requirement is refused for its bootstrapped precision: names the
/// backend, the requirement's slots and fractional and integer precisions, the
/// bits the backend keeps there and the minimum.
std::string bootstrappedPrecisionShortfall(const std::string& backend,
                                           const HeConfigRequirement& req, double bits);

} // namespace norvanta
