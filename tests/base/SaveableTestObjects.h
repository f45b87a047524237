#pragma once

// Small registered classes used by the saved-object tests and by the loader fuzzer.

#include "norvanta/base/Storage.h"
#include "base/TestHelpers.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/Saveable.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta_test {

using namespace norvanta;

// The context-taking registry only hands the context on; these tests never look
// inside it, so a stand-in address is enough until real contexts are available.
inline const HeContext& standInContext()
{
  alignas(64) static unsigned char bytes[64];
  return *reinterpret_cast<const HeContext*>(bytes);
}

// The id that objects loaded through standInContext() belong to.
constexpr int32_t STAND_IN_CONTEXT_ID = 7;

class TestObject : public Saveable
{
public:
  explicit TestObject(int32_t contextId = -1) : contextId(contextId) {}

  int32_t getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return "TestObject"; }

  int32_t number = 0;
  std::string text;
  std::vector<double> values;

protected:
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32(out, number);
    BinIoUtils::writeString(out, text);
    BinIoUtils::writeDoubleVector(out, values);
  }

  void loadImpl(std::istream& in) override
  {
    number = BinIoUtils::readInt32(in);
    text = BinIoUtils::readString(in, 10240);
    values = BinIoUtils::readDoubleVector(in, 100000);
  }

private:
  int32_t contextId;
};

// A class that allows storage: its metadata is the number of parts, and each part
// is a buffer "part<i>" of the attached storage.
class TestStoredObject : public Saveable
{
public:
  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "TestStoredObject"; }
  bool allowsStorage() const override { return true; }

  void addPart(const std::string& part)
  {
    if (isOutputStorageAttached()) {
      Buffer buf = getOutputStorage().openForWrite("part" + std::to_string(numParts));
      BinIoUtils::writeString(buf.out(), part);
      buf.close();
    } else {
      parts.push_back(part);
    }
    ++numParts;
  }

  std::string getPart(uint64_t i) const
  {
    if (isInputStorageAttached()) {
      Buffer buf = getInputStorage().openForRead("part" + std::to_string(i));
      return BinIoUtils::readString(buf.in(), 10240);
    }
    return parts.at(i);
  }

  uint64_t numParts = 0;
  std::vector<std::string> parts;

protected:
  void saveMetadata(std::ostream& out) const override { BinIoUtils::writeSizeT(out, numParts); }
  void loadMetadata(std::istream& in) override { numParts = BinIoUtils::readSizeTChecked(in, 1000); }

  void saveImpl(std::ostream& out) const override { BinIoUtils::writeStringVector(out, parts); }
  void loadImpl(std::istream& in) override
  {
    parts = BinIoUtils::readStringVector(in, 1000, 10240);
    if (parts.size() != numParts)
      throw std::runtime_error("TestStoredObject: " + std::to_string(parts.size()) +
                               " parts stored, metadata says " + std::to_string(numParts));
  }
};

// Registration happens once per program, from static initialisation as in the library.
inline const bool testObjectsRegistered = [] {
  Saveable::internalRegisterSaveable(
      "TestObject", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
        if (&he != &standInContext())
          throw std::runtime_error("TestObject loader received another context");
        auto obj = std::make_shared<TestObject>(STAND_IN_CONTEXT_ID);
        obj->loadAfterLoadingHeader(in, header);
        return obj;
      });
  Saveable::internalRegisterSaveableNoContext(
      "TestObject", [](const SaveableHeader& header, std::istream& in) {
        auto obj = std::make_shared<TestObject>();
        obj->loadAfterLoadingHeader(in, header);
        return obj;
      });
  Saveable::internalRegisterSaveableNoContext(
      "TestStoredObject", [](const SaveableHeader& header, std::istream& in) {
        auto obj = std::make_shared<TestStoredObject>();
        obj->loadAfterLoadingHeader(in, header);
        return obj;
      });
  return true;
}();

// The stream form of an object.
// One random mutation of a saved form for the loader fuzzing: bit flips, byte
// changes, cuts, insertions, deletions, interesting values over length or count
// fields, and splices of other saved forms taken from the pool.
inline std::string mutateSaved(std::string b, std::mt19937_64& rng,
                               const std::vector<std::string>& pool)
{
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    if (b.empty()) {
      b.push_back(static_cast<char>(rng()));
      continue;
    }
    const std::size_t pos = rng() % b.size();
    switch (rng() % 7) {
    case 0:
      b[pos] = static_cast<char>(b[pos] ^ (1 << (rng() % 8)));
      break;
    case 1:
      b[pos] = static_cast<char>(rng());
      break;
    case 2:
      b.resize(pos);
      break;
    case 3:
      b.insert(pos, 1 + rng() % 16, static_cast<char>(rng()));
      break;
    case 4: {
      // Interesting 32-bit values over a length or count field.
      static const int32_t values[] = {0, -1, 1, 0x7FFFFFFF, INT32_MIN, 100, 101, 10240, 100000};
      const int32_t v = values[rng() % (sizeof(values) / sizeof(values[0]))];
      for (int i = 0; i < 4 && pos + i < b.size(); ++i)
        b[pos + i] = static_cast<char>(v >> (8 * i));
      break;
    }
    case 5:
      b.erase(pos, 1 + rng() % 8);
      break;
    default: {
      // Splice in a piece of another saved form.
      const std::string& other = pool[rng() % pool.size()];
      const std::size_t from = rng() % other.size();
      b.insert(pos, other.substr(from, 1 + rng() % 32));
    }
    }
  }
  return b;
}

} // namespace norvanta_test
