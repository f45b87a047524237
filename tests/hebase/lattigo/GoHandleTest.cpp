#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

using namespace latticpp;

namespace {

int64_t refs(const Parameters& p) { return detail::referenceCount(p.getRawHandle()); }

// Runs body in a forked child and returns its exit status; a child that has
// not ended after a minute is killed (status -1), so a hang fails the test
// instead of stopping the suite.
int statusOfForkedChild(const std::function<int()>& body)
{
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  if (pid < 0)
    return -2;
  int status = 0;
  for (int i = 0; i < 1200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(GoHandle, NullHandlesMakeNoReferenceCalls)
{
  uint64_t before = detail::refCallCount();
  {
    Parameters a;
    Parameters b(a);
    Parameters c;
    c = a;
    c = b;
    Parameters d(std::move(b));
    d = Parameters();
    EXPECT_TRUE(c.isNull());
  }
  EXPECT_EQ(detail::refCallCount(), before);
}

TEST(GoHandle, CopiesShareAndRelease)
{
  Parameters p = getDefaultClassicalParams(0);
  uint64_t raw = p.getRawHandle();
  ASSERT_NE(raw, 0u);
  EXPECT_EQ(refs(p), 1);
  {
    Parameters q(p);
    EXPECT_EQ(q.getRawHandle(), raw);
    EXPECT_EQ(refs(p), 2);
  }
  EXPECT_EQ(refs(p), 1);

  // Self-assignment and assignment of an equal handle change no count.
  uint64_t before = detail::refCallCount();
  Parameters& self = p;
  p = self;
  Parameters q(p);
  uint64_t afterCopy = detail::refCallCount();
  q = p;
  EXPECT_EQ(refs(p), 2);
  EXPECT_EQ(detail::refCallCount(), afterCopy);
  EXPECT_EQ(afterCopy, before + 1);
}

TEST(GoHandle, AssigningOverReleasesTheOldObjectOnce)
{
  Parameters a = getDefaultClassicalParams(0);
  Parameters b = getDefaultClassicalParams(1);
  uint64_t oldA = a.getRawHandle();
  Parameters keep(a); // keeps the old object alive to count its references
  EXPECT_EQ(detail::referenceCount(oldA), 2);
  a = b;
  EXPECT_EQ(detail::referenceCount(oldA), 1);
  EXPECT_EQ(refs(b), 2);
  EXPECT_EQ(a.getRawHandle(), b.getRawHandle());

  // The last reference goes: the object leaves the library.
  Parameters c = getDefaultClassicalParams(0);
  uint64_t oldC = c.getRawHandle();
  c = b;
  EXPECT_EQ(detail::referenceCount(oldC), 0);
  c = Parameters();
  EXPECT_EQ(refs(b), 2);
}

TEST(GoHandle, WrongKindsAndInvalidHandlesFailWithTheLibraryMessage)
{
  KeyGenerator kg; // null
  try {
    newEncoder(Parameters());
    FAIL() << "null parameters accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("lattigo_newEncoder: parameters: null handle"), std::string::npos)
        << e.what();
  }
  Parameters p = getDefaultClassicalParams(0);
  // A raw handle of another kind, as a corrupted caller might pass.
  Encoder fake(detail::referenceCount(p.getRawHandle()) > 0 ? p.getRawHandle() : 0);
  Parameters keep(p); // the fake handle's release is balanced by this extra reference
  try {
    newPlaintext(Parameters(), 0);
    FAIL();
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(decode(fake, Plaintext(), 0), std::runtime_error);
  EXPECT_THROW(getDefaultClassicalParams(5), std::runtime_error);
}

TEST(GoHandle, AForkedChildIsRefusedInsteadOfWaitingForever)
{
  Parameters p = getDefaultClassicalParams(0);
  ASSERT_GT(logN(p), 0);
  // What the child reports: 0 refused with the sentence, 1 returned, 2 refused otherwise.
  struct Case
  {
    const char* name;
    std::function<void()> fn;
    int expected;
  };
  const std::vector<Case> cases = {
      {"query on the parent's object", [&] { logN(p); }, 0},
      {"new object", [] { getDefaultClassicalParams(0); }, 0},
      // Copies and releases touch nothing in the child's Go heap copy.
      {"copy and release", [&] { Parameters q(p); q = Parameters(); }, 1},
  };
  for (const Case& c : cases) {
    int status = statusOfForkedChild([&c]() -> int {
      try {
        c.fn();
      } catch (const std::runtime_error& e) {
        std::string what = e.what();
        return what.find("forked") != std::string::npos && what.find("'spawn'") != std::string::npos ? 0 : 2;
      }
      return 1;
    });
    EXPECT_EQ(status, c.expected) << c.name;
  }
  // The parent goes on working.
  EXPECT_GT(logN(p), 0);
  EXPECT_EQ(refs(p), 1);
}

} // namespace
