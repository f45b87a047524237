/*
 * Checks field extraction on a hand-written status file, then the live process figures, where only
 * signs and text layout can be asserted because the values vary from run to run.
 */
#include "norvanta/base/MemoryUtils.h"
#include "ScratchDir.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace norvanta;

TEST(MemoryUtilsTest, ExtractsFieldsInMegabytes)
{
  testutil::ScratchDir scratch;
  std::ofstream("status") << "Name:\tx\nVmSize:\t  2097152 kB\nVmRSS:\t3071 kB\nBad:\tnone\n";
  struct Case
  {
    std::string field;
    int mb;
  };
  // The kB value is divided by 1024 and the remainder dropped, so 3071 gives 2. The answer is -1
  // for a value that is no number, for an absent field and for a name given without its colon.
  for (const Case& c : {Case{"VmSize:", 2048}, Case{"VmRSS:", 2}, Case{"Bad:", -1},
                        Case{"Missing:", -1}, Case{"VmSize", -1}}) {
    std::ifstream in("status");
    EXPECT_EQ(MemoryUtils::extractMemInfoField(in, c.field), c.mb) << c.field;
  }
}

TEST(MemoryUtilsTest, ProcessFiguresAndReport)
{
  EXPECT_GT(MemoryUtils::getUsedRam(), 0);
  EXPECT_GT(MemoryUtils::getAvailableMemory(), 0);
  std::ostringstream plain, titled;
  MemoryUtils::printMemoryStatus("", plain);
  MemoryUtils::printMemoryStatus("after load", titled);
  EXPECT_EQ(plain.str().rfind("MEMORY: Used (RSS)=", 0), 0u) << plain.str();
  EXPECT_EQ(titled.str().rfind("MEMORY after load: Used (RSS)=", 0), 0u);
  EXPECT_NE(plain.str().find(" MB, Free="), std::string::npos);
  EXPECT_NE(plain.str().find(" MB, Total used (virtual)="), std::string::npos);
  EXPECT_EQ(plain.str().substr(plain.str().size() - 5), " MB.\n");
}
