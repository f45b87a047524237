// Built only with the sanitizers (NORVANTA_SANITIZE), into the library and the HDF5
// reader program. With the address sanitizer beside it, the undefined-behaviour
// sanitizer's runtime (libubsan) reads its options but writes its reports to standard
// error whatever their log_path says: the call by which it opens its report file reaches
// the address sanitizer's runtime, which defines the same name and comes first. A
// process whose standard error goes nowhere (the HDF5 reader) would lose its reports,
// and scripts/test-sanitized.sh, which reads them from the files, would pass over them.
// As the library or the reader loads, this sends libubsan's own reports where its
// options say.

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int setUbsanReportPath(dl_phdr_info* info, size_t, void* path)
{
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const char* slash = std::strrchr(name, '/');
  if (std::strncmp(slash != nullptr ? slash + 1 : name, "libubsan.", 9) != 0)
    return 0;
  if (void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD))
    if (void* set = dlsym(handle, "__sanitizer_set_report_path"))
      reinterpret_cast<void (*)(const char*)>(set)(static_cast<const std::string*>(path)->c_str());
  return 1;
}

__attribute__((constructor)) void sendUbsanReportsWhereItsOptionsSay()
{
  const char* options = std::getenv("UBSAN_OPTIONS");
  const char* at = nullptr;
  // The options' last log_path holds.
  for (const char* p = options; p != nullptr && (p = std::strstr(p, "log_path=")); p += 9)
    if (p == options || p[-1] == ':' || p[-1] == ' ' || p[-1] == ',')
      at = p + 9;
  if (at == nullptr)
    return;
  std::string path(at, std::strcspn(at, ": ,"));
  dl_iterate_phdr(setUbsanReportPath, &path);
}

} // namespace
