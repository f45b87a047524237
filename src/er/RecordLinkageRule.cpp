/*
 * Assigns each configured field to one of three places: the equal set, one group of similar
 * fields, or neither, which stands for RL_RULE_NONE. The rule type is not stored but derived from
 * where the field is found. setField keeps the invariants: a field is in at most one place, no
 * group is empty, no two groups share weight and size, and weights lie in 1..9. load rebuilds a
 * rule from a stream without going through setField, so validate checks those same invariants
 * before the result replaces the current one.
 */
#include "er/RecordLinkageRule.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

// Names come out in set order: city and name joined with ", " give "city, name", and an empty set
// gives an empty string.
std::string join(const std::set<std::string>& names, const std::string& sep)
{
  std::string res;
  for (const std::string& name : names) {
    if (!res.empty())
      res += sep;
    res += name;
  }
  return res;
}

} // namespace

RecordLinkageRule::RecordLinkageRule(const RecordLinkageConfig& config) : config(config) {}

void RecordLinkageRule::checkFieldKnown(const std::string& fieldName) const
{
  const auto& names = config.getFieldsNames();
  if (std::find(names.begin(), names.end(), fieldName) == names.end())
    throw std::runtime_error(
        "given field does not appear in the RecordLinkageConfig object given to the c'tor");
}

RecordLinkageRuleType RecordLinkageRule::getFieldRuleType(const std::string& fieldName) const
{
  checkFieldKnown(fieldName);
  if (equalFields.count(fieldName) > 0)
    return RL_RULE_EQUAL;
  for (const FieldsConfig& group : fieldsConfigs)
    if (group.fields.count(fieldName) > 0)
      return RL_RULE_SIMILAR;
  return RL_RULE_NONE;
}

int RecordLinkageRule::getFieldShinglesWeight(const std::string& fieldName) const
{
  // -1 cannot be mistaken for a real value, since weights and sizes both start at 1; testing the
  // type first also keeps the lookup below from throwing.
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).shinglesWeight;
}

int RecordLinkageRule::getFieldShinglesSize(const std::string& fieldName) const
{
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).shinglesSize;
}

const FieldsConfig& RecordLinkageRule::findFieldConfigOfField(const std::string& fieldName) const
{
  for (const FieldsConfig& group : fieldsConfigs)
    if (group.fields.count(fieldName) > 0)
      return group;
  throw std::runtime_error("Given field is not of rule type 'similar'");
}

void RecordLinkageRule::setField(const std::string& fieldName, RecordLinkageRuleType type,
                                 int shinglesWeight, int shinglesSize)
{
  // This lookup also rejects an unknown field, before anything is changed.
  const RecordLinkageRuleType old = getFieldRuleType(fieldName);
  if (type != RL_RULE_EQUAL && type != RL_RULE_SIMILAR && type != RL_RULE_NONE)
    throw std::invalid_argument(callName("RecordLinkageRule::setField") +
                                " - unknown rule type " + std::to_string(static_cast<int>(type)));
  auto sameShape = [&](const FieldsConfig& g) {
    return g.shinglesWeight == shinglesWeight && g.shinglesSize == shinglesSize;
  };
  // Bad sizes and weights are refused here, ahead of the removal below. The throwaway FieldsConfig
  // exists for its weight check alone; a shape that already has a group passed that check when the
  // group was made.
  if (type == RL_RULE_SIMILAR) {
    if (shinglesSize < 1)
      throw std::invalid_argument(callName("RecordLinkageRule::setField") +
                                  " - shingles size of field " +
                                  fieldName + " must be at least 1, got " +
                                  std::to_string(shinglesSize));
    // A new group is needed: check its weight before the field leaves its place.
    if (std::none_of(fieldsConfigs.begin(), fieldsConfigs.end(), sameShape))
      FieldsConfig().setWeight(shinglesWeight);
  }
  // An unchanged type is a no-op, except for a similar field whose weight or size differs: it goes
  // on to be moved between groups. Returning here also means that the group the field leaves below
  // never has the requested shape.
  if (old == type) {
    if (type != RL_RULE_SIMILAR || sameShape(findFieldConfigOfField(fieldName)))
      return;
  }

  if (old == RL_RULE_EQUAL) {
    equalFields.erase(fieldName);
  } else if (old == RL_RULE_SIMILAR) {
    // With groups (2,3), holding only this field, and (5,4), a change to weight 2 and size 4
    // erases the first, moves (5,4) to position 0 and appends (2,4) at position 1.
    for (auto it = fieldsConfigs.begin(); it != fieldsConfigs.end(); ++it) {
      if (it->fields.erase(fieldName) > 0) {
        if (it->fields.empty())
          fieldsConfigs.erase(it);
        // Stopping is required, as erasing the group invalidates the iterator, and sufficient, as
        // no other group holds the field.
        break;
      }
    }
  }

  if (type == RL_RULE_EQUAL) {
    equalFields.insert(fieldName);
  } else if (type == RL_RULE_SIMILAR) {
    // The search has to follow the removal, which may have shifted the groups in the vector and
    // invalidated earlier iterators.
    auto it = std::find_if(fieldsConfigs.begin(), fieldsConfigs.end(), sameShape);
    if (it != fieldsConfigs.end()) {
      it->fields.insert(fieldName);
    } else {
      FieldsConfig group;
      group.setWeight(shinglesWeight);
      group.shinglesSize = shinglesSize;
      group.fields.insert(fieldName);
      fieldsConfigs.push_back(std::move(group));
    }
  }
}

