/*
 * Moves one protocol step's point-to-records map and its rule through a binary stream, and prints
 * and compares them. Saving writes the entry count, each point with its record count and indices,
 * then the rule; loading reads the same sequence, so the two must change together. Loading builds
 * everything in local objects and hands them to the package only once all reads have passed.
 */
#include "er/RecordLinkagePackage.h"

#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/NorvantaTimer.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace norvanta {
namespace er {

namespace {

int32_t readCount(std::istream& in, const char* what)
{
  const int32_t count = BinIoUtils::readInt32(in);
  // Both ends are inclusive: 268435456 is accepted, while 268435457 and -1 throw. Callers use the
  // count just as a loop bound and reserve nothing, so memory grows with the entries really read.
  if (count < 0 || count > RecordLinkagePackage::MAX_LOADED_COUNT)
    throw std::runtime_error(std::string("Loading a RecordLinkagePackage failed: the ") + what +
                             " (" + std::to_string(count) + ") is outside [0, " +
                             std::to_string(RecordLinkagePackage::MAX_LOADED_COUNT) + "]");
  return count;
}

} // namespace

std::streamoff RecordLinkagePackage::save(std::ostream& out) const
{
  NorvantaTimer::ScopedPush timer("RecordLinkagePackage::save");
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(pointToRecords.size()));
  for (const auto& [point, records] : pointToRecords) {
    point.save(out);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(records.size()));
    for (int r : records)
      BinIoUtils::writeInt32(out, r);
  }
  rule.save(out);
  return out.tellp() - start;
}

std::streamoff RecordLinkagePackage::load(std::istream& in)
{
  NorvantaTimer::ScopedPush timer("RecordLinkagePackage::load");
  const std::streampos start = in.tellg();
  const int32_t numEntries = readCount(in, "number of entries");
  PointMap loaded;
  for (int32_t i = 0; i < numEntries; ++i) {
    SerializedPoint point;
    point.load(in);
    const int32_t numRecords = readCount(in, "number of records of an entry");
    std::set<int> records;
    for (int32_t j = 0; j < numRecords; ++j) {
      const int32_t r = BinIoUtils::readInt32(in);
      if (r < 0)
        throw std::runtime_error("Loading a RecordLinkagePackage failed: negative record index " +
                                 std::to_string(r));
      records.insert(r);
    }
    // Assigning through operator[] rather than inserting lets a repeated point replace its earlier
    // record set.
    loaded[point] = std::move(records);
  }
  // The copy serves as a target for load, as a rule can't be built without a configuration; its
  // contents are then replaced.
  RecordLinkageRule loadedRule(rule);
  loadedRule.load(in);
  pointToRecords = std::move(loaded);
  rule = std::move(loadedRule);
  return in.tellg() - start;
}

void RecordLinkagePackage::debugPrint(const std::string& title, Verbosity verbosity,
                                      std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  rule.debugPrint("Current Rule", verbosity, out);
  out << "Point-to-Records map [size= " << pointToRecords.size() << "]:" << std::endl;
  if (verbosity < VERBOSITY_REGULAR)
    return;
  for (const auto& [point, records] : pointToRecords) {
    point.debugPrint("\t{Point", verbosity, out);
    out << "\tRecords: ";
    bool first = true;
    for (int r : records) {
      out << (first ? "" : ", ") << r;
      first = false;
    }
    out << "}" << std::endl;
  }
  out << std::endl;
}

bool operator==(const RecordLinkagePackage& lhs, const RecordLinkagePackage& rhs)
{
  // Map equality compares points and record sets pairwise in key order, whereas the rules compare
  // equal even if their groups are ordered differently.
  return lhs.getPointToRecords() == rhs.getPointToRecords() && lhs.getRule() == rhs.getRule();
}

bool operator!=(const RecordLinkagePackage& lhs, const RecordLinkagePackage& rhs)
{
  return !(lhs == rhs);
}

} // namespace er
} // namespace norvanta
