/*
 * Pins down what happens when closing a buffer fails. A stub storage hands out buffers over string
 * streams and throws from its close hook; an explicit close passes that error to the caller, while
 * a buffer destroyed still open hands it to the storage's report hook.
 */
#include "norvanta/base/Storage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

// A storage whose buffers fail to close, recording what is reported to it.
class FailingCloseStorage : public Storage
{
public:
  std::vector<std::string> reported;

  Buffer openForRead(const std::string& name) override
  {
    return Buffer(*this, name, std::shared_ptr<std::istream>(new std::istringstream()));
  }

  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name, std::shared_ptr<std::ostream>(new std::ostringstream()));
  }

  void onBufferClose(Buffer& buffer) override
  {
    throw std::runtime_error("cannot close " + buffer.getName());
  }

  void reportCloseFailure(const std::string& name, std::exception_ptr error) noexcept override
  {
    try {
      // An exception_ptr gives no direct access to its message, so the error is thrown again and
      // caught here.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.push_back(name + ": " + e.what());
    }
  }
};

} // namespace

TEST(StorageTest, ACloseFailureReachesAnExplicitCloseAndIsReportedFromTheDestructor)
{
  FailingCloseStorage storage;
  {
    Buffer buf = storage.openForWrite("explicit");
    EXPECT_THROW(buf.close(), std::runtime_error);
    // The mode is CLOSED although the close threw, so the destructor does not try a second time.
    EXPECT_EQ(buf.getMode(), Buffer::CLOSED);
  }
  EXPECT_TRUE(storage.reported.empty()); // closed once, by the explicit call

  try {
    // Still open when the throw below unwinds the block, so its destructor does the closing.
    Buffer buf = storage.openForWrite("unwinding");
    throw std::logic_error("other failure");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "other failure"); // the first error wins
  }
  EXPECT_EQ(storage.reported, std::vector<std::string>{"unwinding: cannot close unwinding"});
}