std::streamoff RecordLinkageRule::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  config.save(out);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(equalFields.size()));
  for (const std::string& name : equalFields)
    BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fieldsConfigs.size()));
  for (const FieldsConfig& group : fieldsConfigs)
    group.save(out);
  return out.tellp() - start;
}

void RecordLinkageRule::validate() const
{
  auto fail = [](const std::string& why) {
    throw std::runtime_error("RecordLinkageRule::load - the stream holds an invalid rule: " +
                             why);
  };
  const auto& names = config.getFieldsNames();
  auto known = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // Collects the names accepted so far, across the equal set and the groups, so a repeat is found
  // wherever it is.
  std::set<std::string> seen;
  for (const std::string& name : equalFields) {
    if (!known(name))
      fail("the equal field " + name + " is not a field of the configuration");
    seen.insert(name);
  }
  for (size_t g = 0; g < fieldsConfigs.size(); ++g) {
    const FieldsConfig& group = fieldsConfigs[g];
    if (group.fields.empty())
      fail("group " + std::to_string(g) + " has no fields");
    if (group.shinglesWeight < 1 || group.shinglesWeight > 9)
      fail("group " + std::to_string(g) + " has the weight " +
           std::to_string(group.shinglesWeight) + ", outside 1..9");
    if (group.shinglesSize < 1)
      fail("group " + std::to_string(g) + " has the shingles size " +
           std::to_string(group.shinglesSize));
    // Comparing with the earlier groups alone covers each pair once. Duplicated shapes must be
    // refused because setField and the equality operator both rely on a shape naming a single
    // group.
    for (size_t h = 0; h < g; ++h)
      if (fieldsConfigs[h].shinglesWeight == group.shinglesWeight &&
          fieldsConfigs[h].shinglesSize == group.shinglesSize)
        fail("groups " + std::to_string(h) + " and " + std::to_string(g) +
             " have the same weight and size");
    for (const std::string& name : group.fields) {
      if (!known(name))
        fail("the similar field " + name + " is not a field of the configuration");
      if (!seen.insert(name).second)
        fail("the field " + name + " appears in more than one place");
    }
  }
}

std::streamoff RecordLinkageRule::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  RecordLinkageRule loaded(config);
  loaded.config.load(in);
  const int32_t numEqual = BinIoUtils::readInt32(in);
  // The limit is tested before the loop so that a corrupt, oversized count cannot drive a huge
  // number of reads.
  if (numEqual > RecordLinkageConfig::MAX_LOADED_FIELDS)
    throw std::runtime_error("RecordLinkageRule::load - the number of equal fields (" +
                             std::to_string(numEqual) + ") exceeds the maximum (" +
                             std::to_string(RecordLinkageConfig::MAX_LOADED_FIELDS) + ")");
  for (int32_t i = 0; i < numEqual; ++i)
    loaded.equalFields.insert(BinIoUtils::readString(in, RecordLinkageConfig::MAX_STRING_LENGTH));
  const int32_t numGroups = BinIoUtils::readInt32(in);
  if (numGroups > RecordLinkageConfig::MAX_LOADED_FIELDS)
    throw std::runtime_error("RecordLinkageRule::load - the number of groups (" +
                             std::to_string(numGroups) + ") exceeds the maximum (" +
                             std::to_string(RecordLinkageConfig::MAX_LOADED_FIELDS) + ")");
  for (int32_t i = 0; i < numGroups; ++i) {
    FieldsConfig group;
    group.load(in);
    loaded.fieldsConfigs.push_back(std::move(group));
  }
  // This has to run after the last group is read, since it checks names against the loaded
  // configuration and compares groups with one another.
  loaded.validate();
  config = loaded.config;
  equalFields = std::move(loaded.equalFields);
  fieldsConfigs = std::move(loaded.fieldsConfigs);
  return in.tellg() - start;
}

void RecordLinkageRule::debugPrint(const std::string& title, Verbosity verbosity,
                                   std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "Field with equality rule: " << join(equalFields, ", ") << std::endl;
  out << "Field with similarity rule: ";
  for (const FieldsConfig& group : fieldsConfigs)
    out << "{shingles weight= " << group.shinglesWeight
        << ", shingles size= " << group.shinglesSize << ", fields= " << join(group.fields, ", ")
        << "}, ";
  out << std::endl << std::endl;
}

bool operator==(const RecordLinkageRule& lhs, const RecordLinkageRule& rhs)
{
  if (lhs.getConfig() != rhs.getConfig())
    return false;
  if (lhs.getEqualFields() != rhs.getEqualFields())
    return false;
  const auto& a = lhs.getFieldsConfigs();
  const auto& b = rhs.getFieldsConfigs();
  if (a.size() != b.size())
    return false;
  // Equal sizes plus a match in b for each group of a are enough: no two groups of one rule share
  // a shape, so two groups of a cannot match the same one in b. Groups (1,2), (3,4) thus equal
  // (3,4), (1,2) when their fields agree.
  for (const FieldsConfig& g : a) {
    auto same = [&](const FieldsConfig& h) {
      return h.fields == g.fields && h.shinglesWeight == g.shinglesWeight &&
             h.shinglesSize == g.shinglesSize;
    };
    if (std::none_of(b.begin(), b.end(), same))
      return false;
  }
  return true;
}

bool operator!=(const RecordLinkageRule& lhs, const RecordLinkageRule& rhs)
{
  return !(lhs == rhs);
}

} // namespace er
} // namespace norvanta
