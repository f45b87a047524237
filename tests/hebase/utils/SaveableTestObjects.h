#pragma once

// Small registered classes used by the saved-object tests and by the loader fuzzer.

#include "norvanta/hebase/Storage.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/Saveable.h"

#include <cstdint>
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

} // namespace norvanta_test
