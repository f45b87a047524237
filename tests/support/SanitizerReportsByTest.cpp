// Under the sanitizers, each test's reports go to a folder named after the test, for
// this process and for the processes that the test starts (they read their options
// from the environment): scripts/test-sanitized.sh lists the reports that a test
// provokes on purpose apart, by that test, and fails the run on every other.
// NORVANTA_SANITIZER_REPORTS names the folder of those folders; without it, and between
// tests (the leak check at exit), the reports go where the options say.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using SetReportPath = void (*)(const char*);

// One sanitizer's runtime: each (libasan, libubsan) writes reports of its own.
struct Runtime
{
  const char* library;    // how its file name starts
  const char* base;       // its reports' file name before ".<program>.<pid>"
  const char* optionsVar; // where it reads its options
  SetReportPath setPath = nullptr;
  std::string options; // as this process started with them
};

int findRuntimes(dl_phdr_info* info, size_t, void* data)
{
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const std::string file = name.substr(name.rfind('/') + 1);
  for (Runtime& r : *static_cast<std::vector<Runtime>*>(data)) {
    if (file.rfind(r.library, 0) != 0)
      continue;
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD))
      r.setPath = reinterpret_cast<SetReportPath>(dlsym(handle, "__sanitizer_set_report_path"));
  }
  return 0;
}

// A test's name as one file name: a parameterised test's "/" is quoted, as is "%".
std::string quoted(const std::string& name)
{
  std::string out;
  for (char c : name) {
    if (c == '/')
      out += "%2F";
    else if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

class ReportsByTest : public testing::EmptyTestEventListener
{
public:
  explicit ReportsByTest(std::string root) : root(std::move(root))
  {
    runtimes = {{"libasan.", "asan", "ASAN_OPTIONS", nullptr, ""},
                {"libubsan.", "ubsan", "UBSAN_OPTIONS", nullptr, ""}};
    for (Runtime& r : runtimes)
      if (const char* options = std::getenv(r.optionsVar))
        r.options = options;
    dl_iterate_phdr(findRuntimes, &runtimes);
  }

  void OnTestStart(const testing::TestInfo& info) override
  {
    dir = root + "/" + quoted(std::string(info.test_suite_name()) + "." + info.name());
    ::mkdir(dir.c_str(), 0755);
    for (const Runtime& r : runtimes)
      sendTo(r, dir + "/" + r.base);
  }

  void OnTestEnd(const testing::TestInfo&) override
  {
    for (const Runtime& r : runtimes)
      sendTo(r, "");
    ::rmdir(dir.c_str()); // only when no report went there
  }

private:
  // Sends the runtime's reports to path, or where its options say when path is empty.
  // The options' last log_path holds.
  static void sendTo(const Runtime& r, const std::string& path)
  {
    const std::string options = path.empty() ? r.options : r.options + ":log_path=" + path;
    ::setenv(r.optionsVar, options.c_str(), 1);
    if (r.setPath == nullptr)
      return;
    if (!path.empty()) {
      r.setPath(path.c_str());
      return;
    }
    const size_t at = r.options.rfind("log_path=");
    if (at == std::string::npos) {
      r.setPath("stderr");
      return;
    }
    const size_t end = r.options.find(':', at);
    r.setPath(r.options.substr(at + 9, end == std::string::npos ? end : end - at - 9).c_str());
  }

  std::string root, dir;
  std::vector<Runtime> runtimes;
};

const bool registered = [] {
  if (const char* root = std::getenv("NORVANTA_SANITIZER_REPORTS")) {
    testing::UnitTest::GetInstance()->listeners().Append(new ReportsByTest(root));
    // A program that a test starts sends its reports to the test's folder, as the
    // test's other processes do.
    ::unsetenv("NORVANTA_SANITIZER_REPORTS");
  }
  return true;
}();

} // namespace
