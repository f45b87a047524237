/*
 * Checks the weight of a field group and stores the group in a binary stream. load reads the
 * values in the order save writes them, so a change to one needs the same change in the other.
 */
#include "er/FieldsConfig.h"

#include "er/RecordLinkageConfig.h"
#include "norvanta/base/BinIoUtils.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace er {

// The limit of 9 keeps a weight to one decimal digit, matching MinHash, which takes the weight
// from the first character of a shingle.
void FieldsConfig::setWeight(int weight)
{
  if (weight < 1 || weight > 9)
    throw std::runtime_error("weight must be between 1 and 9");
  shinglesWeight = weight;
}

void FieldsConfig::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, shinglesWeight);
  BinIoUtils::writeInt32(out, shinglesSize);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fields.size()));
  // A std::set iterates in sorted order, so equal groups produce the same bytes whatever the order
  // of insertion.
  for (const std::string& name : fields)
    BinIoUtils::writeString(out, name);
}

void FieldsConfig::load(std::istream& in)
{
  const int32_t weight = BinIoUtils::readInt32(in);
  const int32_t size = BinIoUtils::readInt32(in);
  const int32_t count = BinIoUtils::readInt32(in);
  if (count > RecordLinkageConfig::MAX_LOADED_FIELDS)
    throw std::runtime_error("FieldsConfig::load - the number of fields (" +
                             std::to_string(count) + ") exceeds the maximum (" +
                             std::to_string(RecordLinkageConfig::MAX_LOADED_FIELDS) + ")");
  // Names are gathered in a local set and the members assigned after the last read, so a stream
  // that fails midway changes nothing.
  std::set<std::string> names;
  for (int32_t i = 0; i < count; ++i)
    names.insert(BinIoUtils::readString(in, RecordLinkageConfig::MAX_STRING_LENGTH));
  shinglesWeight = weight;
  shinglesSize = size;
  fields = std::move(names);
}

} // namespace er
} // namespace norvanta
