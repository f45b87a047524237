#pragma once

#include "er/FieldsConfig.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRuleType.h"
#include "norvanta/base/SaveableBasic.h"

#include <set>
#include <string>
#include <vector>

namespace norvanta {
namespace er {

/// How one iteration of the record linkage compares records: for every field of the
/// configuration, one rule type. Equal fields are concatenated, hashed and matched
/// exactly; similar fields are held in groups (FieldsConfig) that are cut into
/// shingles and matched through MinHash bands; the position of a group is its group
/// number, written into each of its shingles.
class RecordLinkageRule : public SaveableBasic
{
public:
  /// A rule over a copy of `config` in which every field has the type RL_RULE_NONE.
  explicit RecordLinkageRule(const RecordLinkageConfig& config);

  /// Gives one field its rule type; `shinglesWeight` and `shinglesSize` matter only
  /// for RL_RULE_SIMILAR. A similar field joins the first group with the same weight
  /// and size, or a new group appended at the end; a group left without fields is
  /// erased and the groups after it move down by one.
  /// @throws std::runtime_error "given field does not appear in the
  ///         RecordLinkageConfig object given to the c'tor" for an unknown field;
  ///         "weight must be between 1 and 9" when a new group would get such a
  ///         weight.
  /// @throws std::invalid_argument for RL_RULE_SIMILAR with a shingles size below 1,
  ///         or for a type outside the enumeration.
  /// On any exception the rule is unchanged.
  void setField(const std::string& fieldName, RecordLinkageRuleType type, int shinglesWeight,
                int shinglesSize);

  /// The field's rule type.
  /// @throws std::runtime_error "given field does not appear in the
  ///         RecordLinkageConfig object given to the c'tor" for an unknown field.
  RecordLinkageRuleType getFieldRuleType(const std::string& fieldName) const;

  /// The shingles weight of the field's group, or -1 when the field is not similar.
  /// @throws std::runtime_error for an unknown field, as getFieldRuleType.
  int getFieldShinglesWeight(const std::string& fieldName) const;

  /// The shingles size of the field's group, or -1 when the field is not similar.
  /// @throws std::runtime_error for an unknown field, as getFieldRuleType.
  int getFieldShinglesSize(const std::string& fieldName) const;

  /// The first group that holds the field.
  /// @throws std::runtime_error "Given field is not of rule type 'similar'" when no
  ///         group holds it.
  const FieldsConfig& findFieldConfigOfField(const std::string& fieldName) const;

  const std::set<std::string>& getEqualFields() const { return equalFields; }
  const std::vector<FieldsConfig>& getFieldsConfigs() const { return fieldsConfigs; }
  const RecordLinkageConfig& getConfig() const { return config; }

  /// True when the rule has at least one equal field.
  bool hasEqualFields() const { return !equalFields.empty(); }
  /// True when the rule has at least one group of similar fields.
  bool hasSimilarFields() const { return !fieldsConfigs.empty(); }

  /// Writes the configuration, the equal fields and the groups. Returns the number
  /// of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes, replacing the configuration, the equal fields and the
  /// groups. Returns the number of bytes read.
  /// @throws std::runtime_error if the stream is short or corrupt, or if what it
  ///         holds is not a rule that setField could build: a field outside the
  ///         configuration or in two places, an empty group, a weight outside 1..9,
  ///         a shingles size below 1, or two groups with the same weight and size.
  ///         The rule is then unchanged.
  std::streamoff load(std::istream& in) override;

  /// The title line (whenever the title is not empty); from VERBOSITY_REGULAR on,
  /// the equal fields and the groups.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  void checkFieldKnown(const std::string& fieldName) const;
  void validate() const;

  RecordLinkageConfig config;
  std::set<std::string> equalFields;
  std::vector<FieldsConfig> fieldsConfigs;
};

/// Equal configurations, equal fields, and the same groups in any order.
bool operator==(const RecordLinkageRule& lhs, const RecordLinkageRule& rhs);
bool operator!=(const RecordLinkageRule& lhs, const RecordLinkageRule& rhs);

} // namespace er
} // namespace norvanta
