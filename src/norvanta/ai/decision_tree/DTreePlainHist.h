#pragma once

#include "norvanta/base/Printable.h"

#include <map>
#include <string>
#include <utility>

namespace norvanta {

/// Counts how often each (feature, mapped threshold) test occurs among the inner nodes
/// of the trees of a plain ensemble, and gives the most frequent tests the codes under
/// which the encrypted trees share their comparisons ("N0", "N1", ...). Used on one
/// thread while the plain ensemble is initialised; not saved.
class DTreePlainHist : public Printable
{
public:
  DTreePlainHist();
  ~DTreePlainHist() override;

  /// Counts one occurrence of the test.
  /// @throws std::invalid_argument for a NaN threshold, which no test can match.
  void add(int featureIndex, double threshold);

  /// Gives codes to at most n of the tests that occur more than once, most frequent
  /// first, ties in ascending order of feature and then threshold; replaces all codes.
  /// With the verbose flag set, prints one line to standard output saying how many
  /// tests are shared and how many node comparisons they save.
  void calcTop(int n);

  /// The code of the test, matched exactly on both values; empty text for a test
  /// without a code.
  std::string getCode(int featureIndex, double threshold) const;

  void setVerbose(bool value) { verbose = value; }
  bool getVerbose() const { return verbose; }

  /// The counts and the codes, by (feature, threshold).
  const std::map<std::pair<int, double>, int>& getCounts() const { return counts; }
  const std::map<std::pair<int, double>, std::string>& getCodes() const { return codes; }

  /// Nothing at VERBOSITY_NONE; otherwise "Plain hist <title>: ", every test with its
  /// count, "Codes:", and every coded test with its count and code, one per line.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::map<std::pair<int, double>, int> counts;
  std::map<std::pair<int, double>, std::string> codes;
  bool verbose = false;
};

} // namespace norvanta
