// Fuzz target of the loaders of the record-linkage objects that travel between the
// parties. The seeds are saved by the classes themselves.
//
// Selector byte: 0 RecordLinkageConfig, 1 RecordLinkageRule, 2 RecordLinkagePackage,
// 3 FieldsConfig, 4 SerializedPoint.

#include "er/RecordLinkagePackage.h"
#include "fuzz/FuzzTarget.h"

#include <algorithm>
#include <sstream>

using namespace norvanta;
using namespace norvanta::er;
using namespace norvanta_fuzz;

namespace {

// The selector byte is reduced modulo this count, so after a mutation byte 7 lands on loader 2. A
// new loader needs its own case and a higher count.
constexpr int LOADERS = 5;

template <class T>
std::string saved(unsigned char selector, const T& x)
{
  std::ostringstream out;
  x.save(out);
  return withSelector(selector, out.str());
}

struct Objects
{
  // The order of these members matters: makeRule fills in config before building rule from it, and
  // package is then built from rule.
  RecordLinkageConfig config;
  RecordLinkageRule rule{makeRule(config)};
  RecordLinkagePackage package{rule};

  static RecordLinkageRule makeRule(RecordLinkageConfig& config)
  {
    config.setRecordsFields({"zip", "first", "last"}, "first");
    config.setNumBandsAndSizeBands(3, 2);
    RecordLinkageRule rule(config);
    rule.setField("zip", RL_RULE_EQUAL, 0, 0);
    rule.setField("first", RL_RULE_SIMILAR, 2, 3);
    rule.setField("last", RL_RULE_SIMILAR, 1, 2);
    return rule;
  }

  Objects()
  {
    // Gives the package three distinct keys, each filled with one repeated character. The middle
    // number is 17 for 'A', 0 for '0' and 7 for '7'.
    for (char c : {'A', '0', '7'}) {
      SerializedPoint p;
      std::fill(std::begin(p.data), std::end(p.data), c);
      package.getPointToRecords()[p] = {1, c - '0', 40};
    }
  }
};

const Objects& objects()
{
  static Objects o;
  return o;
}

std::vector<std::string> seeds()
{
  const Objects& o = objects();
  // Taking the first field and the first point relies on makeRule having set fields and the
  // constructor having added points.
  return {saved(0, o.config),
          saved(1, o.rule),
          saved(2, o.package),
          saved(3, o.rule.getFieldsConfigs().at(0)),
          saved(4, o.package.getPointToRecords().begin()->first)};
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  std::istringstream in(input.substr(1));
  // The shared objects are only read here; each input loads into a new local object.
  const Objects& o = objects();
  switch (static_cast<unsigned char>(input[0]) % LOADERS) {
  case 0: {
    RecordLinkageConfig c;
    c.load(in);
    break;
  }
  case 1: {
    RecordLinkageRule r(o.config);
    r.load(in);
    break;
  }
  case 2: {
    RecordLinkagePackage p(o.rule);
    p.load(in);
    break;
  }
  case 3: {
    FieldsConfig f;
    f.load(in);
    break;
  }
  default: {
    SerializedPoint p;
    p.load(in);
  }
  }
  // Reached whenever load returns without throwing, so an exception is the only way a non-empty
  // input counts as refused.
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
